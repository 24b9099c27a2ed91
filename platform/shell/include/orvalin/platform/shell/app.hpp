#pragma once

// The webview application shell: one GTK 3 window per configured window, each with one
// WebKitGTK web view showing the embedded page over the app's own URI scheme; the page's
// bridge to native commands and to the shell operations of the permission set; facilities
// (single instance, deep links, self-update, process control, notifications, start at
// login); a tray icon; run events.
//
// Threads: the thread that calls run() is the main thread; GTK and WebKit are touched only
// there. Native command handlers run on the pool their spec names and their answers go
// back to the page on the main thread. App, Window and Tray handles are cheap to copy; the
// calls marked "any thread" post a message to the main loop when called elsewhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/shell/context.hpp"
#include "orvalin/result.hpp"

namespace orvalin::platform::shell {

namespace detail {
struct AppCore;
}

class App;

// Decodes a PNG (or any format GdkPixbuf reads) into RGBA pixels. Any thread.
Result<Icon, std::string> decode_image(std::span<const std::uint8_t> bytes);

// ---- Window -------------------------------------------------------------------------

enum class WindowEventKind : std::uint8_t { CloseRequested, Resized, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: call to keep the window (it is then neither closed nor destroyed).
  void prevent_close() noexcept { close_prevented = true; }
  bool close_prevented = false;
};

class Window {
 public:
  const std::string& label() const noexcept { return label_; }

  // Requests; any thread. Dropped silently when the window is gone.
  void show() const;
  void hide() const;
  void unminimize() const;
  void focus() const;
  // Any thread; the error text says why the icon could not be set.
  Result<void, std::string> set_icon(const Icon& icon) const;
  // Main thread only. Handlers run on the main thread, in registration order.
  void on_event(std::function<void(const Window&, WindowEvent&)> handler) const;

 private:
  friend class App;
  Window(std::shared_ptr<detail::AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

// ---- Tray -------------------------------------------------------------------------------

struct TrayMenuItem {
  std::string id;
  std::string label;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class MouseButtonState : std::uint8_t { Up, Down };
struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

struct TrayOptions {
  std::string id;  // also the icon's name in the tray
  Icon icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(App&, std::string_view item_id)> on_menu;
  // An application indicator reports no pointer events, so on Linux this is never called.
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
};

class Tray {
 public:
  const std::string& id() const noexcept { return id_; }

 private:
  friend class App;
  Tray(std::shared_ptr<detail::AppCore> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}
  std::shared_ptr<detail::AppCore> core_;
  std::string id_;
};

// ---- Native commands ----------------------------------------------------------------

// The JSON argument object of one invocation.
class Args {
 public:
  Args(const json::Value& value, std::string_view command) : value_(&value), command_(command) {}
  const json::Value& value() const noexcept { return *value_; }
  // The member as a string, or the shell's argument error naming the command and key.
  Result<std::string, std::string> string(std::string_view key) const;

 private:
  const json::Value* value_;
  std::string command_;
};

class Invocation;

// A handler's answer: the JSON value for the page, or one error text.
using CommandResult = Result<json::Value, std::string>;
using CommandHandler = std::function<CommandResult(Invocation&)>;

struct CommandSpec {
  std::string name;
  // Arguments that must be present as JSON strings; checked on the main thread before the
  // handler is scheduled, failing the call with the shell's argument error.
  std::vector<std::string> string_args;
  // The pool the handler runs on ("blocking" always exists; see Builder::pool).
  std::string pool = "blocking";
  // When the handler throws, the call fails with this prefix and the exception's what().
  std::string failure_prefix = "command task failed: ";
  CommandHandler handler;
};

class Invocation {
 public:
  App& app() noexcept { return *app_; }
  const std::string& command() const noexcept { return command_; }
  const Args& args() const noexcept { return args_; }
  // Runs `then` on the main thread once the page has received this call's answer (the
  // page acknowledges it), or after 5 s when no acknowledgement comes (the page is gone).
  void after_reply(std::function<void(App&)> then);

  Invocation(App& app, std::string command, json::Value args)
      : app_(&app),
        command_(std::move(command)),
        args_storage_(std::move(args)),
        args_(args_storage_, command_) {}
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  std::function<void(App&)> take_after_reply() { return std::move(after_reply_); }

 private:
  App* app_;
  std::string command_;
  json::Value args_storage_;
  Args args_;
  std::function<void(App&)> after_reply_;
};

// ---- Facilities -------------------------------------------------------------------------

// Receives the second launch's arguments (argv[1..]) and working directory, on the main
// thread of the running instance, after the deep-link facility has seen the arguments.
using SecondInstanceCallback =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

enum class RunEvent : std::uint8_t { Ready, ExitRequested, Exit };
// `exit_code` is the code of the requested exit (ExitRequested, Exit); 0 for Ready.
using RunEventHandler = std::function<void(App&, RunEvent, int exit_code)>;
using SetupStep = std::function<Result<void, std::string>(App&)>;
// A start-up check's refusal. One the user can mend at once (a keyring left locked) is
// offered again: the dialog's "Try again" runs the check anew.
struct StartRefusal {
  std::string text;
  bool can_retry = false;
};
using PreflightStep = std::function<Result<void, StartRefusal>(App&)>;

enum class RelaunchArgs : std::uint8_t {
  Same,              // the first launch's arguments
  WithoutDeepLinks,  // the same, less every argument that is a link of a deep-link scheme
};

// ---- The application ----------------------------------------------------------------

class App {
 public:
  const Config& config() const noexcept;
  const PackageInfo& package() const noexcept;
  // The launch arguments, argv[1..].
  const std::vector<std::string>& args() const noexcept;

  // Managed state: one shared value per type, registered once. Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  std::optional<Window> window(std::string_view label) const;

  // Main thread only. The tray keeps its icon in a folder of the user's runtime directory.
  Result<Tray, std::string> create_tray(TrayOptions options);

  // Paths: the app's data directory ($XDG_DATA_HOME/<identifier>, made with mode 0700);
  // the local data directory is the same on Linux; the user's Downloads folder (the XDG
  // user directory, else ~/Downloads, made with mode 0700 when missing). Any thread.
  Result<std::filesystem::path, std::string> app_data_dir() const;
  // Where app_data_dir() is, without making it (empty when no data directory is usable).
  std::filesystem::path app_data_path() const;
  Result<std::filesystem::path, std::string> app_local_data_dir() const;
  Result<std::filesystem::path, std::string> download_dir() const;

  // Deep links: writes the x-scheme-handler desktop file for every configured scheme into
  // $XDG_DATA_HOME/applications and makes it the default handler (mimeapps.list).
  Result<void, std::string> register_deep_link_schemes();
  // Links of a configured scheme among the launch arguments and second launches.
  std::vector<std::string> current_deep_links() const;

  // Start at login: the XDG autostart file (~/.config/autostart/<identifier>.desktop)
  // launching this executable with the builder's autostart arguments.
  Result<bool, std::string> autostart_enabled() const;
  Result<void, std::string> enable_autostart();
  Result<void, std::string> disable_autostart();

  // A desktop notification through GNotification. Any thread.
  void notify(std::string_view title, std::string_view body);

  // Sends an event to the page's listeners of that name. Any thread.
  void emit(std::string_view event, const json::Value& payload);
  // Evaluates `script` as the body of an async function in the page of that window (its
  // main world) and answers the JSON of its result. Main thread.
  void evaluate(std::string_view window, std::string script,
                std::function<void(Result<json::Value, std::string>)> done);
  // Runs `fn` on the main thread (at once when already there). Any thread.
  void run_on_main(std::function<void(App&)> fn);
  static bool on_main_thread() noexcept;

  // Removes everything the web view keeps for the app's origin (local storage, caches,
  // cookies), then runs `then` on the main thread.
  void clear_website_data(std::function<void(App&)> then);

  // Exit: raises ExitRequested, ends the event loop, raises Exit, and run() returns `code`.
  // Any thread.
  void exit(int code);
  // The same path as exit(0), after which run() starts the executable again with the
  // arguments chosen. Any thread.
  void relaunch(RelaunchArgs args = RelaunchArgs::Same);

  // Runs the GUI event loop on the calling thread, which becomes the main thread: makes
  // the configured windows, runs the setup step (its error is fatal: printed, shown in a
  // message dialog once the windows are gone, and the process exits with 101), raises Ready, and
  // serves events until an exit. Answers the exit code (and does not return after a relaunch: the
  // new process replaces this one).
  int run(RunEventHandler on_run_event);

  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

// ---- The builder --------------------------------------------------------------------

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Facilities, registered in this order by the host; only registered facilities serve
  // their page operations. The single instance is always initialised first.
  Builder& single_instance(SecondInstanceCallback on_second_instance);
  Builder& deep_links();
  Builder& updater();
  Builder& process();
  Builder& notifications();
  Builder& autostart(std::vector<std::string> launch_args);

  // A named pool of worker threads for native command handlers. "blocking" (4 threads)
  // exists from the start; a wait that may take long gets a pool of its own.
  Builder& pool(std::string name, unsigned threads);
  Builder& command(CommandSpec spec);
  Builder& setup(SetupStep step);
  // A check on the first launch before anything is written: before the instance lock,
  // the windows and the setup step. Its refusal is shown as a failed setup step is, with
  // "Try again" beside "Close" where the refusal allows it.
  Builder& preflight(PreflightStep step);

  // Tests only: settings of the updater that a build cannot fix (trust roots of a
  // loopback server, the file an install replaces).
  Builder& updater_test_settings(std::string ca_file, std::filesystem::path target);
  // Tests only: the web view accepts this certificate (PEM) from `host`, as from a
  // loopback HTTPS server of the test.
  Builder& trust_certificate_for_tests(std::string pem_file, std::string host);
  // Tests only: lets the web view navigate to another origin (a loopback page), so that
  // the refusal of its calls can be seen.
  Builder& allow_origin_for_tests(std::string origin);

  // Builds the application from the context. The single-instance facility is initialised
  // first: when another instance already runs (over the session bus, or, without one,
  // holding the lock file in the data directory), this hands it the arguments and ends the
  // process with status 0. `argv` gives the launch arguments.
  Result<App, std::string> build(Context context, int argc, char** argv);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalin::platform::shell

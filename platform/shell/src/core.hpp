#pragma once

// What the shell's files share: the application core, its windows and a few helpers.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "orvalin/platform/shell/app.hpp"
#include "pool.hpp"

namespace orvalin::platform::shell::detail {

inline constexpr const char* kScheme = "orvalin-app";
inline constexpr const char* kOwnOrigin = "orvalin-app://localhost";

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct WindowSlot {
  WindowConfig config;
  GtkWidget* window = nullptr;  // owned by the GtkApplication
  WebKitWebView* view = nullptr;
  std::vector<std::function<void(const Window&, WindowEvent&)>> handlers;
  // The last primary-button press inside the view, for a move drag the page asks for.
  int button = 0;
  int root_x = 0, root_y = 0;
  guint32 time = 0;
  int last_width = 0, last_height = 0;
  // Scripts sent before the first page has loaded wait for it: WebKit would answer them
  // only much later.
  bool loaded = false;
  std::vector<std::function<void()>> after_load;
};

struct AppCore {
  Context ctx;
  std::vector<std::string> args;
  std::vector<std::string> argv_full;
  std::string exe;
  bool single_instance = false, deep_links = false, updater = false, process = false,
       notifications = false, autostart = false;
  SecondInstanceCallback on_second_instance;
  std::vector<std::string> autostart_args;
  std::map<std::string, CommandSpec, std::less<>> commands;
  std::map<std::string, std::unique_ptr<Pool>, std::less<>> pools;
  SetupStep setup;
  PreflightStep preflight;
  RunEventHandler on_run_event;
  std::vector<std::string> test_origins;
  std::string updater_ca_file;
  std::filesystem::path updater_target;
  std::vector<std::pair<std::string, std::string>> test_certificates;  // PEM file, host

  GtkApplication* gapp = nullptr;
  int lock_fd = -1;
  std::thread::id main_thread;
  std::weak_ptr<AppCore> self;
  bool started = false;

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  std::map<std::string, WindowSlot, std::less<>> windows;  // main thread only

  mutable std::mutex links_mutex;
  std::vector<std::string> links;

  std::mutex update_mutex;
  std::optional<ReleaseManifest> offered;

  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  TrayOptions tray;

  GtkWidget* refusal_dialog = nullptr;  // while a refusal to start is shown
  bool exiting = false;
  int exit_code = 0;
  bool relaunch = false;
  RelaunchArgs relaunch_args = RelaunchArgs::Same;

  std::map<std::uint64_t, std::function<void(App&)>> acks;  // main thread only
  std::uint64_t next_ack = 1;
  std::atomic<std::uint64_t> next_listener{1};

  App app() { return App(self.lock()); }
};

// Runs `fn` on the main loop, from any thread.
void post_main(std::function<void()> fn);
// Runs `fn` at once when on the main thread, else posts it there.
void on_main(const std::shared_ptr<AppCore>& core, std::function<void(AppCore&)> fn);

inline std::string error_text(GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

inline std::filesystem::path user_data_dir() {
  return g_get_user_data_dir();
}

// The URI scheme's origin test.
std::string origin_of(std::string_view uri);
bool is_own_uri(std::string_view uri);

// Windows.
WindowSlot* slot_of(AppCore& core, std::string_view label);
void make_window(AppCore& core, const WindowConfig& config);

// What a window's bridge and its window events are bound to.
struct BridgeTarget {
  AppCore* core;
  std::string window;
};

void on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer data);
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

using OpResult = Result<json::Value, std::string>;
// A shell operation: runs on the main thread, or on the blocking pool when `blocking`.
struct Operation {
  bool blocking = false;
  bool (*available)(const AppCore&) = nullptr;
  OpResult (*run)(AppCore&, const std::string& window, const json::Value& args) = nullptr;
};
const std::map<std::string_view, Operation>& operation_table();

// Pixels of an icon as a pixbuf (its own copy), and whether they match its size.
GdkPixbuf* pixbuf_of(const Icon& icon);
bool icon_valid(const Icon& icon);

// Keeps the deep links among `args`; `announce` sends them to the page.
void remember_links(AppCore& core, const std::vector<std::string>& args, bool announce);

// The first launch makes the windows and runs the setup step; every later command line
// comes from a second instance.
void first_launch(AppCore& core);
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data);
// Hands the arguments to an instance that runs already and ends the process.
Result<void, std::string> claim_single_instance(const std::shared_ptr<AppCore>& core, int argc,
                                                char** argv);
// The lock that keeps a second copy away from the same data without a session bus; a
// copy that finds it taken ends.
Result<void, std::string> take_instance_lock(AppCore& core);

}  // namespace orvalin::platform::shell::detail

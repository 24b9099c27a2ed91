#include "orvalin/platform/shell/app.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge_scripts.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/platform/shell/operations.hpp"
#include "pool.hpp"

namespace orvalin::platform::shell {

namespace detail {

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

  bool exiting = false;
  int exit_code = 0;
  bool relaunch = false;
  RelaunchArgs relaunch_args = RelaunchArgs::Same;

  std::map<std::uint64_t, std::function<void(App&)>> acks;  // main thread only
  std::uint64_t next_ack = 1;
  std::atomic<std::uint64_t> next_listener{1};

  App app() { return App(self.lock()); }
};

void post_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace detail

using detail::AppCore;
using detail::GPtr;
using detail::post_main;
using detail::WindowSlot;

namespace {

std::string error_text(GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri.substr(0, uri.find(':')));
  auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

bool is_own_uri(std::string_view uri) {
  return origin_of(uri) == detail::kOwnOrigin;
}

// Quoted for the Exec key of a desktop entry.
std::string desktop_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A desktop-entry value may not carry line breaks.
std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

Result<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text,
                                          mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Err("cannot create " + path.parent_path().string() + ": " + ec.message());
  auto written = files::write_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
  if (!written) return Err(written.error().text);
  return {};
}

std::filesystem::path user_data_dir() {
  return g_get_user_data_dir();
}
std::filesystem::path user_config_dir() {
  return g_get_user_config_dir();
}

std::string json_reply(bool ok, const json::Value& value, const std::string& error,
                       std::uint64_t ack) {
  json::Value r = json::Value::object();
  r["ok"] = ok;
  if (ok)
    r["value"] = value;
  else
    r["error"] = error;
  if (ack != 0) r["ack"] = ack;
  return json::dump(r);
}

void raise_run_event(AppCore& core, RunEvent event, int code) {
  if (core.on_run_event) {
    App app = core.app();
    core.on_run_event(app, event, code);
  }
}

WindowSlot* slot_of(AppCore& core, std::string_view label) {
  auto it = core.windows.find(label);
  return it == core.windows.end() ? nullptr : &it->second;
}

// Runs the window's handlers for one event; answers whether one of them kept it open.
bool dispatch_window_event(AppCore& core, const std::string& label, WindowEventKind kind) {
  WindowSlot* slot = slot_of(core, label);
  if (slot == nullptr) return false;
  WindowEvent event{kind};
  Window window = *core.app().window(label);
  auto handlers = slot->handlers;  // a handler may register another
  for (auto& h : handlers)
    h(window, event);
  return event.close_prevented;
}

// ---- the page's bridge --------------------------------------------------------------------

struct ReplyDeleter {
  void operator()(WebKitScriptMessageReply* r) const noexcept {
    webkit_script_message_reply_unref(r);
  }
};

// A reply may only be answered on the main thread; it is kept until then, with the context
// of the message it answers, in which its value is made.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, ReplyDeleter> reply;
  GPtr<JSCContext> context;
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
};

void send_reply(const PendingReply& pending, const std::string& text) {
  GPtr<JSCValue> value(jsc_value_new_string(pending.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
}

using OpResult = Result<json::Value, std::string>;
// A shell operation: runs on the main thread, or on the blocking pool when `blocking`.
struct Operation {
  bool blocking = false;
  bool (*available)(const AppCore&) = nullptr;
  OpResult (*run)(AppCore&, const std::string& window, const json::Value& args) = nullptr;
};

OpResult window_op(AppCore& core, const std::string& label, void (*fn)(AppCore&, WindowSlot&)) {
  WindowSlot* slot = slot_of(core, label);
  if (slot == nullptr) return Err("window " + label + " not found");
  fn(core, *slot);
  return json::Value(nullptr);
}

void toggle_maximize(AppCore&, WindowSlot& s) {
  if (gtk_window_is_maximized(GTK_WINDOW(s.window)))
    gtk_window_unmaximize(GTK_WINDOW(s.window));
  else
    gtk_window_maximize(GTK_WINDOW(s.window));
}

bool always(const AppCore&) {
  return true;
}

// A step that answers nothing: null to the page, or its error.
OpResult nothing_or(Result<void, std::string> done) {
  if (!done) return Err(done.error());
  return json::Value(nullptr);
}

UpdaterSettings updater_settings(const AppCore& c) {
  UpdaterSettings s;
  s.endpoints = c.ctx.config.update_endpoints;
  s.public_key_b64 = c.ctx.config.update_public_key;
  s.current = c.ctx.package.version;
  s.target = c.updater_target;
  s.test_ca_file = c.updater_ca_file;
  return s;
}

const std::map<std::string_view, Operation>& operation_table() {
  static const std::map<std::string_view, Operation> table = {
      {ops::kWindowMinimize,
       {false, always,
        [](AppCore& c, const std::string& w, const json::Value&) {
          return window_op(
              c, w, [](AppCore&, WindowSlot& s) { gtk_window_iconify(GTK_WINDOW(s.window)); });
        }}},
      {ops::kWindowToggleMaximize,
       {false, always,
        [](AppCore& c, const std::string& w, const json::Value&) {
          return window_op(c, w, toggle_maximize);
        }}},
      {ops::kWindowInternalToggleMaximize,
       {false, always,
        [](AppCore& c, const std::string& w, const json::Value&) {
          return window_op(c, w, toggle_maximize);
        }}},
      {ops::kWindowClose,
       {false, always,
        [](AppCore& c, const std::string& w, const json::Value&) {
          // The same path as the window manager's close: the host's handlers may keep it.
          return window_op(c, w,
                           [](AppCore&, WindowSlot& s) { gtk_window_close(GTK_WINDOW(s.window)); });
        }}},
      {ops::kWindowIsMaximized,
       {false, always,
        [](AppCore& c, const std::string& w, const json::Value&) -> OpResult {
          WindowSlot* slot = slot_of(c, w);
          if (slot == nullptr) return Err("window " + w + " not found");
          return json::Value(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(slot->window))));
        }}},
      {ops::kWindowStartDragging,
       {false, always,
        [](AppCore& c, const std::string& w, const json::Value&) {
          return window_op(c, w, [](AppCore&, WindowSlot& s) {
            if (s.button == 0) return;
            gtk_window_begin_move_drag(GTK_WINDOW(s.window), s.button, s.root_x, s.root_y, s.time);
          });
        }}},
      {ops::kEventListen,
       {false, always,
        [](AppCore& c, const std::string&, const json::Value& a) -> OpResult {
          auto it = a.find("event");
          if (it == a.end() || !it->is_string())
            return Err(std::string("event:listen needs an event name"));
          return json::Value(c.next_listener++);
        }}},
      {ops::kEventUnlisten,
       {false, always,
        [](AppCore&, const std::string&, const json::Value&) -> OpResult {
          return json::Value(nullptr);
        }}},
      {ops::kAppVersion,
       {false, always,
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          return json::Value(c.ctx.config.version);
        }}},
      {ops::kAutostartIsEnabled,
       {false, [](const AppCore& c) { return c.autostart; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          auto r = c.app().autostart_enabled();
          if (!r) return Err(std::move(r).error());
          return json::Value(*r);
        }}},
      {ops::kAutostartEnable,
       {false, [](const AppCore& c) { return c.autostart; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          return nothing_or(c.app().enable_autostart());
        }}},
      {ops::kAutostartDisable,
       {false, [](const AppCore& c) { return c.autostart; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          return nothing_or(c.app().disable_autostart());
        }}},
      {ops::kDeepLinkGetCurrent,
       {false, [](const AppCore& c) { return c.deep_links; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          json::Value list = json::Value::array();
          for (auto& l : c.app().current_deep_links())
            list.push_back(l);
          return list;
        }}},
      {ops::kNotificationIsPermissionGranted,
       {false, [](const AppCore& c) { return c.notifications; },
        // The Linux desktop has no per-application notification permission.
        [](AppCore&, const std::string&, const json::Value&) -> OpResult {
          return json::Value(true);
        }}},
      {ops::kNotificationRequestPermission,
       {false, [](const AppCore& c) { return c.notifications; },
        [](AppCore&, const std::string&, const json::Value&) -> OpResult {
          return json::Value("granted");
        }}},
      {ops::kNotificationNotify,
       {false, [](const AppCore& c) { return c.notifications; },
        [](AppCore& c, const std::string&, const json::Value& a) -> OpResult {
          auto title = a.find("title");
          auto body = a.find("body");
          if (title == a.end() || !title->is_string())
            return Err(std::string("notification:notify needs a title"));
          std::string body_text =
              body != a.end() && body->is_string() ? body->get<std::string>() : "";
          c.app().notify(title->get<std::string>(), body_text);
          return json::Value(nullptr);
        }}},
      {ops::kUpdaterCheck,
       {true, [](const AppCore& c) { return c.updater; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          auto offered = Updater(updater_settings(c)).check();
          if (!offered) return Err(std::move(offered).error());
          std::lock_guard lock(c.update_mutex);
          c.offered = *offered;
          if (!*offered) return json::Value(nullptr);
          json::Value info = json::Value::object();
          info["version"] = (*offered)->version.to_string();
          info["currentVersion"] = c.ctx.config.version;
          info["notes"] = (*offered)->notes;
          info["date"] = (*offered)->pub_date;
          return info;
        }}},
      {ops::kUpdaterDownloadAndInstall,
       {true, [](const AppCore& c) { return c.updater; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          std::optional<ReleaseManifest> release;
          {
            std::lock_guard lock(c.update_mutex);
            release = c.offered;
          }
          if (!release) return Err(std::string("no update has been offered; check for one first"));
          return nothing_or(Updater(updater_settings(c)).download_and_install(*release));
        }}},
      {ops::kProcessExit,
       {false, [](const AppCore& c) { return c.process; },
        [](AppCore& c, const std::string&, const json::Value& a) -> OpResult {
          int code = 0;
          if (auto it = a.find("code"); it != a.end() && it->is_number_integer())
            code = it->get<int>();
          c.app().exit(code);
          return json::Value(nullptr);
        }}},
      {ops::kProcessRestart,
       {false, [](const AppCore& c) { return c.process; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          c.app().relaunch();
          return json::Value(nullptr);
        }}},
  };
  return table;
}

void reply_later(AppCore& core, std::shared_ptr<PendingReply> pending, CommandResult result,
                 std::function<void(App&)> after) {
  std::uint64_t ack = 0;
  if (after) {
    ack = core.next_ack++;
    core.acks.emplace(ack, std::move(after));
    // The page may be gone; the action still happens.
    std::weak_ptr<AppCore> weak = core.self;
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 5,
        [](gpointer data) -> gboolean {
          auto* info = static_cast<std::pair<std::weak_ptr<AppCore>, std::uint64_t>*>(data);
          if (auto c = info->first.lock()) {
            if (auto it = c->acks.find(info->second); it != c->acks.end()) {
              auto fn = std::move(it->second);
              c->acks.erase(it);
              App app = c->app();
              fn(app);
            }
          }
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::weak_ptr<AppCore>, std::uint64_t>(weak, ack),
        [](gpointer data) {
          delete static_cast<std::pair<std::weak_ptr<AppCore>, std::uint64_t>*>(data);
        });
  }
  if (result)
    send_reply(*pending, json_reply(true, *result, "", ack));
  else
    send_reply(*pending, json_reply(false, nullptr, result.error(), ack));
}

void run_command(AppCore& core, const std::string& name, json::Value args,
                 std::shared_ptr<PendingReply> pending) {
  auto spec_it = core.commands.find(name);
  if (spec_it == core.commands.end()) {
    send_reply(*pending, json_reply(false, nullptr, "command " + name + " not found", 0));
    return;
  }
  const CommandSpec& spec = spec_it->second;
  for (const std::string& key : spec.string_args) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) {
      send_reply(*pending, json_reply(false, nullptr,
                                      "invalid args `" + key + "` for command `" + name +
                                          "`: a string is required",
                                      0));
      return;
    }
  }
  auto pool = core.pools.find(spec.pool);
  ORVALIN_ASSERT(pool != core.pools.end(), "a command's pool is declared before the app is built");
  std::shared_ptr<AppCore> owner = core.self.lock();
  pool->second->post(
      [owner, name, args = std::move(args), pending = std::move(pending), &spec]() mutable {
        App app = owner->app();
        Invocation invocation(app, name, std::move(args));
        CommandResult result = Err(std::string());
        try {
          result = spec.handler(invocation);
        } catch (const std::exception& e) {
          result = Err(spec.failure_prefix + e.what());
        } catch (...) {
          result = Err(spec.failure_prefix + "unknown failure");
        }
        auto after = invocation.take_after_reply();
        // The reply and its JavaScript context are released on the main thread only: moved,
        // not copied, so no reference is left in this job when the pool destroys it.
        post_main([owner, pending = std::move(pending), result = std::move(result),
                   after = std::move(after)]() mutable {
          reply_later(*owner, pending, std::move(result), std::move(after));
        });
      });
}

struct BridgeTarget {
  AppCore* core;
  std::string window;
};

std::string property_string(JSCValue* object, const char* name) {
  GPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  if (v == nullptr || !jsc_value_is_string(v.get())) return {};
  g_autofree char* text = jsc_value_to_string(v.get());
  return text != nullptr ? text : "";
}

void on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  AppCore& core = *target->core;
  auto pending = std::make_shared<PendingReply>(reply, message);
  if (!jsc_value_is_object(message)) {
    send_reply(*pending, json_reply(false, nullptr, "malformed bridge message", 0));
    return;
  }
  WindowSlot* slot = slot_of(core, target->window);
  std::string origin = property_string(message, "origin");
  GPtr<JSCValue> top_value(jsc_value_object_get_property(message, "top"));
  bool top = top_value != nullptr && jsc_value_to_boolean(top_value.get());
  // The isolated world reports its document's origin; a call from the top document must
  // also match what the view itself shows.
  const char* view_uri = slot != nullptr ? webkit_web_view_get_uri(slot->view) : nullptr;
  bool own =
      origin == detail::kOwnOrigin && (!top || (view_uri != nullptr && is_own_uri(view_uri)));
  Caller caller{target->window, origin, own};

  GPtr<JSCValue> ack_value(jsc_value_object_get_property(message, "ack"));
  if (ack_value != nullptr && jsc_value_is_number(ack_value.get())) {
    auto id = static_cast<std::uint64_t>(jsc_value_to_double(ack_value.get()));
    if (own) {
      if (auto it = core.acks.find(id); it != core.acks.end()) {
        auto fn = std::move(it->second);
        core.acks.erase(it);
        App app = core.app();
        fn(app);
      }
    }
    send_reply(*pending, json_reply(true, nullptr, "", 0));
    return;
  }

  std::string cmd = property_string(message, "cmd");
  auto args = json::parse(property_string(message, "args"));
  if (!args || !args->is_object()) {
    send_reply(*pending, json_reply(false, nullptr,
                                    "invalid args for " + cmd + ": an object is required", 0));
    return;
  }
  bool shell_op = cmd.find(':') != std::string::npos;
  if (!shell_op) {
    // The app's own commands are not in the permission table, but only the app's own
    // content may call them.
    if (!own) {
      send_reply(*pending, json_reply(false, nullptr,
                                      "command " + cmd + " is not allowed for origin " +
                                          (origin.empty() ? "(unknown)" : origin) + " in window " +
                                          target->window,
                                      0));
      return;
    }
    run_command(core, cmd, std::move(*args), pending);
    return;
  }
  if (auto allowed = check_permission(core.ctx.permissions, cmd, caller); !allowed) {
    send_reply(*pending, json_reply(false, nullptr, allowed.error(), 0));
    return;
  }
  const auto& table = operation_table();
  auto op = table.find(cmd);
  if (op == table.end() || !op->second.available(core)) {
    send_reply(*pending, json_reply(false, nullptr, "operation " + cmd + " is not available", 0));
    return;
  }
  if (!op->second.blocking) {
    reply_later(core, pending, op->second.run(core, target->window, *args), nullptr);
    return;
  }
  std::shared_ptr<AppCore> owner = core.self.lock();
  core.pools.at("blocking")
      ->post([owner, run = op->second.run, window = target->window, args = std::move(*args),
              pending = std::move(pending)]() mutable {
        OpResult result = run(*owner, window, args);
        post_main([owner, pending = std::move(pending), result = std::move(result)]() mutable {
          reply_later(*owner, pending, std::move(result), nullptr);
        });
      });
}

// ---- serving the asset table ---------------------------------------------------------------

// Adds `sources` to one directive of `policy`, or adds the directive after 'self'.
std::string with_sources(std::string policy, std::string_view directive,
                         const std::string& sources) {
  if (sources.empty()) return policy;
  auto at = policy.find(directive);
  if (at == std::string::npos) return policy + "; " + std::string(directive) + " 'self'" + sources;
  auto end = policy.find(';', at);
  policy.insert(end == std::string::npos ? policy.size() : end, sources);
  return policy;
}

bool update_live(const AppCore& core) {
  return core.updater &&
         update_channel_live(core.ctx.config.update_endpoints, core.ctx.config.update_public_key);
}

// The https origins of the updater's endpoints: the page probes the manifest itself, and
// may reach exactly those beyond its own origin. A dormant channel adds none.
std::string update_sources(const AppCore& core) {
  std::string sources;
  if (!update_live(core)) return sources;
  for (const std::string& endpoint : core.ctx.config.update_endpoints)
    if (auto origin = update_origin(endpoint)) sources += " " + *origin;
  return sources;
}

std::string page_policy(const AppCore& core) {
  std::string policy = core.ctx.config.content_security_policy;
  if (policy.empty()) return policy;
  std::string digests;
  if (core.ctx.assets != nullptr)
    for (std::string_view d : core.ctx.assets->script_digests())
      digests += " " + std::string(d);
  return with_sources(with_sources(std::move(policy), "script-src", digests), "connect-src",
                      update_sources(core));
}

// The manifest address the updater reads, for the page's own probe: the first endpoint
// with a usable origin (whose characters need no escaping), or nothing. The page takes a
// missing address for a dormant channel and asks nothing.
std::string manifest_meta(const AppCore& core) {
  if (!update_live(core)) return "";
  for (const std::string& endpoint : core.ctx.config.update_endpoints) {
    if (!update_origin(endpoint)) continue;
    if (endpoint.find_first_of("\"<>&'") != std::string::npos) continue;
    return "<meta name=\"orvalin-update-manifest\" content=\"" + endpoint + "\">";
  }
  return "";
}

// Puts the policy into the page itself as well, so a page saved or shown without its
// headers keeps it.
std::string with_head_meta(std::string html, const std::string& meta) {
  auto head = html.find("<head>");
  if (head != std::string::npos)
    html.insert(head + 6, meta);
  else
    html.insert(0, meta);
  return html;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> asset;
  if (core.ctx.assets != nullptr) asset = core.ctx.assets->serve(path != nullptr ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string policy = page_policy(core);
  if (asset->mime_type == "text/html") {
    std::string html(asset->bytes.begin(), asset->bytes.end());
    std::string meta = manifest_meta(core);
    if (!policy.empty())
      meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">" + meta;
    if (!meta.empty()) html = with_head_meta(std::move(html), meta);
    asset->bytes.assign(html.begin(), html.end());
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr));
  g_object_set_data_full(G_OBJECT(stream.get()), "bytes", bytes,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
  std::string type = asset->mime_type;
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (!policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", detail::kOwnOrigin);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- the window ---------------------------------------------------------------------------

bool navigation_allowed(const AppCore& core, std::string_view uri) {
  if (is_own_uri(uri) || uri == "about:blank") return true;
  for (const std::string& o : core.test_origins)
    if (origin_of(uri) == o) return true;
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || !navigation_allowed(core, uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Camera, location, pointer lock and the rest: the page asks for none of them.
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  return slot->config.devtools ? FALSE : TRUE;
}

constexpr int kResizeBorder = 6;

// Where an undecorated window is grabbed for resizing: near an edge, and only while it is
// neither maximized nor fixed in size.
std::optional<GdkWindowEdge> edge_at(WindowSlot& s, double x, double y) {
  GtkWindow* w = GTK_WINDOW(s.window);
  if (s.config.decorations || !gtk_window_get_resizable(w) || gtk_window_is_maximized(w))
    return std::nullopt;
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(s.view));
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  slot->button = static_cast<int>(event->button);
  slot->root_x = static_cast<int>(event->x_root);
  slot->root_y = static_cast<int>(event->y_root);
  slot->time = event->time;
  if (auto edge = edge_at(*slot, event->x, event->y)) {
    gtk_window_begin_resize_drag(GTK_WINDOW(slot->window), *edge, slot->button, slot->root_x,
                                 slot->root_y, slot->time);
    return TRUE;
  }
  return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  static const std::map<GdkWindowEdge, const char*> kCursors = {
      {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
      {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"}, {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
      {GDK_WINDOW_EDGE_NORTH, "n-resize"},       {GDK_WINDOW_EDGE_SOUTH, "s-resize"},
      {GDK_WINDOW_EDGE_WEST, "w-resize"},        {GDK_WINDOW_EDGE_EAST, "e-resize"},
  };
  auto edge = edge_at(*slot, event->x, event->y);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return FALSE;
  if (edge) {
    GPtr<GdkCursor> cursor(
        gdk_cursor_new_from_name(gtk_widget_get_display(widget), kCursors.at(*edge)));
    gdk_window_set_cursor(gdk_window, cursor.get());
    return TRUE;
  }
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  return dispatch_window_event(*target->core, target->window, WindowEventKind::CloseRequested)
             ? TRUE
             : FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  WindowSlot* slot = slot_of(*target->core, target->window);
  if (slot == nullptr) return;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(slot->window), &w, &h);
  if (w == slot->last_width && h == slot->last_height) return;
  slot->last_width = w;
  slot->last_height = h;
  dispatch_window_event(*target->core, target->window, WindowEventKind::Resized);
  json::Value size = json::Value::object();
  size["width"] = w;
  size["height"] = h;
  target->core->app().emit(ops::kEventWindowResized, size);
}

void make_window(AppCore& core, const WindowConfig& config) {
  auto [it, inserted] = core.windows.emplace(config.label, WindowSlot{});
  ORVALIN_ASSERT(inserted, "window labels are unique");
  WindowSlot& slot = it->second;
  slot.config = config;
  auto* target = new BridgeTarget{&core, config.label};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> page_script(
      webkit_user_script_new(detail::kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_unref);
  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> isolated_script(
      webkit_user_script_new_for_world(
          detail::kIsolatedBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, detail::kBridgeWorld, nullptr, nullptr),
      webkit_user_script_unref);
  webkit_user_content_manager_add_script(content, isolated_script.get());
  webkit_user_content_manager_add_script(content, page_script.get());
  g_signal_connect_data(content, "script-message-with-reply-received::orvalin",
                        G_CALLBACK(on_bridge_message), target, nullptr, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, detail::kBridgeHandler, detail::kBridgeWorld);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  slot.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                           "settings", settings, "web-context",
                                           webkit_web_context_get_default(), nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(slot.view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(slot.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* s = static_cast<WindowSlot*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || s->loaded) return;
                     s->loaded = true;
                     auto waiting = std::move(s->after_load);
                     for (auto& fn : waiting)
                       fn();
                   }),
                   &slot);
  if (std::getenv("ORVALIN_SHELL_DEBUG")) {
    g_signal_connect(
        slot.view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
          std::fprintf(stderr, "[%.3f] load-changed %d %s\n", g_get_monotonic_time() / 1e6, int(e),
                       webkit_web_view_get_uri(v));
        }),
        nullptr);
    g_signal_connect(slot.view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, int r, gpointer) {
                       std::fprintf(stderr, "[%.3f] web process terminated %d\n",
                                    g_get_monotonic_time() / 1e6, r);
                     }),
                     nullptr);
  }
  g_signal_connect(slot.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(slot.view, "context-menu", G_CALLBACK(on_context_menu), &slot);
  g_signal_connect(slot.view, "button-press-event", G_CALLBACK(on_button_press), &slot);
  g_signal_connect(slot.view, "motion-notify-event", G_CALLBACK(on_motion), &slot);
  // Files dropped on the window are refused: the page has no drop targets.
  gtk_drag_dest_unset(GTK_WIDGET(slot.view));

  slot.window = gtk_application_window_new(core.gapp);
  GtkWindow* w = GTK_WINDOW(slot.window);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_accept_focus(w, config.focused);
  const Icon& icon = core.ctx.default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(w, pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(slot.window), GTK_WIDGET(slot.view));
  g_signal_connect(slot.window, "delete-event", G_CALLBACK(on_delete_event), target);
  g_signal_connect(slot.window, "size-allocate", G_CALLBACK(on_size_allocate), target);
  if (config.maximized) gtk_window_maximize(w);

  std::string uri = std::string(detail::kOwnOrigin) + "/" +
                    (config.entry.starts_with("/") ? config.entry.substr(1) : config.entry);
  webkit_web_view_load_uri(slot.view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(slot.view));
  if (config.visible) gtk_widget_show(slot.window);
}

void remember_links(AppCore& core, const std::vector<std::string>& args, bool announce) {
  if (!core.deep_links) return;
  std::vector<std::string> found;
  for (const std::string& arg : args)
    for (const std::string& scheme : core.ctx.config.deep_link_schemes)
      if (arg.size() > scheme.size() + 1 && arg.compare(0, scheme.size() + 1, scheme + ":") == 0)
        found.push_back(arg);
  if (found.empty()) return;
  {
    std::lock_guard lock(core.links_mutex);
    core.links.insert(core.links.end(), found.begin(), found.end());
  }
  if (announce) {
    json::Value list = json::Value::array();
    for (auto& l : found)
      list.push_back(l);
    core.app().emit(ops::kEventDeepLink, list);
  }
}

// Someone who started the program from a menu has no terminal to read why it did not
// start: the reason is shown in a small dialog as well. The windows go first, so that
// nothing of the page runs without what the setup step did not make.
void show_setup_failure(AppCore& core, const std::string& text) {
  if (gdk_display_get_default() == nullptr) return;
  for (auto& [label, slot] : core.windows)
    gtk_widget_destroy(slot.window);
  core.windows.clear();
  const std::string& product = core.ctx.config.product_name;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s cannot start", product.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  // Titled apart from the main window, which has just gone.
  gtk_window_set_title(GTK_WINDOW(dialog), (product + " cannot start").c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void first_launch(AppCore& core) {
  core.started = true;
  g_application_hold(G_APPLICATION(core.gapp));
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, detail::kScheme, on_scheme_request, &core,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, detail::kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, detail::kScheme);
  for (const auto& [file, host] : core.test_certificates) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(file.c_str(), &error);
    if (certificate == nullptr) {
      std::fprintf(stderr, "test certificate %s: %s\n", file.c_str(), error_text(error).c_str());
      g_clear_error(&error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
    g_object_unref(certificate);
  }
  remember_links(core, core.args, false);
  for (const WindowConfig& config : core.ctx.config.windows)
    make_window(core, config);
  if (core.setup) {
    App app = core.app();
    if (auto done = core.setup(app); !done) {
      std::fprintf(stderr, "error while running the setup step: %s\n", done.error().c_str());
      std::fflush(stderr);
      show_setup_failure(core, done.error());
      std::_Exit(101);
    }
  }
  raise_run_event(core, RunEvent::Ready, 0);
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  if (!core.started) {
    first_launch(core);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  remember_links(core, args, true);
  if (core.on_second_instance) {
    App app = core.app();
    core.on_second_instance(app, args, cwd != nullptr ? cwd : "");
  }
  return 0;
}

}  // namespace
}  // namespace orvalin::platform::shell

namespace orvalin::platform::shell {

// ---- images -------------------------------------------------------------------------------

Result<Icon, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    std::string text = error_text(error);
    g_clear_error(&error);
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return Err(text);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return Err(std::string("image did not decode"));
  GPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded)
                           ? GDK_PIXBUF(g_object_ref(decoded))
                           : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  icon.rgba.resize(std::size_t{icon.width} * icon.height * 4);
  for (std::uint32_t y = 0; y < icon.height; ++y)
    std::memcpy(icon.rgba.data() + std::size_t{y} * icon.width * 4,
                pixels + std::size_t(y) * stride, std::size_t{icon.width} * 4);
  return icon;
}

namespace {

GdkPixbuf* pixbuf_of(const Icon& icon) {
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, copy);
}

bool icon_valid(const Icon& icon) {
  return icon.width > 0 && icon.height > 0 &&
         icon.rgba.size() == std::size_t{icon.width} * icon.height * 4;
}

void on_main(const std::shared_ptr<AppCore>& core, std::function<void(AppCore&)> fn) {
  if (App::on_main_thread()) {
    fn(*core);
    return;
  }
  post_main([core, fn = std::move(fn)] { fn(*core); });
}

void with_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                 void (*fn)(GtkWindow*)) {
  on_main(core, [label, fn](AppCore& c) {
    if (WindowSlot* slot = slot_of(c, label)) fn(GTK_WINDOW(slot->window));
  });
}

}  // namespace

// ---- Window -------------------------------------------------------------------------------

void Window::show() const {
  with_window(core_, label_, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
void Window::hide() const {
  with_window(core_, label_, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
void Window::unminimize() const {
  with_window(core_, label_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}
void Window::focus() const {
  with_window(core_, label_, [](GtkWindow* w) { gtk_window_present(w); });
}

Result<void, std::string> Window::set_icon(const Icon& icon) const {
  if (!icon_valid(icon)) return Err(std::string("icon pixels do not match its size"));
  on_main(core_, [label = label_, icon](AppCore& c) {
    if (WindowSlot* slot = slot_of(c, label)) {
      GPtr<GdkPixbuf> pixbuf(pixbuf_of(icon));
      gtk_window_set_icon(GTK_WINDOW(slot->window), pixbuf.get());
    }
  });
  return {};
}

void Window::on_event(std::function<void(const Window&, WindowEvent&)> handler) const {
  ORVALIN_ASSERT(App::on_main_thread(), "window handlers are registered on the main thread");
  if (WindowSlot* slot = slot_of(*core_, label_)) slot->handlers.push_back(std::move(handler));
}

// ---- Args / Invocation --------------------------------------------------------------------

Result<std::string, std::string> Args::string(std::string_view key) const {
  auto it = value_->find(std::string(key));
  if (it == value_->end() || !it->is_string())
    return Err("invalid args `" + std::string(key) + "` for command `" + command_ +
               "`: a string is required");
  return it->get<std::string>();
}

void Invocation::after_reply(std::function<void(App&)> then) {
  after_reply_ = std::move(then);
}

// ---- App ----------------------------------------------------------------------------------

const Config& App::config() const noexcept {
  return core_->ctx.config;
}
const PackageInfo& App::package() const noexcept {
  return core_->ctx.package;
}
const std::vector<std::string>& App::args() const noexcept {
  return core_->args;
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core_->state_mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

std::optional<Window> App::window(std::string_view label) const {
  for (const WindowConfig& w : core_->ctx.config.windows)
    if (w.label == label) return Window(core_, std::string(label));
  return std::nullopt;
}

bool App::on_main_thread() noexcept {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

void App::run_on_main(std::function<void(App&)> fn) {
  on_main(core_, [fn = std::move(fn)](AppCore& c) {
    App app = c.app();
    fn(app);
  });
}

namespace {

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvalin-item-id"));
  if (core.tray.on_menu && id != nullptr) {
    App app = core.app();
    core.tray.on_menu(app, id);
  }
}

std::filesystem::path runtime_dir(const AppCore& core) {
  return std::filesystem::path(g_get_user_runtime_dir()) / core.ctx.config.identifier;
}

}  // namespace

Result<Tray, std::string> App::create_tray(TrayOptions options) {
  ORVALIN_ASSERT(on_main_thread(), "the tray is made on the main thread");
  AppCore& core = *core_;
  if (core.indicator != nullptr) return Err(std::string("the tray icon exists already"));
  if (!icon_valid(options.icon)) return Err(std::string("tray icon pixels do not match its size"));
  // An indicator lives on the session bus; without one the library fails later, inside its
  // own callbacks, on memory it has already freed.
  GError* bus_error = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error));
  if (bus == nullptr) {
    std::string text = error_text(bus_error);
    g_clear_error(&bus_error);
    return Err("no session bus for the tray icon: " + text);
  }
  // An indicator takes its icon by name from a folder; the folder is private to the user.
  std::filesystem::path dir = runtime_dir(core) / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  GPtr<GdkPixbuf> pixbuf(pixbuf_of(options.icon));
  std::string file = (dir / (options.id + ".png")).string();
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
    std::string text = error_text(error);
    g_clear_error(&error);
    return Err("cannot write the tray icon: " + text);
  }
  core.tray = std::move(options);
  core.indicator =
      app_indicator_new_with_path(core.tray.id.c_str(), core.tray.id.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (core.indicator == nullptr) return Err(std::string("the tray icon could not be created"));
  app_indicator_set_title(core.indicator, core.tray.tooltip.c_str());
  app_indicator_set_icon_full(core.indicator, core.tray.id.c_str(), core.tray.tooltip.c_str());
  core.tray_menu = gtk_menu_new();
  for (const TrayMenuItem& item : core.tray.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), "orvalin-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), &core);
    gtk_menu_shell_append(GTK_MENU_SHELL(core.tray_menu), entry);
    gtk_widget_show(entry);
  }
  app_indicator_set_menu(core.indicator, GTK_MENU(core.tray_menu));
  app_indicator_set_status(core.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Tray(core_, core.tray.id);
}

Result<std::filesystem::path, std::string> App::app_data_dir() const {
  std::filesystem::path base = user_data_dir();
  if (base.empty() || !base.is_absolute())
    return Err(std::string("no data directory: neither XDG_DATA_HOME nor HOME is usable"));
  std::filesystem::path dir = base / core_->ctx.config.identifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err("cannot create " + dir.string() + ": " + ec.message());
  return dir;
}

Result<std::filesystem::path, std::string> App::app_local_data_dir() const {
  return app_data_dir();
}

Result<std::filesystem::path, std::string> App::download_dir() const {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d != nullptr && *d)
    return std::filesystem::path(d);
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return Err(std::string("no home directory"));
  return std::filesystem::path(home) / "Downloads";
}

namespace {

std::string desktop_id(const AppCore& core) {
  return core.ctx.config.identifier + ".desktop";
}

std::filesystem::path autostart_file(const AppCore& core) {
  return user_config_dir() / "autostart" / desktop_id(core);
}

// Sets key=value in the [Default Applications] group of mimeapps.list, keeping every
// other line.
std::string with_default_handler(std::string text, const std::string& key,
                                 const std::string& value) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  const std::string group = "[Default Applications]";
  auto g = std::find(lines.begin(), lines.end(), group);
  if (g == lines.end()) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(group);
    lines.push_back(key + "=" + value);
  } else {
    auto it = g + 1;
    for (; it != lines.end() && !(it->starts_with("[")); ++it) {
      if (it->starts_with(key + "=")) {
        *it = key + "=" + value;
        break;
      }
    }
    if (it == lines.end() || it->starts_with("[")) lines.insert(it, key + "=" + value);
  }
  std::string out;
  for (auto& l : lines)
    out += l + "\n";
  return out;
}

}  // namespace

Result<void, std::string> App::register_deep_link_schemes() {
  AppCore& core = *core_;
  if (core.ctx.config.deep_link_schemes.empty()) return {};
  std::string mime;
  for (auto& s : core.ctx.config.deep_link_schemes)
    mime += "x-scheme-handler/" + s + ";";
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=" + one_line(core.ctx.config.product_name) +
      "\nExec=" + desktop_quote(core.exe) + " %u\nMimeType=" + mime +
      "\nNoDisplay=true\nTerminal=false\n";
  std::filesystem::path apps = user_data_dir() / "applications";
  if (auto w = write_text_file(apps / desktop_id(core), entry, 0644); !w) return w;
  std::filesystem::path list = user_config_dir() / "mimeapps.list";
  std::string text;
  {
    std::ifstream in(list);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  for (auto& s : core.ctx.config.deep_link_schemes)
    text = with_default_handler(std::move(text), "x-scheme-handler/" + s, desktop_id(core));
  return write_text_file(list, text, 0644);
}

std::vector<std::string> App::current_deep_links() const {
  std::lock_guard lock(core_->links_mutex);
  return core_->links;
}

Result<bool, std::string> App::autostart_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::exists(autostart_file(*core_), ec);
  if (ec) return Err("cannot read " + autostart_file(*core_).string() + ": " + ec.message());
  return exists;
}

Result<void, std::string> App::enable_autostart() {
  AppCore& core = *core_;
  std::string exec = desktop_quote(core.exe);
  for (auto& a : core.autostart_args)
    exec += " " + desktop_quote(a);
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=" + one_line(core.ctx.config.product_name) +
      "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_text_file(autostart_file(core), entry, 0644);
}

Result<void, std::string> App::disable_autostart() {
  std::error_code ec;
  std::filesystem::remove(autostart_file(*core_), ec);
  if (ec) return Err("cannot remove " + autostart_file(*core_).string() + ": " + ec.message());
  return {};
}

void App::notify(std::string_view title, std::string_view body) {
  on_main(core_, [title = std::string(title), body = std::string(body)](AppCore& c) {
    GPtr<GNotification> n(g_notification_new(title.c_str()));
    if (!body.empty()) g_notification_set_body(n.get(), body.c_str());
    g_application_send_notification(G_APPLICATION(c.gapp), nullptr, n.get());
  });
}

void App::emit(std::string_view event, const json::Value& payload) {
  json::Value call = json::Value::array({std::string(event), payload});
  std::string script = "if (location.protocol + '//' + location.host === '" +
                       std::string(detail::kOwnOrigin) + "' && window.__orvalinEmit) " +
                       "window.__orvalinEmit(..." + json::dump(call) + ");";
  on_main(core_, [script](AppCore& c) {
    for (auto& [label, slot] : c.windows)
      webkit_web_view_evaluate_javascript(slot.view, script.c_str(), -1, detail::kBridgeWorld,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

void App::evaluate(std::string_view window, std::string script,
                   std::function<void(Result<json::Value, std::string>)> done) {
  ORVALIN_ASSERT(on_main_thread(), "evaluate runs on the main thread");
  WindowSlot* slot = slot_of(*core_, window);
  if (slot == nullptr) {
    done(Err("window " + std::string(window) + " not found"));
    return;
  }
  if (!slot->loaded) {
    slot->after_load.push_back([core = core_, label = std::string(window),
                                script = std::move(script), done = std::move(done)]() mutable {
      App(core).evaluate(label, std::move(script), std::move(done));
    });
    return;
  }
  std::string body = "const __value = await (async () => {\n" + script +
                     "\n})();\nreturn JSON.stringify(__value === undefined ? null : __value);";
  auto* callback = new std::function<void(Result<json::Value, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      slot->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<json::Value, std::string>)>> cb(
            static_cast<std::function<void(Result<json::Value, std::string>)>*>(data));
        GError* error = nullptr;
        GPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error));
        if (value == nullptr) {
          std::string text = error_text(error);
          g_clear_error(&error);
          (*cb)(Err(text));
          return;
        }
        g_autofree char* text = jsc_value_to_string(value.get());
        auto parsed = json::parse(text != nullptr ? text : "null");
        if (!parsed)
          (*cb)(Err(std::string("script answered no JSON")));
        else
          (*cb)(std::move(*parsed));
      },
      callback);
}

void App::clear_website_data(std::function<void(App&)> then) {
  on_main(core_, [then = std::move(then)](AppCore& c) mutable {
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    auto* cb = new std::pair<std::shared_ptr<AppCore>, std::function<void(App&)>>(c.self.lock(),
                                                                                  std::move(then));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<std::shared_ptr<AppCore>, std::function<void(App&)>>> info(
              static_cast<std::pair<std::shared_ptr<AppCore>, std::function<void(App&)>>*>(data));
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                   nullptr);
          App app = info->first->app();
          if (info->second) info->second(app);
        },
        cb);
  });
}

void App::exit(int code) {
  on_main(core_, [code](AppCore& c) {
    if (c.exiting) return;
    c.exiting = true;
    c.exit_code = code;
    raise_run_event(c, RunEvent::ExitRequested, code);
    g_application_quit(G_APPLICATION(c.gapp));
  });
}

void App::relaunch(RelaunchArgs args) {
  on_main(core_, [args](AppCore& c) {
    c.relaunch = true;
    c.relaunch_args = args;
  });
  exit(0);
}

int App::run(RunEventHandler on_run_event) {
  AppCore& core = *core_;
  core.on_run_event = std::move(on_run_event);
  core.main_thread = std::this_thread::get_id();
  g_signal_connect(core.gapp, "command-line", G_CALLBACK(on_command_line), &core);
  std::vector<char*> argv;
  for (auto& a : core.argv_full)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  g_application_run(G_APPLICATION(core.gapp), static_cast<int>(argv.size() - 1), argv.data());
  raise_run_event(core, RunEvent::Exit, core.exit_code);
  if (core.relaunch) {
    std::vector<std::string> args{core.exe};
    for (const std::string& a : core.args) {
      bool link = false;
      if (core.relaunch_args == RelaunchArgs::WithoutDeepLinks)
        for (auto& s : core.ctx.config.deep_link_schemes)
          if (a.starts_with(s + ":")) link = true;
      if (!link) args.push_back(a);
    }
    std::vector<char*> exec_argv;
    for (auto& a : args)
      exec_argv.push_back(a.data());
    exec_argv.push_back(nullptr);
    // The new process must find neither this one's bus name nor its lock: it would take
    // itself for a second launch and hand its arguments to nobody.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(core.gapp)))
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    if (core.lock_fd >= 0) ::close(core.lock_fd);
    ::execv(core.exe.c_str(), exec_argv.data());
    std::fprintf(stderr, "relaunch failed: %s\n", std::strerror(errno));
    return 1;
  }
  return core.exit_code;
}

// ---- Builder ------------------------------------------------------------------------------

struct Builder::Impl {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {
  impl_->core->pools.emplace("blocking", nullptr);
  pool("blocking", 4);
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceCallback cb) {
  impl_->core->single_instance = true;
  impl_->core->on_second_instance = std::move(cb);
  return *this;
}
Builder& Builder::deep_links() {
  impl_->core->deep_links = true;
  return *this;
}
Builder& Builder::updater() {
  impl_->core->updater = true;
  return *this;
}
Builder& Builder::process() {
  impl_->core->process = true;
  return *this;
}
Builder& Builder::notifications() {
  impl_->core->notifications = true;
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> launch_args) {
  impl_->core->autostart = true;
  impl_->core->autostart_args = std::move(launch_args);
  return *this;
}
Builder& Builder::pool(std::string name, unsigned threads) {
  impl_->core->pools[std::move(name)] = std::make_unique<detail::Pool>(threads == 0 ? 1 : threads);
  return *this;
}
Builder& Builder::command(CommandSpec spec) {
  ORVALIN_ASSERT(spec.handler != nullptr, "a native command has a handler");
  std::string name = spec.name;
  impl_->core->commands[name] = std::move(spec);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  impl_->core->setup = std::move(step);
  return *this;
}
Builder& Builder::updater_test_settings(std::string ca_file, std::filesystem::path target) {
  impl_->core->updater_ca_file = std::move(ca_file);
  impl_->core->updater_target = std::move(target);
  return *this;
}
Builder& Builder::trust_certificate_for_tests(std::string pem_file, std::string host) {
  impl_->core->test_certificates.emplace_back(std::move(pem_file), std::move(host));
  return *this;
}
Builder& Builder::allow_origin_for_tests(std::string origin) {
  impl_->core->test_origins.push_back(std::move(origin));
  return *this;
}

Result<App, std::string> Builder::build(Context context, int argc, char** argv) {
  std::shared_ptr<AppCore> core = impl_->core;
  core->self = core;
  core->ctx = std::move(context);
  for (auto& [name, spec] : core->commands)
    if (!core->pools.contains(spec.pool))
      return Err("command " + name + " names an unknown pool " + spec.pool);
  for (int i = 0; i < argc; ++i) {
    core->argv_full.emplace_back(argv[i]);
    if (i > 0) core->args.emplace_back(argv[i]);
  }
  std::error_code ec;
  core->exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Err("cannot find the running executable: " + ec.message());
  if (core->ctx.config.identifier.empty() ||
      !g_application_id_is_valid(core->ctx.config.identifier.c_str()))
    return Err("not a valid application identifier: " + core->ctx.config.identifier);
  g_set_application_name(core->ctx.config.product_name.c_str());
  core->gapp =
      gtk_application_new(core->ctx.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (core->single_instance) {
    GError* error = nullptr;
    // Without a session bus GApplication carries on as a lone instance; the lock file
    // below still keeps a second copy away from the same account.
    if (!g_application_register(G_APPLICATION(core->gapp), nullptr, &error)) {
      std::string text = error_text(error);
      g_clear_error(&error);
      return Err("cannot register the application: " + text);
    }
    if (g_application_get_is_remote(G_APPLICATION(core->gapp))) {
      g_application_run(G_APPLICATION(core->gapp), argc, argv);
      std::exit(0);
    }
    App app(core);
    auto dir = app.app_data_dir();
    if (!dir) return Err(std::move(dir).error());
    ::chmod(dir->c_str(), 0700);
    std::filesystem::path lock = *dir / "instance.lock";
    core->lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (core->lock_fd < 0) return Err("cannot open " + lock.string() + ": " + std::strerror(errno));
    if (::flock(core->lock_fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        std::fprintf(stderr, "%s is already running\n", core->ctx.config.product_name.c_str());
        std::exit(0);
      }
      return Err("cannot lock " + lock.string() + ": " + std::strerror(errno));
    }
  }
  return App(core);
}

}  // namespace orvalin::platform::shell

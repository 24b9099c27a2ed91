// The application and its builder: start, run events, paths, exit and relaunch.

#include "orvalin/platform/shell/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core.hpp"
#include "orvalin/platform/http/client.hpp"

namespace orvalin::platform::shell {

// Always queued, never run here: once the loop has ended (the program is quitting) the main
// context has no owner, and invoking would run the job, a WebKit reply among them, on the
// calling worker. A job queued after the loop ended never runs and keeps what it holds.
void detail::post_main(std::function<void()> fn) {
  // GLib carries a single pointer, so the job lives on the heap. The source owns it from here, and
  // its destroy notify is what deletes it.
  auto* job = new std::function<void()>(std::move(fn));
  // Default priority, not the lower idle one, keeps a busy redraw from starving these jobs. Jobs
  // of equal priority run in the order they were queued, which relaunch relies on.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void detail::on_main(const std::shared_ptr<AppCore>& core, std::function<void(AppCore&)> fn) {
  // On the main thread fn has finished when this returns; from a worker it has merely been queued.
  // A caller must not count on its effects in the second case.
  if (App::on_main_thread()) {
    fn(*core);
    return;
  }
  // The captured shared pointer keeps the core alive until the queued job has run.
  post_main([core, fn = std::move(fn)] { fn(*core); });
}

using detail::AppCore;
using detail::error_text;
using detail::on_command_line;
using detail::on_main;
using detail::user_data_dir;

namespace {

void raise_run_event(AppCore& core, RunEvent event, int code) {
  if (core.on_run_event) {
    App app = core.app();
    core.on_run_event(app, event, code);
  }
}

// Someone who started the program from a menu has no terminal to read why it did not
// start: the reason is shown in a small dialog as well, what to do first and the detail
// below it. The windows go first, so that nothing of the page runs without what the setup
// step did not make. Close, or a request to exit (a session's SIGTERM), ends the program;
// "Try again", offered where the refusal allows it, returns so that the check runs again.
void refuse_to_start(AppCore& core, const std::string& what, const StartRefusal& refusal) {
  // GTK's built-in responses are negative, so a positive number cannot collide with Close or with
  // the window being closed.
  constexpr int kTryAgain = 1;
  std::fprintf(stderr, "error while running the %s: %s\n", what.c_str(), refusal.text.c_str());
  std::fflush(stderr);
  if (gdk_display_get_default() != nullptr) {
    for (auto& [label, slot] : core.windows)
      gtk_widget_destroy(slot.window);
    // The slots still point to the widgets just destroyed, so they must go before the dialog's
    // loop runs anything else.
    core.windows.clear();
    const std::string& product = core.ctx.config.product_name;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                               "%s cannot start", product.c_str());
    // The text is passed as an argument to "%s", so a percent sign in it is shown as it stands.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             refusal.text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Close", GTK_RESPONSE_CLOSE);
    if (refusal.can_retry) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Try again", kTryAgain);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), kTryAgain);
    }
    // Titled apart from the main window, which has just gone.
    gtk_window_set_title(GTK_WINDOW(dialog), (product + " cannot start").c_str());
    // While this is set, App::exit answers the dialog instead of quitting the application.
    core.refusal_dialog = dialog;
    // This spins a nested main loop, so jobs from post_main still run while the dialog is open.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    core.refusal_dialog = nullptr;
    gtk_widget_destroy(dialog);
    if (refusal.can_retry && response == kTryAgain) return;
  }
  // Leaves at once, without static destructors or exit handlers. Callers that offer no retry rely
  // on this function not returning to them.
  std::_Exit(101);
}

}  // namespace

void detail::first_launch(AppCore& core) {
  core.started = true;
  // A GApplication ends when nothing holds it and it has no windows. The hold keeps the loop
  // running regardless, until App::exit quits it.
  g_application_hold(G_APPLICATION(core.gapp));
  WebKitWebContext* context = webkit_web_context_get_default();
  // Registered before any window is made, so the first page load already finds a handler. WebKit
  // keeps a bare pointer to the core, which must therefore outlive its use of the scheme.
  webkit_web_context_register_uri_scheme(context, detail::kScheme, on_scheme_request, &core,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Without this WebKit would treat the app's pages as an insecure context; the next call lets
  // cross-origin requests reach the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, detail::kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, detail::kScheme);
  for (const auto& [file, host] : core.test_certificates) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(file.c_str(), &error);
    if (certificate == nullptr) {
      std::fprintf(stderr, "test certificate %s: %s\n", file.c_str(), error_text(error).c_str());
      g_clear_error(&error);
      // A certificate that does not load is reported and skipped, and the start goes on.
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
    g_object_unref(certificate);
  }
  if (core.preflight) {
    App app = core.app();
    // refuse_to_start comes back only after "Try again", and the loop then repeats the check. One
    // failure followed by a success means two calls of preflight, with no window or lock made in
    // between.
    for (auto checked = core.preflight(app); !checked; checked = core.preflight(app))
      refuse_to_start(core, "start-up check", checked.error());
  }
  // Comes before the windows, so a process that fails to get the lock never shows its page.
  if (core.single_instance)
    if (auto locked = detail::take_instance_lock(core); !locked)
      refuse_to_start(core, "start-up check", {locked.error()});
  remember_links(core, core.args, false);
  // The windows exist before the setup step runs; if that step fails, refuse_to_start destroys
  // them again.
  for (const WindowConfig& config : core.ctx.config.windows)
    make_window(core, config);
  if (core.setup) {
    App app = core.app();
    if (auto done = core.setup(app); !done) refuse_to_start(core, "setup step", {done.error()});
  }
  // Reached only when the checks and the setup step have all succeeded.
  raise_run_event(core, RunEvent::Ready, 0);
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
  // The first value of a type wins. A second one is not stored, and the caller gets false.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  // The returned shared pointer keeps the value alive after the lock is released; the mutex guards
  // the map, not the value.
  return it == core_->states.end() ? nullptr : it->second;
}

std::optional<Window> App::window(std::string_view label) const {
  // Only the configuration is asked, so a handle is given for a configured label even when its
  // window does not exist at the moment.
  for (const WindowConfig& w : core_->ctx.config.windows)
    if (w.label == label) return Window(core_, std::string(label));
  return std::nullopt;
}

bool App::on_main_thread() noexcept {
  // Ownership of the default context is what counts, and g_application_run holds it for its
  // duration. After it returns, even the thread that called it gets false, so on_main queues work
  // that will not run.
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

void App::run_on_main(std::function<void(App&)> fn) {
  on_main(core_, [fn = std::move(fn)](AppCore& c) {
    App app = c.app();
    fn(app);
  });
}

std::filesystem::path App::app_data_path() const {
  std::filesystem::path base = user_data_dir();
  // An empty or relative base would put the data under the current directory. The empty path tells
  // the caller there is none, and app_data_dir turns it into an error.
  if (base.empty() || !base.is_absolute()) return {};
  return base / core_->ctx.config.identifier;
}

Result<std::filesystem::path, std::string> App::app_data_dir() const {
  std::filesystem::path dir = app_data_path();
  if (dir.empty())
    return Err(std::string("no data directory: neither XDG_DATA_HOME nor HOME is usable"));
  std::error_code ec;
  // A directory that already exists is no error here, so this can be called repeatedly.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err("cannot create " + dir.string() + ": " + ec.message());
  return dir;
}

Result<std::filesystem::path, std::string> App::app_local_data_dir() const {
  return app_data_dir();
}

Result<std::filesystem::path, std::string> App::download_dir() const {
  const char* home = g_get_home_dir();
  std::filesystem::path fallback;
  // With home "/home/u" and no configured folder the result is "/home/u/Downloads", created if
  // missing. A configured "/data/dl" wins and is returned even when it does not exist.
  if (home != nullptr && *home != '\0') fallback = std::filesystem::path(home) / "Downloads";
  std::filesystem::path dir = fallback;
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d != nullptr && *d)
    dir = d;
  if (dir.empty()) return Err(std::string("no home directory"));
  // The default folder is made when it is missing, private as a new home folder's are; a
  // folder the user named elsewhere is left to the user.
  if (dir == fallback && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err("cannot create " + dir.string() + ": " + std::strerror(errno));
  return dir;
}

void App::clear_website_data(std::function<void(App&)> then) {
  on_main(core_, [then = std::move(then)](AppCore& c) mutable {
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    // Carries the core and the continuation across the asynchronous call; the callback takes
    // ownership and frees both.
    auto* cb = new std::pair<std::shared_ptr<AppCore>, std::function<void(App&)>>(c.self.lock(),
                                                                                  std::move(then));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<std::shared_ptr<AppCore>, std::function<void(App&)>>> info(
              static_cast<std::pair<std::shared_ptr<AppCore>, std::function<void(App&)>>*>(data));
          // The outcome is dropped, so the continuation runs whether or not clearing succeeded.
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
    // The Close response makes refuse_to_start end the process with 101, so the code given here is
    // not used.
    if (c.refusal_dialog != nullptr) {
      gtk_dialog_response(GTK_DIALOG(c.refusal_dialog), GTK_RESPONSE_CLOSE);
      return;
    }
    // The first request decides: exit(0) followed by exit(3) ends with 0.
    if (c.exiting) return;
    // Set before the event, because a handler that calls exit again on this thread runs this same
    // code inline and must stop at the check above.
    c.exiting = true;
    c.exit_code = code;
    raise_run_event(c, RunEvent::ExitRequested, code);
    g_application_quit(G_APPLICATION(c.gapp));
  });
}

void App::relaunch(RelaunchArgs args) {
  // Set before exit is called. From a worker both jobs are queued in this order, so run sees the
  // flag once the loop has ended.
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
  // These pointers lead into the strings of argv_full, which must stay unchanged while the
  // application runs. The closing null is not counted: two arguments make three entries and a
  // count of 2.
  std::vector<char*> argv;
  for (auto& a : core.argv_full)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  g_application_run(G_APPLICATION(core.gapp), static_cast<int>(argv.size() - 1), argv.data());
  // The loop is over, so anything the handler hands to run_on_main is queued and never runs.
  raise_run_event(core, RunEvent::Exit, core.exit_code);
  // Nothing may still run once the program tears down libcurl, OpenSSL and its statics:
  // requests under way (a long poll) end, queued commands are dropped, running ones are
  // waited for. Their replies wait for a loop that never runs again.
  http::end_all_requests();
  for (auto& [name, pool] : core.pools)
    if (pool) pool->stop();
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
    // execv returns only on failure, so a successful relaunch never gets here.
    std::fprintf(stderr, "relaunch failed: %s\n", std::strerror(errno));
    return 1;
  }
  return core.exit_code;
}

// ---- Builder ------------------------------------------------------------------------------

struct Builder::Impl {
  // The setters write straight into this core, and build hands the same object to the App.
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {
  // This pool is there from the start with four threads; a later pool("blocking", n) replaces it.
  impl_->core->pools.emplace("blocking", nullptr);
  pool("blocking", 4);
}
// Defined here, where Impl is complete, because the unique pointer has to delete it.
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
  // Zero threads would leave queued work waiting forever, so it becomes one. Naming an existing
  // pool replaces it.
  impl_->core->pools[std::move(name)] = std::make_unique<detail::Pool>(threads == 0 ? 1 : threads);
  return *this;
}
Builder& Builder::command(CommandSpec spec) {
  ORVALIN_ASSERT(spec.handler != nullptr, "a native command has a handler");
  // The name is copied for the key before the spec is moved. A second command of the same name
  // replaces the first.
  std::string name = spec.name;
  impl_->core->commands[name] = std::move(spec);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  impl_->core->setup = std::move(step);
  return *this;
}
Builder& Builder::preflight(PreflightStep step) {
  impl_->core->preflight = std::move(step);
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
  // Checked only now, so commands and pools can be registered in any order.
  for (auto& [name, spec] : core->commands)
    if (!core->pools.contains(spec.pool))
      return Err("command " + name + " names an unknown pool " + spec.pool);
  for (int i = 0; i < argc; ++i) {
    core->argv_full.emplace_back(argv[i]);
    // args leaves out the program name: "app foo:x" gives argv_full both words and args just
    // "foo:x".
    if (i > 0) core->args.emplace_back(argv[i]);
  }
  std::error_code ec;
  // Read once at the start: after an update renames a new file over this one, the link would no
  // longer give the plain path, while the stored path leads relaunch to the new file.
  core->exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Err("cannot find the running executable: " + ec.message());
  // GApplication wants a dotted name: "org.example.app" passes, "app" does not.
  if (core->ctx.config.identifier.empty() ||
      !g_application_id_is_valid(core->ctx.config.identifier.c_str()))
    return Err("not a valid application identifier: " + core->ctx.config.identifier);
  g_set_application_name(core->ctx.config.product_name.c_str());
  // The flag makes GApplication raise "command-line", the signal run connects to, instead of
  // activating.
  core->gapp =
      gtk_application_new(core->ctx.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // Claimed last, so a build refused by one of the checks above has claimed nothing.
  if (core->single_instance)
    if (auto claimed = detail::claim_single_instance(core, argc, argv); !claimed)
      return Err(std::move(claimed).error());
  return App(core);
}

}  // namespace orvalin::platform::shell

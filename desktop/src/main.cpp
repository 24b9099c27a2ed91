// orvalin: the desktop program. Assembles the shell with its facilities and the six
// native commands, sets the account up once the window exists, and lives in the tray.

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app_state.hpp"
#include "commands.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/desktop/context/context.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/shell/app.hpp"
#include "persistence.hpp"
#include "startup.hpp"
#ifdef ORVALIN_TEST_PROBE
#include "test_probe.hpp"
#endif

namespace {

namespace sh = orvalin::platform::shell;
namespace cx = orvalin::desktop::context;
namespace host = orvalin::desktop;
using orvalin::Err;
using orvalin::Result;
using orvalin::platform::json::Value;

// ---- Window, tray and lifecycle ---------------------------------------------------------

void reveal_main(sh::App& app) {
  const auto window = app.window(cx::kMainWindow);
  if (!window) return;
  window->show();
  window->unminimize();
  window->focus();
}

// Closing only hides: the program lives in the tray until "Quit Orvalin".
void on_main_window_event(const sh::Window& window, sh::WindowEvent& event) {
  if (event.kind != sh::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  window.hide();
}

void on_tray_icon_event(sh::App& app, const sh::TrayIconEvent& event) {
  if (event.kind == sh::TrayIconEvent::Kind::Click && event.button == sh::MouseButton::Left &&
      event.state == sh::MouseButtonState::Up)
    reveal_main(app);
}

void on_tray_menu_event(sh::App& app, std::string_view id) {
  if (id == "show") {
    reveal_main(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_second_instance(sh::App& app, const std::vector<std::string>&, const std::string&) {
  reveal_main(app);
}

// A session logout (SIGTERM) or Ctrl-C (SIGINT) quits as "Quit Orvalin" does: the run
// events save the account and the program ends with status 0.
gboolean on_quit_signal(gpointer app) {
  static_cast<sh::App*>(app)->exit(0);
  return G_SOURCE_CONTINUE;
}

// Until setup, nothing of the account is open or written, and start-up may wait on the
// keyring's password prompt, which holds the main loop: a signal then ends the program at
// once, as a start that did not complete (the status of a refused start).
extern "C" void quit_before_setup(int) {
  std::_Exit(101);
}
// The program's app, which the quit signals reach once setup has run.
sh::App* signalled_app = nullptr;

// Saves on the way out, after whatever command holds the lock has finished; a poisoned
// lock or a failed save leaves the files of the last good save.
void on_run_event(sh::App& app, sh::RunEvent event, int) {
  if (event != sh::RunEvent::ExitRequested && event != sh::RunEvent::Exit) return;
  const auto state = app.state<host::AppState>();
  if (!state) return;
  auto controller = state->controller->lock();
  if (!controller) return;
  (void)host::persist_snapshot(*state, **controller);
}

// ---- Start-up ---------------------------------------------------------------------------

void decorate_window(const std::optional<sh::Window>& window) {
  if (!window) return;
  auto icon = sh::decode_image(cx::app_icon_png());
  if (!icon) return host::say_on_stderr("failed to load window icon: " + icon.error());
  if (auto set = window->set_icon(*icon); !set)
    host::say_on_stderr("failed to set window icon: " + set.error());
}

// The relay is trusted through the system's roots; only the test variant adds the CA
// its tests run the relay under.
std::string relay_test_ca_file() {
#ifdef ORVALIN_TEST_PROBE
  return host::test_ca_file();
#else
  return {};
#endif
}

orvalin::store::OrvalinKeychainAdapter os_keychain() {
  return orvalin::store::OrvalinKeychainAdapter::os(orvalin::store::kService,
                                                    orvalin::store::kAccount);
}

// The device key, before the instance lock, the window or the desktop entries are
// written: a refusal for want of a Secret Service leaves no trace.
struct PreflightKey {
  std::optional<host::RootKey> key;  // taken by the setup step
};

Result<void, sh::StartRefusal> preflight(sh::App& app) {
  const std::filesystem::path dir = app.app_data_path();
  const bool existing = !dir.empty() && host::account_exists(host::state_paths(dir, dir));
  auto key = host::obtain_root_key(os_keychain(), existing);
  if (!key) {
    auto refused = std::move(key).error();
    return Err{sh::StartRefusal{std::move(refused.text), refused.not_unlocked}};
  }
  app.manage(std::make_shared<PreflightKey>(PreflightKey{std::move(*key)}));
  return {};
}

Result<void, std::string> setup_app(sh::App& app) {
  // From here on a signal quits through the main loop, so that the account is saved.
  for (const int signal : {SIGTERM, SIGINT})
    g_unix_signal_add(signal, on_quit_signal, signalled_app);
  const auto window = app.window(cx::kMainWindow);
  decorate_window(window);

  host::RelayConfig relay{
      host::relay_url_from(std::getenv("ORVALIN_RELAY_URL"), host::built_ins().default_relay_url),
      relay_test_ca_file()};
  auto data_dir = app.app_data_dir();
  if (!data_dir) return Err{"resolve app-data dir: " + data_dir.error()};
  auto local_dir = app.app_local_data_dir();

  const auto keychain = os_keychain();
  host::StartupInputs inputs;
  inputs.relay = std::move(relay);
  inputs.data_dir = *data_dir;
  if (local_dir) inputs.local_data_dir = *local_dir;
  inputs.keychain = &keychain;
  inputs.built_ins = &host::built_ins();
  if (const auto checked = app.state<PreflightKey>()) std::swap(inputs.root_key, checked->key);
  auto state = host::prepare_state(inputs);
  if (!state) return Err{std::move(state).error()};
  app.manage(*state);
  if (auto registered = app.register_deep_link_schemes(); !registered)
    host::say_on_stderr("could not register the orvalin:// scheme: " + registered.error());

  if (window) {
    window->on_event(on_main_window_event);
    for (const auto& arg : app.args()) {
      if (arg == "--minimized") {
        window->hide();
        break;
      }
    }
  }

  // Two accounts on one machine each name theirs, so their tray icons can be told apart.
  std::string tooltip = "Orvalin";
  if (auto guard = (*state)->controller->lock())
    tooltip += " — " + orvalin::app::short_label((*guard)->client.account_id());
  auto tray_icon = sh::decode_image(cx::app_icon_png());
  if (!tray_icon) return Err{"decode embedded tray icon: " + tray_icon.error()};
  auto tray = app.create_tray({.id = "orvalin-tray",
                               .icon = std::move(*tray_icon),
                               .tooltip = std::move(tooltip),
                               .menu = {{"show", "Open Orvalin"}, {"quit", "Quit Orvalin"}},
                               .on_menu = on_tray_menu_event,
                               .on_icon_event = on_tray_icon_event});
  if (!tray) return Err{std::move(tray).error()};
#ifdef ORVALIN_TEST_PROBE
  host::start_test_probe(app);
#endif
  return {};
}

// ---- Native commands --------------------------------------------------------------------

// An erase restarts the program with this set, so that the new page can say that the old
// data is gone and this is a new account. Taken once, and not passed on to later restarts.
constexpr const char* kRestartedAfterEraseEnv = "ORVALIN_RESTARTED_AFTER_ERASE";
std::atomic<bool> restarted_after_erase{false};

void take_restart_after_erase() {
  const char* value = std::getenv(kRestartedAfterEraseEnv);
  restarted_after_erase.store(value != nullptr && std::string_view(value) == "1");
  g_unsetenv(kRestartedAfterEraseEnv);
}

// The shared state, which setup registered before the page could call anything.
std::shared_ptr<host::AppState> state_of(sh::Invocation& invocation) {
  auto state = invocation.app().state<host::AppState>();
  ORVALIN_ASSERT(state != nullptr, "native commands run only after setup registered the state");
  return state;
}

// The string argument the shell has already checked.
std::string arg(sh::Invocation& invocation, std::string_view key) {
  return *invocation.args().string(key);
}

template <class T>
sh::CommandResult answer(Result<T, std::string> result) {
  if (!result) return Err{std::move(result).error()};
  if constexpr (std::is_void_v<T>) {
    return Value(nullptr);
  } else {
    return Value(std::move(*result));
  }
}

sh::CommandResult command(sh::Invocation& invocation) {
  const auto state = state_of(invocation);
  const std::string body = arg(invocation, "body");
  return answer(
      host::run_task("command task failed: ", [&] { return host::command_body(*state, body); }));
}

sh::CommandResult wait_for_delivery(sh::Invocation& invocation) {
  const auto state = state_of(invocation);
  return answer(
      host::run_task("wait task failed: ", [&] { return host::wait_for_delivery_body(*state); }));
}

sh::CommandResult restore_backup(sh::Invocation& invocation) {
  const auto state = state_of(invocation);
  const std::string data = arg(invocation, "dataB64");
  const std::string passphrase = arg(invocation, "passphrase");
  return answer(host::run_task("restore task failed: ", [&] {
    return host::restore_backup_body(*state, data, passphrase);
  }));
}

sh::CommandResult delete_account(sh::Invocation& invocation) {
  const auto state = state_of(invocation);
  const std::string scope = arg(invocation, "scope");
  const auto keychain = os_keychain();
  auto erased = host::run_task("erase task failed: ",
                               [&] { return host::delete_account_body(*state, scope, keychain); });
  if (erased) {
    // Only once the page has the answer: forget the page's own storage, then start
    // again without the links of the first launch.
    invocation.after_reply([](sh::App& app) {
      app.clear_website_data([](sh::App& cleared) {
        g_setenv(kRestartedAfterEraseEnv, "1", TRUE);
        cleared.relaunch(sh::RelaunchArgs::WithoutDeepLinks);
      });
    });
  }
  return answer(std::move(erased));
}

// True for the first page that asks after the restart that followed an erase.
sh::CommandResult erase_notice(sh::Invocation&) {
  return Value(restarted_after_erase.exchange(false));
}

sh::CommandResult save_file(sh::Invocation& invocation) {
  const std::string name = arg(invocation, "name");
  const std::string data = arg(invocation, "dataB64");
  return answer(host::save_file_body(invocation.app().download_dir(), name, data));
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fputs(
        "orvalin: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it from a "
        "graphical session\n",
        stderr);
    return 1;
  }
  take_restart_after_erase();
  sh::Builder builder;
  builder.single_instance(on_second_instance)
      .deep_links()
      .updater()
      .process()
      .notifications()
      .autostart({"--minimized"})
      // The long poll has threads of its own, so it can never starve "command".
      .pool("wait", 2)
      .command({.name = "command", .string_args = {"body"}, .handler = command})
      .command({.name = "save_file", .string_args = {"name", "dataB64"}, .handler = save_file})
      .command({.name = "restore_backup",
                .string_args = {"dataB64", "passphrase"},
                .failure_prefix = "restore task failed: ",
                .handler = restore_backup})
      .command({.name = "delete_account",
                .string_args = {"scope"},
                .failure_prefix = "erase task failed: ",
                .handler = delete_account})
      .command({.name = "erase_notice", .string_args = {}, .handler = erase_notice})
      .command({.name = "wait_for_delivery",
                .string_args = {},
                .pool = "wait",
                .failure_prefix = "wait task failed: ",
                .handler = wait_for_delivery})
      .preflight(preflight)
      .setup(setup_app);

  auto context = cx::generate_context_on_thread(cx::web_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
#ifdef ORVALIN_TEST_PROBE
  host::apply_test_update_channel(builder, *context);
#endif
  auto app = builder.build(std::move(*context), argc, argv);
  if (!app) {
    std::fprintf(stderr, "error while building the Orvalin desktop app: %s\n", app.error().c_str());
    return 101;
  }
  signalled_app = &*app;
  for (const int signal : {SIGTERM, SIGINT})
    std::signal(signal, quit_before_setup);
  return app->run(on_run_event);
}

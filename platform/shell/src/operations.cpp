// The shell operations the page may call, by name: windows, events, facilities.

#include "orvalin/platform/shell/operations.hpp"
#include "core.hpp"

namespace orvalin::platform::shell {

using detail::AppCore;
using detail::Operation;
using detail::OpResult;
using detail::slot_of;
using detail::WindowSlot;

namespace {

// Common path for window operations that have no result: finds the window by label, runs fn on it
// and answers null. An unknown label is an error and fn is not called.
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

// The availability test for operations that depend on no optional facility.
bool always(const AppCore&) {
  return true;
}

// A step that answers nothing: null to the page, or its error.
OpResult nothing_or(Result<void, std::string> done) {
  if (!done) return Err(done.error());
  return json::Value(nullptr);
}

// Built afresh for each call, so the check and the later install each read the settings as they
// stand then.
UpdaterSettings updater_settings(const AppCore& c) {
  UpdaterSettings s;
  s.endpoints = c.ctx.config.update_endpoints;
  s.public_key_b64 = c.ctx.config.update_public_key;
  s.current = c.ctx.package.version;
  s.target = c.updater_target;
  s.test_ca_file = c.updater_ca_file;
  return s;
}

}  // namespace

// Built once, on the first call, and shared afterwards. Each row holds a flag, a test of whether
// the facility is switched on in this core, and the handler. Handlers capture nothing and get the
// core as an argument, which is why one static table will do. The flag is true for the two updater
// rows alone.
const std::map<std::string_view, Operation>& detail::operation_table() {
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
          // A second name for the same action; both must keep sharing toggle_maximize to behave
          // alike.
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
          // Looks the slot up itself because window_op can only answer null, and this operation
          // has a value to return.
          WindowSlot* slot = slot_of(c, w);
          if (slot == nullptr) return Err("window " + w + " not found");
          // GTK answers with an int; without the cast the page would get a number instead of true
          // or false.
          return json::Value(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(slot->window))));
        }}},
      {ops::kWindowStartDragging,
       {false, always,
        [](AppCore& c, const std::string& w, const json::Value&) {
          return window_op(c, w, [](AppCore&, WindowSlot& s) {
            // GTK numbers mouse buttons from 1, so 0 means there is no press to drag from. The
            // request is then ignored and the page still gets null.
            if (s.button == 0) return;
            gtk_window_begin_move_drag(GTK_WINDOW(s.window), s.button, s.root_x, s.root_y, s.time);
          });
        }}},
      {ops::kEventListen,
       {false, always,
        [](AppCore& c, const std::string&, const json::Value& a) -> OpResult {
          auto it = a.find("event");
          // The name is checked but not stored; the answer is only an id for the page.
          if (it == a.end() || !it->is_string())
            return Err(std::string("event:listen needs an event name"));
          // The counter moves on with each call, so listening twice to one event gives two
          // different ids.
          return json::Value(c.next_listener++);
        }}},
      {ops::kEventUnlisten,
       {false, always,
        [](AppCore&, const std::string&, const json::Value&) -> OpResult {
          // Changes nothing in the core and does not look at the id, so an unknown or repeated one
          // also gets null.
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
          // Also answers null when autostart was not enabled, since removing a missing entry is no
          // error.
          return nothing_or(c.app().disable_autostart());
        }}},
      {ops::kDeepLinkGetCurrent,
       {false, [](const AppCore& c) { return c.deep_links; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          // Made as an array from the start, so a page with no links gets an empty list and not
          // null.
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
          // Has to agree with the permission query above, which answers true.
          return json::Value("granted");
        }}},
      {ops::kNotificationNotify,
       {false, [](const AppCore& c) { return c.notifications; },
        [](AppCore& c, const std::string&, const json::Value& a) -> OpResult {
          auto title = a.find("title");
          auto body = a.find("body");
          if (title == a.end() || !title->is_string())
            return Err(std::string("notification:notify needs a title"));
          // The body is optional: a missing one, or one that is not a string, becomes empty text,
          // and notify then sets no body.
          std::string body_text =
              body != a.end() && body->is_string() ? body->get<std::string>() : "";
          c.app().notify(title->get<std::string>(), body_text);
          return json::Value(nullptr);
        }}},
      {ops::kUpdaterCheck,
       {true, [](const AppCore& c) { return c.updater; },
        [](AppCore& c, const std::string&, const json::Value&) -> OpResult {
          // Runs before the lock is taken, so update_mutex is held only while the result is stored
          // and read. A failed check returns here and leaves an earlier offer in place.
          auto offered = Updater(updater_settings(c)).check();
          if (!offered) return Err(std::move(offered).error());
          std::lock_guard lock(c.update_mutex);
          // Stored even when empty: a check that finds nothing withdraws the earlier offer, and an
          // install after it is refused.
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
          // Copied under the lock and used after it, so the download does not hold up a check that
          // wants to store its result.
          std::optional<ReleaseManifest> release;
          {
            std::lock_guard lock(c.update_mutex);
            release = c.offered;
          }
          // The release comes from the last successful check and not from the page's arguments, so
          // a check has to come first.
          if (!release) return Err(std::string("no update has been offered; check for one first"));
          // The offer is not cleared, so a failed install can be tried again without another
          // check.
          return nothing_or(Updater(updater_settings(c)).download_and_install(*release));
        }}},
      {ops::kProcessExit,
       {false, [](const AppCore& c) { return c.process; },
        [](AppCore& c, const std::string&, const json::Value& a) -> OpResult {
          // The code stays 0 unless the page sends an integer: 3 exits with 3, while the string
          // "3" or no code at all exits with 0.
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

}  // namespace orvalin::platform::shell

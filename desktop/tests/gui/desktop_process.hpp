#pragma once

// One `orvalin` (its test variant) as a person runs it: in a desktop session of its own
// (a session bus with an unlocked keyring, on the display of the test), with a home
// folder of its own, driven by script that runs in its page.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/platform/json/json.hpp"
#include "orvalin/result.hpp"

namespace orvalin::desktop::gui {

namespace fs = std::filesystem;
using platform::json::Value;

struct Relay {
  std::string url;
  std::string ca_file;
};

class DesktopProcess {
 public:
  // What a launch may change: the executable (else $ORVALIN_DESKTOP_BIN), further
  // environment of the program, and whether the keyring is new: the session unlocks a
  // login keyring for the program, unless the daemon is to start when first asked with
  // none yet, as at a first start on a new desktop.
  struct Launch {
    std::string program;
    std::vector<std::string> env;
    bool new_keyring;
  };
  // Starts the program for the account living in `home` (made when missing).
  DesktopProcess(fs::path home, Relay relay, std::vector<std::string> args = {},
                 Launch launch = {});
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // Waits until the page of the window "main" has loaded (again, after a relaunch).
  bool wait_ready(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Runs `script` as the body of an async function in the page: its value, or the error.
  Result<Value, std::string> eval(const std::string& script);
  // A native command from the page: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
  Value invoke(const std::string& name, const Value& args);
  // The "command" native command with a request; answers the parsed CommandResponse.
  Value command(const Value& request);

  // The running program (not the session around it) and its session bus.
  pid_t program_pid() const;
  std::string bus_address() const;
  void kill9();
  // The session's exit status, which is the program's; nothing when it does not end.
  std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30));

  const fs::path& home() const { return home_; }
  fs::path data_dir() const { return home_ / "data" / "com.orvalin.messaging"; }
  fs::path snapshot() const { return data_dir() / "orvalin-snapshot.bin"; }
  fs::path mirror() const { return data_dir() / "orvalin-account.mirror"; }
  fs::path downloads() const { return home_ / "Downloads"; }
  std::string log() const;
  // The programs of this test process that have not ended yet, oldest first.
  static const std::vector<const DesktopProcess*>& live();

  // Environment of a process in this account's session (for a second launch).
  std::vector<std::string> environment() const;

 private:
  void read_info(pid_t& pid, std::string& bus) const;

  fs::path home_;
  Relay relay_;
  Launch launch_;
  pid_t session_pid_ = -1;
  std::optional<int> status_;
};

// The keyring daemons of a session outlive its bus and keep its control socket, so a
// later session in the same home could not start its own: stops those of `home`.
void stop_keyring_daemons(const fs::path& home);

// Runs a program in the account's session and answers its exit status.
int run_in_session(const DesktopProcess& account, const std::vector<std::string>& argv);

// The shown top-level window of the test's display titled `title` (0: none within the
// timeout), and asking one to close as a window manager's close button does.
unsigned long wait_for_window(const std::string& title, std::chrono::seconds timeout);
// The shown top-level window of `p`'s program (0: none within the timeout), where several
// programs share the display.
unsigned long window_of(const DesktopProcess& p, std::chrono::seconds timeout);
// The titles of every shown top-level window, for a failure's message.
std::vector<std::string> shown_window_titles();
void close_window(unsigned long window);
// Types `keys` into a window as a person at the keyboard would ('\t' is Tab, '\n' Return,
// '\x1b' Esc).
void type_keys(unsigned long window, std::string_view keys);
// Gives a window another size, as a user dragging its edge would (for narrow screenshots).
void resize_window(unsigned long window, unsigned width, unsigned height);

// Helpers for scripts run in the page: set a React-controlled field as typing would, find
// an element by its accessible label or a button by its text, click it once it is enabled,
// wait for a condition in the page, add someone by id from the rail, which opens the
// conversation with them, and open a listed conversation by the start of its id.
inline constexpr const char* kPageHelpers = R"JS(
const byLabel = (label) => document.querySelector(`[aria-label="${label}"]`);
const type = (el, text) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, text);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const buttonNamed = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
const press = async (text) => { const b = await until(() => { const f = buttonNamed(text); return f && !f.disabled && f; }); b.click(); return b; };
const shows = (text) => document.body.innerText.includes(text);
const addFromRail = async (id) => {
  const box = await until(() => byLabel("Add someone using a connection method you've enabled in Settings"));
  type(box, id);
  box.form.requestSubmit();
  await until(() => byLabel('Conversation'));
};
const openConversation = async (start) =>
  (await until(() => [...(byLabel("Conversations")?.querySelectorAll("button") ?? [])].find((b) => b.textContent.includes(start)))).click();
const until = async (check, ms = 90000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out: " + check.toString());
    await new Promise((r) => setTimeout(r, 100));
  }
};
)JS";

// Polls `condition` every 50 ms until it holds or the timeout passes. The bound only ends a
// wait for what never comes, so it is wide enough for a machine loaded far beyond its cores.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec nap {
      0, 50'000'000
    };
    ::nanosleep(&nap, nullptr);
  }
}

}  // namespace orvalin::desktop::gui

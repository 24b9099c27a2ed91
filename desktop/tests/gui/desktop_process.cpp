/*
 * Runs a desktop program under test in a home directory and D-Bus session of its own, and drives
 * it from outside. The constructor spawns the session; the program's probe socket in that home
 * then takes scripts for its page, and an info file beside the socket gives the program's pid and
 * bus address. Call wait_ready before eval, invoke or command, which build on one another in that
 * order. wait_exit reaps the session and keeps its status, which the destructor checks before it
 * signals anything. The functions at the end open their own X connections and deal with windows as
 * the display shows them.
 */
#include "desktop_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace orvalin::desktop::gui {
namespace {

// An unset variable reads as an empty string, because a std::string must not be built from a null
// pointer.
std::string env_var(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Returns the child's pid, which the caller has to reap, or -1 if it could not be started. The
// child sees exactly the variables in env and inherits none of the test's own.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log) {
  // These arrays only borrow the strings of argv and env, which outlive the spawn call. Both must
  // end in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With a log path, stdout and stderr share one open file, so their output stays in order;
  // appending keeps what an earlier run in the same home wrote. An empty path leaves the parent's
  // streams in place.
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

// The keyring daemons of a session outlive its bus and keep its control socket, so a
// later session in the same home could not start its own: they are found by their HOME
// and stopped once the session has ended.
void stop_keyring_daemons(const fs::path& home) {
  const std::string wanted = "HOME=" + home.string();
  std::vector<pid_t> stopped;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // The kernel cuts comm to 15 characters, so gnome-keyring-daemon shows up as
    // "gnome-keyring-d"; hence the prefix test. A process that ended since the listing fails the
    // getline and is skipped.
    if (!std::getline(comm, name) || !name.starts_with("gnome-keyring")) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    bool ours = false;
    // Entries in environ are separated by NUL bytes and compared whole, so HOME=/tmp/a does not
    // match a daemon of /tmp/ab.
    for (std::string var; std::getline(environ_file, var, '\0');)
      ours = ours || var == wanted;
    if (ours) stopped.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  for (const pid_t pid : stopped)
    ::kill(pid, SIGTERM);
  (void)eventually(
      [&] {
        // With no daemon found, all_of over the empty list is true and there is nothing to wait
        // for.
        return std::all_of(stopped.begin(), stopped.end(), [](pid_t pid) {
          // A process on its way out answers ESRCH to a look at its files: gone as well.
          std::error_code gone;
          return !fs::exists("/proc/" + std::to_string(pid) + "/comm", gone) || ::kill(pid, 0) != 0;
        });
      },
      std::chrono::seconds(10));
}

namespace {
// Pointers to the objects now alive, not owned here: the constructor adds its object and the
// destructor takes it out, so an object must stay at its address for its whole life.
std::vector<const DesktopProcess*> live_processes;
}  // namespace

const std::vector<const DesktopProcess*>& DesktopProcess::live() {
  return live_processes;
}

DesktopProcess::DesktopProcess(fs::path home, Relay relay, std::vector<std::string> args,
                               Launch launch)
    : home_(std::move(home)), relay_(std::move(relay)), launch_(std::move(launch)) {
  live_processes.push_back(this);
  // The first four directories back the XDG variables set in environment(), so they have to exist
  // before the spawn.
  for (const char* dir : {"data", "config", "cache", "run", "Downloads"})
    fs::create_directories(home_ / dir);
  // The XDG rules want a runtime directory that only its owner can enter.
  fs::permissions(home_ / "run", fs::perms::owner_all);
  // An info file left by an earlier run in this home would hand out an old pid, which kill9 or the
  // destructor might then signal.
  fs::remove(home_ / "probe.sock.info");
  // dbus-run-session gives the program a bus of its own, so that two accounts on one
  // display are two single instances; gui-session.sh unlocks a keyring on it.
  const std::string program =
      launch_.program.empty() ? env_var("ORVALIN_DESKTOP_BIN") : launch_.program;
  // The session's own options come before --inner, the program and its arguments after it. With
  // new_keyring false and one argument x, the line is: dbus-run-session -- <session script>
  // --keyring --inner <program> x.
  std::vector<std::string> argv = {"dbus-run-session", "--", env_var("ORVALIN_GUI_SESSION")};
  if (!launch_.new_keyring) argv.push_back("--keyring");
  argv.insert(argv.end(), {"--inner", program});
  argv.insert(argv.end(), args.begin(), args.end());
  session_pid_ = spawn(argv, environment(), home_ / "orvalin.log");
}

DesktopProcess::~DesktopProcess() {
  std::erase(live_processes, this);
  // Once status_ is set the session has been reaped and its pid may belong to another process, so
  // nothing is signalled.
  if (session_pid_ > 0 && !status_) {
    pid_t pid = -1;
    std::string bus;
    read_info(pid, bus);
    // The program is killed by its own pid, as the signal to the session goes to a different
    // process. wait_exit then reaps the session and clears its keyring daemons.
    if (pid > 0) ::kill(pid, SIGKILL);
    ::kill(session_pid_, SIGTERM);
    (void)wait_exit(std::chrono::seconds(10));
  }
}

std::vector<std::string> DesktopProcess::environment() const {
  std::vector<std::string> env = {
      "HOME=" + home_.string(),
      "XDG_DATA_HOME=" + (home_ / "data").string(),
      "XDG_CONFIG_HOME=" + (home_ / "config").string(),
      "XDG_CACHE_HOME=" + (home_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
      "ORVALIN_TEST_PROBE_SOCKET=" + (home_ / "probe.sock").string(),
      "ORVALIN_RELAY_URL=" + relay_.url,
      "ORVALIN_TEST_CA_FILE=" + relay_.ca_file,
      "ORVALIN_GUI_INNER=1",
  };
  // These pass through from the test's environment only if set there, so an unset variable stays
  // unset rather than becoming empty.
  for (const char* keep :
       {"PATH", "DISPLAY", "XDG_DATA_DIRS", "GDK_BACKEND", "LIBGL_ALWAYS_SOFTWARE",
        "WEBKIT_DISABLE_DMABUF_RENDERER", "NO_AT_BRIDGE", "GTK_USE_PORTAL", "GIO_USE_VFS",
        "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(keep);
    if (value != nullptr) env.push_back(std::string(keep) + "=" + value);
  }
  env.insert(env.end(), launch_.env.begin(), launch_.env.end());
  return env;
}

// The file holds the pid on its first line and the bus address on its second. The first getline
// only eats the rest of the pid line. If the file is missing, pid and bus keep the values the
// caller gave them, which is why callers start with -1 and an empty string.
void DesktopProcess::read_info(pid_t& pid, std::string& bus) const {
  std::ifstream in(home_ / "probe.sock.info");
  long value = -1;
  if (in >> value) pid = static_cast<pid_t>(value);
  std::getline(in, bus);
  std::getline(in, bus);
}

// Reads the file anew on each call and gives -1 until the program's pid is there.
pid_t DesktopProcess::program_pid() const {
  pid_t pid = -1;
  std::string bus;
  read_info(pid, bus);
  return pid;
}

std::string DesktopProcess::bus_address() const {
  pid_t pid = -1;
  std::string bus;
  read_info(pid, bus);
  return bus;
}

// Each call makes one connection, sends one line and reads one line of JSON back: either ok with a
// value, or an error text that becomes the Err.
Result<Value, std::string> DesktopProcess::eval(const std::string& script) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (home_ / "probe.sock").string();
  // The address was zeroed and one byte is held back, so the path stays terminated. Homes must be
  // short enough for the socket path to fit in sun_path.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return Err{std::string("probe not reachable")};
  }
  std::string line = script;
  // A newline ends the request, so those inside the script become spaces. A // comment in a script
  // would therefore swallow all that follows it.
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  (void)::write(fd, line.data(), line.size());
  // A page that never answers fails the test instead of holding it until ctest's limit.
  const timeval limit{180, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string reply;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // EAGAIN means the receive timeout ran out. The limit applies to each read, not to the whole
    // reply.
    if (n < 0 && errno == EAGAIN) {
      ::close(fd);
      return Err{std::string("the page gave no answer in 180 s")};
    }
    // End of file or another error ends the loop, and the parser below judges whatever has
    // arrived.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.ends_with('\n')) break;
  }
  ::close(fd);
  auto parsed = platform::json::parse(reply);
  if (!parsed) return Err{"probe answered no JSON: " + reply};
  if ((*parsed)["ok"] != true) return Err{(*parsed)["error"].get<std::string>()};
  return (*parsed)["value"];
}

bool DesktopProcess::wait_ready(std::chrono::seconds timeout) {
  return eventually(
      [&] {
        // The protocol keeps its colon, so a loaded page with its bridge object gives
        // "orvalin-app:" + "object". A failed eval or any other string means try again.
        auto href = eval("return location.protocol + typeof window.__ORVALIN_BRIDGE__");
        return href.ok() && href->is_string() && href->get<std::string>() == "orvalin-app:object";
      },
      timeout);
}

// Name and arguments go into the script as JSON literals, so quotes in them are escaped: name open
// with {"a":1} becomes invoke("open", {"a":1}). An exception in the page and a failure of the
// probe both come back as ok false with an error text.
Value DesktopProcess::invoke(const std::string& name, const Value& args) {
  const std::string script =
      "const {invoke} = await import('/shell/core.js');"
      "try { return {ok: true, value: await invoke(" +
      Value(name).dump() + ", " + args.dump() +
      ")}; } catch (e) { return {ok: false, error: String(e && e.message || e)}; }";
  auto answer = eval(script);
  if (!answer) return Value{{"ok", false}, {"error", "probe: " + answer.error()}};
  return *answer;
}

// JSON is wrapped twice here: the request travels as a string in body, and the answer's value is
// again a string to be parsed. If that string is no JSON, the result is a null Value.
Value DesktopProcess::command(const Value& request) {
  const Value answer = invoke("command", Value{{"body", request.dump()}});
  if (answer["ok"] != true || !answer["value"].is_string())
    return Value{{"ok", false}, {"error", answer.dump()}};
  auto parsed = platform::json::parse(answer["value"].get<std::string>());
  return parsed ? *parsed : Value();
}

// Kills the program but not the session around it, which is still to be collected with wait_exit.
void DesktopProcess::kill9() {
  const pid_t pid = program_pid();
  if (pid > 0) ::kill(pid, SIGKILL);
}

std::optional<int> DesktopProcess::wait_exit(std::chrono::seconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  int raw = 0;
  const bool ended =
      eventually([&] { return ::waitpid(session_pid_, &raw, WNOHANG) == session_pid_; },
                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!ended) return std::nullopt;
  // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  stop_keyring_daemons(home_);
  return status_;
}

std::string DesktopProcess::log() const {
  std::ifstream in(home_ / "orvalin.log");
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a second program on the account's bus and waits for it without a time limit. The account
// must have written its bus address already. Returns -1 if the program cannot be started or waited
// for.
int run_in_session(const DesktopProcess& account, const std::vector<std::string>& argv) {
  std::vector<std::string> env = account.environment();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + account.bus_address());
  const pid_t pid = spawn(argv, env, account.home() / "second.log");
  int raw = 0;
  if (pid < 0 || ::waitpid(pid, &raw, 0) != pid) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace orvalin::desktop::gui

// Xlib's macros (None, Bool, Status) stay out of everything above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace orvalin::desktop::gui {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A window may go between being found and being asked something; that is no failure.
DisplayPtr open_display() {
  // Xlib's default handler ends the process on such an error. The handler set here applies to the
  // whole process, not just to this connection.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return DisplayPtr(XOpenDisplay(nullptr));
}

// Without a window manager every top-level window is a child of the root.
std::vector<std::pair<Window, std::string>> shown_windows(Display* display) {
  std::vector<std::pair<Window, std::string>> shown;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
    return shown;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    char* name = nullptr;
    // Only mapped windows with a title are listed, so window_of cannot find an untitled one
    // either.
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable && XFetchName(display, children[i], &name) != 0 &&
        name != nullptr)
      shown.emplace_back(children[i], name);
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return shown;
}

// Matches the whole title. XQueryTree lists children from bottom to top, so of two equal titles
// the lower window is returned; 0 means none.
Window shown_window(Display* display, const std::string& title) {
  for (const auto& [window, name] : shown_windows(display))
    if (name == title) return window;
  return 0;
}

}  // namespace

unsigned long wait_for_window(const std::string& title, std::chrono::seconds timeout) {
  DisplayPtr display = open_display();
  if (!display) return 0;
  Window found = 0;
  (void)eventually([&] { return (found = shown_window(display.get(), title)) != 0; },
                   std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  return found;
}

// Finds a window by the pid its client stored on it, whatever its title. Returns 0 without a
// display or when the time runs out.
unsigned long window_of(const DesktopProcess& p, std::chrono::seconds timeout) {
  DisplayPtr display = open_display();
  if (!display) return 0;
  const Atom pid_atom = XInternAtom(display.get(), "_NET_WM_PID", False);
  const auto owned = [&](Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    // Xlib delivers format 32 items as longs, even where a long has 64 bits, so the data is read
    // below as unsigned long.
    const bool read = XGetWindowProperty(display.get(), window, pid_atom, 0, 1, False, XA_CARDINAL,
                                         &type, &format, &count, &left, &data) == Success &&
                      data != nullptr && format == 32 && count == 1;
    // The pid is looked up at each check, since the info file may appear only while this is
    // waiting.
    const bool same =
        read && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == p.program_pid();
    if (data != nullptr) XFree(data);
    return same;
  };
  Window found = 0;
  (void)eventually(
      [&] {
        for (const auto& [window, name] : shown_windows(display.get()))
          if (owned(window)) return (found = window) != 0;
        return false;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  return found;
}

std::vector<std::string> shown_window_titles() {
  std::vector<std::string> titles;
  DisplayPtr display = open_display();
  if (!display) return titles;
  for (const auto& [window, name] : shown_windows(display.get()))
    titles.push_back(name);
  return titles;
}

void resize_window(unsigned long window, unsigned width, unsigned height) {
  DisplayPtr display = open_display();
  if (!display) return;
  // The window also moves to the top left corner of the screen.
  XMoveResizeWindow(display.get(), window, 0, 0, width, height);
  XFlush(display.get());
}

// Asks the window to close through the message a window manager would send, so the program runs
// its own close handling, unlike with kill9.
void close_window(unsigned long window) {
  DisplayPtr display = open_display();
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask, the event goes to the client that created the window.
  XSendEvent(display.get(), window, False, NoEventMask, &event);
  XFlush(display.get());
}

// Real key presses (XTest) into the window given the input focus, so that a keyboard grab
// like the keyring prompt's gets them too.
void type_keys(unsigned long window, std::string_view keys) {
  DisplayPtr display = open_display();
  if (!display) return;
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  // The server must have handled the focus change before the first key arrives.
  XSync(display.get(), False);
  for (const char c : keys) {
    // Printable ASCII characters have keysyms equal to their codes, so 'a' is 0x61; the three
    // control characters need names. No modifier is pressed, so keys should hold only characters
    // typed without Shift.
    const KeySym symbol = c == '\t'     ? XK_Tab
                          : c == '\n'   ? XK_Return
                          : c == '\x1b' ? XK_Escape
                                        : static_cast<KeySym>(c);
    const KeyCode code = XKeysymToKeycode(display.get(), symbol);
    // For XTest the last argument is a delay, and CurrentTime, being 0, means none.
    XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(display.get(), code, False, CurrentTime);
    XSync(display.get(), False);
  }
}

}  // namespace orvalin::desktop::gui

// A small program on the real shell for the GUI tests: a real window under Xvfb showing the
// test page from the embedded table.
//
//   gui_host page          runs the in-page checks (asset lookup through the real scheme,
//                          the bridge, the permission check, the policy) and exits with
//                          their result, printing "N passed, M failed"
//   gui_host idle [ARGS]   a long-running instance for tests/gui_session_test.py: a tray,
//                          a close handler that hides, second launches and run events
//                          written to $ORVALIN_TEST_LOG; with --facilities it also drives
//                          start at login, deep-link registration and a notification from
//                          the page

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "orvalin/platform/http/testing/fake_server.hpp"
#include "orvalin/platform/shell/app.hpp"
#include "orvalin/platform/shell/operations.hpp"
#include "shell_test_support.hpp"

// Runs the real shell in one of two modes picked by the first argument. In page mode a list of
// checks, each a script paired with a native verify function, goes through PageRunner, which
// evaluates them one at a time in the window "main" and turns the failure count into the exit
// code. The scripts call native commands whose handlers meet in one shared TestState, and its
// gates fix the order in which blocked calls go on. That state is kept between checks, so their
// order matters, and the last one leaves commands blocked until the Exit event releases them. In
// idle mode the program stays up and reports by appending lines to a log.
const orvalin::platform::shell::AssetTable& shell_test_assets() noexcept;

namespace shell = orvalin::platform::shell;
namespace json = orvalin::platform::json;
using orvalin::Err;
using orvalin::Result;

namespace {

// Opens the file anew for each line in append mode, and the temporary stream is closed at the end
// of the statement. The line has therefore left this process's buffer before the next step runs,
// so another process can follow the log live. With the variable unset nothing is written.
void log_line(const std::string& line) {
  if (const char* path = std::getenv("ORVALIN_TEST_LOG")) {
    std::ofstream(path, std::ios::app) << line << "\n";
  }
}

// A latch the page can open through a command; handlers wait on it, never on a clock.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Goes from false to true once and is never reset, so a gate serves a single scenario: a wait
  // that starts after release() returns at once.
  bool open = false;
  // Number of threads now inside wait_for_open(), guarded by m. Some commands read it directly and
  // take the same lock to do so.
  int waiting = 0;
  // Answers false if 30 seconds pass without a release. The command handlers drop that result, so
  // a gate nobody opens delays their reply instead of holding it forever.
  bool wait_for_open() {
    std::unique_lock lock(m);
    ++waiting;
    // Wakes wait_for_waiter(), which sleeps on the same condition variable. Since both kinds of
    // waiter share it, waking just one thread could pick one whose condition has not changed.
    cv.notify_all();
    bool opened = cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    // The wait returns with the lock held again, whether by release or by timeout, so the count is
    // still changed under m.
    --waiting;
    return opened;
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  // Has to be called before release(). Once the gate is open, a new waiter raises and lowers the
  // count without letting go of the lock, so this function could no longer see it.
  bool wait_for_waiter() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return waiting > 0; });
  }
};

// One instance is created in setup and shared by the handlers through the app. Each Gate locks
// itself; the mutex m here covers only close_requests and acked.
struct TestState {
  // A gate opens for good, so each scenario has its own; sharing one would let an earlier check
  // open it for a later one.
  Gate slow, waits, later, outlives, behind;
  std::mutex m;
  // Counts since the start and is never reset. The page check expects exactly 1, so no other check
  // may close the window before it.
  int close_requests = 0;
  bool acked = false;
};

// Builds the configuration for both modes. with_frames lets the page embed a loopback frame, which
// the foreign-origin check needs. grant_all decides only whether enabling start at login is
// granted; the other listed operations are granted to the window "main" either way.
shell::Context test_context(bool with_frames, bool grant_all) {
  shell::Context ctx;
  ctx.config.product_name = "Orvalin Shell Test";
  ctx.config.identifier = "com.orvalin.shelltest";
  ctx.config.version = "0.1.43";
  shell::WindowConfig w;
  w.label = "main";
  w.title = "Orvalin";
  w.width = 1100;
  w.height = 760;
  w.min_width = 480;
  w.min_height = 600;
  w.maximized = true;
  w.decorations = false;
  ctx.config.windows = {w};
  // No script hash and no 'unsafe-inline' appear here, so an inline script in the page has no
  // permission from this text. The policy check relies on that when it looks for a hash in the
  // served header. The port wildcard covers whichever loopback port the foreign page is served
  // from.
  ctx.config.content_security_policy =
      std::string(
          "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; ") +
      (with_frames ? "frame-src http://127.0.0.1:*; " : "frame-src 'none'; ") +
      "object-src 'none'; base-uri 'none'";
  ctx.config.deep_link_schemes = {"orvalin"};
  ctx.package.name = ctx.config.product_name;
  // Dereferenced without a test, so the literal must stay a valid version. The updater check
  // compares against the same text, so a new version has to be changed there as well.
  ctx.package.version = *shell::SemVer::parse("0.1.43");
  ctx.assets = std::make_unique<shell::AssetProvider>(shell_test_assets());
  // Everything the page uses; the page checks leave out start at login to see a refusal.
  for (std::string_view op : shell::ops::kAll)
    if (op != shell::ops::kAutostartEnable || grant_all)
      ctx.permissions.granted[std::string(op)].push_back(shell::Grant{{"main"}});
  return ctx;
}

// ---- the in-page checks -------------------------------------------------------------------

struct Check {
  std::string name;
  std::string script;                                     // body of an async function; answers JSON
  std::function<std::string(const json::Value&)> verify;  // "" when it holds
};

// Compares the whole value, so a script that answers an additional field fails until the expected
// JSON has it too. For 2 against 1 the result is "got 2, want 1"; an empty string means the check
// holds.
std::string expect_eq(const json::Value& got, const json::Value& want) {
  return got == want ? "" : "got " + json::dump(got) + ", want " + json::dump(want);
}

// Takes what settle() produces and asks only that the error contains the text, so a test can name
// the telling part of a longer message. A call that succeeded has no "error" key and is reported
// as a missing refusal.
std::string expect_error(const json::Value& got, std::string_view text) {
  if (!got.is_object() || !got.contains("error") || !got["error"].is_string())
    return "expected a refusal, got " + json::dump(got);
  std::string e = got["error"];
  return e.find(text) != std::string::npos
             ? ""
             : "error \"" + e + "\" lacks \"" + std::string(text) + "\"";
}

// Runs `call` and answers {"value": ...} or {"error": message}.
std::string settle(const std::string& call) {
  // Catching inside the script makes a rejected call an ordinary answer that verify can inspect.
  // Left uncaught, it would reach PageRunner as a failed script, and a check that expects a
  // refusal could not pass.
  return "try { return { value: await (" + call +
         ") }; } catch (e) { return { error: String(e.message) }; }";
}

// JavaScript source, not a native call: it is pasted into the scripts in front of the argument
// list.
constexpr const char* kInvoke = "window.__ORVALIN_BRIDGE__.invoke";

// Tests the condition once per animation frame for at most 1000 frames, roughly 17 seconds at 60
// frames a second. Running out raises no error; the script goes on and its final comparison shows
// the failure. The condition must be a plain expression, since it is placed inside !( ).
std::string wait_until(const std::string& condition) {
  return "for (let i = 0; i < 1000 && !(" + condition +
         "); ++i) await new Promise(r => requestAnimationFrame(r));\n";
}

// Returns the checks in the order they will run. The parameter is the base URL of the foreign page
// and is needed only by the frame check; the command names in the scripts have to match those in
// add_test_commands.
std::vector<Check> page_checks(const std::string& foreign) {
  std::vector<Check> checks;
  checks.push_back(
      {"the page's own module ran and its inline script did not",
       wait_until("window.moduleScriptRan") +
           "return { module: !!window.moduleScriptRan, inline: window.inlineScriptRan === true };",
       [](const json::Value& v) {
         // The script turns both flags into real booleans, so a variable that was never set
         // arrives as false and not as a field missing from the JSON.
         return expect_eq(v, json::Value::parse(R"({"module":true,"inline":false})"));
       }});
  checks.push_back(
      {"served pages carry the policy as a header and in the markup",
       "const r = await fetch('/index.html');\n"
       "const meta = document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]');\n"
       "return { header: r.headers.get('content-security-policy'), meta: meta && meta.content };",
       [](const json::Value& v) -> std::string {
         // An absent header or meta element comes back as null, so the types are tested before the
         // values are read as strings.
         if (!v["header"].is_string() || !v["meta"].is_string())
           return "no policy: " + json::dump(v);
         std::string h = v["header"];
         // The configured policy has no hash, so finding one right after 'self' shows that the
         // shell added it while serving the page.
         if (h.find("script-src 'self' 'sha256-") == std::string::npos) return "header: " + h;
         return h == v["meta"].get<std::string>() ? "" : "meta differs: " + json::dump(v);
       }});
  // The expected answers come from asking the asset provider directly, while the page fetches the
  // same requests through the scheme, so each case compares two routes to one table.
  shell::AssetProvider provider(shell_test_assets());
  for (const auto& c : shell::testing::kLookupCases) {
    // The result is used below without a test, so each lookup case has to be one the test table
    // can answer.
    auto expected = provider.serve(c.request);
    bool html = std::string_view(c.type) == "text/html";
    std::string marker;
    if (html) {
      std::string text(expected->bytes.begin(), expected->bytes.end());
      auto t = text.find("<title>");
      // Cuts from the opening tag up to, but not including, the closing one: "<title>Home</title>"
      // gives "<title>Home". An HTML asset in these cases needs a title, because substr throws
      // when the start was not found.
      marker = text.substr(t, text.find("</title>") - t);
    }
    // HTML is recognised by its title and anything else by its byte count. The script cuts the
    // content type at the first semicolon, so "text/html; charset=utf-8" is compared as
    // "text/html".
    json::Value want = json::Value::object();
    want["status"] = 200;
    want["type"] = std::string(c.type);
    if (html)
      want["marker"] = true;
    else
      want["size"] = expected->bytes.size();
    // The request is appended to the URL as it stands, and an empty one gets a visible name in the
    // output. Dumping the marker as JSON yields a quoted and escaped string literal that can be
    // placed in the script.
    checks.push_back(
        {std::string("asset ") + (*c.request ? c.request : "(empty)") + " serves " + c.served,
         "const r = await fetch('orvalin-app://localhost" + std::string(c.request) +
             "');\n"
             "const b = new Uint8Array(await r.arrayBuffer());\n"
             "const out = { status: r.status, type: (r.headers.get('content-type') || "
             "'').split(';')[0] };\n" +
             (html ? "out.marker = new TextDecoder().decode(b).includes(" +
                         json::dump(json::Value(marker)) + ");\n"
                   : "out.size = b.length;\n") +
             "return out;",
         [want](const json::Value& v) { return expect_eq(v, want); }});
  }
  checks.push_back({"a native command answers its value",
                    settle(std::string(kInvoke) + "('echo', { body: 'hello' })"),
                    [](const json::Value& v) {
                      return expect_eq(v, json::Value::parse(R"({"value":{"body":"hello"}})"));
                    }});
  // A string answer goes to the page as the same string: whatever it holds, however long.
  checks.push_back(
      {"a native command's text answer reaches the page as that text",
       "const out = [];\n"
       "for (let i = 0; i < 6; ++i) {\n"
       "  const v = await " +
           std::string(kInvoke) +
           "('text', { body: String(i) });\n"
           "  out.push(typeof v === 'string' && v.length > 1000 ? ['long', v.length, "
           "v.slice(0, 3)] : v);\n"
           "}\n"
           "return out;",
       [](const json::Value& v) {
         return expect_eq(
             v, json::Value::parse(
                    R"(["plain","\u00fcn\u00efc\u00f6d\u00e9 \u2713 \ud834\udd1e","a\u0000b",)"
                    R"("\ufffd\ufffd","{\"json\":\"text\"}",["long",4000000,"xyz"]])"));
       }});
  checks.push_back(
      {"the core client module loads on first use and invokes",
       settle("(await import('/shell/core.js')).invoke('echo', { body: 'via module' })"),
       [](const json::Value& v) {
         return expect_eq(v, json::Value::parse(R"({"value":{"body":"via module"}})"));
       }});
  checks.push_back({"a failing command rejects with its one error text",
                    settle(std::string(kInvoke) + "('fail', {})"), [](const json::Value& v) {
                      return expect_eq(v,
                                       json::Value::parse(R"({"error":"the failure, as text"})"));
                    }});
  checks.push_back(
      {"a handler that throws fails with its prefix",
       settle(std::string(kInvoke) + "('throws', {})"), [](const json::Value& v) {
         // The handler throws only "controller mutex poisoned"; the words before it are the
         // failure_prefix set in spec(). An error that is returned, as in the check before this
         // one, arrives without the prefix.
         return expect_eq(
             v, json::Value::parse(R"({"error":"test task failed: controller mutex poisoned"})"));
       }});
  checks.push_back({"a missing string argument is the shell's argument error",
                    settle(std::string(kInvoke) + "('echo', { body: 5 })"),
                    [](const json::Value& v) {
                      // The echo handler hands its arguments back unexamined, so this refusal of
                      // the number 5 can only come from the shell, which knows from string_args
                      // that body must be a string.
                      return expect_error(v, "invalid args `body` for command `echo`");
                    }});
  checks.push_back(
      {"an unknown command is refused", settle(std::string(kInvoke) + "('nope', {})"),
       [](const json::Value& v) { return expect_error(v, "command nope not found"); }});
  checks.push_back({"a slow command does not hold up a fast one",
                    "const order = [];\n"
                    "const slow = " +
                        std::string(kInvoke) +
                        "('slow', {}).then(() => order.push('slow'));\n"
                        "await " +
                        std::string(kInvoke) +
                        "('fast', {}); order.push('fast');\n"
                        "await " +
                        std::string(kInvoke) +
                        "('release_slow', {});\n"
                        "await slow; return order;",
                    [](const json::Value& v) {
                      // The slow handler sits in its gate until release_slow is sent, and that
                      // happens only after "fast" was pushed. If the two calls ran one after the
                      // other, slow would leave its gate by the 30 second timeout first and the
                      // order would be reversed.
                      return expect_eq(v, json::Value::parse(R"(["fast","slow"])"));
                    }});
  checks.push_back({"waits on their own pool do not block commands",
                    "let waitsDone = 0;\n"
                    "const waits = [1, 2, 3, 4, 5, 6].map(() => " +
                        std::string(kInvoke) + "('wait', {}).then(() => ++waitsDone));\n" +
                        "while ((await " + std::string(kInvoke) +
                        "('waiting', {})) < 6) {}\n"
                        "const fast = await Promise.all([1, 2, 3, 4, 5, 6, 7, 8].map(() => " +
                        std::string(kInvoke) +
                        "('fast', {})));\n"
                        "const before = waitsDone;\n"
                        "await " +
                        std::string(kInvoke) +
                        "('release_waits', {});\n"
                        "await Promise.all(waits);\n"
                        "return { fast: fast.length, waitsDoneBefore: before, waitsDone };",
                    [](const json::Value& v) {
                      // The script polls until six waits are inside the gate, which fills the six
                      // threads of their pool, and only then sends the eight fast calls. A count
                      // of 0 before the release shows that the fast calls finished while each wait
                      // was still blocked.
                      return expect_eq(
                          v, json::Value::parse(R"({"fast":8,"waitsDoneBefore":0,"waitsDone":6})"));
                    }});
  // The native side sets the flag some time after the reply, so the page asks up to 200 times
  // instead of expecting it at once. If the action never runs, the answer is false and the check
  // fails.
  checks.push_back({"an action after the reply runs once the page has the answer",
                    "await " + std::string(kInvoke) + "('ack_me', {});\n" +
                        "let acked = false;\n"
                        "for (let i = 0; i < 200 && !acked; ++i) acked = await " +
                        std::string(kInvoke) +
                        "('was_acked', {});\n"
                        "return acked;",
                    [](const json::Value& v) { return expect_eq(v, json::Value(true)); }});
  checks.push_back({"a granted shell operation works from the app's page",
                    settle(std::string(kInvoke) + "('window:is_maximized', {})"),
                    [](const json::Value& v) -> std::string {
                      // Either boolean passes: what is tested is that the call is allowed, not
                      // whether the window is maximized at that moment.
                      return v.contains("value") && v["value"].is_boolean() ? "" : json::dump(v);
                    }});
  // Only the type of the last answer is compared, so the check does not depend on the state the
  // two toggles leave behind.
  checks.push_back({"the window module's operations run",
                    "const { getCurrentWindow } = await import('/shell/window.js');\n"
                    "const w = getCurrentWindow();\n"
                    "await w.toggleMaximize(); await w.toggleMaximize();\n"
                    "return typeof (await w.isMaximized());",
                    [](const json::Value& v) { return expect_eq(v, json::Value("boolean")); }});
  // The close handler installed in run_page_checks counts the request and prevents the close. If
  // the window really went away, the checks after this one would have no page to run in.
  checks.push_back({"the page's close goes to the host's close handler, which keeps the window",
                    "await (await import('/shell/window.js')).getCurrentWindow().close();\n"
                    "return await " +
                        std::string(kInvoke) + "('close_requests', {});",
                    [](const json::Value& v) { return expect_eq(v, json::Value(1)); }});
  // The listener is awaited before the event is requested, because an event sent earlier would be
  // missed. The event and the command's reply may arrive at different times, hence the further
  // wait until the payload is there.
  checks.push_back(
      {"events reach the event module's listeners",
       "const { listen } = await import('/shell/event.js');\n"
       "let got = null;\n"
       "const stop = await listen('test:ping', (e) => { got = e.payload; });\n"
       "await " +
           std::string(kInvoke) + "('emit_ping', {});\n" + wait_until("got") +
           "await stop(); return got;",
       [](const json::Value& v) { return expect_eq(v, json::Value::parse(R"({"n":7})")); }});
  checks.push_back(
      {"the updater module reports the version and why nothing can be offered",
       "const u = await import('/shell/updater.js');\n"
       "const out = { version: await u.getVersion() };\n"
       "try { await u.check(); } catch (e) { out.check = e.message; }\n"
       "try { await " +
           std::string(kInvoke) +
           "('updater:download_and_install', {}); }\n"
           "catch (e) { out.install = e.message; }\n"
           "return out;",
       [](const json::Value& v) {
         // Each refusal is caught on its own in the script, so the failing check does not keep the
         // install from being tried. The install is refused because no update was offered
         // beforehand.
         return expect_eq(
             v,
             json::Value::parse(R"({"version":"0.1.43","check":"the update channel is dormant: )"
                                R"(this build has no release key to verify updates with",)"
                                R"("install":"no update has been offered; check for one first"})"));
       }});
  checks.push_back({"an operation without a grant is refused",
                    settle(std::string(kInvoke) + "('autostart:enable', {})"),
                    [](const json::Value& v) {
                      // Page mode builds its context with grant_all false, which leaves out
                      // exactly this operation. Granting it there would make this check fail.
                      return expect_error(v,
                                          "operation autostart:enable is not allowed for origin "
                                          "orvalin-app://localhost in window main");
                    }});
  checks.push_back({"an operation the shell does not have is refused",
                    settle(std::string(kInvoke) + "('window:set_title', { title: 'x' })"),
                    [](const json::Value& v) {
                      // An unknown operation gets the wording of one that was not granted, unlike
                      // an unknown plain command, which is answered with "not found".
                      return expect_error(v, "operation window:set_title is not allowed");
                    }});
  checks.push_back(
      {"a frame of another origin is refused both kinds of call",
       "const results = [];\n"
       "window.addEventListener('message', (e) => { if (e.data && e.data.frame) "
       "results.push(e.data); });\n"
       "const f = document.createElement('iframe');\n"
       "f.src = " +
           json::dump(json::Value(foreign + "/frame")) +
           ";\n"
           "document.body.append(f);\n" +
           wait_until("results.length >= 2") +
           "f.remove(); results.sort((a, b) => a.frame.localeCompare(b.frame)); return results;",
       [foreign](const json::Value& v) -> std::string {
         // The frame's two messages can arrive in either order, so the script sorts them by name:
         // "a-command" is at index 0 and "b-operation" at index 1. Messages without a frame field
         // are ignored.
         if (!v.is_array() || v.size() != 2) return "frame answered " + json::dump(v);
         std::string origin = foreign;
         std::string a = v[0].value("error", ""), b = v[1].value("error", "");
         if (a.find("command echo is not allowed for origin " + origin) == std::string::npos)
           return a;
         if (b.find("operation window:is_maximized is not allowed for origin " + origin) ==
             std::string::npos)
           return b;
         return "";
       }});
  // A long poll answered after WebKit has let go of the context it lent the message (after
  // ten seconds without a message) and made a new one for a call still outstanding: every
  // answer arrives intact and the program goes on.
  checks.push_back(
      {"a reply made long after its message reaches the page",
       "const late = " + std::string(kInvoke) +
           "('late', { body: 'kept' });\n"
           "// The pause is what is tested: longer than WebKit keeps an idle context.\n"
           "await new Promise((r) => setTimeout(r, 11000));\n"
           "const later = " +
           std::string(kInvoke) + "('later', {});\n" + "const first = await late;\n" + "await " +
           std::string(kInvoke) + "('release_later', {});\n" +
           "await later;\n"
           "return [first, await " +
           std::string(kInvoke) + "('echo', { body: 'after' })];",
       [](const json::Value& v) {
         // The late handler answers only when a later call is waiting, which the page sends after
         // 11 seconds; release_later then frees that second call. The pause has to stay below the
         // gate's 30 seconds, or late would give up waiting and reply by itself.
         return expect_eq(v, json::Value::parse(R"([{"body":"kept"},{"body":"after"}])"));
       }});
  // Assigning the address does not take effect at once, so the script lets 30 frames pass before
  // comparing. Only a page that is still there can answer at all.
  checks.push_back(
      {"navigation to another origin is refused",
       "const before = location.href;\n"
       "location.href = 'http://127.0.0.2:9/elsewhere';\n" +
           std::string(
               "for (let i = 0; i < 30; ++i) await new Promise(r => requestAnimationFrame(r));\n") +
           "return location.href === before;",
       [](const json::Value& v) { return expect_eq(v, json::Value(true)); }});
  // Last: the quit finds a command still running (see the Exit event in run_page_checks).
  checks.push_back({"commands still running at the quit",
                    std::string(kInvoke) + "('outlives_loop', {});\n" + kInvoke +
                        "('behind_it', {});\n"
                        "// Messages reach the host in order: once this answers, both are in.\n"
                        "while (!(await " +
                        kInvoke +
                        "('outlives_started', {})))\n"
                        "  await new Promise((r) => setTimeout(r, 10));\n"
                        "return true;",
                    [](const json::Value& v) { return expect_eq(v, json::Value(true)); }});
  // The last script leaves two calls unanswered, and the single worker stays busy with the first.
  // A check added behind it would run in that state, so new ones belong before it.
  return checks;
}

// The foreign page, served over plain HTTP on loopback.
const char* kFramePage = R"(<!doctype html><html><body><script>
const b = window.__ORVALIN_BRIDGE__;
const report = (frame, p) => p.then((v) => parent.postMessage({ frame, value: v }, "*"),
                                    (e) => parent.postMessage({ frame, error: e.message }, "*"));
report("a-command", b.invoke("echo", { body: "x" }));
report("b-operation", b.invoke("window:is_maximized", {}));
</script></body></html>)";

// Each result callback starts the next check, so only one script is in flight. The callbacks hold
// a plain pointer to this object, which must outlive them, and the counters have no lock, so
// start() and the callbacks have to run on one thread.
class PageRunner {
 public:
  PageRunner(shell::App app, std::vector<Check> checks) : app_(app), checks_(std::move(checks)) {}
  // Scripts sent before the page has loaded wait for it in the shell, so the checks can
  // start as soon as the loop is ready.
  void start() { next(); }

  void next() {
    // Also true at once for an empty list, which then counts as success with nothing passed and
    // nothing failed.
    if (index_ == checks_.size()) {
      std::printf("%d passed, %d failed\n", passed_, failed_);
      // Output to a pipe is buffered, so flushing hands each result to the reader right away, even
      // if the program ends abruptly later.
      std::fflush(stdout);
      app_.exit(failed_ == 0 ? 0 : 1);
      return;
    }
    const Check& c = checks_[index_];
    app_.evaluate("main", c.script, [this](Result<json::Value, std::string> r) {
      // The index moves on only here, once the result is in, so it names the running check until
      // then. The reference stays valid because the list is not changed after construction.
      const Check& c = checks_[index_++];
      // A script that could not deliver a value counts as a failure, and the run goes on with the
      // next check, so one broken script does not hide the others.
      std::string problem = r.ok() ? c.verify(*r) : "script failed: " + r.error();
      if (problem.empty()) {
        ++passed_;
        std::printf("ok   %s\n", c.name.c_str());
      } else {
        ++failed_;
        std::printf("FAIL %s: %s\n", c.name.c_str(), problem.c_str());
      }
      std::fflush(stdout);
      next();
    });
  }

 private:
  shell::App app_;
  std::vector<Check> checks_;
  std::size_t index_ = 0;
  int passed_ = 0, failed_ = 0;
};

// Fills in what the test commands have in common. A pool named here must be the default "blocking"
// or one set up on the builder in run_page_checks, which adds "wait" and "single".
shell::CommandSpec spec(std::string name, shell::CommandHandler handler,
                        std::string pool = "blocking") {
  shell::CommandSpec s;
  s.name = std::move(name);
  s.pool = std::move(pool);
  s.failure_prefix = "test task failed: ";
  s.handler = std::move(handler);
  return s;
}

// The handlers run later and look up TestState through the app, so setup must have registered it
// before the page sends its first command.
void add_test_commands(shell::Builder& b) {
  using shell::Invocation;
  // Captured by value in the handlers, because they run after this function has returned.
  auto ok = [] { return shell::CommandResult(json::Value(nullptr)); };
  shell::CommandSpec echo =
      spec("echo", [](Invocation& inv) -> shell::CommandResult { return inv.args().value(); });
  // Declaring body here makes the shell refuse a call whose body is not a string.
  echo.string_args = {"body"};
  b.command(std::move(echo));
  shell::CommandSpec text = spec("text", [](Invocation& inv) -> shell::CommandResult {
    std::string long_text;
    for (int i = 0; i < 1'000'000; ++i)
      long_text += "xyz\n";
    // The order is the one the page check expects. The text with a zero character needs its
    // explicit length of 3, since without it the string would end after "a".
    const std::string texts[] = {"plain",
                                 "\u00fcn\u00efc\u00f6d\u00e9 \u2713 \U0001D11E",
                                 std::string("a\0b", 3),
                                 "\xff\xfe",
                                 R"({"json":"text"})",
                                 long_text};
    // The body is the index as text and has to stay within "0" to "5", one for each entry above.
    return json::Value(texts[std::stoul(*inv.args().string("body"))]);
  });
  text.string_args = {"body"};
  b.command(std::move(text));
  // Answers once a call to "later" waits.
  shell::CommandSpec late = spec(
      "late",
      [](Invocation& inv) -> shell::CommandResult {
        // This wait blocks a pool thread while later has to start on the same pool, so "wait"
        // needs at least two threads for the pair to meet.
        inv.app().state<TestState>()->later.wait_for_waiter();
        return inv.args().value();
      },
      "wait");
  late.string_args = {"body"};
  b.command(std::move(late));
  b.command(spec(
      "later",
      [ok](Invocation& inv) {
        inv.app().state<TestState>()->later.wait_for_open();
        return ok();
      },
      "wait"));
  b.command(spec("release_later", [ok](Invocation& inv) {
    inv.app().state<TestState>()->later.release();
    return ok();
  }));
  b.command(spec("fail", [](Invocation&) -> shell::CommandResult {
    return Err(std::string("the failure, as text"));
  }));
  b.command(spec("throws", [](Invocation&) -> shell::CommandResult {
    throw std::runtime_error("controller mutex poisoned");
  }));
  b.command(spec("fast", [ok](Invocation&) { return ok(); }));
  // Blocks a thread of the default pool on purpose. The fast and release_slow commands use that
  // pool too, so it needs a second thread for them to get through.
  b.command(spec("slow", [ok](Invocation& inv) {
    inv.app().state<TestState>()->slow.wait_for_open();
    return ok();
  }));
  b.command(spec("release_slow", [ok](Invocation& inv) {
    inv.app().state<TestState>()->slow.release();
    return ok();
  }));
  b.command(spec(
      "wait",
      [ok](Invocation& inv) {
        inv.app().state<TestState>()->waits.wait_for_open();
        return ok();
      },
      "wait"));
  // Reads the count under the gate's own lock. It runs on the default pool, as the six threads of
  // the "wait" pool are all taken while the page polls it.
  b.command(spec("waiting", [](Invocation& inv) -> shell::CommandResult {
    auto st = inv.app().state<TestState>();
    std::lock_guard lock(st->waits.m);
    return json::Value(st->waits.waiting);
  }));
  b.command(spec("release_waits", [ok](Invocation& inv) {
    inv.app().state<TestState>()->waits.release();
    return ok();
  }));
  // A command still running when the program quits, and one queued behind it on the same
  // single worker: once the second runs, the first has handed its reply on.
  b.command(spec(
      "outlives_loop",
      [ok](Invocation& inv) {
        inv.app().state<TestState>()->outlives.wait_for_open();
        return ok();
      },
      "single"));
  b.command(spec(
      "behind_it",
      [ok](Invocation& inv) {
        inv.app().state<TestState>()->behind.wait_for_open();
        return ok();
      },
      "single"));
  // True only when the handler has entered the gate, not merely been queued. It must not use the
  // "single" pool, where it would queue behind the very command it asks about.
  b.command(spec("outlives_started", [](Invocation& inv) -> shell::CommandResult {
    auto st = inv.app().state<TestState>();
    std::lock_guard lock(st->outlives.m);
    return json::Value(st->outlives.waiting > 0);
  }));
  // The action takes the state from the app it is given and captures nothing of the invocation,
  // which need not exist any more when it runs.
  b.command(spec("ack_me", [ok](Invocation& inv) {
    inv.after_reply([](shell::App& app) {
      auto st = app.state<TestState>();
      std::lock_guard lock(st->m);
      st->acked = true;
    });
    return ok();
  }));
  b.command(spec("was_acked", [](Invocation& inv) -> shell::CommandResult {
    auto st = inv.app().state<TestState>();
    std::lock_guard lock(st->m);
    return json::Value(st->acked);
  }));
  b.command(spec("close_requests", [](Invocation& inv) -> shell::CommandResult {
    auto st = inv.app().state<TestState>();
    std::lock_guard lock(st->m);
    return json::Value(st->close_requests);
  }));
  b.command(spec("emit_ping", [ok](Invocation& inv) {
    inv.app().emit("test:ping", json::Value::parse(R"({"n":7})"));
    return ok();
  }));
}

// The fake server and the builder are locals that live until run() returns, so the foreign page
// can be fetched during the whole session. The value returned by run() becomes the exit code.
int run_page_checks(int argc, char** argv) {
  // Answers any path with the same page. The content type makes the frame treat it as HTML,
  // without which its script would not run.
  orvalin::platform::http::testing::FakeServer foreign([](const auto&) {
    return orvalin::platform::http::testing::Reply::with(200, kFramePage,
                                                         {{"Content-Type", "text/html"}});
  });
  shell::Builder b;
  b.single_instance([](shell::App&, auto&, auto&) {})
      .deep_links()
      .updater()
      .process()
      .notifications()
      .autostart({"--minimized"});
  // More waits than the blocking pool has threads: they must not take its threads.
  b.pool("wait", 6);
  // With a single worker, behind_it can start only after outlives_loop has finished. The Exit
  // event below depends on this.
  b.pool("single", 1);
  add_test_commands(b);
  // The server has to be running by now, because its URL is needed. The frame check still expects
  // both of this origin's calls to be refused.
  b.allow_origin_for_tests(foreign.url());
  b.setup([](shell::App& app) -> Result<void, std::string> {
    // Registered before the close handler is installed, since that handler and the commands fetch
    // the state from the app.
    app.manage(std::make_shared<TestState>());
    app.window("main")->on_event([app](const shell::Window&, shell::WindowEvent& e) mutable {
      if (e.kind != shell::WindowEventKind::CloseRequested) return;
      // Keeps the window, and with it the page that still has checks to run.
      e.prevent_close();
      auto st = app.state<TestState>();
      // The close_requests command reads the counter from a pool thread, so the increment needs
      // the lock.
      std::lock_guard lock(st->m);
      ++st->close_requests;
    });
    return {};
  });
  auto app = b.build(test_context(true, false), argc, argv);
  // Gives the same exit code as failed checks; only the message on stderr tells the two apart.
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 1;
  }
  // Shared ownership ties the runner to the closure passed to run(), so it is still there when the
  // evaluate callbacks use their plain pointer to it.
  auto runner = std::make_shared<PageRunner>(*app, page_checks(foreign.url()));
  return app->run([runner](shell::App& a, shell::RunEvent ev, int) {
    if (ev == shell::RunEvent::Ready) runner->start();
    // The loop has ended: the command still running finishes now, and its reply must wait
    // for a main loop that never comes rather than be answered or let go on its worker.
    if (ev == shell::RunEvent::Exit) {
      auto st = a.state<TestState>();
      // Confirms that the command is really blocked before letting it go. If it never started, as
      // when the last check did not run, there is nothing to release and the wait ends after 30
      // seconds.
      if (!st->outlives.wait_for_waiter()) return;
      st->outlives.release();
      // Both commands share one worker, so a waiter here proves that outlives_loop has returned.
      // Releasing this one as well lets the worker finish without sitting out its timeout.
      if (st->behind.wait_for_waiter()) st->behind.release();
    }
  });
}

// ---- the long-running instance for the process-level tests ---------------------------------

std::string join(const std::vector<std::string>& v) {
  // Puts a space before an item only when something precedes it: "a" and "b" give "a b". An empty
  // list gives an empty string, so a log line such as "links:" is still written.
  std::string out;
  for (auto& s : v)
    out += (out.empty() ? "" : " ") + s;
  return out;
}

int run_idle(int argc, char** argv) {
  bool facilities = false, relaunch = false;
  // Starts at 2 because argv[1] is the mode. Other arguments are passed over here but still reach
  // the shell, which gets the full argument list in build().
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--facilities") facilities = true;
    if (std::string_view(argv[i]) == "--relaunch-once") relaunch = true;
  }
  shell::Builder b;
  // Runs in the instance that is already up when another one is launched. It logs the other's
  // arguments and the current links, then shows the window, which an earlier close may have
  // hidden.
  b.single_instance([](shell::App& app, const std::vector<std::string>& args, const std::string&) {
     log_line("second:" + join(args));
     log_line("links:" + join(app.current_deep_links()));
     app.window("main")->show();
   })
      .deep_links()
      .updater()
      .process()
      .notifications()
      .autostart({"--minimized"});
  b.setup([facilities](shell::App& app) -> Result<void, std::string> {
    // A failure is written to the log and startup goes on, so the rest of the session can still be
    // tested where registration is not possible.
    if (auto r = app.register_deep_link_schemes(); !r) log_line("scheme-error:" + r.error());
    app.window("main")->on_event([](const shell::Window& w, shell::WindowEvent& e) {
      if (e.kind == shell::WindowEventKind::CloseRequested) {
        // Preventing the close comes together with hiding: the window disappears for the user but
        // still exists, so the tray or a second launch can show it again.
        e.prevent_close();
        w.hide();
      }
    });
    shell::TrayOptions tray;
    tray.id = "orvalin-tray";
    tray.tooltip = "Orvalin";
    // Four bytes for each of the 16 by 16 pixels, 1024 in all, each set to 200.
    tray.icon = shell::Icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)};
    tray.menu = {{"show", "Open Orvalin"}, {"quit", "Quit Orvalin"}};
    // The ids are those given to the menu entries above, and both are logged before acting. Since
    // closing only hides the window, "quit" is the entry that ends the program.
    tray.on_menu = [](shell::App& a, std::string_view id) {
      log_line("menu:" + std::string(id));
      if (id == "show") a.window("main")->show();
      if (id == "quit") a.exit(0);
    };
    if (auto t = app.create_tray(std::move(tray)); !t) log_line("tray-error:" + t.error());
    (void)facilities;
    return {};
  });
  // The reverse of page mode: no frames, but enabling start at login is granted, because the
  // --facilities script calls it.
  auto app = b.build(test_context(false, true), argc, argv);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 1;
  }
  return app->run([facilities, relaunch](shell::App& a, shell::RunEvent ev, int code) {
    switch (ev) {
      case shell::RunEvent::Ready:
        // The ready line is written after the links and the process id, so a reader that has seen
        // it can rely on the other two being in the log.
        log_line("links:" + join(a.current_deep_links()));
        log_line("pid:" + std::to_string(::getpid()));
        log_line("run:ready");
        // The environment survives the relaunch; the deep link must not.
        if (relaunch && std::getenv("ORVALIN_TEST_RELAUNCHED") == nullptr) {
          ::setenv("ORVALIN_TEST_RELAUNCHED", "1", 1);
          // The variable set just before is inherited by the new process and keeps it from
          // relaunching again when it is started with the same flag.
          a.relaunch(shell::RelaunchArgs::WithoutDeepLinks);
        }
        if (facilities) {
          std::string script =
              "while (!window.moduleScriptRan) await new Promise(r => setTimeout(r, 10));\n"
              "const a = await import('/shell/autostart.js');\n"
              "const out = { before: await a.isEnabled() };\n"
              "await a.enable(); out.enabled = await a.isEnabled();\n"
              "out.file = true;\n"
              "return out;";
          // The second script starts only from this callback, so the autostart file is read while
          // the entry is still enabled. The app is captured by value, as the reference passed to
          // the event handler need not last until the result arrives.
          a.evaluate("main", script, [a](Result<json::Value, std::string> r) mutable {
            log_line("autostart-enabled:" + (r ? json::dump(*r) : r.error()));
            // A run with --facilities needs XDG_CONFIG_HOME set by the caller. The file name is
            // the identifier from test_context plus ".desktop", so the two have to change
            // together.
            std::string file = std::string(std::getenv("XDG_CONFIG_HOME")) +
                               "/autostart/com.orvalin.shelltest.desktop";
            // At most the first 400 characters are logged; a shorter file is logged whole, because
            // substr stops at the end.
            log_line("autostart-file:" + shell::testing::read_text(file).substr(0, 400));
            // Start at login is switched off first and queried last, so the "enabled" field shows
            // the state after disabling. This also leaves no entry behind from the first script.
            std::string script2 =
                "const a = await import('/shell/autostart.js');\n"
                "await a.disable();\n"
                "const n = await import('/shell/notification.js');\n"
                "const granted = await n.isPermissionGranted();\n"
                "await n.sendNotification({ title: 'Hello', body: 'World' });\n"
                "const d = await import('/shell/deep-link.js');\n"
                "return { enabled: await a.isEnabled(), granted, links: await d.getCurrent() };";
            a.evaluate("main", script2, [](Result<json::Value, std::string> r2) {
              log_line("facilities:" + (r2 ? json::dump(*r2) : r2.error()));
            });
          });
        }
        break;
      // Only recorded, not prevented, so the exit goes on and the Exit case logs its own line with
      // the code.
      case shell::RunEvent::ExitRequested:
        log_line("run:exit-requested:" + std::to_string(code));
        break;
      case shell::RunEvent::Exit:
        log_line("run:exit:" + std::to_string(code));
        break;
    }
  });
}

}  // namespace

// Passes the full argument list on, which is why run_idle skips two entries. A missing or unknown
// mode prints the usage and returns 2, distinct from the 1 that page mode uses for failed checks.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "page") return run_page_checks(argc, argv);
  if (mode == "idle") return run_idle(argc, argv);
  std::fprintf(stderr, "usage: %s page|idle [ARGS]\n", argv[0]);
  return 2;
}

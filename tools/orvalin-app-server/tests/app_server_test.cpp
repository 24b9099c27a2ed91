// The request rules of orvalin-app-server, and a server in this process answering over a
// real socket: commands from its own origin only, assets with the security headers, the
// account kept across a restart, and the demo's bridge serving the core's decision views
// only when it is on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "app_server.hpp"
#include "request_rules.hpp"

namespace {

namespace server = orvalin::tools::app_server;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The rule tests open no socket, so any fixed port will do.
constexpr std::string_view kSelf = "127.0.0.1:4000";

// One request head and the verdict it should get. `status` is compared only when `route` is empty,
// so accepted rows put 0 there.
struct RuleCase {
  const char* name;
  server::RequestHead head;
  std::optional<server::Route> route;
  unsigned status;
};

void expect_verdicts(std::span<const RuleCase> cases, bool bridge) {
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const auto verdict = server::check_request(c.head, kSelf, bridge);
    EXPECT_EQ(verdict.route, c.route);
    if (!c.route) {
      EXPECT_EQ(verdict.refusal.status, c.status);
    }
  }
}

// Most refused rows change one part of an accepted request, so the status shows which rule fired.
// The command rows also fix the order of the rules: the GET of /command has no Origin either, yet
// must answer 405.
TEST(RequestRules, OnlyItsOwnOriginGetsThrough) {
  const std::string_view origin = "http://127.0.0.1:4000";
  const RuleCase cases[] = {
      {"command",
       {"POST", "/command", kSelf, origin, "application/json"},
       server::Route::Command,
       0},
      {"command with charset",
       {"POST", "/command", kSelf, origin, "Application/JSON; charset=utf-8"},
       server::Route::Command,
       0},
      {"command with a query",
       {"POST", "/command?x=1", kSelf, origin, "application/json"},
       server::Route::Command,
       0},
      {"no origin",
       {"POST", "/command", kSelf, std::nullopt, "application/json"},
       std::nullopt,
       403},
      {"another origin",
       {"POST", "/command", kSelf, "http://evil.example", "application/json"},
       std::nullopt,
       403},
      {"localhost origin",
       {"POST", "/command", kSelf, "http://localhost:4000", "application/json"},
       std::nullopt,
       403},
      {"null origin", {"POST", "/command", kSelf, "null", "application/json"}, std::nullopt, 403},
      {"rebound host",
       {"POST", "/command", "evil.example:4000", origin, "application/json"},
       std::nullopt,
       403},
      {"no host", {"GET", "/", "", std::nullopt, ""}, std::nullopt, 403},
      {"form post", {"POST", "/command", kSelf, origin, "text/plain"}, std::nullopt, 415},
      {"json-ish type",
       {"POST", "/command", kSelf, origin, "application/jsonx"},
       std::nullopt,
       415},
      {"GET command", {"GET", "/command", kSelf, std::nullopt, ""}, std::nullopt, 405},
      {"asset", {"GET", "/assets/index.js", kSelf, std::nullopt, ""}, server::Route::Asset, 0},
      {"asset head", {"HEAD", "/", kSelf, std::nullopt, ""}, server::Route::Asset, 0},
      {"asset from another origin",
       {"GET", "/", kSelf, "http://evil.example", ""},
       std::nullopt,
       403},
      {"PUT asset", {"PUT", "/index.html", kSelf, origin, "application/json"}, std::nullopt, 405},
      {"bridge path with the bridge off",
       {"GET", "/api/bridge/decisions", kSelf, std::nullopt, ""},
       server::Route::Asset,
       0},
  };
  expect_verdicts(cases, /*bridge=*/false);
}

// Turning the bridge on must add a route without loosening the others: reads below its base go to
// the bridge, a longer name sharing the prefix stays an asset, and the command route is unchanged.
TEST(RequestRules, TheBridgeTakesOnlyReadsFromItsOwnOrigin) {
  const std::string_view origin = "http://127.0.0.1:4000";
  const RuleCase cases[] = {
      {"list", {"GET", "/api/bridge/decisions", kSelf, std::nullopt, ""}, server::Route::Bridge, 0},
      {"view with a query",
       {"GET", "/api/bridge/decision/x?y=1", kSelf, std::nullopt, ""},
       server::Route::Bridge,
       0},
      {"head",
       {"HEAD", "/api/bridge/decisions", kSelf, std::nullopt, ""},
       server::Route::Bridge,
       0},
      {"own origin", {"GET", "/api/bridge/decisions", kSelf, origin, ""}, server::Route::Bridge, 0},
      {"base alone", {"GET", "/api/bridge", kSelf, std::nullopt, ""}, server::Route::Bridge, 0},
      {"longer name", {"GET", "/api/bridges", kSelf, std::nullopt, ""}, server::Route::Asset, 0},
      {"command still",
       {"POST", "/command", kSelf, origin, "application/json"},
       server::Route::Command,
       0},
      {"POST",
       {"POST", "/api/bridge/decisions", kSelf, origin, "application/json"},
       std::nullopt,
       405},
      {"DELETE", {"DELETE", "/api/bridge/decision/x", kSelf, origin, ""}, std::nullopt, 405},
      {"another origin",
       {"GET", "/api/bridge/decisions", kSelf, "http://evil.example", ""},
       std::nullopt,
       403},
      {"rebound host",
       {"GET", "/api/bridge/decisions", "evil.example:4000", std::nullopt, ""},
       std::nullopt,
       403},
  };
  expect_verdicts(cases, /*bridge=*/true);
}

// asset_path only builds a path, so the root need not exist.
TEST(RequestRules, AssetPathsStayInsideTheRoot) {
  const fs::path root = "/srv/dist";
  EXPECT_EQ(server::asset_path(root, "/"), root / "index.html");
  EXPECT_EQ(server::asset_path(root, "/?backend=http://x"), root / "index.html");
  EXPECT_EQ(server::asset_path(root, "/assets/index-AbC_1.js"), root / "assets" / "index-AbC_1.js");
  // Between them these reach the different ways out of asset_path: dot segments, encoded dots, a
  // hidden file, an empty segment, a trailing slash, characters outside the set, and a target that
  // does not begin with a slash.
  for (const char* bad :
       {"/../etc/passwd", "/assets/../../x", "/./index.html", "/%2e%2e/x", "/.env", "//etc/passwd",
        "/assets/", "/a\\b", "relative", "", "/assets/a b.js"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(server::asset_path(root, bad), std::nullopt);
  }
  EXPECT_EQ(server::content_type_for("x/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(server::content_type_for("x/a.woff2"), "font/woff2");
  EXPECT_EQ(server::content_type_for("x/a.unknown"), "application/octet-stream");
}

// A fresh private directory, removed with the value.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a string it may change, and
    // it creates the directory with mode 0700.
    std::string tmpl = (fs::temp_directory_path() / "orvalin-app-server-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form does not throw, which matters in a destructor. A detached server may
    // still be running over the directory when it goes.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// These three carry the bound port from the server's thread to the test. They are globals because
// serve takes a plain function pointer, which cannot capture anything. A port of 0 means not
// listening yet.
std::mutex g_mu;
std::condition_variable g_cv;
std::uint16_t g_port = 0;

void on_listening(std::uint16_t port) {
  std::lock_guard lock(g_mu);
  g_port = port;
  g_cv.notify_all();
}

// Starts a server for the directory on its own thread, which lives until the test binary
// ends; answers its port.
std::uint16_t start_server(const fs::path& state, const fs::path& dist, bool bridge = false) {
  server::Options options;
  options.relay = "https://127.0.0.1:9";  // nothing listens: these tests never reach a relay
  options.state = state;
  options.dist = dist;
  options.bridge = bridge;
  auto account = server::Account::open(options);
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
  // and 0 is returned; callers stop on that with ASSERT_NE.
  EXPECT_TRUE(account) << (account ? "" : account.error());
  if (!account) return 0;
  {
    std::lock_guard lock(g_mu);
    // Must happen before the thread starts. Otherwise a second call would find the first server's
    // port still set and return it at once. It also means servers have to be started one after
    // another.
    g_port = 0;
  }
  // The thread takes over the account and keeps its own copy of the options, since the locals here
  // are gone long before serve ends. It is detached because serve is not expected to return, so a
  // join would hang.
  std::thread([a = std::move(*account), options]() mutable {
    (void)server::serve(*a, options, on_listening);
  }).detach();
  std::unique_lock lock(g_mu);
  // The predicate covers a server that was already listening before this wait began, as well as
  // spurious wake-ups.
  g_cv.wait(lock, [] { return g_port != 0; });
  return g_port;
}

// What the tests look at in an answer, copied out so that it outlives the parser. A header that
// was not sent reads as an empty string.
struct Reply {
  unsigned status;
  std::string body;
  std::string csp;
  std::string type;
  std::string length;
};

// Sends one request over a new connection and waits for the answer. An empty `host` stands for the
// server's own address, an empty `type` leaves the Content-Type out, and no `origin` sends no
// Origin header, so a test can vary each by itself.
Reply request(std::uint16_t port, http::verb verb, const std::string& target,
              const std::string& body, const std::optional<std::string>& origin,
              const std::string& host = "", const std::string& type = "application/json") {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  if (origin) req.set(http::field::origin, *origin);
  if (!type.empty()) req.set(http::field::content_type, type);
  req.body() = body;
  // Sets the Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The answer to HEAD announces a length but carries no body.
  parser.skip(verb == http::verb::head);
  // The parser has been told to skip the body for HEAD; without that, the read would wait for
  // bytes that the announced length promises but that do not come.
  http::read(socket, buffer, parser);
  const auto& res = parser.get();
  return {res.result_int(), res.body(), std::string(res["Content-Security-Policy"]),
          std::string(res[http::field::content_type]),
          std::string(res[http::field::content_length])};
}

// Runs the rules through a real server: first a command that works, then the same command with one
// header wrong at a time, then assets, and last a restart over the same state.
TEST(AppServer, AnswersItsOwnPageOnlyAndKeepsTheAccount) {
  TempDir state;
  TempDir dist;
  std::ofstream(dist.path / "index.html") << "<!doctype html><div id=root></div>";
  const std::uint16_t port = start_server(state.path, dist.path);
  ASSERT_NE(port, 0);
  const std::string self = "http://127.0.0.1:" + std::to_string(port);

  // The body is kept to compare with the second server's answer at the end.
  const Reply id = request(port, http::verb::post, "/command", R"({"cmd":"account_id"})", self);
  ASSERT_EQ(id.status, 200u);
  EXPECT_EQ(id.type, "application/json");
  EXPECT_NE(id.body.find(R"("ok":true)"), std::string::npos) << id.body;
  EXPECT_FALSE(id.csp.empty());

  // The controller's own refusal is an answer, not an HTTP failure.
  const Reply bad = request(port, http::verb::post, "/command", "{", self);
  EXPECT_EQ(bad.status, 200u);
  EXPECT_NE(bad.body.find("malformed or unknown command"), std::string::npos);

  // Another origin, then none at all: a command needs the exact one.
  EXPECT_EQ(
      request(port, http::verb::post, "/command", R"({"cmd":"account_id"})", "http://evil.example")
          .status,
      403u);
  EXPECT_EQ(
      request(port, http::verb::post, "/command", R"({"cmd":"account_id"})", std::nullopt).status,
      403u);
  // The Origin is right here and only the Host differs, so it is the Host rule that refuses.
  EXPECT_EQ(request(port, http::verb::post, "/command", R"({"cmd":"account_id"})", self,
                    "localhost:" + std::to_string(port))
                .status,
            403u);
  EXPECT_EQ(
      request(port, http::verb::post, "/command", R"({"cmd":"account_id"})", self, "", "text/plain")
          .status,
      415u);
  EXPECT_EQ(request(port, http::verb::get, "/command", "", std::nullopt, "", "").status, 405u);

  // The query must not take part in finding the file: this is still index.html.
  const Reply page = request(port, http::verb::get, "/?backend=" + self, "", std::nullopt, "", "");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_NE(page.csp.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(page.body.find("id=root"), std::string::npos);
  // The client sends the dots as written, so the refusal comes from the server's own path check.
  // It answers 404, the same as for a file that is not there.
  EXPECT_EQ(request(port, http::verb::get, "/../root.key", "", std::nullopt, "", "").status, 404u);
  EXPECT_EQ(request(port, http::verb::get, "/missing.js", "", std::nullopt, "", "").status, 404u);

  // A second server over the same directory opens the same account.
  const std::uint16_t again = start_server(state.path, dist.path);
  // The Origin has to name the new port, since each server accepts only its own address.
  const Reply id2 = request(again, http::verb::post, "/command", R"({"cmd":"account_id"})",
                            "http://127.0.0.1:" + std::to_string(again));
  // An equal id shows the saved account was loaded, not a new one started.
  EXPECT_EQ(id2.body, id.body);
  EXPECT_TRUE(fs::exists(state.path / "root.key"));
  EXPECT_TRUE(fs::exists(state.path / "orvalin-snapshot.bin"));
}

// A read as a browser makes it for its own page, with neither an Origin nor a Content-Type.
Reply get(std::uint16_t port, const std::string& target) {
  return request(port, http::verb::get, target, "", std::nullopt, "", "");
}

// Bad JSON gives a discarded value instead of an exception. is_object is false for it, so the
// assertions that follow report the failure.
nlohmann::json parse(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Walks the bridge from its list of keys to each view, then compares three of the views with the
// account's own answer, and ends with the paths and requests it must refuse.
TEST(AppServer, TheBridgeServesTheCoresViewsByTheDemosKeys) {
  TempDir state;
  TempDir dist;
  std::ofstream(dist.path / "index.html") << "<!doctype html><div id=root></div>";
  const std::uint16_t port = start_server(state.path, dist.path, /*bridge=*/true);
  ASSERT_NE(port, 0);
  const std::string self = "http://127.0.0.1:" + std::to_string(port);

  // The demo's keys whose state the core can decide; every view with the core's own
  // reason number and the flags it raises.
  struct Expected {
    const char* key;
    const char* source;
    bool accepted;
    const char* label;
    int code;
    // The flags that must be true; every other flag checked below must be false.
    std::set<std::string> raised;
  };
  // The order matters: it is compared index by index with the served list, so it has to follow the
  // bridge's own table.
  const Expected expected[] = {
      {"bootstrap_accepted",
       "client_bootstrap",
       true,
       "ACCEPTED",
       0,
       {"can_open_message_ui", "can_start_sync"}},
      {"bootstrap_sync_incomplete",
       "client_bootstrap",
       false,
       "SYNC_INCOMPLETE",
       18,
       {"can_start_sync", "requires_sync"}},
      {"bootstrap_recovery_required",
       "client_bootstrap",
       false,
       "RECOVERY_REQUIRED",
       3,
       {"requires_recovery"}},
      {"outbound_send_accepted",
       "outbound_send",
       true,
       "ACCEPTED",
       0,
       {"can_send", "can_persist_ciphertext"}},
      {"outbound_device_trust_rejected",
       "outbound_send",
       false,
       "DEVICE_TRUST_REJECTED",
       1,
       {"requires_user_action"}},
      {"client_receive_accepted",
       "client_receive",
       true,
       "ACCEPTED",
       0,
       {"can_receive", "can_persist_ciphertext", "can_open_message_ui"}},
      {"client_receive_ordering_gap",
       "client_receive",
       false,
       "ORDERING_GAP",
       10,
       {"requires_client_retry"}},
      {"receive_sender_device_trust_rejected",
       "client_receive",
       false,
       "SENDER_DEVICE_TRUST_REJECTED",
       5,
       {"requires_user_action"}},
  };

  const Reply list = get(port, "/api/bridge/decisions");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.type, "application/json");
  EXPECT_FALSE(list.csp.empty());
  const auto keys = parse(list.body);
  ASSERT_TRUE(keys.is_object() && keys.size() == 1 && keys["decisions"].is_array()) << list.body;
  // Must stop the test on a mismatch, because the loop indexes the served list by the size of this
  // table.
  ASSERT_EQ(keys["decisions"].size(), std::size(expected));

  std::map<std::string, nlohmann::json> views;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.key);
    EXPECT_EQ(keys["decisions"][i], e.key);
    const Reply one = get(port, std::string("/api/bridge/decision/") + e.key);
    ASSERT_EQ(one.status, 200u);
    EXPECT_EQ(one.type, "application/json");
    const auto view = parse(one.body);
    ASSERT_TRUE(view.is_object()) << one.body;
    // Four descriptive fields (source, accepted, reason_label, reason_code) and the nine flags
    // below make 13. A field added to the view fails here until the test is brought up to date.
    EXPECT_EQ(view.size(), 13u);
    EXPECT_EQ(view.value("source", ""), e.source);
    // The default is the opposite of what is expected, so a missing field fails instead of passing
    // by luck.
    EXPECT_EQ(view.value("accepted", !e.accepted), e.accepted);
    EXPECT_EQ(view.value("reason_label", ""), e.label);
    EXPECT_EQ(view.value("reason_code", -1), e.code);
    for (const char* flag : {"can_open_message_ui", "can_start_sync", "can_send", "can_receive",
                             "can_persist_ciphertext", "requires_sync", "requires_recovery",
                             "requires_client_retry", "requires_user_action"}) {
      SCOPED_TRACE(flag);
      // Indexing a missing key inserts a null, which is not a boolean, so an absent flag stops the
      // test here. The insertion is also why the size is checked before this loop.
      ASSERT_TRUE(view[flag].is_boolean());
      EXPECT_EQ(view[flag].get<bool>(), e.raised.contains(flag));
    }
    // Kept by key for the comparison with the command's answer below.
    views[e.key] = view;
  }

  // The same views the account's own "decisions" command answers: no peer can be sent
  // to, nothing failed to arrive.
  const auto answer =
      parse(request(port, http::verb::post, "/command", R"({"cmd":"decisions"})", self).body);
  // The default of false makes an answer without "ok" fail too.
  ASSERT_TRUE(answer.is_object() && answer.value("ok", false));
  EXPECT_EQ(answer["result"]["bootstrap"], views["bootstrap_accepted"]);
  EXPECT_EQ(answer["result"]["outbound"], views["outbound_device_trust_rejected"]);
  EXPECT_EQ(answer["result"]["receive"], views["client_receive_accepted"]);

  const Reply head =
      request(port, http::verb::head, "/api/bridge/decisions", "", std::nullopt, "", "");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // HEAD must announce the length GET would send, here the size of the list fetched earlier, while
  // its own body stays empty.
  EXPECT_EQ(head.length, std::to_string(list.body.size()));
  EXPECT_EQ(get(port, "/api/bridge/decisions?fresh=1").body, list.body);

  // The AI keys have no gate in the core; unknown, encoded and malformed keys are not views.
  for (const char* missing :
       {"/api/bridge/decision/policy_ai_grant_rejected", "/api/bridge/decision/nope",
        "/api/bridge/decision/", "/api/bridge/decision/%62ootstrap_accepted",
        "/api/bridge/decision/bootstrap_accepted/x", "/api/bridge/decisions/", "/api/bridge",
        "/api/bridge/"}) {
    SCOPED_TRACE(missing);
    const Reply r = get(port, missing);
    EXPECT_EQ(r.status, 404u);
    // The body tells whose 404 it is: this text comes from the bridge, while a missing asset says
    // "not found". So even the bare base path did reach the bridge.
    EXPECT_EQ(r.body, "no such fixture\n");
  }
  // With the bridge on, its paths still refuse a write by method, whatever the Origin.
  EXPECT_EQ(request(port, http::verb::post, "/api/bridge/decisions", "{}", self).status, 405u);
  EXPECT_EQ(
      request(port, http::verb::get, "/api/bridge/decisions", "", "http://evil.example", "", "")
          .status,
      403u);
  EXPECT_EQ(request(port, http::verb::get, "/api/bridge/decisions", "", std::nullopt,
                    "localhost:" + std::to_string(port), "")
                .status,
            403u);
  // The page and the account are served as before.
  EXPECT_EQ(get(port, "/").status, 200u);
}

// The counterpart of the test above: the same paths on a server started with the default options,
// where the bridge is off.
TEST(AppServer, WithoutTheBridgeItsPathsAreMissingAssets) {
  TempDir state;
  TempDir dist;
  std::ofstream(dist.path / "index.html") << "<!doctype html><div id=root></div>";
  const std::uint16_t port = start_server(state.path, dist.path);
  ASSERT_NE(port, 0);
  for (const char* path : {"/api/bridge/decisions", "/api/bridge/decision/bootstrap_accepted"}) {
    SCOPED_TRACE(path);
    const Reply r = get(port, path);
    EXPECT_EQ(r.status, 404u);
    // The status alone would not do, since the bridge also answers 404 for unknown keys; this text
    // shows that the asset route answered.
    EXPECT_EQ(r.body, "not found\n");
  }
  // The method is checked before any file is looked for, so this is 405 and not 404.
  EXPECT_EQ(request(port, http::verb::post, "/api/bridge/decisions", "{}",
                    "http://127.0.0.1:" + std::to_string(port))
                .status,
            405u);
}

// Sets up a state directory with a snapshot but no root.key. Opening it must fail, because a new
// account saved there would replace data that the missing key might still open.
TEST(AppServer, RefusesASnapshotWithoutItsKey) {
  TempDir state;
  ::chmod(state.path.c_str(), 0700);
  // The content does not matter: with no key beside it there is nothing to open it with.
  std::ofstream(state.path / "orvalin-snapshot.bin") << "sealed bytes";
  // Private permissions on the file and its directory, so that loose ones cannot be the reason the
  // open fails.
  fs::permissions(state.path / "orvalin-snapshot.bin",
                  fs::perms::owner_read | fs::perms::owner_write);
  server::Options options;
  options.relay = "https://127.0.0.1:9";
  options.state = state.path;
  // Only fills the field: no server is started in this test, so nothing is served from it.
  options.dist = state.path;
  auto account = server::Account::open(options);
  ASSERT_FALSE(account);
  // Checks the reason as well, since some other failure to open would satisfy the assertion above.
  EXPECT_NE(account.error().find("refusing to start a new account"), std::string::npos)
      << account.error();
}

}  // namespace

// Starts the real orvalin-relay over HTTPS on 127.0.0.1 port 0 and talks to it as a client
// would: one connection per request, the proof headers on poll and wait.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "relay_harness.hpp"

namespace orvalin::relay {
namespace {

using namespace testing;

// The suite's certificate, made once.
class Certificates {
 public:
  // The certificate is made on the first call and kept until the process ends. The check runs on
  // every call, so a failed openssl run is reported in each test that asks for a path, not only in
  // the first.
  static const TempDir& dir() {
    static Certificates certs;
    EXPECT_TRUE(certs.made_) << "openssl could not make a test certificate";
    return certs.dir_;
  }
  static std::string cert() { return dir().file("cert.pem"); }
  static std::string key() { return dir().file("key.pem"); }

 private:
  // Members are initialised in declaration order, so `dir_` must stay above `made_`: the directory
  // has to exist before the certificate is written into it.
  Certificates() : made_(test_support::make_test_certificate(dir_.path())) {}
  TempDir dir_;
  bool made_;
};

// The relay a case runs against: HTTPS, long polls held for two seconds.
struct Env {
  // References to objects local to the test body; a case must not keep them after it returns.
  RelayChild& relay;
  std::uint16_t port;
  Client& client;
};

// Whether the relay has taken in everything sent on the connection from `local_port` and
// then gone idle: each of its threads asleep, so the request has been handled as far as it
// goes (a long poll is registered and held).
bool relay_holds(pid_t relay, std::uint16_t relay_port, std::uint16_t local_port) {
  // /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", addresses as HEXIP:HEXPORT.
  std::istringstream table(read_text("/proc/net/tcp"));
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  bool read_all = false;
  char local[16], remote[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", relay_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", local_port);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, from, to, state, queues;
    row >> slot >> from >> to >> state >> queues;
    // This is the relay's end of the connection, so its port comes first and the client's second.
    // State 01 is ESTABLISHED, and a zero after the colon means no received byte is still waiting
    // to be read. With no matching row the answer stays false.
    if (from == local && to == remote && state == "01") read_all = queues.ends_with(":00000000");
  }
  if (!read_all) return false;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(relay) + "/task";
  // The error_code overloads keep a thread or process that vanishes during the scan from throwing;
  // the error ends the loop and makes the result false.
  for (auto it = std::filesystem::directory_iterator(tasks, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string stat = read_text(it->path() / "stat");
    // The thread's name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ") " is the one that ends it. In "12 (a) b) S 1" the state letter S follows directly.
    const auto name_end = stat.rfind(") ");
    // An empty read, as from a thread that has just ended, also counts as not idle; the caller
    // simply asks again.
    if (name_end == std::string::npos || stat.compare(name_end + 2, 1, "S") != 0) return false;
  }
  return !ec;
}

// The log must show the endpoint and status without the route that was part of the requested path.
Findings idle_long_poll_ends_at_the_limit(Env& env) {
  const auto alice = identity(1);
  const Headers auth = proof(alice, now_s());
  // Nothing queued: the long poll is held for the configured maximum and answers 204.
  EXPECT_EQ(env.client.get("/relay/wait/" + to_hex(id_of(alice)), &auth).status, 204u);
  return {{to_hex(id_of(alice)), auth.sig}, {"GET /relay/wait 204"}};
}

// The submit has to come after the poll is held. Sent earlier, the message could already be queued
// when the poll arrives, and a 200 would say nothing about waking a waiter.
Findings held_long_poll_wakes_on_submit(Env& env) {
  const auto alice = identity(2);
  const Headers auth = proof(alice, now_s());
  Client waiter(env.port, Certificates::cert());
  // Returns once the request is written, leaving the answer unread, so this thread is free to
  // submit on another connection.
  auto held = waiter.start_get("/relay/wait/" + to_hex(id_of(alice)), &auth);
  EXPECT_TRUE(eventually([&] {
    return relay_holds(env.relay.pid(), env.port, held->local_port());
  })) << "the relay never took the long poll in";
  EXPECT_EQ(env.client.post("/relay/submit", submit_body(id_of(alice), "wake")).status, 200u);
  // Woken before the limit: a wait that ran out would answer 204.
  EXPECT_EQ(held->finish().status, 200u);
  return {{to_hex(id_of(alice)), auth.sig, to_hex(as_bytes("wake"))}, {"GET /relay/wait 200"}};
}

// Each poll takes one message off the queue, oldest first, so two submits allow two polls and the
// third finds nothing. `submit_body` gives every message a new replay token, which keeps the two
// submits distinct.
Findings queue_delivers_in_order(Env& env) {
  const auto alice = identity(3);
  const std::string route = to_hex(id_of(alice));
  const Headers auth = proof(alice, now_s());
  for (const char* text : {"hello", "again"})
    EXPECT_EQ(env.client.post("/relay/submit", submit_body(id_of(alice), text)).status, 200u);
  const Reply first = env.client.get("/relay/poll/" + route, &auth);
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.json()["ciphertext"], to_hex(as_bytes("hello")));
  EXPECT_EQ(env.client.get("/relay/poll/" + route, &auth).json()["ciphertext"],
            to_hex(as_bytes("again")));
  EXPECT_EQ(env.client.get("/relay/poll/" + route, &auth).status, 404u);
  // Endpoints and statuses only: the route, the messages and the proofs are no part of it.
  return {{route, auth.sig, to_hex(as_bytes("hello")), to_hex(as_bytes("again"))},
          {"GET /relay/poll 404"}};
}

// The signature covers the old timestamp and is made with the right key, so age is the only ground
// for refusal. Both routes are tried because each has to check the proof.
Findings stale_proofs_are_refused(Env& env) {
  const auto alice = identity(4);
  const std::string route = to_hex(id_of(alice));
  const Headers stale = proof(alice, now_s() - 1000);
  for (const char* path : {"/relay/poll/", "/relay/wait/"}) {
    SCOPED_TRACE(path);
    const Reply r = env.client.get(path + route, &stale);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.json()["reason"], "stale_route_proof");
  }
  return {{route, stale.sig}, {}};
}

// The body is 1,048,576 bytes against the 65,536 the relay is started with. If sending fails,
// `Exchange` reports status 0, so the 413 also shows that the client could finish writing and read
// the answer.
Findings oversized_body_is_refused(Env& env) {
  const Reply big = env.client.post("/relay/submit", std::string(1 << 20, ' '));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.json()["reason"], "body_too_large");
  // Even with nothing to look for, the clean exit and the absence of request timings are still
  // checked.
  return {};
}

// The name also becomes the GoogleTest instance name, with everything but letters and digits
// turned into underscores, so names must still differ after that change.
struct Case {
  const char* name;
  std::function<Findings(Env&)> run;
};

// `named_after` keeps a reference to this table, so it has to outlive the call; the static also
// makes it ready whenever test registration first asks for it.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"idle long poll ends at the limit", idle_long_poll_ends_at_the_limit},
      {"held long poll wakes on submit", held_long_poll_wakes_on_submit},
      {"queue delivers in order", queue_delivers_in_order},
      {"stale proofs are refused", stale_proofs_are_refused},
      {"oversized body is refused", oversized_body_is_refused},
  };
  return table;
}

// The parameter is an index into `cases()`.
class RelayOverHttps : public ::testing::TestWithParam<std::size_t> {};

// Every case gets its own relay and data directory, so queued messages never carry over from one
// case to the next.
TEST_P(RelayOverHttps, AnswersAndLogsOnlyCounts) {
  const Case& c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  RelayChild relay;
  // Port 0 lets the system choose a free port, which comes back in `started.port`. The short
  // long-poll limit keeps the idle case quick, and the body limit is what the oversized case
  // exceeds.
  const auto started = relay.start(
      {"--listen", "127.0.0.1:0", "--data", dir.file("data"), "--tls-cert", Certificates::cert(),
       "--tls-key", Certificates::key(), "--long-poll-max-s", "2", "--max-body-bytes", "65536"},
      dir.file("stderr.log"));
  ASSERT_TRUE(started.port.has_value()) << started.output << read_text(dir.file("stderr.log"));
  Client client(*started.port, Certificates::cert());
  Env env{relay, *started.port, client};
  // The case runs to its end while the arguments are evaluated; only then does the call stop the
  // relay and read its log.
  expect_log_matches(relay, dir.file("stderr.log"), c.run(env));
}

// The range excludes its end, so five cases give indexes 0 to 4, and a new row in the table is
// picked up by itself.
INSTANTIATE_TEST_SUITE_P(Cases, RelayOverHttps, ::testing::Range<std::size_t>(0, cases().size()),
                         named_after(cases()));

TEST(RelayIntegration, DirectoryPairingAndUsernamesOverHttps) {
  TempDir dir;
  RelayChild relay;
  const auto started =
      relay.start({"--listen", "127.0.0.1:0", "--data", dir.file("data"), "--tls-cert",
                   Certificates::cert(), "--tls-key", Certificates::key()},
                  dir.file("stderr.log"));
  ASSERT_TRUE(started.port.has_value()) << started.output << read_text(dir.file("stderr.log"));
  Client client(*started.port, Certificates::cert());

  const auto alice = identity(7);
  const std::string card = R"({"who":"alice"})";
  json::Value body = json::Value::object();
  body["card"] = to_hex(as_bytes(card));
  body["identity_pub"] = to_hex(alice.public_key().to_bytes());
  body["pop_sig"] = to_hex(keys::sign_directory_publish(alice, as_bytes(card)));
  EXPECT_EQ(client.post("/directory/publish", json::dump(body)).status, 200u);
  EXPECT_EQ(client.get("/directory/fetch/" + to_hex(id_of(alice))).json()["card"],
            to_hex(as_bytes(card)));

  // Same card and key as before, but pairing has its own signing function, so the directory
  // signature must be replaced before the body is sent again.
  body["pop_sig"] = to_hex(keys::sign_pairing_publish(alice, as_bytes(card)));
  const Reply paired = client.post("/pair/publish", json::dump(body));
  ASSERT_EQ(paired.status, 200u) << paired.body;
  const std::string code = paired.json()["code"];
  // The first fetch uses the code up, so the same request then answers 404.
  EXPECT_EQ(client.get("/pair/fetch/" + code).status, 200u);
  EXPECT_EQ(client.get("/pair/fetch/" + code).status, 404u);

  json::Value claim = json::Value::object();
  claim["identity_pub"] = to_hex(alice.public_key().to_bytes());
  claim["pop_sig"] = to_hex(keys::sign_username_claim(alice, as_bytes("alice")));
  claim["username"] = "alice";
  // Repeating a claim by the same identity succeeds without creating anything, which `created`
  // tells apart.
  EXPECT_EQ(client.post("/username/claim", json::dump(claim)).json()["created"], true);
  EXPECT_EQ(client.post("/username/claim", json::dump(claim)).json()["created"], false);
  const Reply lookup = client.get("/username/alice");
  ASSERT_EQ(lookup.status, 200u);
  // Nothing is written between the lookup and this request, so both must describe the same tree:
  // equal size and equal root.
  const Reply sth = client.get("/kt/sth");
  ASSERT_EQ(sth.status, 200u);
  EXPECT_EQ(lookup.json()["epoch"], sth.json()["tree_size"]);
  EXPECT_EQ(lookup.json()["root_hash"], sth.json()["root_hash"]);
  EXPECT_LE(std::abs(sth.json()["timestamp_s"].get<std::int64_t>() - now_s()), 5);
  EXPECT_EQ(client.get("/kt/vrf-key").status, 200u);

  // Pairing codes are bearer secrets: never in the log.
  expect_log_matches(relay, dir.file("stderr.log"), {{"/pair/fetch/" + code}, {}});
}

// A client reuses its connection for request after request, so the relay keeps it open
// between them; one that then stays silent is closed at the idle time-out.
TEST(RelayIntegration, KeepsAConnectionOpenBetweenRequestsUntilItIdles) {
  ASSERT_FALSE(relay_binary().empty()) << "ORVALIN_RELAY_BIN is not set";
  TempDir dir;
  RelayChild relay;
  const auto started =
      relay.start({"--listen", "127.0.0.1:0", "--data", dir.file("data"), "--tls-cert",
                   Certificates::cert(), "--tls-key", Certificates::key(), "--idle-timeout-s", "1"},
                  dir.file("err.log"));
  ASSERT_TRUE(started.port.has_value()) << started.output;
  // `Client` opens a connection for each request, so this test drives one TLS stream by hand.
  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(Certificates::cert());
  tls.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  // Only a bound for a relay that never closes; the close itself ends the last read.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
  beast::error_code ec;
  beast::get_lowest_layer(stream).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), *started.port), ec);
  ASSERT_FALSE(ec) << ec.message();
  stream.handshake(ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Shared by all reads, since a read may take in bytes past the end of one message and those
  // belong to the next.
  beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // 11 means HTTP/1.1, where a connection persists unless one side says otherwise, so no extra
    // header is needed.
    http::request<http::string_body> req{http::verb::get, "/kt/sth", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req, ec);
    ASSERT_FALSE(ec) << ec.message();
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.keep_alive());
  }
  // No request precedes this read, so no answer is due and it must end in an error. The kind of
  // close is left open.
  http::response<http::string_body> none;
  http::read(stream, buffer, none, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, beast::error::timeout) << "the relay kept an idle connection";
  EXPECT_EQ(relay.stop(), 0);
}

// Without TLS options the relay must refuse a wildcard address, exiting with status 1 and a
// message that names loopback, yet start normally on 127.0.0.1.
TEST(RelayStartup, PlainHttpOnlyOnLoopback) {
  ASSERT_FALSE(relay_binary().empty()) << "ORVALIN_RELAY_BIN is not set";
  TempDir dir;
  RelayChild refused;
  const auto r =
      refused.start({"--listen", "0.0.0.0:0", "--data", dir.file("data")}, dir.file("err.log"));
  EXPECT_FALSE(r.port.has_value());
  EXPECT_EQ(r.exit_status, 1);
  const std::string err = read_text(dir.file("err.log"));
  EXPECT_NE(err.find("loopback"), std::string::npos) << err;

  RelayChild plain;
  const auto ok =
      plain.start({"--listen", "127.0.0.1:0", "--data", dir.file("data")}, dir.file("err2.log"));
  ASSERT_TRUE(ok.port.has_value());
  // An empty certificate path makes the client speak plain HTTP.
  Client client(*ok.port, "");
  EXPECT_EQ(client.get("/kt/sth").status, 200u);
  EXPECT_EQ(plain.stop(), 0);
}

}  // namespace
}  // namespace orvalin::relay

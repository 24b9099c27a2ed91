// Starts the real orvalin-relay over HTTPS on 127.0.0.1 port 0 and talks to it as a client
// would: one connection per request, the proof headers on poll and wait.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay_harness.hpp"
#include "test_util.hpp"

namespace orvalin::relay {
namespace {

using namespace testing;

class RelayIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        certs_->file("key.pem") + " -out " + certs_->file("cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(relay_binary().empty()) << "ORVALIN_RELAY_BIN is not set";
    auto started =
        relay_.start({"--listen", "127.0.0.1:0", "--data", data_.file("data"), "--tls-cert",
                      certs_->file("cert.pem"), "--tls-key", certs_->file("key.pem"),
                      "--long-poll-max-s", "2", "--max-body-bytes", "65536"},
                     data_.file("stderr.log"));
    ASSERT_TRUE(started.port.has_value()) << log();
    port_ = *started.port;
    client_.emplace(port_, certs_->file("cert.pem"));
  }

  std::string log() const {
    std::ifstream in(data_.file("stderr.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static TempDir* certs_;
  TempDir data_;
  RelayProcess relay_;
  std::uint16_t port_ = 0;
  std::optional<Client> client_;
};
TempDir* RelayIntegration::certs_ = nullptr;

TEST_F(RelayIntegration, QueueOverHttpsWithLongPollWakeUpAndTimeOut) {
  const auto alice = identity(1);
  const std::string route = to_hex(id_of(alice));
  const Headers auth = proof(alice, now_s());

  // Nothing queued: the long poll is held for the configured maximum and answers 204.
  EXPECT_EQ(client_->get("/relay/wait/" + route, &auth).status, 204u);

  auto waiting = std::async(std::launch::async, [&] {
    Client other(port_, certs_->file("cert.pem"));
    return other.get("/relay/wait/" + route, &auth);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(client_->post("/relay/submit", submit_body(id_of(alice), "hello")).status, 200u);
  EXPECT_EQ(waiting.get().status, 200u);

  ASSERT_EQ(client_->post("/relay/submit", submit_body(id_of(alice), "again")).status, 200u);
  Reply first = client_->get("/relay/poll/" + route, &auth);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.json()["ciphertext"], to_hex(as_bytes("hello")));
  EXPECT_EQ(client_->get("/relay/poll/" + route, &auth).json()["ciphertext"],
            to_hex(as_bytes("again")));
  EXPECT_EQ(client_->get("/relay/poll/" + route, &auth).status, 404u);

  const Headers stale = proof(alice, now_s() - 1000);
  for (const char* path : {"/relay/poll/", "/relay/wait/"}) {
    const Reply r = client_->get(path + route, &stale);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.json()["reason"], "stale_route_proof");
  }

  const Reply big = client_->post("/relay/submit", std::string(1 << 20, ' '));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.json()["reason"], "body_too_large");

  EXPECT_EQ(relay_.stop(), 0);
  const std::string lines = log();
  // Endpoints and statuses only: the route is no part of the log.
  EXPECT_NE(lines.find("GET /relay/poll 404"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(route), std::string::npos) << lines;
  EXPECT_EQ(lines.find(to_hex(as_bytes("hello"))), std::string::npos);
  EXPECT_EQ(lines.find(auth.sig), std::string::npos);
}

TEST_F(RelayIntegration, DirectoryPairingAndUsernamesOverHttps) {
  const auto alice = identity(7);
  const std::string card = R"({"who":"alice"})";
  json::Value body = json::Value::object();
  body["card"] = to_hex(as_bytes(card));
  body["identity_pub"] = to_hex(alice.public_key().to_bytes());
  body["pop_sig"] = to_hex(keys::sign_directory_publish(alice, as_bytes(card)));
  EXPECT_EQ(client_->post("/directory/publish", json::dump(body)).status, 200u);
  EXPECT_EQ(client_->get("/directory/fetch/" + to_hex(id_of(alice))).json()["card"],
            to_hex(as_bytes(card)));

  body["pop_sig"] = to_hex(keys::sign_pairing_publish(alice, as_bytes(card)));
  const Reply paired = client_->post("/pair/publish", json::dump(body));
  ASSERT_EQ(paired.status, 200u) << paired.body;
  const std::string code = paired.json()["code"];
  EXPECT_EQ(client_->get("/pair/fetch/" + code).status, 200u);
  EXPECT_EQ(client_->get("/pair/fetch/" + code).status, 404u);

  json::Value claim = json::Value::object();
  claim["identity_pub"] = to_hex(alice.public_key().to_bytes());
  claim["pop_sig"] = to_hex(keys::sign_username_claim(alice, as_bytes("alice")));
  claim["username"] = "alice";
  EXPECT_EQ(client_->post("/username/claim", json::dump(claim)).json()["created"], true);
  EXPECT_EQ(client_->post("/username/claim", json::dump(claim)).json()["created"], false);
  const Reply lookup = client_->get("/username/alice");
  ASSERT_EQ(lookup.status, 200u);
  const Reply sth = client_->get("/kt/sth");
  ASSERT_EQ(sth.status, 200u);
  EXPECT_EQ(lookup.json()["epoch"], sth.json()["tree_size"]);
  EXPECT_EQ(lookup.json()["root_hash"], sth.json()["root_hash"]);
  EXPECT_LE(std::abs(sth.json()["timestamp_s"].get<std::int64_t>() - now_s()), 5);
  EXPECT_EQ(client_->get("/kt/vrf-key").status, 200u);

  EXPECT_EQ(relay_.stop(), 0);
  EXPECT_EQ(log().find("/pair/fetch/" + code), std::string::npos);
}

TEST(RelayStartup, PlainHttpOnlyOnLoopback) {
  ASSERT_FALSE(relay_binary().empty()) << "ORVALIN_RELAY_BIN is not set";
  TempDir dir;
  RelayProcess refused;
  const auto r =
      refused.start({"--listen", "0.0.0.0:0", "--data", dir.file("data")}, dir.file("err.log"));
  EXPECT_FALSE(r.port.has_value());
  EXPECT_EQ(r.exit_status, 1);
  std::ifstream in(dir.file("err.log"));
  std::stringstream err;
  err << in.rdbuf();
  EXPECT_NE(err.str().find("loopback"), std::string::npos) << err.str();

  RelayProcess plain;
  const auto ok =
      plain.start({"--listen", "127.0.0.1:0", "--data", dir.file("data")}, dir.file("err2.log"));
  ASSERT_TRUE(ok.port.has_value());
  Client client(*ok.port, "");
  EXPECT_EQ(client.get("/kt/sth").status, 200u);
  EXPECT_EQ(plain.stop(), 0);
}

}  // namespace
}  // namespace orvalin::relay

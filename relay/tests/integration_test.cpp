// Starts the real orvalin-relay over HTTPS on 127.0.0.1 port 0 and talks to it as a client
// would: one connection per request, the proof headers on poll and wait.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "test_util.hpp"

namespace orvalin::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = platform::json;
using keys::AccountId;
using platform::crypto::as_bytes;
using platform::crypto::to_hex;
using tcp = asio::ip::tcp;
using testing::TempDir;

std::string relay_binary() {
  const char* bin = std::getenv("ORVALIN_RELAY_BIN");
  return bin != nullptr ? bin : "";
}

// The running relay: started with its output on a pipe, stopped with SIGTERM.
class RelayProcess {
 public:
  // The relay's own exit status when it refuses to start, else the port it listens on.
  struct Started {
    std::optional<std::uint16_t> port;
    int exit_status = -1;
  };

  Started start(std::vector<std::string> args, const std::string& stderr_file) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv;
      static std::string bin = relay_binary();
      argv.push_back(bin.data());
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      line.push_back(c);
    }
    ::close(out[0]);
    Started s;
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) == 0) {
      s.port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    } else {
      s.exit_status = wait_exit();
    }
    return s;
  }

  // The exit status after SIGTERM (or after the process ended by itself).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return wait_exit();
  }

  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  int wait_exit() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid_ = -1;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  json::Value json() const {
    auto v = json::parse(body);
    return v.ok() ? std::move(v).value() : json::Value();
  }
};

struct Headers {
  std::string pub, ts, sig;
};

class Client {
 public:
  Client(std::uint16_t port, const std::string& ca_file)
      : port_(port), tls_(ssl::context::tls_client) {
    if (!ca_file.empty()) {
      tls_.load_verify_file(ca_file);
      tls_.set_verify_mode(ssl::verify_peer);
      use_tls_ = true;
    }
  }

  Reply get(const std::string& target, const Headers* h = nullptr) {
    return send(http::verb::get, target, "", h);
  }
  Reply post(const std::string& target, const std::string& body) {
    return send(http::verb::post, target, body, nullptr);
  }

 private:
  Reply send(http::verb verb, const std::string& target, const std::string& body,
             const Headers* h) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (verb == http::verb::post) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    if (h != nullptr) {
      req.set("x-orvalin-identity-pub", h->pub);
      req.set("x-orvalin-pop-timestamp", h->ts);
      req.set("x-orvalin-route-pop", h->sig);
    }
    asio::io_context ioc;
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    if (use_tls_) {
      beast::ssl_stream<beast::tcp_stream> stream(ioc, tls_);
      beast::get_lowest_layer(stream).connect(at);
      stream.handshake(ssl::stream_base::client);
      http::write(stream, req, ec);
      http::read(stream, buffer, res, ec);
    } else {
      beast::tcp_stream stream(ioc);
      stream.connect(at);
      http::write(stream, req, ec);
      http::read(stream, buffer, res, ec);
    }
    if (ec) return {0, ec.message()};
    return {res.result_int(), res.body()};
  }

  std::uint16_t port_;
  ssl::context tls_;
  bool use_tls_ = false;
};

keys::IdentityKeyPair identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return keys::IdentityKeyPair::from_secret_bytes(seed);
}

AccountId id_of(const keys::IdentityKeyPair& who) {
  return keys::account_id_from_identity_key(who.public_key().to_bytes());
}

Headers proof(const keys::IdentityKeyPair& who, std::int64_t ts) {
  return {to_hex(who.public_key().to_bytes()), std::to_string(ts),
          to_hex(keys::sign_relay_route_pop(who, id_of(who), 1, ts))};
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string submit_body(const AccountId& route, const std::string& ciphertext) {
  static int n = 0;
  std::array<std::uint8_t, 32> token{};
  token[0] = static_cast<std::uint8_t>(++n);
  json::Value body = json::Value::object();
  body["ciphertext"] = to_hex(as_bytes(ciphertext));
  body["max_ciphertext_len"] = 1048576;
  body["replay_token"] = to_hex(token);
  body["route_id"] = to_hex(route);
  body["sealed_header"] = std::string(192, '0');
  return json::dump(body);
}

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

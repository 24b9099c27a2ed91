#pragma once

// The real orvalin-relay as a child process, and a client that talks to it as the real one
// does: one connection per request, the proof headers on poll and wait.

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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = platform::json;
using keys::AccountId;
using platform::crypto::as_bytes;
using platform::crypto::to_hex;
using tcp = asio::ip::tcp;

inline std::string relay_binary() {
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

  pid_t pid() const { return pid_; }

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
  // `from`: the local address to send from (any loopback address), empty for the default.
  Client(std::uint16_t port, const std::string& ca_file, std::string from = "")
      : port_(port), tls_(ssl::context::tls_client), from_(std::move(from)) {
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
    auto open = [&](beast::tcp_stream& s) {
      auto& sock = s.socket();
      sock.open(tcp::v4(), ec);
      if (!ec && !from_.empty()) sock.bind(tcp::endpoint(asio::ip::make_address(from_), 0), ec);
      if (!ec) sock.connect(at, ec);
    };
    if (use_tls_) {
      beast::ssl_stream<beast::tcp_stream> stream(ioc, tls_);
      open(beast::get_lowest_layer(stream));
      if (!ec) stream.handshake(ssl::stream_base::client, ec);
      if (!ec) http::write(stream, req, ec);
      if (!ec) http::read(stream, buffer, res, ec);
    } else {
      beast::tcp_stream stream(ioc);
      open(stream);
      if (!ec) http::write(stream, req, ec);
      if (!ec) http::read(stream, buffer, res, ec);
    }
    if (ec) return {0, ec.message()};
    return {res.result_int(), res.body()};
  }

  std::uint16_t port_;
  ssl::context tls_;
  std::string from_;
  bool use_tls_ = false;
};

inline keys::IdentityKeyPair identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return keys::IdentityKeyPair::from_secret_bytes(seed);
}

inline AccountId id_of(const keys::IdentityKeyPair& who) {
  return keys::account_id_from_identity_key(who.public_key().to_bytes());
}

inline Headers proof(const keys::IdentityKeyPair& who, std::int64_t ts) {
  return {to_hex(who.public_key().to_bytes()), std::to_string(ts),
          to_hex(keys::sign_relay_route_pop(who, id_of(who), 1, ts))};
}

inline std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string submit_body(const AccountId& route, const std::string& ciphertext) {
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

inline std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvalin::relay::testing

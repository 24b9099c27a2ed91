#pragma once

// A client that talks to the real orvalin-relay as the real one does: one connection per
// request, the proof headers on poll and wait; and the scan of the relay's log after a case.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/test_support/files.hpp"
#include "orvalin/test_support/identity.hpp"
#include "orvalin/test_support/relay.hpp"
#include "orvalin/test_support/wait.hpp"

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
using test_support::eventually;
using test_support::id_of;
using test_support::identity;
using test_support::read_text;
using test_support::relay_binary;
using test_support::RelayChild;
using test_support::TempDir;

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

// One request on a connection of its own, whose answer is read later: a long poll can be
// held while the test does something else.
class Exchange {
 public:
  // Connects from `from` (any loopback address, empty for the default), over TLS when
  // `tls` is given, and sends the request.
  Exchange(ssl::context* tls, std::uint16_t port, const std::string& from,
           const http::request<http::string_body>& req) {
    if (tls != nullptr) {
      secure_.emplace(ioc_, *tls);
    } else {
      plain_.emplace(ioc_);
    }
    auto& sock = lowest().socket();
    sock.open(tcp::v4(), ec_);
    if (!ec_ && !from.empty()) sock.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec_);
    if (!ec_) sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec_);
    if (secure_) {
      if (!ec_) secure_->handshake(ssl::stream_base::client, ec_);
      if (!ec_) http::write(*secure_, req, ec_);
    } else if (!ec_) {
      http::write(*plain_, req, ec_);
    }
  }

  // The connection's own port, 0 when it could not connect.
  std::uint16_t local_port() {
    beast::error_code ec;
    const auto at = lowest().socket().local_endpoint(ec);
    return ec ? 0 : at.port();
  }

  // Waits for the answer; status 0 and the error's text when there is none.
  Reply finish() {
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    if (secure_) {
      if (!ec_) http::read(*secure_, buffer, res, ec_);
    } else if (!ec_) {
      http::read(*plain_, buffer, res, ec_);
    }
    if (ec_) return {0, ec_.message()};
    return {res.result_int(), res.body()};
  }

 private:
  beast::tcp_stream& lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }

  asio::io_context ioc_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  std::optional<beast::tcp_stream> plain_;
  beast::error_code ec_;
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
    return start(http::verb::get, target, "", h)->finish();
  }
  Reply post(const std::string& target, const std::string& body) {
    return start(http::verb::post, target, body, nullptr)->finish();
  }
  // A GET whose answer is read later.
  std::unique_ptr<Exchange> start_get(const std::string& target, const Headers* h) {
    return start(http::verb::get, target, "", h);
  }

 private:
  std::unique_ptr<Exchange> start(http::verb verb, const std::string& target,
                                  const std::string& body, const Headers* h) {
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
    return std::make_unique<Exchange>(use_tls_ ? &tls_ : nullptr, port_, from_, req);
  }

  std::uint16_t port_;
  ssl::context tls_;
  std::string from_;
  bool use_tls_ = false;
};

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

// Names the instances of a table of cases after the cases' names, in the letters, digits
// and underscores GoogleTest takes.
template <class Table>
auto named_after(const Table& table) {
  return [&table](const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name = table[info.param].name;
    for (char& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
  };
}

// What a case hands back: texts that must never reach the relay's log, and texts that must.
struct Findings {
  std::vector<std::string> never_logged;
  std::vector<std::string> logged;
};

// Stops the relay, which must exit cleanly, and holds its log against the findings. The
// log never times single requests either.
inline void expect_log_matches(RelayChild& relay, const std::string& log_file,
                               const Findings& found) {
  EXPECT_EQ(relay.stop(), 0);
  const std::string log = read_text(log_file);
  for (const auto& text : found.never_logged)
    EXPECT_EQ(log.find(text), std::string::npos) << text << " is in the log:\n" << log;
  for (const auto& text : found.logged)
    EXPECT_NE(log.find(text), std::string::npos) << text << " is not in the log:\n" << log;
  EXPECT_EQ(log.find("ms\n"), std::string::npos) << log;
}

}  // namespace orvalin::relay::testing

#pragma once

// A small blocking HTTP client over libcurl. A client and its copies keep their
// connections open between requests and reuse them (one TLS handshake, not one per
// request); it follows no redirect, verifies TLS against the system's trust roots, and
// every request is bounded by a connect time-out and a low-speed limit, so a relay that
// stops answering can never hang the caller. Safe to use from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalin/platform/http/error.hpp"
#include "orvalin/result.hpp"

namespace orvalin::platform::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

enum class Method : std::uint8_t { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  // Sent only with Post.
  std::string body;
  // A bound on the whole request (a long poll). The low-speed limit never fires before
  // it, since a long poll receives nothing until it is answered.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  long status = 0;
  // The final answer's headers, names as the server wrote them.
  std::vector<Header> headers;
  std::string body;
  // Set when the status and headers arrived but the body did not (connection lost,
  // time-out, or larger than max_body_bytes); body then holds what did arrive.
  std::optional<HttpError> body_error;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer slower than low_speed_limit bytes per second for low_speed_time ends.
  long low_speed_limit = 1;
  std::chrono::seconds low_speed_time{30};
  std::size_t max_body_bytes = 16u << 20;
  // A connection idle for longer is closed instead of reused: shorter than the relay's
  // own idle time-out, so a request never races the relay closing its connection.
  std::chrono::seconds max_idle_reuse{20};
  // Tests only: a PEM file of extra trust roots, used beside the system's directory
  // of trust roots. Production code leaves it empty.
  std::string test_ca_file;
};

namespace detail {
struct ConnectionCache;
}

class Client {
 public:
  Client() : Client(ClientOptions{}) {}
  explicit Client(ClientOptions options);

  const ClientOptions& options() const noexcept { return options_; }

  // An error only when no answer was obtained; any status, 3xx included, is a Response.
  Result<Response, HttpError> send(const Request& request) const noexcept;

  Result<Response, HttpError> get(
      std::string url, std::vector<Header> headers = {},
      std::optional<std::chrono::milliseconds> timeout = {}) const noexcept;
  Result<Response, HttpError> post(std::string url, std::vector<Header> headers,
                                   std::string body) const noexcept;

 private:
  ClientOptions options_;
  // The open connections, shared by the copies of this client; null when libcurl could
  // not make one, and then every request connects afresh.
  std::shared_ptr<detail::ConnectionCache> connections_;
};

// For a program that is ending: every request under way ends within about a second with a
// Transfer error, and every later one fails at once, so that no worker is still in libcurl
// or OpenSSL once the program tears them down. There is no way back.
void end_all_requests() noexcept;

}  // namespace orvalin::platform::http

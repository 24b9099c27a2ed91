#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvalin/relay/service.hpp"
#include "orvalin/result.hpp"

namespace orvalin::relay {

struct ServerOptions {
  // A numeric IPv4 or IPv6 address (brackets allowed), or "localhost".
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Both empty: plain HTTP, which is only served on a loopback address.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::size_t max_body_bytes = 3 * 1024 * 1024;
  std::size_t max_header_bytes = 16 * 1024;
  // Must stay below the client's 40-second time-out, so that it hears the answer.
  std::chrono::milliseconds long_poll_max{30000};
  // A connection that sends nothing for this long is closed.
  std::chrono::seconds idle_timeout{30};
  std::size_t max_connections = 20000;
  // Per client address (an IPv6 client counts by its /64, which one host usually holds).
  std::size_t max_connections_per_address = 256;
  // Request bodies being received, counted as their bytes arrive.
  std::size_t body_budget_bytes = 256 * 1024 * 1024;
  std::size_t body_budget_per_address_bytes = 32 * 1024 * 1024;
  std::chrono::seconds purge_interval{600};
  // How soon the journal is wiped after messages were deleted.
  std::chrono::seconds checkpoint_interval{5};
  // How often the log tells the counts of answers and refusals.
  std::chrono::seconds stats_interval{60};
  // Off by default: one line per request with its path and time links people.
  bool log_requests = false;
  unsigned threads = 2;
  // Threads that run the request handling (storage, signatures), so that the I/O threads
  // never wait on a disk and many submits can share one durable write.
  unsigned workers = 64;
};

// Binds, prints "listening on HOST:PORT" on standard output and serves until SIGTERM or
// SIGINT. The error is a message for the operator when it cannot start.
Result<void, std::string> serve(Service& service, const ServerOptions& options);

}  // namespace orvalin::relay

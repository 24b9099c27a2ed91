#pragma once

// The real orvalin-relay (ctest names it in ORVALIN_RELAY_BIN) as a child process, and the
// certificate it serves HTTPS on loopback with.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalin/test_support/process.hpp"

namespace orvalin::test_support {

// ORVALIN_RELAY_BIN, or empty when it is not set.
std::string relay_binary();

enum class CertificateKey { kP256, kRsa2048 };

// Writes dir/cert.pem and dir/key.pem: a certificate for 127.0.0.1 made by openssl for
// this run, valid for a day. False when openssl failed.
bool make_test_certificate(const std::filesystem::path& dir,
                           CertificateKey key = CertificateKey::kP256);

// One run of the relay at a time; start() again after stop() for a restart.
class RelayChild {
 public:
  struct Started {
    // The port it listens on, when it started.
    std::optional<std::uint16_t> port;
    // Else its exit status, and what it printed instead of "listening on" (or why it could
    // not be run).
    int exit_status = -1;
    std::string output;
  };

  // Runs the relay with `args` (--listen, --data, ...); its standard error goes to
  // stderr_file, or to the test's own when empty. Waits up to 20 s for it to listen.
  Started start(std::vector<std::string> args, const std::filesystem::path& stderr_file = {});
  // SIGTERM, then its exit status (or 128 plus the signal that ended it).
  int stop();
  // The running relay's process id, or -1.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace orvalin::test_support

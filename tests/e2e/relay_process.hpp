#pragma once

// The real relay as a child process, serving HTTPS on loopback under a certificate made
// for the run; the client trusts that certificate as an extra root.

#include <sys/types.h>

#include <string>
#include <vector>

#include "orvalin/test_support/files.hpp"
#include "orvalin/test_support/relay.hpp"

namespace orvalin::e2e {

class RelayProcess {
 public:
  // Starts ORVALIN_RELAY_BIN with the given extra flags; ok() tells whether it listens.
  explicit RelayProcess(std::vector<std::string> extra_flags = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool ok() const { return listening_; }
  // Why it is not ok.
  const std::string& failure() const { return failure_; }
  // "https://127.0.0.1:PORT", the same after a restart.
  const std::string& base_url() const { return base_url_; }
  std::string ca_file() const { return dir_.file("cert.pem"); }
  // The running relay's process id, or -1.
  pid_t pid() const { return relay_.pid(); }

  // Ends the relay with SIGTERM (or reaps it when something else killed it).
  void stop();
  // Starts it again on the same port and data directory; ok() tells whether it listens.
  bool restart();

 private:
  test_support::TempDir dir_{"orvalin-e2e"};
  std::vector<std::string> flags_;
  test_support::RelayChild relay_;
  int port_ = 0;
  bool listening_ = false;
  std::string base_url_;
  std::string failure_;
};

}  // namespace orvalin::e2e

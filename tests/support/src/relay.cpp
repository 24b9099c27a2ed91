#include "orvalin/test_support/relay.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace orvalin::test_support {

std::string relay_binary() {
  const char* bin = std::getenv("ORVALIN_RELAY_BIN");
  return bin != nullptr ? bin : "";
}

bool make_test_certificate(const std::filesystem::path& dir, CertificateKey key) {
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey"};
  if (key == CertificateKey::kP256) {
    argv.insert(argv.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  } else {
    // RSA, so that a test can offer the static-RSA suites the relay must refuse.
    argv.push_back("rsa:2048");
  }
  argv.insert(argv.end(), {"-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1", "-keyout", (dir / "key.pem").string(),
                           "-out", (dir / "cert.pem").string()});
  return run_quietly(std::move(argv));
}

RelayChild::Started RelayChild::start(std::vector<std::string> args,
                                      const std::filesystem::path& stderr_file) {
  Started s;
  stop();
  if (relay_binary().empty()) {
    s.output = "ORVALIN_RELAY_BIN is not set";
    return s;
  }
  args.insert(args.begin(), relay_binary());
  ChildOptions options;
  options.pipe_stdout = true;
  options.stderr_file = stderr_file;
  child_ = std::make_unique<ChildProcess>(std::move(args), std::move(options));
  if (!child_->started()) return s;
  const std::string line = child_->read_line(std::chrono::seconds(20)).value_or("");
  // Only the first line matters; the pipe is not read again and must not fill.
  child_->close_stdout();
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (line.starts_with(kPrefix)) {
    s.port = static_cast<std::uint16_t>(std::atoi(line.c_str() + kPrefix.size()));
  } else {
    s.output = line;
    // A relay that refused has exited already and keeps its status; one that hangs is
    // ended.
    s.exit_status = child_->stop(SIGKILL);
  }
  return s;
}

int RelayChild::stop() {
  if (!child_) return -1;
  const int status = child_->stop(SIGTERM);
  child_.reset();
  return status;
}

}  // namespace orvalin::test_support

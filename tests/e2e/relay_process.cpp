#include "relay_process.hpp"

namespace orvalin::e2e {

RelayProcess::RelayProcess(std::vector<std::string> extra_flags) : flags_(std::move(extra_flags)) {
  if (test_support::relay_binary().empty()) {
    failure_ = "ORVALIN_RELAY_BIN is not set";
    return;
  }
  if (!test_support::make_test_certificate(dir_.path())) {
    failure_ = "openssl could not make a certificate";
    return;
  }
  restart();
}

RelayProcess::~RelayProcess() {
  stop();
}

void RelayProcess::stop() {
  relay_.stop();
  listening_ = false;
}

bool RelayProcess::restart() {
  std::vector<std::string> args = {"--listen",   "127.0.0.1:" + std::to_string(port_),
                                   "--data",     dir_.file("data"),
                                   "--tls-cert", dir_.file("cert.pem"),
                                   "--tls-key",  dir_.file("key.pem")};
  args.insert(args.end(), flags_.begin(), flags_.end());
  const auto started = relay_.start(std::move(args));
  listening_ = started.port.has_value();
  if (!listening_) {
    failure_ = "the relay did not start: " + started.output;
    return false;
  }
  port_ = *started.port;
  base_url_ = "https://127.0.0.1:" + std::to_string(port_);
  failure_.clear();
  return true;
}

}  // namespace orvalin::e2e

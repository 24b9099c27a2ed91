#include "processes.hpp"

#include <chrono>
#include <cstdlib>

namespace orvalin::tools::testing {

CmdProcess::CmdProcess(const std::vector<std::string>& args,
                       const std::filesystem::path& stderr_file) {
  const char* bin = std::getenv("ORVALIN_CMD_BIN");
  if (bin == nullptr) return;
  std::vector<std::string> argv = {bin};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ChildOptions options;
  options.pipe_stdin = options.pipe_stdout = true;
  options.stderr_file = stderr_file;
  tool_.emplace(std::move(argv), std::move(options));
}

std::optional<std::string> CmdProcess::ask(const std::string& request) {
  if (!tool_ || !tool_->write(request + "\n")) return std::nullopt;
  return tool_->read_line(std::chrono::minutes(1));
}

int CmdProcess::finish() {
  if (!tool_) return -1;
  tool_->close_stdin();
  return tool_->wait();
}

}  // namespace orvalin::tools::testing

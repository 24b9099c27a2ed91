#pragma once

// orvalin-cmd as a child process of its tests, talked to over its standard input and
// output.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvalin/test_support/process.hpp"

namespace orvalin::tools::testing {

class CmdProcess {
 public:
  // Runs ORVALIN_CMD_BIN with the arguments; standard error goes to stderr_file.
  CmdProcess(const std::vector<std::string>& args, const std::filesystem::path& stderr_file);

  // Writes one request line and reads one answer line; nothing when the tool ended or
  // did not answer within a minute.
  std::optional<std::string> ask(const std::string& request);
  // Closes standard input and waits: the exit status, or 128 plus the signal that ended it.
  int finish();

 private:
  std::optional<test_support::ChildProcess> tool_;
};

}  // namespace orvalin::tools::testing

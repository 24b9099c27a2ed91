#pragma once

// A child process of a test: the relay, orvalin-cmd, openssl. It dies with the test
// binary, so a crashed or killed test leaves nothing running that holds its ports, pipes
// or folders.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::test_support {

struct ChildOptions {
  // Pipes to write the child's standard input and to read its standard output.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  // Where standard output (when not piped) and standard error go; empty: the test's own.
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  // The child's limit of open descriptors (soft and hard); 0 keeps the test's own.
  unsigned max_open_files = 0;
};

class ChildProcess {
 public:
  // Runs argv[0] (a path, or a name looked up in PATH) with argv; started() tells whether
  // the fork worked. A program that cannot be run exits with 127.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  // A child still running is killed and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The running child's process id, or -1 once it has been waited for.
  pid_t pid() const { return pid_; }

  // Writes all of `data` to the standard input pipe; false when the child closed it.
  bool write(std::string_view data);
  void close_stdin();
  // The next line of standard output without its line feed; nothing at the end of the
  // output or when no whole line came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void close_stdout();

  // Sends `signal` (when the child still runs) and waits for it to end.
  int stop(int signal);
  // Waits for the child to end: its exit status, 128 plus the signal that ended it, or -1
  // when there is no child.
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Runs a program to its end with its output discarded: true when it exited with 0.
bool run_quietly(std::vector<std::string> argv);

}  // namespace orvalin::test_support

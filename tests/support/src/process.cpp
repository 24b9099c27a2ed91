#include "orvalin/test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvalin::test_support {
namespace {

// The program's path as execv wants it. Looked up here, before the fork: the child of a
// threaded test may only make async-signal-safe calls, which a PATH search is not.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

int open_output(const std::filesystem::path& file) {
  if (file.empty()) return -1;
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
  if (argv.empty()) return;
  argv[0] = resolve(argv[0]);
  std::vector<char*> args;
  for (std::string& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);

  // Every descriptor is close-on-exec, so a child started meanwhile by another thread
  // does not hold this child's pipes open.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (options.pipe_stdin) {
    // A child that ended has closed its input; writing to it must fail, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(in, O_CLOEXEC) != 0) return;
  }
  if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
    close_fd(in[0]);
    close_fd(in[1]);
    return;
  }
  int out_file = options.pipe_stdout ? -1 : open_output(options.stdout_file);
  int err_file = open_output(options.stderr_file);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the test binary; and if that already died before this line ran, the
    // signal will never come, so the child ends here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (in[0] >= 0) ::dup2(in[0], STDIN_FILENO);
    if (out[1] >= 0) ::dup2(out[1], STDOUT_FILENO);
    if (out_file >= 0) ::dup2(out_file, STDOUT_FILENO);
    if (err_file >= 0) ::dup2(err_file, STDERR_FILENO);
    if (options.max_open_files > 0) {
      const rlimit files{options.max_open_files, options.max_open_files};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(out_file);
  close_fd(err_file);
  if (pid_ < 0) {
    close_fd(in[1]);
    close_fd(out[0]);
    return;
  }
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(SIGKILL);
  close_fd(in_);
  close_fd(out_);
}

bool ChildProcess::write(std::string_view data) {
  while (!data.empty()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() {
  close_fd(in_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::close_stdout() {
  close_fd(out_);
}

int ChildProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return wait();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  pid_ = -1;
  if (done < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool run_quietly(std::vector<std::string> argv) {
  ChildOptions options;
  options.stdout_file = options.stderr_file = "/dev/null";
  ChildProcess child(std::move(argv), std::move(options));
  return child.started() && child.wait() == 0;
}

}  // namespace orvalin::test_support

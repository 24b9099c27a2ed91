#pragma once

// Child processes for the tests of orvalin-cmd: the tool itself, talked to over its
// standard input and output, and a relay that can be stopped and started again on the
// same port and data directory.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvalin::tools::testing {

// A fresh private temporary directory, removed with the value.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class CmdProcess {
 public:
  // Runs ORVALIN_CMD_BIN with the arguments; standard error goes to stderr_file.
  CmdProcess(const std::vector<std::string>& args, std::filesystem::path stderr_file);
  ~CmdProcess();
  CmdProcess(const CmdProcess&) = delete;
  CmdProcess& operator=(const CmdProcess&) = delete;

  // Writes one request line and reads one answer line; nothing when the tool ended or
  // did not answer within a minute.
  std::optional<std::string> ask(const std::string& request);
  // Closes standard input and waits: the exit status, or -1 when it did not exit normally.
  int finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// The relay over HTTPS on loopback with a certificate made for the run.
class LocalRelay {
 public:
  LocalRelay();
  ~LocalRelay();
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  // Starts the relay (on the port of the previous start, if there was one); empty on
  // success, else why not.
  std::string start();
  void stop();

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The running relay's process id, or -1.
  pid_t pid() const { return pid_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool have_cert_ = false;
};

}  // namespace orvalin::tools::testing

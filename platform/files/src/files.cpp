#include "orvalin/platform/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::platform::files {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must be called before anything else can change it.
FileError system_error(std::string_view what, const fs::path& path) {
  const int code = errno;
  return {FileErrorKind::System, code,
          std::string(what) + " " + path.string() + ": " + std::strerror(code)};
}

FileError check_failed(FileErrorKind kind, const fs::path& path, std::string_view why) {
  return {kind, 0, path.string() + " " + std::string(why)};
}

Result<void, FileError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                  const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{system_error("cannot write", path)};
    if (n == 0) {
      errno = EIO;
      return Err{system_error("cannot write", path)};
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Everything between the create and the rename; the caller removes the file when it fails.
Result<void, FileError> fill_temporary(UniqueFd& fd, const fs::path& tmp,
                                       std::span<const std::uint8_t> bytes, mode_t mode) {
  // The umask may have taken bits that the caller asked for.
  if (::fchmod(fd.get(), mode) != 0) return Err{system_error("cannot set the mode of", tmp)};
  if (auto written = write_all(fd.get(), bytes, tmp); !written) return written;
  if (::fsync(fd.get()) != 0) return Err{system_error("cannot sync", tmp)};
  if (fd.close() != 0) return Err{system_error("cannot close", tmp)};
  return {};
}

std::atomic<int> injected_sync_error{0};

}  // namespace

void testing::fail_next_directory_sync(int error) noexcept {
  injected_sync_error.store(error);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::close() noexcept {
  return ::close(std::exchange(fd_, -1));
}

fs::path temporary_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  if (tmp == path) tmp += ".tmp";
  return tmp;
}

fs::path parent_directory(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

Result<void, FileError> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                     mode_t mode) {
  const fs::path tmp = temporary_path(path);
  // A stale temporary file from a crash may carry other bits or another owner; a fresh
  // one carries exactly ours. Anything that is not a file stays and fails the create.
  ::unlink(tmp.c_str());
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) return Err{system_error("cannot create", tmp)};
    if (auto filled = fill_temporary(fd, tmp, bytes, mode); !filled) {
      ::unlink(tmp.c_str());
      return filled;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const FileError error = system_error("cannot rename", tmp);
    ::unlink(tmp.c_str());
    return Err{error};
  }
  return {};
}

Result<void, FileError> sync_directory(const fs::path& dir) {
  const auto not_synced = [&dir](std::string_view what) {
    FileError error = system_error(what, dir);
    error.kind = FileErrorKind::NotSynced;
    return error;
  };
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return Err{not_synced("cannot open")};
  if (const int injected = injected_sync_error.exchange(0); injected != 0) {
    errno = injected;
    return Err{not_synced("cannot sync")};
  }
  if (::fsync(dir_fd.get()) != 0) return Err{not_synced("cannot sync")};
  return {};
}

Result<void, FileError> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                                          mode_t mode) {
  if (auto replaced = replace_file(path, bytes, mode); !replaced) return replaced;
  // The rename is durable only once the directory entry is.
  return sync_directory(parent_directory(path));
}

Result<std::optional<std::vector<std::uint8_t>>, FileError> read_file(const fs::path& path,
                                                                      const ReadRules& rules) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return Err{system_error("cannot open", path)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{system_error("cannot inspect", path)};
  if (!S_ISREG(st.st_mode))
    return Err{check_failed(FileErrorKind::NotRegular, path, "is not a regular file")};
  if (rules.owner_only && (st.st_mode & 077) != 0)
    return Err{check_failed(FileErrorKind::OpenToOthers, path,
                            "is readable by others; it must have mode 0600")};
  if (static_cast<std::uint64_t>(st.st_size) > rules.max_bytes)
    return Err{check_failed(FileErrorKind::TooLarge, path, "is larger than any file of this kind")};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const FileError error = system_error("cannot read", path);
      crypto::wipe(out);
      return Err{error};
    }
    if (n == 0) break;  // the file shrank since fstat
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

}  // namespace orvalin::platform::files

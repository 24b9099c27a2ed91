#include "orvalin/app/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "orvalin/platform/files/files.hpp"

namespace orvalin::app {
namespace {

std::string failure(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<EnvelopeJournal, std::string> EnvelopeJournal::open(const std::filesystem::path& path) {
  // Read with the account files' checks (no link, owner only) before anything is written.
  auto bytes = platform::files::read_file(path, {.max_bytes = std::size_t{1} << 34});
  if (!bytes) return Err{std::move(bytes).error().text};
  const bool existed = bytes->has_value();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{failure("cannot open", path)};
  EnvelopeJournal journal(fd, path);
  if (!existed) {
    // The new name must survive a crash too.
    const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return journal;
  }

  const std::vector<std::uint8_t>& raw = **bytes;
  std::size_t at = 0;
  while (raw.size() - at >= 4) {
    const std::uint32_t length = (std::uint32_t{raw[at]} << 24) |
                                 (std::uint32_t{raw[at + 1]} << 16) |
                                 (std::uint32_t{raw[at + 2]} << 8) | std::uint32_t{raw[at + 3]};
    if (length > kMaxRecordBytes || raw.size() - at - 4 < length) break;
    journal.kept_.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               raw.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  if (at != raw.size()) {
    // A record cut short: its envelope was fetched again by the next poll anyway.
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0 || ::fsync(fd) != 0)
      return Err{failure("cannot repair", path)};
  }
  journal.size_ = at;
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return Err{failure("cannot seek", path)};
  return journal;
}

EnvelopeJournal::EnvelopeJournal(EnvelopeJournal&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      kept_(std::move(other.kept_)) {}

EnvelopeJournal& EnvelopeJournal::operator=(EnvelopeJournal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    kept_ = std::move(other.kept_);
  }
  return *this;
}

EnvelopeJournal::~EnvelopeJournal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, std::string> EnvelopeJournal::append(std::span<const std::uint8_t> envelope) {
  if (envelope.size() > kMaxRecordBytes) return Err{std::string("envelope too large to journal")};
  const auto length = static_cast<std::uint32_t>(envelope.size());
  const std::uint8_t header[4] = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  if (!write_all(fd_, header) || !write_all(fd_, envelope) || ::fdatasync(fd_) != 0) {
    // Whatever part reached the file is cut off again, so the next record starts clean.
    const int saved = errno;
    if (::ftruncate(fd_, static_cast<off_t>(size_)) == 0)
      (void)::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
    errno = saved;
    return Err{failure("cannot append to", path_)};
  }
  size_ += 4 + envelope.size();
  return {};
}

Result<void, std::string> EnvelopeJournal::clear() {
  if (size_ == 0) return {};
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0 || ::fdatasync(fd_) != 0)
    return Err{failure("cannot clear", path_)};
  size_ = 0;
  return {};
}

}  // namespace orvalin::app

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

// A record: a 4-byte big-endian length of what follows, a kind byte, then the envelope,
// or for a proof time the 8-byte big-endian time. A poll writes its time when it starts
// and once more when it ended with all it fetched saved, so after the last envelope the
// records of one time alternate start, end, start...: an even run of them means the last
// poll ended. Readers that only take the last time read the same files.
constexpr std::uint8_t kPollStart = 1;
constexpr std::uint8_t kEnvelope = 2;
constexpr std::size_t kProofTimeRecordBytes = 13;
// Past this size a file holding no envelope is replaced by one record on the next start
// instead of growing by two records per poll.
constexpr std::uint64_t kCompactAfterBytes = 4096;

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

std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t out = 0;
  for (const std::uint8_t b : bytes)
    out = (out << 8) | b;
  return out;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> poll_start_record(std::int64_t proof_time) {
  std::vector<std::uint8_t> out;
  out.reserve(kProofTimeRecordBytes);
  put_be(out, 9, 4);
  out.push_back(kPollStart);
  put_be(out, static_cast<std::uint64_t>(proof_time), 8);
  return out;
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
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return journal;
  }

  const std::span<const std::uint8_t> raw(**bytes);
  std::size_t at = 0;
  std::size_t run = 0;  // records of the last proof time since the last envelope
  while (raw.size() - at >= 5) {
    const std::uint64_t length = read_be(raw.subspan(at, 4));
    if (length == 0 || length > kMaxRecordBytes + 1 || raw.size() - at - 4 < length) break;
    const auto body = raw.subspan(at + 5, length - 1);
    const std::uint8_t kind = raw[at + 4];
    if (kind == kPollStart && body.size() == 8) {
      const auto time = static_cast<std::int64_t>(read_be(body));
      run = run > 0 && journal.proof_time_ == time ? run + 1 : 1;
      journal.proof_time_ = time;
    } else if (kind == kEnvelope) {
      journal.kept_.emplace_back(body.begin(), body.end());
      run = 0;
    } else {
      break;
    }
    at += 4 + length;
  }
  journal.ended_ = run > 0 && run % 2 == 0;
  if (at != raw.size()) {
    // A record cut short: its envelope was fetched again by the next poll anyway.
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0 || ::fsync(fd) != 0)
      return Err{failure("cannot repair", path)};
  }
  journal.size_ = at;
  journal.envelopes_ = journal.kept_.size();
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return Err{failure("cannot seek", path)};
  return journal;
}

EnvelopeJournal::EnvelopeJournal(EnvelopeJournal&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      envelopes_(other.envelopes_),
      proof_time_(other.proof_time_),
      ended_(other.ended_),
      kept_(std::move(other.kept_)) {}

EnvelopeJournal& EnvelopeJournal::operator=(EnvelopeJournal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    envelopes_ = other.envelopes_;
    proof_time_ = other.proof_time_;
    ended_ = other.ended_;
    kept_ = std::move(other.kept_);
  }
  return *this;
}

EnvelopeJournal::~EnvelopeJournal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, std::string> EnvelopeJournal::replace(std::span<const std::uint8_t> bytes) {
  // A new file renamed over the old one: a kill at any point leaves one or the other whole,
  // never an empty file that has lost the proof time.
  if (auto written = platform::files::write_file_atomic(path_, bytes); !written)
    return Err{std::move(written).error().text};
  if (fd_ >= 0) ::close(fd_);
  // The old descriptor names the replaced file; without a new one every append fails.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return Err{failure("cannot reopen", path_)};
  size_ = bytes.size();
  envelopes_ = 0;
  return {};
}

Result<void, std::string> EnvelopeJournal::append_bytes(std::span<const std::uint8_t> head,
                                                        std::span<const std::uint8_t> body) {
  if (!write_all(fd_, head) || !write_all(fd_, body) || ::fdatasync(fd_) != 0) {
    // Whatever part reached the file is cut off again, so the next record starts clean.
    const int saved = errno;
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) == 0)
      (void)::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
    errno = saved;
    return Err{failure("cannot append to", path_)};
  }
  size_ += head.size() + body.size();
  return {};
}

Result<void, std::string> EnvelopeJournal::append(const AppController::JournalRecord& record) {
  using Record = AppController::JournalRecord;
  const bool started = envelopes_ == 0 && proof_time_ == record.proof_time && !ended_;
  if (record.kind == Record::PollStart) {
    // The file already says a poll with this time may be under way.
    if (started) return {};
    const auto bytes = poll_start_record(record.proof_time);
    auto written = envelopes_ == 0 && size_ + bytes.size() > kCompactAfterBytes
                       ? replace(bytes)
                       : append_bytes(bytes, {});
    if (!written) return written;
    proof_time_ = record.proof_time;
    ended_ = false;
    return {};
  }
  if (record.kind == Record::PollEnd) {
    // Only a poll whose envelopes a save covered ended; otherwise the next one must use a
    // later time, which the file already says.
    if (!started) return {};
    auto written = append_bytes(poll_start_record(record.proof_time), {});
    if (written) ended_ = true;
    return written;
  }
  if (record.envelope.size() > kMaxRecordBytes)
    return Err{std::string("envelope too large to journal")};
  std::vector<std::uint8_t> header;
  put_be(header, record.envelope.size() + 1, 4);
  header.push_back(kEnvelope);
  auto written = append_bytes(header, record.envelope);
  if (!written) return written;
  ++envelopes_;
  ended_ = false;
  return {};
}

Result<void, std::string> EnvelopeJournal::clear() {
  if (envelopes_ == 0) return {};
  std::vector<std::uint8_t> bytes;
  if (proof_time_) bytes = poll_start_record(*proof_time_);
  return replace(bytes);
}

AppController::JournalHook journal_hook(EnvelopeJournal& journal) {
  return [&journal](const AppController::JournalRecord& record) { return journal.append(record); };
}

}  // namespace orvalin::app

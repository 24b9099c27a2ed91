#pragma once

// Files of the account on a POSIX file system: written under a temporary name, synced,
// renamed over the target and the directory synced, so a crash leaves the old file or the
// new one and never a torn one; read back without following links.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "orvalin/platform/files/error.hpp"
#include "orvalin/result.hpp"

namespace orvalin::platform::files {

// Owns one file descriptor and closes it on every path out.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Closes now and answers close's result, the last chance to see a lost write.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The temporary name of a write: the extension replaced by "tmp"
// ("x/orvalin-snapshot.bin" -> "x/orvalin-snapshot.tmp"), or ".tmp" appended when that
// would be the path itself. Every writer of one file uses the same name, so a stale one
// from a crash is replaced by the next write.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes `bytes` to the temporary file (made afresh with exactly `mode`), fsyncs it,
// renames it over `path` and fsyncs the directory. When the write or the rename fails, the
// temporary file is removed and `path` is untouched. When only the directory's sync fails,
// the error is NotSynced: `path` already holds the new bytes.
Result<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> bytes, mode_t mode = 0600);

// write_file_atomic without the directory's sync, for a caller that replaces several files
// of one folder and syncs it once: once this succeeds `path` holds the new bytes, durably
// only after sync_directory of its folder.
Result<void, FileError> replace_file(const std::filesystem::path& path,
                                     std::span<const std::uint8_t> bytes, mode_t mode = 0600);

// The folder's fsync, which makes the renames into it durable. A failure is NotSynced.
Result<void, FileError> sync_directory(const std::filesystem::path& dir);

// The folder a file of `path` is renamed into.
std::filesystem::path parent_directory(const std::filesystem::path& path);

namespace testing {
// Makes the next sync_directory of this process fail with the errno `error`, once, as if
// the system had refused it: for the tests of callers that must report it truthfully.
void fail_next_directory_sync(int error) noexcept;
}  // namespace testing

struct ReadRules {
  std::size_t max_bytes = 0;  // a larger file is refused before anything is read
  bool owner_only = true;     // refuse a file with any group or other permission bit
};

// The whole regular file, or nothing when it does not exist. A link is refused. The bytes
// are the caller's to wipe when they are secret; a failed read wipes what it had read.
Result<std::optional<std::vector<std::uint8_t>>, FileError> read_file(
    const std::filesystem::path& path, const ReadRules& rules);

// Bytes in memory mapped for them alone, which a large buffer asks the system to back with
// huge pages: filling megabytes then costs a few page faults instead of one per 4 KiB.
// Zeroed when made; wiped and unmapped when they go.
class PageBytes {
 public:
  PageBytes() noexcept = default;
  // Fails only when the system has no memory to map.
  static std::optional<PageBytes> make(std::size_t size);
  ~PageBytes();
  PageBytes(PageBytes&& other) noexcept;
  PageBytes& operator=(PageBytes&& other) noexcept;
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;

  std::span<std::uint8_t> span() const noexcept { return {data_, size_}; }
  // Read where bytes are read, as a vector's are.
  operator std::span<const std::uint8_t>() const noexcept { return {data_, size_}; }  // NOLINT
  std::size_t size() const noexcept { return size_; }
  // Keeps the first size bytes (no more than there are).
  void shrink(std::size_t size) noexcept;

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// read_file into PageBytes, for a large file that is read whole at start.
Result<std::optional<PageBytes>, FileError> read_file_pages(const std::filesystem::path& path,
                                                            const ReadRules& rules);

}  // namespace orvalin::platform::files

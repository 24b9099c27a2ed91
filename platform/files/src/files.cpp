/*
 * Replaces files through a temporary neighbour, reads whole files under size and permission rules,
 * and keeps large buffers in mapped memory. A write goes from write_file_atomic to replace_file,
 * which creates, fills, syncs, closes and renames the temporary file, and then to sync_directory.
 * Both readers share read_whole and differ only in the buffer they hand it. Failed system calls
 * are described from errno, so each error is built before any cleanup that could change it. The
 * one piece of shared state is the injected sync error, armed by the testing hook and consumed by
 * a later sync_directory.
 */
#include "orvalin/platform/files/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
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
  // Saved first, because building the text allocates and may itself change errno.
  const int code = errno;
  return {FileErrorKind::System, code,
          std::string(what) + " " + path.string() + ": " + std::strerror(code)};
}

FileError check_failed(FileErrorKind kind, const fs::path& path, std::string_view why) {
  return {kind, 0, path.string() + " " + std::string(why)};
}

Result<void, FileError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                  const fs::path& path) {
  // write may take fewer bytes than offered: if it takes 60 of 100, the next round offers the
  // other 40. An empty span skips the loop and succeeds.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{system_error("cannot write", path)};
    if (n == 0) {
      // A write of 0 bytes sets no errno and would repeat forever if retried, so it is reported as
      // an I/O error.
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
  // The data must be on disk before the rename, or a crash could leave the final name on a file
  // with missing contents.
  if (::fsync(fd.get()) != 0) return Err{system_error("cannot sync", tmp)};
  // Closed by hand because the destructor drops close's result. The descriptor is -1 afterwards,
  // so it isn't closed twice.
  if (fd.close() != 0) return Err{system_error("cannot close", tmp)};
  return {};
}

// 0 means that no failure is armed.
std::atomic<int> injected_sync_error{0};

}  // namespace

void testing::fail_next_directory_sync(int error) noexcept {
  injected_sync_error.store(error);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::close() noexcept {
  // The member is cleared before the call, so the destructor can't close the number again, even
  // when close fails and another thread has since been given it.
  return ::close(std::exchange(fd_, -1));
}

fs::path temporary_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  // "x/a.bin" gives "x/a.tmp", but "x/a.tmp" would give itself and becomes "x/a.tmp.tmp".
  if (tmp == path) tmp += ".tmp";
  return tmp;
}

fs::path parent_directory(const fs::path& path) {
  // A bare "a.bin" has an empty parent, which can't be opened; "." names the same folder.
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

Result<void, FileError> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                     mode_t mode) {
  const fs::path tmp = temporary_path(path);
  // A stale temporary file from a crash may carry other bits or another owner; a fresh
  // one carries exactly ours. Anything that is not a file stays and fails the create.
  ::unlink(tmp.c_str());
  {
    // O_EXCL refuses whatever still holds the name after the unlink, a link included. The block
    // ends the descriptor's life before the rename.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) return Err{system_error("cannot create", tmp)};
    if (auto filled = fill_temporary(fd, tmp, bytes, mode); !filled) {
      ::unlink(tmp.c_str());
      return filled;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before the unlink, which could overwrite the rename's errno.
    const FileError error = system_error("cannot rename", tmp);
    ::unlink(tmp.c_str());
    return Err{error};
  }
  return {};
}

Result<void, FileError> sync_directory(const fs::path& dir) {
  // Keeps the errno and the text of a system error and changes only its kind, so that callers can
  // tell this from a write that left the old file in place.
  const auto not_synced = [&dir](std::string_view what) {
    FileError error = system_error(what, dir);
    error.kind = FileErrorKind::NotSynced;
    return error;
  };
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return Err{not_synced("cannot open")};
  // The exchange takes the armed error and disarms it in one step, so only one sync fails. A
  // folder that can't be opened returns earlier and leaves it armed.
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

namespace {

// The whole file into a buffer that make(size) gives, with read_file's checks.
template <class Buffer, class Make>
Result<std::optional<Buffer>, FileError> read_whole(const fs::path& path, const ReadRules& rules,
                                                    Make make) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    // A missing file is a success without a value. A missing folder on the way gives the same
    // errno and the same answer.
    if (errno == ENOENT) return std::optional<Buffer>();
    return Err{system_error("cannot open", path)};
  }
  struct stat st {};
  // Inspects the open descriptor instead of the path, so the checks below hold for the very file
  // that is read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Err{system_error("cannot inspect", path)};
  if (!S_ISREG(st.st_mode))
    return Err{check_failed(FileErrorKind::NotRegular, path, "is not a regular file")};
  // 077 covers the group's and others' bits: 0640 leaves 040 and is refused, while 0600 and 0700
  // leave 0.
  if (rules.owner_only && (st.st_mode & 077) != 0)
    return Err{check_failed(FileErrorKind::OpenToOthers, path,
                            "is readable by others; it must have mode 0600")};
  if (static_cast<std::uint64_t>(st.st_size) > rules.max_bytes)
    return Err{check_failed(FileErrorKind::TooLarge, path, "is larger than any file of this kind")};
  std::optional<Buffer> made = make(static_cast<std::size_t>(st.st_size));
  if (!made) {
    // A maker that answers nothing need not have set errno, and system_error reads it.
    errno = ENOMEM;
    return Err{system_error("cannot read", path)};
  }
  Buffer& out = *made;
  const std::span<std::uint8_t> into(out.data(), out.size());
  std::size_t done = 0;
  while (done < into.size()) {
    // Asks for no more than the size fstat gave, so bytes appended since then are left out.
    const ssize_t n = ::read(fd.get(), into.data() + done, into.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const FileError error = system_error("cannot read", path);
      crypto::wipe(into);
      return Err{error};
    }
    if (n == 0) break;  // the file shrank since fstat
    done += static_cast<std::size_t>(n);
  }
  // A vector has resize and PageBuffer only shrink; the compiler picks the branch, and either way
  // the buffer ends at the bytes read.
  if constexpr (requires { out.resize(done); }) {
    out.resize(done);
  } else {
    out.shrink(done);
  }
  return made;
}

// The span of PageBytes under the names read_whole uses.
struct PageBuffer {
  PageBytes bytes;
  std::uint8_t* data() const noexcept { return bytes.span().data(); }
  std::size_t size() const noexcept { return bytes.size(); }
  void shrink(std::size_t size) noexcept { bytes.shrink(size); }
};

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FileError> read_file(const fs::path& path,
                                                                      const ReadRules& rules) {
  return read_whole<std::vector<std::uint8_t>>(path, rules, [](std::size_t size) {
    return std::optional<std::vector<std::uint8_t>>(std::in_place, size);
  });
}

Result<std::optional<PageBytes>, FileError> read_file_pages(const fs::path& path,
                                                            const ReadRules& rules) {
  auto read =
      read_whole<PageBuffer>(path, rules, [](std::size_t size) -> std::optional<PageBuffer> {
        auto bytes = PageBytes::make(size);
        if (!bytes) return std::nullopt;
        return PageBuffer{std::move(*bytes)};
      });
  // Three outcomes are kept apart: an error, no file, and the bytes. An empty file is the last of
  // these, a PageBytes of size 0.
  if (!read) return Err{std::move(read).error()};
  if (!*read) return std::optional<PageBytes>();
  return std::optional<PageBytes>(std::move((*read)->bytes));
}

std::optional<PageBytes> PageBytes::make(std::size_t size) {
  PageBytes out;
  // mmap refuses a length of 0, so an empty buffer owns no mapping.
  if (size == 0) return out;
  // A buffer of a huge page or more is mapped whole huge pages long from a huge page's
  // boundary, so that every page of it can be one; a smaller one is left to small pages.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const bool huge = size >= kHugePage;
  const std::size_t align = huge ? kHugePage : page;
  const std::size_t length = (size + align - 1) / align * align;
  // The spare huge page leaves room to find an aligned start: 3 MiB rounds up to a length of 4 MiB
  // and reserves 6.
  const std::size_t reserve = huge ? length + kHugePage : length;
  void* map = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return std::nullopt;
  auto* start = static_cast<std::uint8_t*>(map);
  if (huge) {
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    // Rounds the start up to a huge page's boundary, then gives back what lies on either side. If
    // the 6 MiB begin 1 MiB past a boundary, 1 MiB goes from the front and 1 MiB from the end, and
    // the 4 MiB between stay.
    auto* aligned = reinterpret_cast<std::uint8_t*>((at + kHugePage - 1) / kHugePage * kHugePage);
    if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = reserve - static_cast<std::size_t>(aligned - start) - length;
    if (tail != 0) ::munmap(aligned + length, tail);
    start = aligned;
    // Only advice: where the system declines, the pages are small ones.
    (void)::madvise(start, length, MADV_HUGEPAGE);
  }
  out.data_ = start;
  out.size_ = size;
  // The rounded length is kept apart from the size, because the unmapping needs the whole mapping.
  out.mapped_ = length;
  return out;
}

PageBytes::~PageBytes() {
  release();
}

PageBytes::PageBytes(PageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBytes& PageBytes::operator=(PageBytes&& other) noexcept {
  if (this != &other) {
    // The old mapping is wiped and unmapped before its address is overwritten, or it would be lost
    // with its contents.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void PageBytes::shrink(std::size_t size) noexcept {
  if (size >= size_) return;
  // Wiped now, because release wipes only the first size_ bytes. The mapping keeps its full
  // length.
  crypto::wipe(data_ + size, size_ - size);
  size_ = size;
}

void PageBytes::release() noexcept {
  // Covers default-made, empty and moved-from objects, which have nothing to unmap.
  if (data_ == nullptr) return;
  crypto::wipe(data_, size_);
  ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace orvalin::platform::files

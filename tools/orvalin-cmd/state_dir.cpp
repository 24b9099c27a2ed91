#include "state_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "orvalin/app/save_rule.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/files/files.hpp"

namespace orvalin::tools {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

std::string failure(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Reads a whole regular file that only its owner may read; nothing when it is missing.
Result<std::optional<std::vector<std::uint8_t>>, std::string> read_private_file(
    const fs::path& path, std::size_t max_bytes) {
  auto bytes = files::read_file(path, {.max_bytes = max_bytes, .owner_only = true});
  if (!bytes) return Err{std::move(bytes).error().text};
  return std::move(*bytes);
}

}  // namespace

Result<void, std::string> write_file_atomically(const fs::path& path,
                                                std::span<const std::uint8_t> bytes) {
  auto written = files::write_file_atomic(path, bytes);
  if (!written) return Err{written.error().text};
  return {};
}

Result<void, std::string> prepare_state_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno == ENOENT) {
    // Missing parents are made like the directory itself, for its owner alone; existing
    // ones are left as they are.
    std::vector<fs::path> missing;
    for (fs::path p = dir.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) break;
      if (errno != ENOENT) return Err{failure("cannot inspect", p)};
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
        return Err{failure("cannot create", *it)};
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
  }
  if (errno != EEXIST) return Err{failure("cannot create", dir)};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Err{failure("cannot inspect", dir)};
  if (!S_ISDIR(st.st_mode)) return Err{dir.string() + " is not a directory"};
  if (st.st_uid != ::geteuid()) return Err{dir.string() + " belongs to another user"};
  // The root key lives here: a directory that others can enter or list is refused rather
  // than changed, since it may be one the user shares on purpose.
  if ((st.st_mode & 077) != 0)
    return Err{dir.string() + " is open to other users; use a directory of mode 0700"};
  return {};
}

Result<std::optional<RootKey>, std::string> read_root_key(const fs::path& dir) {
  const fs::path path = dir / kRootKeyFile;
  auto bytes = read_private_file(path, RootKey::size());
  if (!bytes) return Err{std::move(bytes).error()};
  if (!*bytes) return std::optional<RootKey>();
  std::vector<std::uint8_t>& raw = **bytes;
  if (raw.size() != RootKey::size()) {
    platform::crypto::wipe(raw);
    return Err{path.string() + " does not hold a 32-byte key"};
  }
  RootKey key(std::span<const std::uint8_t, 32>(raw.data(), 32));
  platform::crypto::wipe(raw);
  return std::optional<RootKey>(std::move(key));
}

Result<RootKey, std::string> provision_root_key(const fs::path& dir) {
  RootKey key = platform::crypto::random_secret<32>();
  auto written = write_file_atomically(dir / kRootKeyFile, key.span());
  if (!written) return Err{written.error()};
  return key;
}

Result<std::optional<files::PageBytes>, std::string> read_snapshot(const fs::path& dir) {
  // Far above any snapshot: the log with its attachments is held in memory anyway.
  constexpr std::size_t kMaxSnapshotBytes = std::size_t{4} << 30;
  auto bytes = files::read_file_pages(dir / kSnapshotFile,
                                      {.max_bytes = kMaxSnapshotBytes, .owner_only = true});
  if (!bytes) return Err{std::move(bytes).error().text};
  return std::move(*bytes);
}

bool should_save(std::string_view request, bool was_dirty) {
  return app::should_save(request, was_dirty);
}

bool should_save(std::string_view request, bool was_dirty, bool saved_by_send) {
  return app::should_save(request, was_dirty, saved_by_send);
}

}  // namespace orvalin::tools

#include "persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "orvalin/app/error.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/files/files.hpp"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

// The system's text of a failed write; platform/files names the call and the path.
Result<void, std::string> write_private(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto written = files::write_file_atomic(path, bytes, 0600);
  if (!written) return Err{written.error().text};
  return {};
}

// Seals and writes the primary, then the mirror. The error is the system's text.
Result<void, std::string> save_files(const AppState& state, const app::AppController& controller) {
  if (state.erased.load()) return {};
  auto sealed = controller.to_encrypted_snapshot(state.root_key.span());
  if (!sealed) return Err{app::display_text(sealed.error())};
  if (auto written = write_private(state.snapshot_path, *sealed); !written) return written;
  write_snapshot_mirror(state, *sealed);
  if (state.journal) return state.journal->clear();
  return {};
}

}  // namespace

Result<void, std::string> make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err{dir.string() + " is not a directory"};
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_private_dirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err{"cannot create " + dir.string() + ": " + std::strerror(errno)};
  return {};
}

Result<void, std::string> persist_snapshot(const AppState& state,
                                           const app::AppController& controller) {
  if (auto saved = save_files(state, controller); !saved)
    return Err{"snapshot persist failed: " + saved.error()};
  return {};
}

void save_after_command(const AppState& state, const app::AppController& controller) {
  if (auto saved = save_files(state, controller); !saved)
    std::fprintf(stderr, "orvalin-desktop: snapshot persist failed (kept previous snapshot): %s\n",
                 saved.error().c_str());
}

void write_snapshot_mirror(const AppState& state, std::span<const std::uint8_t> bytes) {
  if (!state.mirror_path) return;
  (void)make_private_dirs(state.mirror_path->parent_path());
  (void)write_private(*state.mirror_path, bytes);
}

void remove_state_files(const AppState& state) {
  std::vector<fs::path> paths = {state.snapshot_path, files::temporary_path(state.snapshot_path),
                                 state.snapshot_path.parent_path() / kJournalFile};
  if (state.mirror_path) {
    paths.push_back(*state.mirror_path);
    paths.push_back(files::temporary_path(*state.mirror_path));
  }
  for (const auto& path : paths)
    ::unlink(path.c_str());
  // The removals are durable only once the directories are.
  for (const auto& path : paths) {
    files::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) ::fsync(dir.get());
  }
}

}  // namespace orvalin::desktop

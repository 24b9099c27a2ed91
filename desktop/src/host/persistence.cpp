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

// How a save failed: the system's text, and what became of the files.
struct SaveFailure {
  std::string text;
  // Which of the three: the previous files kept; the new snapshot already in place, only
  // its folder's sync failed, so it may not survive a crash; or everything saved but the
  // journal, which a restart files again and recognises.
  std::string_view outcome = kKept;

  static constexpr std::string_view kKept = "kept previous snapshot";
  static constexpr std::string_view kNotSynced = "snapshot replaced but not yet safe on disk";
  static constexpr std::string_view kJournalKept = "snapshot saved but its journal not emptied";
};

// Best effort, after the primary is in place, so the mirror is never newer than a primary
// that failed; its folder is synced by the caller. Every failure is silent and leaves no
// temporary file.
bool replace_mirror(const AppState& state, std::span<const std::uint8_t> bytes) {
  if (!state.mirror_path) return false;
  (void)make_private_dirs(state.mirror_path->parent_path());
  return files::replace_file(*state.mirror_path, bytes, 0600).ok();
}

// Seals once and writes the primary, then the mirror, then syncs their folder (once when
// they share it, as they do in the program's own layout).
Result<void, SaveFailure> save_files(const AppState& state, app::AppController& controller) {
  if (state.erased.load()) return {};
  auto sealed = controller.to_encrypted_snapshot(state.root_key.span());
  if (!sealed) return Err{SaveFailure{app::display_text(sealed.error())}};
  if (auto written = files::replace_file(state.snapshot_path, *sealed, 0600); !written)
    return Err{SaveFailure{written.error().text}};
  const bool mirrored = replace_mirror(state, *sealed);
  const fs::path folder = files::parent_directory(state.snapshot_path);
  auto synced = files::sync_directory(folder);
  if (mirrored) {
    const fs::path mirror_folder = files::parent_directory(*state.mirror_path);
    if (mirror_folder != folder) (void)files::sync_directory(mirror_folder);
  }
  if (!synced) return Err{SaveFailure{synced.error().text, SaveFailure::kNotSynced}};
  // A file goes only once neither copy names it: a mirror that was not replaced may still.
  if (mirrored || !state.mirror_path) controller.sweep_content();
  if (state.journal) {
    if (auto cleared = state.journal->clear(); !cleared)
      return Err{SaveFailure{cleared.error(), SaveFailure::kJournalKept}};
  }
  return {};
}

// The system's text, after what became of the files unless they were kept as they were.
std::string failure_text(const SaveFailure& failure) {
  if (failure.outcome == SaveFailure::kKept) return failure.text;
  return std::string(failure.outcome) + ": " + failure.text;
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

Result<void, std::string> persist_snapshot(const AppState& state, app::AppController& controller) {
  if (auto saved = save_files(state, controller); !saved)
    return Err{"snapshot persist failed: " + failure_text(saved.error())};
  return {};
}

void save_after_command(const AppState& state, app::AppController& controller) {
  if (auto saved = save_files(state, controller); !saved) {
    const SaveFailure& failure = saved.error();
    std::fprintf(stderr, "orvalin-desktop: snapshot persist failed (%.*s): %s\n",
                 static_cast<int>(failure.outcome.size()), failure.outcome.data(),
                 failure.text.c_str());
  }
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
  std::error_code ignored;
  std::filesystem::remove_all(state.snapshot_path.parent_path() / kContentFolder, ignored);
  // The removals are durable only once the directories are.
  for (const auto& path : paths) {
    files::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) ::fsync(dir.get());
  }
}

}  // namespace orvalin::desktop

#pragma once

// Saving the account: the controller sealed once under the root key, written to the
// snapshot through its temporary file and then, once the snapshot is in place, the same way
// to the mirror. Each file is synced and renamed over the target, then their directory is
// synced; mode 0600 in a 0700 directory.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "app_state.hpp"
#include "orvalin/result.hpp"

namespace orvalin::desktop {

inline constexpr std::string_view kSnapshotFile = "orvalin-snapshot.bin";
inline constexpr std::string_view kMirrorFile = "orvalin-account.mirror";
inline constexpr std::string_view kJournalFile = "orvalin-envelopes.journal";
// The sealed files of attachments and chunks, beside the snapshot that names them.
inline constexpr std::string_view kContentFolder = "orvalin-files";

// Creates the directory and every missing parent with mode 0700; an existing directory
// is left as it is.
Result<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// The one save of a controller, which need not be the one inside the state; the caller
// holds the controller lock. The journal is emptied once the save covers it. After an
// erase it writes nothing and succeeds. Failure: "snapshot persist failed: " and the
// system's text, the previous files kept; when the new snapshot is already in place and
// only the directory's sync failed, "snapshot replaced but not yet safe on disk: " comes
// before that text.
Result<void, std::string> persist_snapshot(const AppState& state, app::AppController& controller);

// The save after a command: as persist_snapshot, but a failure is one line on standard
// error, "snapshot persist failed (" what became of the files "): " and the system's text,
// and the command's answer stands.
void save_after_command(const AppState& state, app::AppController& controller);

// The snapshot, the mirror, the journal, the content files and their temporary files;
// failures and missing files ignored.
void remove_state_files(const AppState& state);

}  // namespace orvalin::desktop

#pragma once

// The state directory of orvalin-cmd: the root key and the encrypted snapshot of one
// account, each written atomically, and the rule that decides when a command is saved.
//
// The root key sits in a plain file (mode 0600 in a 0700 directory). That is good enough
// for developer tools and tests only; the desktop host keeps it in the OS secret store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/result.hpp"

namespace orvalin::tools {

inline constexpr std::string_view kRootKeyFile = "root.key";
inline constexpr std::string_view kSnapshotFile = "orvalin-snapshot.bin";
// Envelopes fetched since the last save of the snapshot.
inline constexpr std::string_view kJournalFile = "envelopes.journal";
// The sealed files of attachments and chunks that the snapshot names.
inline constexpr std::string_view kContentFolder = "files";

using RootKey = platform::crypto::SecretArray<32>;

// Writes `bytes` to a temporary file beside `path`, fsyncs it, renames it over `path` and
// fsyncs the directory, so a crash leaves either the old file or the new one. The file
// gets mode 0600. On failure the temporary file is removed and `path` is untouched.
Result<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);

// Creates the directory with mode 0700 when it is missing, and its missing parents with
// the same mode. An existing one must be a directory of this user that nobody else can
// enter.
Result<void, std::string> prepare_state_dir(const std::filesystem::path& dir);

// The root key of the directory. Missing: nothing, so that the caller decides whether a
// new one may be made. Present: exactly 32 bytes in a regular file of mode 0600 or
// stricter, else an error.
Result<std::optional<RootKey>, std::string> read_root_key(const std::filesystem::path& dir);
// A fresh random key, written before it is returned.
Result<RootKey, std::string> provision_root_key(const std::filesystem::path& dir);

// The snapshot bytes, or nothing when the file does not exist.
Result<std::optional<platform::files::PageBytes>, std::string> read_snapshot(
    const std::filesystem::path& dir);

// The save rule after one command: a "poll" only when it set `dirty`; anything else when
// it set `dirty` or names one of the state-changing commands. The name is the top-level
// "cmd" string of a JSON object, whether or not the rest of the request is a valid command,
// so a state-changing request that failed is saved all the same.
bool should_save(std::string_view request, bool was_dirty);
// The same, except after a send whose own durability save holds all it changed but the
// relay's acceptance, so that each change is saved once.
bool should_save(std::string_view request, bool was_dirty, bool saved_by_send);

}  // namespace orvalin::tools

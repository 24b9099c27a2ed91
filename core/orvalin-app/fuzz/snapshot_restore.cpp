// Restoring a snapshot from any plaintext, sealed under the right key so that the reader
// itself is reached, and with the content room its input carries (segments, attachments,
// chunks), either refuses with one of the restore errors or yields a controller whose own
// snapshot, saved into that room and swept, restores again with the same records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "offline_transport.hpp"
#include "orvalin/app/content_store.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "snapshot_input.hpp"

using namespace orvalin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::crypto::SeededRandom seeded(11);
  static platform::crypto::ScopedRandomSource scope(seeded);
  std::array<std::uint8_t, 32> key;
  key.fill(0x5a);

  const std::span<const std::uint8_t> input(data, size);
  // As raw bytes: never authenticates, never crashes.
  auto raw = app::AppController::from_encrypted_snapshot(
      std::make_unique<app::fuzzing::OfflineTransport>(), input, key);
  ORVALIN_ASSERT(!raw || size >= client::kMinBlobSize, "a short blob never opens");

  auto parts = app::fuzzing::split_snapshot_input(input);
  auto restored = app::AppController::from_encrypted_snapshot(
      std::make_unique<app::fuzzing::OfflineTransport>(), client::seal_blob(key, parts.text), key);
  if (!restored) {
    ORVALIN_ASSERT(restored.error().kind == app::AppError::SnapshotRestore ||
                       restored.error().kind == app::AppError::BackupNewer,
                   "a failed restore reports SnapshotRestore, or a newer format");
    return 0;
  }
  ORVALIN_ASSERT(!restored->dirty, "a restored controller starts clean");
  // A room, as every host gives one, holding the files the input carries: what the snapshot
  // names there is read from it, and a file it does not hold costs only what it held.
  auto room = std::make_shared<app::MemoryContentStore>();
  room->files = std::move(parts.files);
  restored->set_content_store(room);

  auto again = restored->to_encrypted_snapshot(key);
  ORVALIN_ASSERT(again.ok(), "a restored controller saves");
  // The save's files are in the room; nothing it names may go.
  restored->sweep_content();
  auto twice = app::AppController::from_encrypted_snapshot(
      std::make_unique<app::fuzzing::OfflineTransport>(), *again, key);
  ORVALIN_ASSERT(twice.ok(), "a saved snapshot restores");
  twice->set_content_store(room);
  ORVALIN_ASSERT(twice->log == restored->log && twice->outbox == restored->outbox &&
                     twice->groups == restored->groups && twice->seq == restored->seq,
                 "a second round trip keeps the records");
  return 0;
}

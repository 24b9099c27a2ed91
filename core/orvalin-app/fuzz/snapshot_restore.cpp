// Restoring a snapshot from any plaintext, sealed under the right key so that the reader
// itself is reached, either refuses with the one restore error or yields a controller whose
// own snapshot restores again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "offline_transport.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/random.hpp"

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

  auto restored = app::AppController::from_encrypted_snapshot(
      std::make_unique<app::fuzzing::OfflineTransport>(), client::seal_blob(key, input), key);
  if (!restored) {
    ORVALIN_ASSERT(restored.error().kind == app::AppError::SnapshotRestore,
                   "a failed restore reports SnapshotRestore");
    return 0;
  }
  ORVALIN_ASSERT(!restored->dirty, "a restored controller starts clean");
  // A room, as every host gives one: what the snapshot names there is read from it, and a
  // file it does not hold costs only what it held.
  auto room = std::make_shared<app::MemoryContentStore>();
  restored->set_content_store(room);
  auto again = restored->to_encrypted_snapshot(key);
  ORVALIN_ASSERT(again.ok(), "a restored controller saves");
  auto twice = app::AppController::from_encrypted_snapshot(
      std::make_unique<app::fuzzing::OfflineTransport>(), *again, key);
  ORVALIN_ASSERT(twice.ok(), "a saved snapshot restores");
  twice->set_content_store(room);
  ORVALIN_ASSERT(twice->log == restored->log && twice->outbox == restored->outbox &&
                     twice->groups == restored->groups && twice->seq == restored->seq,
                 "a second round trip keeps the records");
  return 0;
}

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "orvalin/relay/store.hpp"
#include "orvalin/result.hpp"

namespace orvalin::relay {

// How the store makes its journal durable; tests give one that fails or waits.
class StorageEnv {
 public:
  virtual ~StorageEnv() = default;
  // 0 once the file's written data is on disk, else the errno that the sync failed with.
  virtual int sync_data(int fd) = 0;
};

struct SqliteStoreOptions {
  // Routes whose newest poll proof is kept one by one, at about 150 bytes each. Beyond,
  // the oldest give way and their time becomes a floor that every route not kept must
  // prove past, so no replay gets through and the table stays bounded.
  std::size_t max_route_proofs = 250000;
  // Null: fdatasync.
  std::shared_ptr<StorageEnv> env = nullptr;
  // Told once, in words, when the disk lost what the store had written (a failed sync, a
  // failed copy of the journal): from then on the store answers nothing as stored, and the
  // relay stops, so that its supervisor restarts it and SQLite recovers from its journal.
  std::function<void(const std::string&)> on_storage_failure = nullptr;
};

// The file beside the store that holds the secret its proof rows are keyed under.
inline constexpr const char* kRouteProofKeyFile = "route-proof.key";

// Opens (or creates) the store in one SQLite file, in WAL mode; a write is answered only
// once the journal that holds its commit is synced to disk, except a poll's, which is
// answered once committed: a crash of the machine can only make it deliver again. Whatever
// is written while a batch is being written is committed together in the next transaction,
// and that one is written while the one before it is synced. Reads take a connection of
// their own and are answered once what they saw is on disk. The journal is copied into the
// database by a thread of the store's own. The secret that keys the proof rows is
// kRouteProofKeyFile in the same folder, made on first use. The error is a message for the
// operator.
Result<std::unique_ptr<Store>, std::string> open_sqlite_store(
    const std::string& path, const SqliteStoreOptions& options = {});

}  // namespace orvalin::relay

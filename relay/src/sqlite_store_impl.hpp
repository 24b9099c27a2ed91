#pragma once

// The store in one SQLite file, told in parts: the commit-and-sync engine with its thread
// that copies the journal (sqlite_commit.cpp), the newest proof of each route
// (sqlite_replay.cpp), the message queue (sqlite_queue.cpp), cards, pairing codes and
// names (sqlite_directory.cpp), and the statements with the opening (sqlite_store.cpp).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/relay/sqlite_store.hpp"
#include "sqlite_rows.hpp"

namespace orvalin::relay::detail {

class SqliteStore final : public Store {
 public:
  // The read connections: a few, so that polls beside each other do not take turns at one.
  static constexpr std::size_t kReaders = 4;

  SqliteStore(sqlite3* db, const std::vector<sqlite3*>& readers, sqlite3* checkpointer,
              std::vector<int> wal_fds, platform::crypto::SecretArray<32> proof_secret,
              const SqliteStoreOptions& options)
      : db_(db),
        proof_secret_(std::move(proof_secret)),
        max_route_proofs_(std::max<std::size_t>(1, options.max_route_proofs)),
        env_(options.env),
        on_storage_failure_(options.on_storage_failure),
        wal_fds_(wal_fds),
        free_wal_fds_(std::move(wal_fds)),
        checkpointer_db_(checkpointer) {
    // Replaces SQLite's own checkpoint after a commit, which would copy the journal into the
    // database, and wait for the disk, while every writer waits.
    for (sqlite3* reader : readers) {
      readers_.push_back(std::make_unique<Reader>());
      readers_.back()->db = reader;
    }
    sqlite3_wal_hook(db_, &SqliteStore::on_journal_grown, this);
    checkpointer_ = std::thread([this] { copy_journal_in_background(); });
    writer_ = std::thread([this] { write_batches(); });
  }
  // close_v2 defers the close until the members' statements are finalised.
  ~SqliteStore() override {
    // Proofs taken by polls that found nothing are kept for a restart.
    close_proofs();
    {
      std::lock_guard lock(queue_mu_);
      writer_stop_ = true;
    }
    writer_cv_.notify_one();
    writer_.join();
    {
      std::lock_guard lock(copy_mu_);
      copy_stop_ = true;
    }
    copy_cv_.notify_all();
    checkpointer_.join();
    for (const int fd : wal_fds_)
      ::close(fd);
    sqlite3_close_v2(db_);
    for (const auto& reader : readers_)
      sqlite3_close_v2(reader->db);
    sqlite3_close_v2(checkpointer_db_);
  }

  bool prepare();

  Result<CardOutcome, StoreError> put_card(const AccountId& account, ByteView card,
                                           std::int64_t now) override;

  Result<std::optional<Blob>, StoreError> get_card(const AccountId& account) override;

  Result<bool, StoreError> put_pairing(std::string_view code, const AccountId& owner, ByteView card,
                                       std::int64_t now, std::int64_t expires_at) override;

  Result<std::optional<Blob>, StoreError> take_pairing(std::string_view code,
                                                       std::int64_t now) override;

  Result<ClaimOutcome, StoreError> claim_username(std::string_view name, const AccountId& account,
                                                  std::int64_t now) override;

  Result<std::optional<UsernameRecord>, StoreError> find_username(std::string_view name) override;

  Result<std::vector<UsernameRecord>, StoreError> usernames() override;

  Result<EnqueueOutcome, StoreError> enqueue_digested(const AccountId& route, ByteView ciphertext,
                                                      const MessageDigest& digest, std::int64_t now,
                                                      std::int64_t expires_at,
                                                      const QueueLimits& limits) override;

  Result<std::optional<Blob>, StoreError> poll(const AccountId& route, std::int64_t proof_timestamp,
                                               std::int64_t now,
                                               std::int64_t ack_window_s) override;

  Result<bool, StoreError> has_pending(const AccountId& route, std::int64_t now) override;

  Result<std::optional<std::int64_t>, StoreError> newest_proof(const AccountId& route) override;

  Result<void, StoreError> purge(std::int64_t now) override;

  Result<void, StoreError> checkpoint() override;

 private:
  // A proof is accepted within 300 s of the clock, so once the newest accepted timestamp
  // is this far behind it, every older one is refused as stale anyway.
  static constexpr std::int64_t kForgetProofAfterS = 600;

  // One write, run inside the transaction of its batch and answered once that is durable.
  // `run` says false on a storage failure, which fails the batch.
  struct Op {
    std::function<bool()> run;
    std::condition_variable cv;
    bool ok = false;
    bool done = false;
    std::uint64_t seq = 0;
  };

  // What a write's answer waits for.
  enum class Wait { Disk, Commit };

  bool write(const std::function<bool()>& body, Wait wait = Wait::Disk);

  void write_batches();

  // What a batch's transaction came to: the commit's place in the order of commits and
  // whether each write is in it.
  struct Committed {
    std::uint64_t seq = 0;
    std::vector<bool> ok;
  };

  Committed write_batch(const std::vector<Op*>& batch);

  bool make_durable(std::uint64_t seq);

  void wake_durable();

  void storage_failed(const std::string& what);

  void check_copy(int rc);

  bool sync_failed();

  // The journal is copied into the database once it holds this many pages (16 MiB). The
  // copy runs beside the writers, but the journal can start afresh only at a write that
  // begins with every page copied, so the writer copies the last few itself, and waits for
  // the disk twice while it does: four times SQLite's default of 1000 pages makes that
  // stall a quarter as often, for a journal that much larger.
  static constexpr int kCopyAtPages = 4000;
  static constexpr int kWriterCopiesPages = 64;
  static constexpr int kCopyPasses = 8;

  static int on_journal_grown(void* self, sqlite3*, const char*, int pages);

  int copy_journal(sqlite3* db);

  void copy_journal_in_background();

  void copy_in_passes();

  // A read connection with its statements, used by one read at a time.
  struct Reader {
    sqlite3* db = nullptr;
    std::mutex mu;
    Stmt card, username_owner, all_usernames, has_head;
  };

  // Runs `read` on a read connection that is free, or waits for one.
  template <class F>
  auto with_reader(F&& read) -> decltype(read(std::declval<Reader&>())) {
    const std::size_t first = next_reader_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      Reader& reader = *readers_[(first + i) % readers_.size()];
      std::unique_lock lock(reader.mu, std::try_to_lock);
      if (lock.owns_lock()) return read(reader);
    }
    Reader& reader = *readers_[first % readers_.size()];
    std::lock_guard lock(reader.mu);
    return read(reader);
  }

  // A read on a read connection, answered once what it saw is on disk: a card or a name
  // is never shown that a crash could take back.
  template <class F>
  auto durable_read(F&& read) -> decltype(read(std::declval<Reader&>())) {
    auto out = with_reader(read);
    if (out.ok() && !seen_is_durable()) return Err{StoreError::Unavailable};
    return out;
  }

  bool seen_is_durable();

  bool run(const Stmt& stmt);

  bool poll_in_batch(const AccountId& route, const AccountId& key, std::int64_t proof_timestamp,
                     std::int64_t now, std::int64_t ack_window_s, std::optional<Blob>& served);

  AccountId proof_key(const AccountId& route) const;

  std::optional<std::int64_t> newest_of(const AccountId& key);

  // Proof rows not yet in the file: keys whose newest time changed, keys that gave way at
  // the cap, and whether the floor rose.
  struct UnsavedProofs {
    std::set<AccountId> changed;
    std::set<AccountId> gone;
    bool floor = false;
    bool empty() const { return changed.empty() && gone.empty() && !floor; }
  };

  void note_newest(const AccountId& key, std::int64_t ts);

  UnsavedProofs take_unsaved_proofs();

  void give_back_unsaved_proofs(UnsavedProofs proofs);

  bool save_proofs(const UnsavedProofs& proofs);

  bool raise_mark_past(std::int64_t ts, std::int64_t now);

  void close_proofs();

  bool save_unsaved_proofs();

  void set_newest(const AccountId& key, std::int64_t ts);

  std::vector<AccountId> trim_proofs();

  Result<bool, StoreError> has_head(const AccountId& route, std::int64_t now);

  // What one route's queue holds.
  struct QueueUse {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  using QueueCounts = std::unordered_map<AccountId, QueueUse, AccountHash>;

  Result<EnqueueOutcome, StoreError> enqueue_one(const AccountId& route, ByteView ciphertext,
                                                 const MessageDigest& digest, std::int64_t now,
                                                 std::int64_t expires_at,
                                                 const QueueLimits& limits);

  Result<QueueUse*, StoreError> queue_use(const AccountId& route, std::int64_t now);

  bool acknowledge(std::int64_t id, const AccountId& route, const MessageDigest& digest,
                   std::int64_t expires_at);

  bool load_newest_proofs();

  bool recount_stored_bytes();

  std::vector<std::pair<Stmt*, const char*>> statement_table();

  std::vector<std::pair<Stmt*, const char*>> reader_statement_table(Reader& reader);

  static constexpr const char* kGetCard = "SELECT card FROM cards WHERE account = ?1";
  static constexpr const char* kUsernameOwner = "SELECT account FROM usernames WHERE name = ?1";
  // The row that holds the floor: no keyed hash is all zeros.
  static constexpr AccountId kFloorKey{};
  // The row of the mark that every proof kept in memory only is below; all ones.
  static constexpr AccountId kMarkKey = [] {
    AccountId key{};
    key.fill(0xff);
    return key;
  }();
  // How far past the relay's clock the mark is put, so that it is written about once a
  // minute while polls keep coming; a proof further ahead is written at once.
  static constexpr std::int64_t kMarkAheadS = 60;

  StoreError log_failure(sqlite3* db) {
    std::string line = "orvalin-relay: storage error: ";
    line += sqlite3_errmsg(db);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return StoreError::Unavailable;
  }
  StoreError log_failure();
  Err<StoreError> fail();
  Err<StoreError> read_fail(Reader& reader);

  sqlite3* db_;
  const platform::crypto::SecretArray<32> proof_secret_;
  const std::size_t max_route_proofs_;
  // The writer connection and what only the writer changes.
  std::mutex mu_;
  std::atomic<std::uint64_t> stored_bytes_{0};
  bool deleted_since_checkpoint_ = false;
  QueueCounts queue_counts_;
  std::vector<std::function<void()>> after_commit_;
  // Writes waiting for the next batch, and the thread that writes them.
  std::mutex queue_mu_;
  std::condition_variable writer_cv_;
  std::vector<Op*> queue_;
  bool writer_stop_ = false;
  std::thread writer_;
  // The write-ahead journal, made durable after each commit; the number of the last commit
  // begun, written, covered by an fsync under way and known to be on disk.
  const std::shared_ptr<StorageEnv> env_;
  const std::function<void(const std::string&)> on_storage_failure_;
  const std::vector<int> wal_fds_;
  std::vector<int> free_wal_fds_;
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  // Readers waiting for a commit they saw begin to be written.
  std::condition_variable written_cv_;
  int written_waiters_ = 0;
  std::uint64_t committed_seq_ = 0;
  std::uint64_t written_seq_ = 0;
  std::uint64_t syncing_seq_ = 0;
  std::uint64_t durable_seq_ = 0;
  // Writers waiting for a sync begun for their commit, by the commit's number.
  struct DurableWait {
    std::condition_variable cv;
    int writers = 0;
  };
  std::map<std::uint64_t, DurableWait> durable_waits_;
  // Syncs numbered as they begin, and those not yet ended.
  std::uint64_t syncs_begun_ = 0;
  std::set<std::uint64_t> syncs_running_;
  // Set under sync_mu_, for its waiters; read without it by every poll.
  std::atomic<bool> sync_failed_{false};
  // The journal's copy into the database, on a connection and thread of its own: wanted
  // after a commit, left for the writer to finish, and held while one runs.
  sqlite3* checkpointer_db_;
  std::mutex copy_mu_;
  std::condition_variable copy_cv_;
  bool copy_wanted_ = false;
  bool copy_stop_ = false;
  std::atomic<bool> copy_left_{false};
  std::mutex copy_run_mu_;
  std::thread checkpointer_;
  // The read connections, and where the next read begins to look for a free one.
  std::vector<std::unique_ptr<Reader>> readers_;
  std::atomic<std::size_t> next_reader_{0};
  // The rows of route_proof_keys by key and by time, read once at the start.
  std::mutex proof_mu_;
  std::unordered_map<AccountId, std::int64_t, AccountHash> newest_proof_;
  std::set<std::pair<std::int64_t, AccountId>> proofs_by_time_;
  std::optional<std::int64_t> proof_floor_;
  UnsavedProofs unsaved_;
  // In the file once written, and removed when the store closes.
  std::optional<std::int64_t> mark_;
  Stmt begin_, commit_, rollback_, card_was_replaced_, remember_replaced_, put_card_, get_card_,
      drop_expired_code_, insert_pairing_, get_pairing_, delete_pairing_, username_owner_,
      username_of_account_, insert_username_, find_digest_, drop_expired_digest_, count_queue_,
      insert_message_, queue_head_, mark_served_, delete_message_, find_delivered_,
      insert_delivered_, stored_bytes_query_, purge_messages_, purge_delivered_, purge_pairings_,
      put_newest_proof_, delete_newest_proof_, all_newest_proofs_, purge_newest_proofs_;
};

}  // namespace orvalin::relay::detail

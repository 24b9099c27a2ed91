#include "orvalin/relay/sqlite_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "key_file.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/mac.hpp"
#include "orvalin/platform/files/files.hpp"

namespace orvalin::relay {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS cards(
  account BLOB PRIMARY KEY NOT NULL,
  card BLOB NOT NULL,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS pairings(
  code TEXT PRIMARY KEY NOT NULL,
  owner BLOB NOT NULL,
  card BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS usernames(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  account BLOB NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  route BLOB NOT NULL,
  digest BLOB NOT NULL,
  ciphertext BLOB,
  served_ts INTEGER,
  served_at INTEGER,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  UNIQUE(route, digest)
);
CREATE TABLE IF NOT EXISTS delivered(
  marker BLOB PRIMARY KEY NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS replaced_cards(
  account BLOB NOT NULL,
  digest BLOB NOT NULL,
  PRIMARY KEY(account, digest)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS route_proof_keys(
  route_key BLOB PRIMARY KEY NOT NULL,
  newest INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS delivered_expiry ON delivered(expires_at);
CREATE INDEX IF NOT EXISTS messages_queue ON messages(route, id) WHERE ciphertext IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_expiry ON messages(expires_at);
CREATE INDEX IF NOT EXISTS pairings_expiry ON pairings(expires_at);
)sql";

// A prepared statement that is reset and unbound whenever a use of it ends, so every
// call starts clean even after an early return.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  bool prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK;
  }
  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Use {
 public:
  explicit Use(const Stmt& stmt) noexcept : s_(stmt.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& blob(int i, ByteView bytes) {
    // An empty span may have a null data pointer, which SQLite would bind as NULL.
    static const std::uint8_t kEmpty = 0;
    ok_ = ok_ && sqlite3_bind_blob(s_, i, bytes.empty() ? &kEmpty : bytes.data(),
                                   static_cast<int>(bytes.size()), SQLITE_STATIC) == SQLITE_OK;
    return *this;
  }
  Use& text(int i, std::string_view text) {
    ok_ = ok_ && sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()),
                                   SQLITE_STATIC) == SQLITE_OK;
    return *this;
  }
  Use& integer(int i, std::int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(s_, i, v) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok_ ? sqlite3_step(s_) : SQLITE_MISUSE; }
  bool run() { return step() == SQLITE_DONE; }

  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::int64_t int_at(int col) const { return sqlite3_column_int64(s_, col); }
  std::int64_t bytes_at(int col) const { return sqlite3_column_bytes(s_, col); }
  Blob blob_at(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p == nullptr ? Blob{} : Blob(p, p + n);
  }
  std::string text_at(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p == nullptr ? std::string{} : std::string(p, static_cast<std::size_t>(n));
  }

 private:
  sqlite3_stmt* s_;
  bool ok_ = true;
};

bool to_account(const Blob& blob, AccountId& out) {
  if (blob.size() != out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = blob[i];
  return true;
}

// The marker a delivered message leaves for de-duplication: it names neither the route
// nor the ciphertext, only their pair, and expires on a day boundary so that it does not
// keep the time of arrival either.
std::array<std::uint8_t, 32> delivered_marker(const AccountId& route,
                                              const platform::crypto::Sha256Digest& digest) {
  return platform::crypto::sha256({ByteView(route), ByteView(digest)});
}

// Down, so that a marker never outlives the retention time it stands for.
std::int64_t day_of(std::int64_t t) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t q = t / kDay - (t % kDay < 0 ? 1 : 0);
  return q * kDay;
}

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, sqlite3* reader, sqlite3* checkpointer, std::vector<int> wal_fds,
              platform::crypto::SecretArray<32> proof_secret, const SqliteStoreOptions& options)
      : db_(db),
        reader_(reader),
        proof_secret_(std::move(proof_secret)),
        max_route_proofs_(std::max<std::size_t>(1, options.max_route_proofs)),
        env_(options.env),
        on_storage_failure_(options.on_storage_failure),
        wal_fds_(wal_fds),
        free_wal_fds_(std::move(wal_fds)),
        checkpointer_db_(checkpointer) {
    // Replaces SQLite's own checkpoint after a commit, which would copy the journal into the
    // database, and wait for the disk, while every writer waits.
    sqlite3_wal_hook(db_, &SqliteStore::on_journal_grown, this);
    checkpointer_ = std::thread([this] { copy_journal_in_background(); });
  }
  // close_v2 defers the close until the members' statements are finalised.
  ~SqliteStore() override {
    // Proofs taken by polls that found nothing are kept for a restart.
    close_proofs();
    {
      std::lock_guard lock(copy_mu_);
      copy_stop_ = true;
    }
    copy_cv_.notify_all();
    checkpointer_.join();
    for (const int fd : wal_fds_)
      ::close(fd);
    sqlite3_close_v2(db_);
    sqlite3_close_v2(reader_);
    sqlite3_close_v2(checkpointer_db_);
  }

  bool prepare() {
    for (auto& [stmt, sql] : statement_table()) {
      if (!stmt->prepare(db_, sql)) return false;
    }
    for (auto& [stmt, sql] : reader_statement_table()) {
      if (!stmt->prepare(reader_, sql)) return false;
    }
    return recount_stored_bytes() && load_newest_proofs();
  }

  Result<CardOutcome, StoreError> put_card(const AccountId& account, ByteView card,
                                           std::int64_t now) override {
    const auto digest = platform::crypto::sha256(card);
    CardOutcome outcome = CardOutcome::Stored;
    const bool ok = write([&] {
      std::optional<platform::crypto::Sha256Digest> current;
      {
        Use u(get_card_);
        const int rc = u.blob(1, account).step();
        if (rc == SQLITE_ROW) {
          const Blob old = u.blob_at(0);
          current = platform::crypto::sha256(ByteView(old));
        } else if (rc != SQLITE_DONE) {
          return false;
        }
      }
      if (current != digest) {
        {
          Use u(card_was_replaced_);
          const int rc = u.blob(1, account).blob(2, digest).step();
          if (rc == SQLITE_ROW) {
            outcome = CardOutcome::Replaced;
            return true;
          }
          if (rc != SQLITE_DONE) return false;
        }
        if (current) {
          // The card being replaced may never come back.
          Use u(remember_replaced_);
          if (!u.blob(1, account).blob(2, *current).run()) return false;
        }
      }
      Use u(put_card_);
      return u.blob(1, account).blob(2, card).integer(3, now).run();
    });
    if (!ok) return Err{StoreError::Unavailable};
    return outcome;
  }

  Result<std::optional<Blob>, StoreError> get_card(const AccountId& account) override {
    return durable_read([&]() -> Result<std::optional<Blob>, StoreError> {
      Use u(read_card_);
      const int rc = u.blob(1, account).step();
      if (rc == SQLITE_DONE) return std::optional<Blob>{};
      if (rc != SQLITE_ROW) return read_fail();
      return std::optional<Blob>{u.blob_at(0)};
    });
  }

  Result<bool, StoreError> put_pairing(std::string_view code, const AccountId& owner, ByteView card,
                                       std::int64_t now, std::int64_t expires_at) override {
    bool inserted = false;
    const bool ok = write([&] {
      {
        Use u(drop_expired_code_);
        if (!u.text(1, code).integer(2, now).run()) return false;
      }
      Use u(insert_pairing_);
      if (!u.text(1, code)
               .blob(2, owner)
               .blob(3, card)
               .integer(4, now)
               .integer(5, expires_at)
               .run())
        return false;
      inserted = sqlite3_changes(db_) == 1;
      return true;
    });
    if (!ok) return Err{StoreError::Unavailable};
    return inserted;
  }

  Result<std::optional<Blob>, StoreError> take_pairing(std::string_view code,
                                                       std::int64_t now) override {
    std::optional<Blob> card;
    const bool ok = write([&] {
      {
        Use u(get_pairing_);
        const int rc = u.text(1, code).step();
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return false;
        if (u.int_at(1) > now) card = u.blob_at(0);
      }
      Use u(delete_pairing_);
      if (u.text(1, code).run()) return true;
      card.reset();
      return false;
    });
    if (!ok) return Err{StoreError::Unavailable};
    return card;
  }

  Result<ClaimOutcome, StoreError> claim_username(std::string_view name, const AccountId& account,
                                                  std::int64_t now) override {
    ClaimOutcome outcome = ClaimOutcome::Created;
    const bool ok = write([&] {
      {
        Use u(username_owner_);
        const int rc = u.text(1, name).step();
        if (rc == SQLITE_ROW) {
          AccountId owner{};
          if (!to_account(u.blob_at(0), owner)) return false;
          outcome = owner == account ? ClaimOutcome::AlreadyOwned : ClaimOutcome::Taken;
          return true;
        }
        if (rc != SQLITE_DONE) return false;
      }
      {
        Use u(username_of_account_);
        const int rc = u.blob(1, account).step();
        if (rc == SQLITE_ROW) {
          outcome = ClaimOutcome::AccountHasOther;
          return true;
        }
        if (rc != SQLITE_DONE) return false;
      }
      Use u(insert_username_);
      return u.text(1, name).blob(2, account).integer(3, now).run();
    });
    if (!ok) return Err{StoreError::Unavailable};
    return outcome;
  }

  Result<std::optional<UsernameRecord>, StoreError> find_username(std::string_view name) override {
    return durable_read([&]() -> Result<std::optional<UsernameRecord>, StoreError> {
      Use u(read_username_owner_);
      const int rc = u.text(1, name).step();
      if (rc == SQLITE_DONE) return std::optional<UsernameRecord>{};
      if (rc != SQLITE_ROW) return read_fail();
      UsernameRecord rec{std::string(name), {}};
      if (!to_account(u.blob_at(0), rec.account)) return read_fail();
      return std::optional<UsernameRecord>{std::move(rec)};
    });
  }

  Result<std::vector<UsernameRecord>, StoreError> usernames() override {
    return durable_read([&]() -> Result<std::vector<UsernameRecord>, StoreError> {
      std::vector<UsernameRecord> out;
      Use u(read_all_usernames_);
      for (;;) {
        const int rc = u.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return read_fail();
        UsernameRecord rec{u.text_at(0), {}};
        if (!to_account(u.blob_at(1), rec.account)) return read_fail();
        out.push_back(std::move(rec));
      }
      return out;
    });
  }

  Result<EnqueueOutcome, StoreError> enqueue_digested(const AccountId& route, ByteView ciphertext,
                                                      const MessageDigest& digest, std::int64_t now,
                                                      std::int64_t expires_at,
                                                      const QueueLimits& limits) override {
    EnqueueOutcome outcome = EnqueueOutcome::StorageFull;
    // Answered only once the commit that holds it is durable.
    const bool ok = write([&] {
      auto r = enqueue_one(route, ciphertext, digest, now, expires_at, limits);
      if (!r.ok()) return false;
      outcome = *r;
      return true;
    });
    if (!ok) return Err{StoreError::Unavailable};
    return outcome;
  }

  Result<std::optional<Blob>, StoreError> poll(const AccountId& route, std::int64_t proof_timestamp,
                                               std::int64_t now,
                                               std::int64_t ack_window_s) override {
    const AccountId key = proof_key(route);
    const auto newest = newest_of(key);
    if (newest && proof_timestamp < *newest) return std::optional<Blob>{};
    // A poll that finds its queue empty has nothing to serve or acknowledge, so it is
    // answered from the read connection, beside the writer, and writes nothing: a newer
    // proof is kept in memory at once and goes to the file with the next commit, or the
    // next checkpoint's. A crash may lose those few seconds of proofs, which only lets a
    // replay of an older one be served what a poll would be served: ciphertext, again.
    auto head = has_head(route, now);
    if (!head.ok()) return Err{head.error()};
    if (!*head) {
      // Like a poll that writes, answered without waiting for the disk.
      if (sync_failed()) return Err{StoreError::Unavailable};
      if (!raise_mark_past(proof_timestamp)) return Err{StoreError::Unavailable};
      note_newest(key, proof_timestamp);
      return std::optional<Blob>{};
    }
    std::optional<Blob> served;
    // Answered once committed, without waiting for the disk: a crash can only take back the
    // served mark, the acknowledgement and the proof with it, and costs the receiver a
    // repeated delivery, which it drops.
    const bool ok =
        write([&] { return poll_in_batch(route, key, proof_timestamp, now, ack_window_s, served); },
              Wait::Commit);
    if (!ok) return Err{StoreError::Unavailable};
    return served;
  }

  Result<bool, StoreError> has_pending(const AccountId& route, std::int64_t now) override {
    return has_head(route, now);
  }

  Result<std::optional<std::int64_t>, StoreError> newest_proof(const AccountId& route) override {
    return newest_of(proof_key(route));
  }

  Result<void, StoreError> purge(std::int64_t now) override {
    const bool ok = write([&] {
      for (Stmt* stmt : {&purge_messages_, &purge_delivered_, &purge_pairings_}) {
        Use u(*stmt);
        if (!u.integer(1, now).run()) return false;
      }
      const std::int64_t cutoff = now - kForgetProofAfterS;
      {
        Use u(purge_newest_proofs_);
        if (!u.integer(1, cutoff).run()) return false;
      }
      {
        std::lock_guard lock(proof_mu_);
        while (!proofs_by_time_.empty() && proofs_by_time_.begin()->first < cutoff) {
          newest_proof_.erase(proofs_by_time_.begin()->second);
          proofs_by_time_.erase(proofs_by_time_.begin());
        }
        if (proof_floor_ && *proof_floor_ < cutoff) proof_floor_.reset();
        if (mark_ && *mark_ < cutoff) mark_.reset();
      }
      deleted_since_checkpoint_ = true;
      queue_counts_.clear();
      return recount_stored_bytes();
    });
    if (!ok) return Err{StoreError::Unavailable};
    return {};
  }

  Result<void, StoreError> checkpoint() override {
    if (!save_unsaved_proofs()) return Err{StoreError::Unavailable};
    {
      std::lock_guard lock(mu_);
      if (!deleted_since_checkpoint_) return {};
    }
    // The bulk is copied beside the writers, so that the truncation below, which holds them
    // back, has only what came in meanwhile left to copy.
    std::lock_guard copying(copy_run_mu_);
    copy_in_passes();
    std::lock_guard lock(mu_);
    if (!deleted_since_checkpoint_) return {};
    // TRUNCATE empties the journal, so the frames that held deleted messages are gone;
    // secure_delete already zeroed them in the database pages.
    int log_frames = 0;
    int done_frames = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                             &done_frames);
    check_copy(rc);
    if (rc != SQLITE_OK) return fail();
    deleted_since_checkpoint_ = false;
    return {};
  }

 private:
  // A proof is accepted within 300 s of the clock, so once the newest accepted timestamp
  // is this far behind it, every older one is refused as stale anyway.
  static constexpr std::int64_t kForgetProofAfterS = 600;

  // One write, run inside the transaction of its batch and answered once that is durable.
  // `run` says false on a storage failure, which fails the batch.
  struct Op {
    std::function<bool()> run;
    std::condition_variable cv;
    bool queued = true;
    bool ok = false;
    bool done = false;
    std::uint64_t seq = 0;
  };

  // What a write's answer waits for.
  enum class Wait { Disk, Commit };

  // Whatever arrives while a batch is being written waits for the next one, which the
  // first of its writers runs for all: submits, acknowledgements and proofs share one
  // commit, and those answered only from the disk share its fsync. The fsync is made
  // outside every lock, so the next batch is written while the previous one reaches the
  // disk.
  template <class F>
  bool write(F&& body, Wait wait = Wait::Disk) {
    Op op;
    op.run = std::ref(body);
    std::unique_lock lock(queue_mu_);
    queue_.push_back(&op);
    while (!op.done) {
      // A writer whose op is in a batch already only waits for its answer.
      if (writing_ || !op.queued) {
        op.cv.wait(lock);
        continue;
      }
      writing_ = true;
      std::vector<Op*> batch;
      batch.swap(queue_);
      for (Op* o : batch)
        o->queued = false;
      lock.unlock();
      const Committed committed = write_batch(batch);
      lock.lock();
      writing_ = false;
      // The next batch is run by one of its own writers.
      if (!queue_.empty()) queue_.front()->cv.notify_one();
      lock.unlock();
      for (std::size_t i = 0; i < batch.size(); ++i)
        finish(batch[i], committed.ok[i], committed.seq);
      lock.lock();
    }
    lock.unlock();
    // Each writer waits for the disk itself, so that one whose answer needs only the commit
    // is not held by the fsync of its batch; the fsyncs of one batch's writers are shared.
    if (op.ok && wait == Wait::Disk) op.ok = make_durable(op.seq);
    return op.ok;
  }

  // Told under the lock: once its writer sees `done` it may return and take the Op away.
  void finish(Op* op, bool ok, std::uint64_t seq) {
    std::lock_guard lock(queue_mu_);
    op->ok = ok;
    op->seq = seq;
    op->done = true;
    op->cv.notify_one();
  }

  // What a batch's transaction came to: the commit's place in the order of commits and
  // whether each write is in it.
  struct Committed {
    std::uint64_t seq = 0;
    std::vector<bool> ok;
  };

  // One transaction for the whole batch, committed without waiting for the disk; a failure
  // fails every write in it, so nothing is reported stored unless the commit is durable.
  Committed write_batch(const std::vector<Op*>& batch) {
    std::lock_guard lock(mu_);
    // What the background copy left is copied before this transaction begins, which then
    // starts the journal afresh instead of growing it.
    if (copy_left_.exchange(false, std::memory_order_acq_rel)) (void)copy_journal(db_);
    const bool refused = sync_failed();
    bool ok = !refused && run(begin_);
    for (std::size_t i = 0; ok && i < batch.size(); ++i)
      ok = batch[i]->run();
    UnsavedProofs proofs = take_unsaved_proofs();
    ok = ok && save_proofs(proofs);
    Committed out;
    {
      // Numbered before it can be seen, so a reader that saw it waits for its fsync.
      std::lock_guard sync(sync_mu_);
      out.seq = ++committed_seq_;
    }
    ok = ok && run(commit_);
    {
      std::lock_guard sync(sync_mu_);
      written_seq_ = out.seq;
      if (written_waiters_ > 0) written_cv_.notify_all();
    }
    if (ok) {
      for (auto& then : after_commit_)
        then();
    } else {
      // Refused after a failed sync, which was said once already.
      if (!refused) (void)log_failure();
      if (sqlite3_get_autocommit(db_) == 0) (void)run(rollback_);
      give_back_unsaved_proofs(std::move(proofs));
      // What the writes counted of their own rows is gone with them.
      queue_counts_.clear();
      (void)recount_stored_bytes();
    }
    after_commit_.clear();
    out.ok.assign(batch.size(), ok);
    return out;
  }

  // The commits up to `seq` are on disk once the journal they were written to is. An fsync
  // covers every commit written before it began, so a batch waits for one begun after it
  // was written, or else begins its own beside those still running for earlier batches:
  // it never waits for an fsync that cannot cover it.
  bool make_durable(std::uint64_t seq) {
    std::unique_lock lock(sync_mu_);
    for (;;) {
      if (sync_failed_) return false;
      if (durable_seq_ >= seq) return true;
      if (syncing_seq_ < seq) break;
      sync_cv_.wait(lock);
    }
    const std::uint64_t target = written_seq_;
    syncing_seq_ = target;
    const std::uint64_t ticket = ++syncs_begun_;
    syncs_running_.insert(ticket);
    // Linux tells a writeback error once to each open file of the journal, so syncs that run
    // at once use descriptors of their own: each hears of any page lost meanwhile.
    sync_cv_.wait(lock, [&] { return !free_wal_fds_.empty(); });
    const int fd = free_wal_fds_.back();
    free_wal_fds_.pop_back();
    lock.unlock();
    const int error = env_->sync_data(fd);
    lock.lock();
    free_wal_fds_.push_back(fd);
    syncs_running_.erase(ticket);
    sync_cv_.notify_all();
    if (error != 0) {
      const bool first = !sync_failed_;
      sync_failed_ = true;
      lock.unlock();
      if (first)
        storage_failed(std::string("fsync of the journal failed: ") + std::strerror(error));
      return false;
    }
    // A commit is read back after a crash only if every frame before it is, so the sync
    // counts once those begun before it, for earlier commits, have succeeded too.
    sync_cv_.wait(lock, [&] {
      return sync_failed_ || syncs_running_.empty() || *syncs_running_.begin() > ticket;
    });
    if (sync_failed_) return false;
    durable_seq_ = std::max(durable_seq_, target);
    sync_cv_.notify_all();
    return true;
  }

  // Said once, on whichever thread met it, outside every lock: the store refuses from now
  // on, and the relay's handler may stop the process.
  void storage_failed(const std::string& what) {
    const std::string line = "orvalin-relay: storage error: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (on_storage_failure_) on_storage_failure_(what);
  }

  // A copy of the journal that failed to write or sync the database: SQLite keeps the
  // journal, but a later copy that succeeds would start it afresh over pages the disk lost.
  void check_copy(int rc) {
    if ((rc & 0xff) != SQLITE_IOERR) return;
    {
      std::lock_guard lock(sync_mu_);
      if (sync_failed_) return;
      sync_failed_ = true;
      sync_cv_.notify_all();
    }
    storage_failed(std::string("copying the journal into the database failed: ") +
                   sqlite3_errstr(rc));
  }

  bool sync_failed() {
    std::lock_guard lock(sync_mu_);
    return sync_failed_;
  }

  // The journal is copied into the database once it holds this many pages (16 MiB). The
  // copy runs beside the writers, but the journal can start afresh only at a write that
  // begins with every page copied, so the writer copies the last few itself, and waits for
  // the disk twice while it does: four times SQLite's default of 1000 pages makes that
  // stall a quarter as often, for a journal that much larger.
  static constexpr int kCopyAtPages = 4000;
  static constexpr int kWriterCopiesPages = 64;
  static constexpr int kCopyPasses = 8;

  // After each commit, on the writer, with the journal's size in pages.
  static int on_journal_grown(void* self, sqlite3*, const char*, int pages) {
    auto* store = static_cast<SqliteStore*>(self);
    if (pages >= kCopyAtPages) {
      {
        std::lock_guard lock(store->copy_mu_);
        store->copy_wanted_ = true;
      }
      store->copy_cv_.notify_one();
    }
    return SQLITE_OK;
  }

  // A passive copy: it takes no writer's lock and waits for no reader. It syncs the journal
  // before it writes the database and the database after, as SQLite's own does, so the
  // database never holds a page the journal could still lose. Says the journal's pages when
  // it began, or -1 when it could not run.
  int copy_journal(sqlite3* db) {
    int pages = 0;
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
    check_copy(rc);
    // Busy only while another copy runs; a failure shows again at the next one.
    if (rc != SQLITE_OK || pages < 0) return -1;
    return pages;
  }

  void copy_journal_in_background() {
    for (;;) {
      {
        std::unique_lock lock(copy_mu_);
        // Not again before the writer has copied what the last round left: the two copies
        // would keep each other busy.
        copy_cv_.wait(lock, [&] {
          return (copy_wanted_ && !copy_left_.load(std::memory_order_acquire)) || copy_stop_;
        });
        if (copy_stop_) return;
        copy_wanted_ = false;
      }
      std::lock_guard copying(copy_run_mu_);
      copy_in_passes();
      // Whatever came in during the last pass, even nothing, is the writer's: the journal
      // starts afresh only at a write that begins with every page copied.
      copy_left_.store(true, std::memory_order_release);
    }
  }

  // Beside the writers, under copy_run_mu_: each pass copies what the writers added during
  // the last, until that is little.
  void copy_in_passes() {
    int before = -1;
    for (int pass = 0; pass < kCopyPasses; ++pass) {
      const int pages = copy_journal(checkpointer_db_);
      if (pages < 0 || (before >= 0 && pages - before <= kWriterCopiesPages)) break;
      before = pages;
    }
  }

  // A read on the read connection, answered once what it saw is on disk: a card or a name
  // is never shown that a crash could take back.
  template <class F>
  auto durable_read(F&& read) -> decltype(read()) {
    auto out = [&] {
      std::lock_guard lock(read_mu_);
      return read();
    }();
    if (out.ok() && !seen_is_durable()) return Err{StoreError::Unavailable};
    return out;
  }

  // After a read on the read connection: it may have seen commits still on their way to
  // the disk, so it is answered once they are there. A commit whose writers did not wait for
  // the disk has nobody else to sync it, so the reader does.
  bool seen_is_durable() {
    std::uint64_t seen = 0;
    {
      std::unique_lock lock(sync_mu_);
      seen = committed_seq_;
      ++written_waiters_;
      written_cv_.wait(lock, [&] { return written_seq_ >= seen || sync_failed_; });
      --written_waiters_;
    }
    return make_durable(seen);
  }

  bool run(const Stmt& stmt) {
    Use u(stmt);
    return u.run();
  }

  bool poll_in_batch(const AccountId& route, const AccountId& key, std::int64_t proof_timestamp,
                     std::int64_t now, std::int64_t ack_window_s, std::optional<Blob>& served) {
    const auto newest = newest_of(key);
    if (newest && proof_timestamp < *newest) return true;
    std::uint64_t acked_bytes = 0;
    std::optional<MessageDigest> delivered;
    for (int pass = 0; pass < 2; ++pass) {
      std::int64_t id = 0;
      {
        Use u(queue_head_);
        const int rc = u.blob(1, route).integer(2, now).step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return false;
        id = u.int_at(0);
        const bool same_loop = !u.is_null(1) && u.int_at(1) == proof_timestamp;
        const bool in_time =
            !u.is_null(3) && now >= u.int_at(3) && now - u.int_at(3) <= ack_window_s;
        if (pass == 0 && same_loop && in_time) {
          const Blob digest_blob = u.blob_at(4);
          MessageDigest digest{};
          if (digest_blob.size() != digest.size()) return false;
          std::copy(digest_blob.begin(), digest_blob.end(), digest.begin());
          acked_bytes += static_cast<std::uint64_t>(u.bytes_at(2));
          if (!acknowledge(id, route, digest, u.int_at(5))) return false;
          delivered = digest;
          continue;
        }
        served = u.blob_at(2);
      }
      Use u(mark_served_);
      if (!u.integer(1, id).integer(2, proof_timestamp).integer(3, now).run()) return false;
      break;
    }
    // Kept in the file with this commit, so that a restart does not give a replayed older
    // proof the queue.
    note_newest(key, proof_timestamp);
    if (delivered) {
      if (const auto use = queue_counts_.find(route); use != queue_counts_.end()) {
        use->second.count -= std::min<std::size_t>(use->second.count, 1);
        use->second.bytes -= std::min(use->second.bytes, acked_bytes);
      }
      stored_bytes_.fetch_sub(std::min(stored_bytes_.load(), acked_bytes));
      deleted_since_checkpoint_ = true;
      if (on_delivered_) {
        const MessageDigest digest = *delivered;
        after_commit_.push_back([this, &route, digest] { on_delivered_(route, digest); });
      }
    }
    return true;
  }

  // The key a route's newest proof is kept under: keyed by a secret of the relay's, so the
  // file alone does not tell when a given account last polled.
  AccountId proof_key(const AccountId& route) const {
    static constexpr std::string_view kLabel = "newest proof of a route";
    const auto mac = platform::crypto::hmac_sha256(
        proof_secret_.span(),
        {ByteView(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()),
         ByteView(route)});
    AccountId out{};
    std::copy(mac.data(), mac.data() + out.size(), out.begin());
    return out;
  }

  // The newest proof taken for the key, or the floor that routes not kept one by one
  // must prove past.
  std::optional<std::int64_t> newest_of(const AccountId& key) {
    std::lock_guard lock(proof_mu_);
    if (const auto it = newest_proof_.find(key); it != newest_proof_.end())
      return std::max(it->second, proof_floor_.value_or(it->second));
    return proof_floor_;
  }

  // Proof rows not yet in the file: keys whose newest time changed, keys that gave way at
  // the cap, and whether the floor rose.
  struct UnsavedProofs {
    std::set<AccountId> changed;
    std::set<AccountId> gone;
    bool floor = false;
    bool empty() const { return changed.empty() && gone.empty() && !floor; }
  };

  // Taken at once in memory, so the next poll sees it. Past the cap the oldest route gives
  // way and the floor rises to its time, so a replay on it is still refused.
  void note_newest(const AccountId& key, std::int64_t ts) {
    std::lock_guard lock(proof_mu_);
    if (const auto it = newest_proof_.find(key); it != newest_proof_.end() && it->second >= ts)
      return;
    set_newest(key, ts);
    unsaved_.changed.insert(key);
    for (const AccountId& gone : trim_proofs()) {
      unsaved_.changed.erase(gone);
      unsaved_.gone.insert(gone);
      unsaved_.floor = true;
    }
  }

  UnsavedProofs take_unsaved_proofs() {
    std::lock_guard lock(proof_mu_);
    return std::exchange(unsaved_, UnsavedProofs{});
  }

  // After a failed commit: what it held is still to be saved.
  void give_back_unsaved_proofs(UnsavedProofs proofs) {
    std::lock_guard lock(proof_mu_);
    for (const AccountId& key : proofs.gone)
      if (!unsaved_.changed.contains(key)) unsaved_.gone.insert(key);
    for (const AccountId& key : proofs.changed)
      if (!unsaved_.gone.contains(key)) unsaved_.changed.insert(key);
    unsaved_.floor = unsaved_.floor || proofs.floor;
  }

  // In the writer's transaction, with the times as memory has them now.
  bool save_proofs(const UnsavedProofs& proofs) {
    if (proofs.empty()) return true;
    for (const AccountId& gone : proofs.gone) {
      Use u(delete_newest_proof_);
      if (!u.blob(1, gone).run()) return false;
    }
    std::vector<std::pair<AccountId, std::int64_t>> rows;
    {
      std::lock_guard lock(proof_mu_);
      for (const AccountId& key : proofs.changed)
        if (const auto it = newest_proof_.find(key); it != newest_proof_.end())
          rows.emplace_back(key, it->second);
      if (proofs.floor && proof_floor_) rows.emplace_back(kFloorKey, *proof_floor_);
    }
    for (const auto& [key, ts] : rows) {
      Use u(put_newest_proof_);
      if (!u.blob(1, key).integer(2, ts).run()) return false;
    }
    return true;
  }

  // Before a proof is kept in memory only, the file holds a mark past it: a store that did
  // not close takes the mark as its floor when it opens again, so a replay of a proof that
  // was lost is still refused, and a client whose proof falls below it is told the mark and
  // proves past it.
  bool raise_mark_past(std::int64_t ts) {
    {
      std::lock_guard lock(proof_mu_);
      if (mark_ && *mark_ >= ts) return true;
    }
    const std::int64_t mark = ts + kMarkAheadS;
    const bool ok = write([&] {
      Use u(put_newest_proof_);
      return u.blob(1, kMarkKey).integer(2, mark).run();
    });
    if (!ok) return false;
    std::lock_guard lock(proof_mu_);
    mark_ = std::max(mark_.value_or(mark), mark);
    return true;
  }

  // On closing, every proof goes to the file and the mark is no longer needed.
  void close_proofs() {
    const bool ok = write([&] {
      Use u(delete_newest_proof_);
      return u.blob(1, kMarkKey).run();
    });
    if (ok) mark_.reset();
  }

  // A commit of its own for proofs that no other commit took along.
  bool save_unsaved_proofs() {
    {
      std::lock_guard lock(proof_mu_);
      if (unsaved_.empty()) return true;
    }
    return write([] { return true; });
  }

  // Under proof_mu_.
  void set_newest(const AccountId& key, std::int64_t ts) {
    const auto [it, fresh] = newest_proof_.try_emplace(key, ts);
    if (!fresh) {
      proofs_by_time_.erase({it->second, key});
      it->second = ts;
    }
    proofs_by_time_.emplace(ts, key);
  }

  // Under proof_mu_: the keys that gave way.
  std::vector<AccountId> trim_proofs() {
    std::vector<AccountId> evicted;
    while (newest_proof_.size() > max_route_proofs_) {
      const auto oldest = proofs_by_time_.begin();
      proof_floor_ = std::max(proof_floor_.value_or(oldest->first), oldest->first);
      evicted.push_back(oldest->second);
      newest_proof_.erase(oldest->second);
      proofs_by_time_.erase(oldest);
    }
    return evicted;
  }

  Result<bool, StoreError> has_head(const AccountId& route, std::int64_t now) {
    std::lock_guard lock(read_mu_);
    Use u(read_has_head_);
    const int rc = u.blob(1, route).integer(2, now).step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return read_fail();
  }

  // What one route's queue holds.
  struct QueueUse {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  using QueueCounts = std::unordered_map<AccountId, QueueUse, AccountHash>;

  Result<EnqueueOutcome, StoreError> enqueue_one(const AccountId& route, ByteView ciphertext,
                                                 const MessageDigest& digest, std::int64_t now,
                                                 std::int64_t expires_at,
                                                 const QueueLimits& limits) {
    bool expired_copy = false;
    {
      Use u(find_digest_);
      const int rc = u.blob(1, route).blob(2, digest).step();
      if (rc == SQLITE_ROW) {
        if (u.int_at(0) > now) return EnqueueOutcome::Duplicate;
        expired_copy = true;
      } else if (rc != SQLITE_DONE) {
        return Err{StoreError::Unavailable};
      }
    }
    {
      Use u(find_delivered_);
      const int rc = u.blob(1, delivered_marker(route, digest)).integer(2, now).step();
      if (rc == SQLITE_ROW) return EnqueueOutcome::Delivered;
      if (rc != SQLITE_DONE) return Err{StoreError::Unavailable};
    }
    if (expired_copy) {
      Use u(drop_expired_digest_);
      if (!u.blob(1, route).blob(2, digest).integer(3, now).run())
        return Err{StoreError::Unavailable};
      // The count of the route is taken afresh below.
      queue_counts_.erase(route);
    }
    auto use = queue_use(route, now);
    if (!use.ok()) return Err{StoreError::Unavailable};
    QueueUse& known = **use;
    if (known.count >= limits.max_queue || known.bytes > limits.max_queue_bytes ||
        ciphertext.size() > limits.max_queue_bytes - known.bytes)
      return EnqueueOutcome::QueueFull;
    const std::uint64_t held = stored_bytes_.load();
    if (held > limits.max_stored_bytes || ciphertext.size() > limits.max_stored_bytes - held)
      return EnqueueOutcome::StorageFull;
    {
      Use u(insert_message_);
      if (!u.blob(1, route)
               .blob(2, digest)
               .blob(3, ciphertext)
               .integer(4, now)
               .integer(5, expires_at)
               .run())
        return Err{StoreError::Unavailable};
    }
    // Counted at once, for the writes after it in the batch; a failed batch counts again.
    stored_bytes_.fetch_add(ciphertext.size());
    ++known.count;
    known.bytes += ciphertext.size();
    return EnqueueOutcome::Stored;
  }

  // Messages and bytes queued on the route. Counting rows on every submit costs a look at
  // every queued message, so the use is kept once taken; messages that expired meanwhile
  // count until the next purge.
  Result<QueueUse*, StoreError> queue_use(const AccountId& route, std::int64_t now) {
    auto known = queue_counts_.find(route);
    if (known == queue_counts_.end()) {
      Use u(count_queue_);
      if (u.blob(1, route).integer(2, now).step() != SQLITE_ROW)
        return Err{StoreError::Unavailable};
      const QueueUse counted{static_cast<std::size_t>(u.int_at(0)),
                             static_cast<std::uint64_t>(u.int_at(1))};
      known = queue_counts_.emplace(route, counted).first;
    }
    return &known->second;
  }

  // The row goes; what stays is only the marker that keeps a late retry of the same
  // ciphertext from being queued a second time.
  bool acknowledge(std::int64_t id, const AccountId& route, const MessageDigest& digest,
                   std::int64_t expires_at) {
    {
      Use u(insert_delivered_);
      if (!u.blob(1, delivered_marker(route, digest)).integer(2, day_of(expires_at)).run())
        return false;
    }
    Use u(delete_message_);
    return u.integer(1, id).run();
  }

  bool load_newest_proofs() {
    Use u(all_newest_proofs_);
    for (;;) {
      const int rc = u.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return false;
      AccountId key{};
      if (!to_account(u.blob_at(0), key)) continue;
      if (key == kMarkKey) {
        mark_ = u.int_at(1);
      } else if (key == kFloorKey) {
        proof_floor_ = std::max(proof_floor_.value_or(u.int_at(1)), u.int_at(1));
      } else {
        set_newest(key, u.int_at(1));
      }
    }
    // A smaller cap than the file was written under: the rows beyond it go at the next
    // purge, the floor already covers them.
    (void)trim_proofs();
    // The mark stays in the file only when the store did not close: proofs of polls that
    // found nothing may be lost, and none of them was past it.
    if (mark_) {
      proof_floor_ = std::max(proof_floor_.value_or(*mark_), *mark_);
      unsaved_.floor = true;
    }
    return true;
  }

  bool recount_stored_bytes() {
    Use u(stored_bytes_query_);
    if (u.step() != SQLITE_ROW) return false;
    stored_bytes_.store(static_cast<std::uint64_t>(u.int_at(0)));
    return true;
  }

  std::vector<std::pair<Stmt*, const char*>> statement_table() {
    return {
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&card_was_replaced_, "SELECT 1 FROM replaced_cards WHERE account = ?1 AND digest = ?2"},
        {&remember_replaced_,
         "INSERT OR IGNORE INTO replaced_cards(account, digest) VALUES(?1, ?2)"},
        {&put_card_,
         "INSERT INTO cards(account, card, updated_at) VALUES(?1, ?2, ?3) "
         "ON CONFLICT(account) DO UPDATE SET card = excluded.card, updated_at = "
         "excluded.updated_at"},
        {&get_card_, kGetCard},
        {&drop_expired_code_, "DELETE FROM pairings WHERE code = ?1 AND expires_at <= ?2"},
        {&insert_pairing_,
         "INSERT OR IGNORE INTO pairings(code, owner, card, created_at, expires_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&get_pairing_, "SELECT card, expires_at FROM pairings WHERE code = ?1"},
        {&delete_pairing_, "DELETE FROM pairings WHERE code = ?1"},
        {&username_owner_, kUsernameOwner},
        {&username_of_account_, "SELECT name FROM usernames WHERE account = ?1"},
        {&insert_username_, "INSERT INTO usernames(name, account, created_at) VALUES(?1, ?2, ?3)"},
        {&find_digest_, "SELECT expires_at FROM messages WHERE route = ?1 AND digest = ?2"},
        {&drop_expired_digest_,
         "DELETE FROM messages WHERE route = ?1 AND digest = ?2 AND expires_at <= ?3"},
        {&count_queue_,
         "SELECT COUNT(*), COALESCE(SUM(LENGTH(ciphertext)), 0) FROM messages WHERE route = ?1 "
         "AND ciphertext IS NOT NULL AND expires_at > ?2"},
        {&insert_message_,
         "INSERT INTO messages(route, digest, ciphertext, created_at, expires_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&queue_head_,
         "SELECT id, served_ts, ciphertext, served_at, digest, expires_at FROM messages "
         "WHERE route = ?1 AND ciphertext IS NOT NULL AND expires_at > ?2 ORDER BY id LIMIT 1"},
        {&mark_served_, "UPDATE messages SET served_ts = ?2, served_at = ?3 WHERE id = ?1"},
        {&delete_message_, "DELETE FROM messages WHERE id = ?1"},
        {&find_delivered_, "SELECT 1 FROM delivered WHERE marker = ?1 AND expires_at > ?2"},
        {&insert_delivered_,
         "INSERT INTO delivered(marker, expires_at) VALUES(?1, ?2) "
         "ON CONFLICT(marker) DO UPDATE SET expires_at = MAX(expires_at, excluded.expires_at)"},
        {&stored_bytes_query_,
         "SELECT COALESCE(SUM(LENGTH(ciphertext)), 0) FROM messages WHERE ciphertext IS NOT NULL"},
        {&purge_messages_, "DELETE FROM messages WHERE expires_at <= ?1"},
        {&purge_delivered_, "DELETE FROM delivered WHERE expires_at <= ?1"},
        {&purge_pairings_, "DELETE FROM pairings WHERE expires_at <= ?1"},
        {&put_newest_proof_,
         "INSERT INTO route_proof_keys(route_key, newest) VALUES(?1, ?2) "
         "ON CONFLICT(route_key) DO UPDATE SET newest = MAX(newest, excluded.newest)"},
        {&delete_newest_proof_, "DELETE FROM route_proof_keys WHERE route_key = ?1"},
        {&all_newest_proofs_, "SELECT route_key, newest FROM route_proof_keys"},
        {&purge_newest_proofs_, "DELETE FROM route_proof_keys WHERE newest < ?1"},
    };
  }

  std::vector<std::pair<Stmt*, const char*>> reader_statement_table() {
    return {
        {&read_card_, kGetCard},
        {&read_username_owner_, kUsernameOwner},
        {&read_all_usernames_, "SELECT name, account FROM usernames ORDER BY seq"},
        {&read_has_head_,
         "SELECT 1 FROM messages WHERE route = ?1 AND ciphertext IS NOT NULL AND expires_at > ?2 "
         "LIMIT 1"},
    };
  }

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
  // How far the mark is put past a proof that needs it, so that it is written about once a
  // minute while polls keep coming.
  static constexpr std::int64_t kMarkAheadS = 60;

  StoreError log_failure(sqlite3* db) {
    std::string line = "orvalin-relay: storage error: ";
    line += sqlite3_errmsg(db);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return StoreError::Unavailable;
  }
  StoreError log_failure() { return log_failure(db_); }
  Err<StoreError> fail() { return Err{log_failure()}; }
  // Under read_mu_.
  Err<StoreError> read_fail() { return Err{log_failure(reader_)}; }

  sqlite3* db_;
  sqlite3* reader_;
  const platform::crypto::SecretArray<32> proof_secret_;
  const std::size_t max_route_proofs_;
  // The writer connection and what only the writer changes.
  std::mutex mu_;
  std::atomic<std::uint64_t> stored_bytes_{0};
  bool deleted_since_checkpoint_ = false;
  QueueCounts queue_counts_;
  std::vector<std::function<void()>> after_commit_;
  // Writes waiting for the next batch, and whether one is being written.
  std::mutex queue_mu_;
  std::vector<Op*> queue_;
  bool writing_ = false;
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
  // Syncs numbered as they begin, and those not yet ended.
  std::uint64_t syncs_begun_ = 0;
  std::set<std::uint64_t> syncs_running_;
  bool sync_failed_ = false;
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
  // The read connection.
  std::mutex read_mu_;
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
  Stmt read_card_, read_username_owner_, read_all_usernames_, read_has_head_;
};

std::string pragma_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (p != nullptr) out = p;
  }
  sqlite3_finalize(stmt);
  return out;
}

std::optional<std::int64_t> pragma_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::int64_t> out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    out = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return out;
}

bool has_column(sqlite3* db, const char* table, std::string_view column) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = std::string("PRAGMA table_info(") + table + ")";
  bool found = false;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (name != nullptr && column == name) found = true;
    }
  }
  sqlite3_finalize(stmt);
  return found;
}

// Proof rows of earlier versions were not keyed under the relay's secret and cannot be
// carried over one by one; the newest of them becomes the floor, so that no proof older than
// one they held is taken again while it is still within its window.
constexpr const char* kDropUnkeyedProofs = R"sql(
BEGIN IMMEDIATE;
INSERT INTO route_proof_keys(route_key, newest)
  SELECT zeroblob(32), MAX(newest) FROM route_proofs WHERE true HAVING MAX(newest) IS NOT NULL
  ON CONFLICT(route_key) DO UPDATE SET newest = MAX(newest, excluded.newest);
DROP TABLE route_proofs;
COMMIT;
)sql";

bool has_table(sqlite3* db, const char* table) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                         &stmt, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC) == SQLITE_OK)
    found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found;
}

// Files of earlier versions: the serve time was not kept, and a delivered message kept
// its row (route, digest, times) instead of a bare marker.
bool upgrade_schema(sqlite3* db) {
  if (has_table(db, "route_proofs") &&
      sqlite3_exec(db, kDropUnkeyedProofs, nullptr, nullptr, nullptr) != SQLITE_OK) {
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  if (!has_column(db, "messages", "served_at") &&
      sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN served_at INTEGER", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return false;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* mark = nullptr;
  ok = sqlite3_prepare_v2(db,
                          "SELECT route, digest, expires_at FROM messages WHERE ciphertext IS NULL",
                          -1, &rows, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO delivered(marker, expires_at) VALUES(?1, ?2)",
                          -1, &mark, nullptr) == SQLITE_OK;
  while (ok) {
    const int rc = sqlite3_step(rows);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ok = false;
      break;
    }
    AccountId route{};
    platform::crypto::Sha256Digest digest{};
    const auto* r = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows, 0));
    const auto* d = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows, 1));
    if (r == nullptr || d == nullptr || sqlite3_column_bytes(rows, 0) != 32 ||
        sqlite3_column_bytes(rows, 1) != 32)
      continue;
    std::copy(r, r + 32, route.begin());
    std::copy(d, d + 32, digest.begin());
    const auto marker = delivered_marker(route, digest);
    sqlite3_reset(mark);
    sqlite3_bind_blob(mark, 1, marker.data(), static_cast<int>(marker.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(mark, 2, day_of(sqlite3_column_int64(rows, 2)));
    ok = sqlite3_step(mark) == SQLITE_DONE;
  }
  sqlite3_finalize(rows);
  sqlite3_finalize(mark);
  ok = ok && sqlite3_exec(db, "DELETE FROM messages WHERE ciphertext IS NULL", nullptr, nullptr,
                          nullptr) == SQLITE_OK;
  return sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

// The disk itself.
class DiskEnv final : public StorageEnv {
 public:
  int sync_data(int fd) override { return ::fdatasync(fd) == 0 ? 0 : errno; }
};

}  // namespace

// The format of the file, kept in SQLite's user_version: 0 before it was kept.
constexpr int kFormatVersion = 1;

std::string newer_format_text(const std::string& path, std::int64_t version) {
  return path + " was made by a newer version of Orvalin (relay database format " +
         std::to_string(version) + ", this relay reads up to " + std::to_string(kFormatVersion) +
         "); refusing to start, nothing was changed";
}

// The format written in the file's header, read without SQLite, which would make a journal
// beside it: 0 for a file that is not there yet or too short to say.
Result<std::int64_t, std::string> format_in_header(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::int64_t{0};
    return Err{"cannot read " + path + ": " + std::strerror(errno)};
  }
  std::array<std::uint8_t, 64> header{};
  const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(header.size())) return std::int64_t{0};
  // SQLite's header keeps user_version big-endian at offset 60.
  const std::uint32_t raw = (std::uint32_t{header[60]} << 24) | (std::uint32_t{header[61]} << 16) |
                            (std::uint32_t{header[62]} << 8) | std::uint32_t{header[63]};
  return static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
}

// The key of de-duplication. OpenSSL's SHA-256 uses the processor's SHA instructions,
// several times faster on the large messages than the portable one.
MessageDigest message_digest(ByteView ciphertext) {
  MessageDigest out{};
  unsigned int size = 0;
  static const std::uint8_t kEmpty = 0;
  const bool done = EVP_Digest(ciphertext.empty() ? &kEmpty : ciphertext.data(), ciphertext.size(),
                               out.data(), &size, EVP_sha256(), nullptr) == 1;
  if (!done || size != out.size()) return platform::crypto::sha256(ciphertext);
  return out;
}

Result<std::unique_ptr<Store>, std::string> open_sqlite_store(const std::string& path,
                                                              const SqliteStoreOptions& options) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  // A newer build's file is refused before anything beside it is made or changed.
  auto header_format = format_in_header(path);
  if (!header_format.ok()) return Err{std::move(header_format).error()};
  if (*header_format > kFormatVersion) return Err{newer_format_text(path, *header_format)};
  auto proof_secret = load_or_create_key(folder, kRouteProofKeyFile);
  if (!proof_secret.ok()) return Err{std::move(proof_secret).error()};
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return Err{std::move(msg)};
  }
  sqlite3* reader = nullptr;
  sqlite3* checkpointer = nullptr;
  auto fail = [&](std::string what) -> Result<std::unique_ptr<Store>, std::string> {
    sqlite3* culprit = checkpointer != nullptr ? checkpointer : reader != nullptr ? reader : db;
    std::string msg = path + ": " + what + ": " + sqlite3_errmsg(culprit);
    sqlite3_close_v2(db);
    sqlite3_close_v2(reader);
    sqlite3_close_v2(checkpointer);
    return Err{std::move(msg)};
  };
  sqlite3_busy_timeout(db, 5000);
  // Also what a journal holds that the header does not have yet.
  const auto stored_format = pragma_int(db, "PRAGMA user_version");
  if (!stored_format) return fail("cannot read the format");
  if (*stored_format > kFormatVersion) {
    std::string msg = newer_format_text(path, *stored_format);
    sqlite3_close_v2(db);
    return Err{std::move(msg)};
  }
  if (pragma_text(db, "PRAGMA journal_mode=WAL") != "wal") return fail("cannot enable WAL");
  // The commit itself does not wait for the disk: the store makes the journal durable after
  // it, outside its locks, before anything in it is answered. Checkpoints and the start of
  // a fresh journal still sync as SQLite does.
  if (sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      pragma_text(db, "PRAGMA synchronous") != "1")
    return fail("cannot set synchronous=NORMAL");
  // Queue heads, duplicate markers and the pages being appended to stay in memory; the
  // default of 2 MB makes submits read pages back from the file. Much more only costs
  // fresh memory for every page of a large message.
  if (sqlite3_exec(db, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("cannot size the page cache");
  // Freed pages are zeroed, so a delivered message does not stay in the file.
  if (sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("cannot enable secure_delete");
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("cannot create the schema");
  if (!upgrade_schema(db)) return fail("cannot upgrade the schema");
  // Copied into the database at once, so that an older build reading the header alone
  // already sees it.
  const std::string set_format = "PRAGMA user_version = " + std::to_string(kFormatVersion);
  if (*stored_format != kFormatVersion &&
      (sqlite3_exec(db, set_format.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
       sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr) !=
           SQLITE_OK))
    return fail("cannot write the format");
  // Reads beside the writer: WAL lets them see the last commit while the next one is
  // being made durable.
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail("cannot open a read connection");
  sqlite3_busy_timeout(reader, 5000);
  if (sqlite3_exec(reader, "PRAGMA query_only=ON", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(reader, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("cannot set up the read connection");
  // Copies the journal into the database beside the writer; it syncs as the writer would.
  if (sqlite3_open_v2(path.c_str(), &checkpointer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(checkpointer, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) !=
          SQLITE_OK)
    return fail("cannot open a connection for checkpoints");
  // The journal stays while a connection is open; the folder is synced once so that its
  // name is on disk too.
  // One descriptor for each sync that may run at once.
  constexpr int kWalDescriptors = 4;
  std::vector<int> wal_fds;
  auto close_fds = [&] {
    for (const int fd : wal_fds)
      ::close(fd);
  };
  for (int i = 0; i < kWalDescriptors; ++i) {
    const int fd = ::open((path + "-wal").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      close_fds();
      return fail(std::string("cannot open the journal: ") + std::strerror(error));
    }
    wal_fds.push_back(fd);
  }
  const int wal_fd = wal_fds.front();
  // What opening wrote (the schema, an upgrade) is made durable before anything else.
  SqliteStoreOptions with_env = options;
  if (!with_env.env) with_env.env = std::make_shared<DiskEnv>();
  if (with_env.env->sync_data(wal_fd) != 0 || !platform::files::sync_directory(folder).ok()) {
    close_fds();
    return fail("cannot sync the journal or its folder");
  }
  auto store = std::make_unique<SqliteStore>(db, reader, checkpointer, std::move(wal_fds),
                                             std::move(proof_secret).value(), with_env);
  if (!store->prepare()) {
    std::string msg = path + ": cannot prepare statements: " + sqlite3_errmsg(db) + " / " +
                      sqlite3_errmsg(reader);
    return Err{std::move(msg)};
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace orvalin::relay

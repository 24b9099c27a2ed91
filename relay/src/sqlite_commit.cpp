#include "sqlite_store_impl.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace orvalin::relay::detail {

auto SqliteStore::checkpoint() -> Result<void, StoreError> {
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

// Whatever arrives while a batch is being written waits for the next one, which the
// writer's own thread runs as soon as the last is committed: submits, acknowledgements and
// proofs share one commit, and those answered only from the disk share its fsync. The
// fsync is made outside every lock, so the next batch is written while the previous one
// reaches the disk.
auto SqliteStore::write(const std::function<bool()>& body, Wait wait) -> bool {
  Op op;
  op.run = std::cref(body);
  {
    std::unique_lock lock(queue_mu_);
    queue_.push_back(&op);
    if (queue_.size() == 1) writer_cv_.notify_one();
    op.cv.wait(lock, [&] { return op.done; });
  }
  // Each writer waits for the disk itself, so that one whose answer needs only the commit
  // is not held by the fsync of its batch; the fsyncs of one batch's writers are shared.
  if (op.ok && wait == Wait::Disk) op.ok = make_durable(op.seq);
  return op.ok;
}

// The writer's thread: a batch begins the moment the one before it is committed, without
// waiting for one of its writers to be woken and scheduled first.
auto SqliteStore::write_batches() -> void {
  std::vector<Op*> batch;
  std::unique_lock lock(queue_mu_);
  for (;;) {
    writer_cv_.wait(lock, [&] { return !queue_.empty() || writer_stop_; });
    if (queue_.empty()) return;
    batch.swap(queue_);
    lock.unlock();
    const Committed committed = write_batch(batch);
    lock.lock();
    // Told under the lock: once its writer sees `done` it may return and take the Op away.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->ok = committed.ok[i];
      batch[i]->seq = committed.seq;
      batch[i]->done = true;
      batch[i]->cv.notify_one();
    }
    batch.clear();
  }
}

// One transaction for the whole batch, committed without waiting for the disk; a failure
// fails every write in it, so nothing is reported stored unless the commit is durable.
auto SqliteStore::write_batch(const std::vector<Op*>& batch) -> Committed {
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
auto SqliteStore::make_durable(std::uint64_t seq) -> bool {
  std::unique_lock lock(sync_mu_);
  if (sync_failed_) return false;
  if (durable_seq_ >= seq) return true;
  if (syncing_seq_ >= seq) {
    // Woken only once the disk has it: a wake-up for every sync's end would make each
    // writer queue for the lock again, the batch's writer among them.
    DurableWait& waiting = durable_waits_[seq];
    ++waiting.writers;
    waiting.cv.wait(lock, [&] { return sync_failed_ || durable_seq_ >= seq; });
    if (--waiting.writers == 0) durable_waits_.erase(seq);
    return !sync_failed_;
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
    wake_durable();
    lock.unlock();
    if (first) storage_failed(std::string("fsync of the journal failed: ") + std::strerror(error));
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
  wake_durable();
  return true;
}

// Under sync_mu_: the writers whose commits are on disk, or all of them once the store
// failed.
auto SqliteStore::wake_durable() -> void {
  const auto end = sync_failed_ ? durable_waits_.end() : durable_waits_.upper_bound(durable_seq_);
  for (auto it = durable_waits_.begin(); it != end; ++it)
    it->second.cv.notify_all();
}

// Said once, on whichever thread met it, outside every lock: the store refuses from now
// on, and the relay's handler may stop the process.
auto SqliteStore::storage_failed(const std::string& what) -> void {
  const std::string line = "orvalin-relay: storage error: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (on_storage_failure_) on_storage_failure_(what);
}

// A copy of the journal that failed to write or sync the database: SQLite keeps the
// journal, but a later copy that succeeds would start it afresh over pages the disk lost.
auto SqliteStore::check_copy(int rc) -> void {
  if ((rc & 0xff) != SQLITE_IOERR) return;
  {
    std::lock_guard lock(sync_mu_);
    if (sync_failed_) return;
    sync_failed_ = true;
    sync_cv_.notify_all();
    wake_durable();
  }
  storage_failed(std::string("copying the journal into the database failed: ") +
                 sqlite3_errstr(rc));
}

auto SqliteStore::sync_failed() -> bool {
  return sync_failed_.load();
}

// After each commit, on the writer, with the journal's size in pages.
auto SqliteStore::on_journal_grown(void* self, sqlite3*, const char*, int pages) -> int {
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
auto SqliteStore::copy_journal(sqlite3* db) -> int {
  int pages = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
  check_copy(rc);
  // Busy only while another copy runs; a failure shows again at the next one.
  if (rc != SQLITE_OK || pages < 0) return -1;
  return pages;
}

auto SqliteStore::copy_journal_in_background() -> void {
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
auto SqliteStore::copy_in_passes() -> void {
  int before = -1;
  for (int pass = 0; pass < kCopyPasses; ++pass) {
    const int pages = copy_journal(checkpointer_db_);
    if (pages < 0 || (before >= 0 && pages - before <= kWriterCopiesPages)) break;
    before = pages;
  }
}

// After a read on the read connection: it may have seen commits still on their way to
// the disk, so it is answered once they are there. A commit whose writers did not wait for
// the disk has nobody else to sync it, so the reader does.
auto SqliteStore::seen_is_durable() -> bool {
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

auto SqliteStore::run(const Stmt& stmt) -> bool {
  Use u(stmt);
  return u.run();
}

auto SqliteStore::log_failure() -> StoreError {
  return log_failure(db_);
}

auto SqliteStore::fail() -> Err<StoreError> {
  return Err{log_failure()};
}

// Under the reader's lock.
auto SqliteStore::read_fail(Reader& reader) -> Err<StoreError> {
  return Err{log_failure(reader.db)};
}

}  // namespace orvalin::relay::detail

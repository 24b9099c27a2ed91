#include "sqlite_store_impl.hpp"

#include <algorithm>

namespace orvalin::relay::detail {

auto SqliteStore::enqueue_digested(const AccountId& route, ByteView ciphertext,
                                   const MessageDigest& digest, std::int64_t now,
                                   std::int64_t expires_at, const QueueLimits& limits)
    -> Result<EnqueueOutcome, StoreError> {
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

auto SqliteStore::poll(const AccountId& route, std::int64_t proof_timestamp, std::int64_t now,
                       std::int64_t ack_window_s) -> Result<std::optional<Blob>, StoreError> {
  const AccountId key = proof_key(route);
  const auto newest = newest_of(key);
  if (newest && proof_timestamp < *newest) return std::optional<Blob>{};
  // A poll that finds its queue empty has nothing to serve or acknowledge, so it is
  // answered from the read connection, beside the writer, and writes nothing: a newer
  // proof is kept in memory at once and goes to the file with the next commit, or the
  // next checkpoint's. A crash may lose those proofs; the mark in the file stands for them.
  // A proof too far ahead of the clock for the mark is written as a poll that serves is.
  auto head = has_head(route, now);
  if (!head.ok()) return Err{head.error()};
  if (!*head) {
    // Like a poll that writes, answered without waiting for the disk.
    if (sync_failed()) return Err{StoreError::Unavailable};
    if (raise_mark_past(proof_timestamp, now)) {
      note_newest(key, proof_timestamp);
    } else if (!write(
                   [&] {
                     note_newest(key, proof_timestamp);
                     return true;
                   },
                   Wait::Commit)) {
      return Err{StoreError::Unavailable};
    }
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

auto SqliteStore::has_pending(const AccountId& route, std::int64_t now)
    -> Result<bool, StoreError> {
  return has_head(route, now);
}

auto SqliteStore::purge(std::int64_t now) -> Result<void, StoreError> {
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

auto SqliteStore::poll_in_batch(const AccountId& route, const AccountId& key,
                                std::int64_t proof_timestamp, std::int64_t now,
                                std::int64_t ack_window_s, std::optional<Blob>& served) -> bool {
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
      const bool in_time = !u.is_null(3) && now >= u.int_at(3) && now - u.int_at(3) <= ack_window_s;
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

auto SqliteStore::has_head(const AccountId& route, std::int64_t now) -> Result<bool, StoreError> {
  return with_reader([&](Reader& r) -> Result<bool, StoreError> {
    Use u(r.has_head);
    const int rc = u.blob(1, route).integer(2, now).step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return read_fail(r);
  });
}

auto SqliteStore::enqueue_one(const AccountId& route, ByteView ciphertext,
                              const MessageDigest& digest, std::int64_t now,
                              std::int64_t expires_at, const QueueLimits& limits)
    -> Result<EnqueueOutcome, StoreError> {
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
auto SqliteStore::queue_use(const AccountId& route, std::int64_t now)
    -> Result<QueueUse*, StoreError> {
  auto known = queue_counts_.find(route);
  if (known == queue_counts_.end()) {
    Use u(count_queue_);
    if (u.blob(1, route).integer(2, now).step() != SQLITE_ROW) return Err{StoreError::Unavailable};
    const QueueUse counted{static_cast<std::size_t>(u.int_at(0)),
                           static_cast<std::uint64_t>(u.int_at(1))};
    known = queue_counts_.emplace(route, counted).first;
  }
  return &known->second;
}

// The row goes; what stays is only the marker that keeps a late retry of the same
// ciphertext from being queued a second time.
auto SqliteStore::acknowledge(std::int64_t id, const AccountId& route, const MessageDigest& digest,
                              std::int64_t expires_at) -> bool {
  {
    Use u(insert_delivered_);
    if (!u.blob(1, delivered_marker(route, digest)).integer(2, day_of(expires_at)).run())
      return false;
  }
  Use u(delete_message_);
  return u.integer(1, id).run();
}

auto SqliteStore::recount_stored_bytes() -> bool {
  Use u(stored_bytes_query_);
  if (u.step() != SQLITE_ROW) return false;
  stored_bytes_.store(static_cast<std::uint64_t>(u.int_at(0)));
  return true;
}

}  // namespace orvalin::relay::detail

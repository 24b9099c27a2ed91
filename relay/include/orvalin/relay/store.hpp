#pragma once

// What the relay keeps: contact cards, pairing codes, usernames and the message queues.
// The service speaks only to this interface, so a shared database can later serve several
// relay machines without touching the request handling.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/result.hpp"

namespace orvalin::relay {

using AccountId = std::array<std::uint8_t, 32>;
using Blob = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// SHA-256 of a message's ciphertext: with the route, what tells one message from another.
using MessageDigest = std::array<std::uint8_t, 32>;

MessageDigest message_digest(ByteView ciphertext);

// For hash maps keyed by account: account ids are hashes already, so their first bytes
// spread well.
struct AccountHash {
  std::size_t operator()(const AccountId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i)
      h = (h << 8) | id[i];
    return h;
  }
};

enum class StoreError : std::uint8_t {
  // The database could not take the write now (locked, full disk, I/O); worth a retry.
  Unavailable,
};

enum class EnqueueOutcome : std::uint8_t {
  Stored,
  // The same ciphertext is already queued for this route.
  Duplicate,
  // The same ciphertext was delivered on this route within the retention time; nothing is
  // queued.
  Delivered,
  // The route holds as many messages or bytes as it may; nothing was stored.
  QueueFull,
  // The relay holds as many bytes of messages as it may; nothing was stored.
  StorageFull,
};

enum class CardOutcome : std::uint8_t {
  Stored,
  // The account had this very card before and replaced it: a replayed publish, refused.
  Replaced,
};

// How much a queue may hold.
struct QueueLimits {
  std::size_t max_queue = 10000;
  // Ciphertext bytes held for one route.
  std::uint64_t max_queue_bytes = std::numeric_limits<std::uint64_t>::max();
  // Ciphertext bytes held by the whole store.
  std::uint64_t max_stored_bytes = std::numeric_limits<std::uint64_t>::max();
};

// A served message is acknowledged by the same poll loop asking again within this many
// seconds of the answer; a later ask gets it served again (a duplicate, never a loss).
inline constexpr std::int64_t kAckWindowS = 5;

enum class ClaimOutcome : std::uint8_t {
  Created,
  AlreadyOwned,
  // Another account holds the name.
  Taken,
  // The account already holds a different name; names are never released or swapped.
  AccountHasOther,
};

struct UsernameRecord {
  std::string name;
  AccountId account;
};

class Store {
 public:
  virtual ~Store() = default;

  // Inserts or replaces the card of the account. A card the account has already replaced
  // is not taken back.
  virtual Result<CardOutcome, StoreError> put_card(const AccountId& account, ByteView card,
                                                   std::int64_t now) = 0;
  virtual Result<std::optional<Blob>, StoreError> get_card(const AccountId& account) = 0;

  // False when the code is already live (the caller draws another one).
  virtual Result<bool, StoreError> put_pairing(std::string_view code, const AccountId& owner,
                                               ByteView card, std::int64_t now,
                                               std::int64_t expires_at) = 0;
  // Returns the card and removes the code, so each code is served at most once.
  virtual Result<std::optional<Blob>, StoreError> take_pairing(std::string_view code,
                                                               std::int64_t now) = 0;

  virtual Result<ClaimOutcome, StoreError> claim_username(std::string_view name,
                                                          const AccountId& account,
                                                          std::int64_t now) = 0;
  virtual Result<std::optional<UsernameRecord>, StoreError> find_username(
      std::string_view name) = 0;
  // Every name, in the order in which it was created.
  virtual Result<std::vector<UsernameRecord>, StoreError> usernames() = 0;

  // Appends to the route's queue unless the same ciphertext is already known for it. The
  // outcome is final when it returns: a Stored message is durable. Callers on many threads
  // may share one durable write. `digest` is message_digest(ciphertext).
  virtual Result<EnqueueOutcome, StoreError> enqueue_digested(
      const AccountId& route, ByteView ciphertext, const MessageDigest& digest, std::int64_t now,
      std::int64_t expires_at, const QueueLimits& limits) = 0;
  Result<EnqueueOutcome, StoreError> enqueue(const AccountId& route, ByteView ciphertext,
                                             std::int64_t now, std::int64_t expires_at,
                                             const QueueLimits& limits) {
    return enqueue_digested(route, ciphertext, message_digest(ciphertext), now, expires_at, limits);
  }
  Result<EnqueueOutcome, StoreError> enqueue(const AccountId& route, ByteView ciphertext,
                                             std::int64_t now, std::int64_t expires_at,
                                             std::size_t max_queue) {
    return enqueue(route, ciphertext, now, expires_at, QueueLimits{max_queue});
  }
  // The oldest live message of the route. A head served earlier under the same proof
  // timestamp, at most `ack_window_s` seconds ago, was received by this poll loop, so it
  // is deleted first and the next one is served; any other head is served again. A proof
  // timestamp older than the newest one accepted for the route takes and acknowledges
  // nothing: it reads as an empty queue, so a replayed poll dies once the owner polls.
  virtual Result<std::optional<Blob>, StoreError> poll(const AccountId& route,
                                                       std::int64_t proof_timestamp,
                                                       std::int64_t now,
                                                       std::int64_t ack_window_s) = 0;
  Result<std::optional<Blob>, StoreError> poll(const AccountId& route, std::int64_t proof_timestamp,
                                               std::int64_t now) {
    return poll(route, proof_timestamp, now, kAckWindowS);
  }
  virtual Result<bool, StoreError> has_pending(const AccountId& route, std::int64_t now) = 0;
  // The newest proof timestamp a poll of the route was served under, while the store still
  // refuses older ones.
  virtual Result<std::optional<std::int64_t>, StoreError> newest_proof(const AccountId& route) = 0;
  // Drops expired messages, their duplicate markers and expired pairing codes.
  virtual Result<void, StoreError> purge(std::int64_t now) = 0;
  // After deletions, wipes what the journal still holds of deleted messages.
  virtual Result<void, StoreError> checkpoint() = 0;

  // Called once a poll's acknowledgement has deleted a message (after the commit, while the
  // store writes: the callee must not call the store).
  using DeliveredCallback = std::function<void(const AccountId& route, const MessageDigest&)>;
  void set_on_delivered(DeliveredCallback callback) { on_delivered_ = std::move(callback); }

 protected:
  DeliveredCallback on_delivered_;
};

}  // namespace orvalin::relay

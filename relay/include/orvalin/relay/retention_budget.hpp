#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

namespace orvalin::relay {

// At most `limit` units (bytes) per key over a long window, the retention time: what one
// key sent may stay stored that long, so a budget per minute alone still lets it fill the
// store by never pausing. The caller gives a charge back once what it paid for has left
// the store (delivered, expired or refused), so the count is what the key still holds; a
// charge never given back counts until its bucket has passed. Units are counted in thirty
// coarse buckets per window, so a key costs the same memory however often it comes; a
// bucket counts from its start until a whole window has passed after its end, so units
// count at least as long as what they paid for can be held, and at most about one bucket
// longer.
//
// At most `max_keys` keys are counted one by one, and a key is forgotten once its buckets
// have all passed. At the cap a new key takes the place of the key that holds the least of
// a few drawn at random: each tracked key needs a single message, so refusing newcomers, or
// making them share what is left, would let anyone with that many addresses shut every new
// sender out for a whole window. Forgetting a key only ever favours that key, and the one
// that holds least gains least; the store's own cap still bounds what all keys hold.
//
// Kept in memory only, so a restart forgets what was counted. Stored messages are not linked
// to the addresses that sent them, by design, so there is nothing to rebuild it from;
// restarts are rare, and the per-minute budget holds across them.
class RetentionBudget {
 public:
  // What `charge` did, and where, so that a refund finds the same bucket.
  struct Charge {
    bool taken = false;
    std::int64_t bucket = 0;
  };

  // A limit of 0 disables it.
  RetentionBudget(std::uint64_t limit, std::int64_t window_s, std::size_t max_keys) noexcept;

  // Counts `cost` units if they fit within the key's limit; units that do not fit are not
  // counted.
  Charge charge(const std::string& key, std::int64_t now, std::uint64_t cost);
  // Takes back the units of a charge for what is no longer stored, or never was.
  void refund(const std::string& key, const Charge& charge, std::uint64_t cost);

 private:
  // Thirty buckets span the window; one more holds the bucket now filling.
  static constexpr std::int64_t kSpan = 30;
  static constexpr std::size_t kBuckets = kSpan + 1;

  struct Counts {
    std::int64_t newest = 0;
    // Bucket b is at b modulo kBuckets; all of them lie within kBuckets of `newest`.
    std::array<std::uint64_t, kBuckets> units{};
  };

  static std::size_t slot(std::int64_t bucket) noexcept;
  static std::uint64_t total(const Counts& counts) noexcept;
  // Moves `counts` on to `bucket`, clearing the buckets that passed; never back, so a clock
  // that steps back forgets nothing.
  static void advance(Counts& counts, std::int64_t bucket) noexcept;
  // The key's own counts, made when it has none (in the place of another key at the cap).
  Counts& counts_of(const std::string& key, std::int64_t bucket);
  // At the cap: forgets the key holding the least of a few drawn at random.
  void make_room(std::int64_t bucket);

  std::uint64_t limit_;
  std::int64_t bucket_s_;
  std::size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Counts> counts_;
  std::minstd_rand draw_;
  // Pruning finds nothing new within one bucket, so it runs at most once per bucket.
  std::int64_t pruned_bucket_ = -1;
  std::size_t prune_at_ = 1024;
};

}  // namespace orvalin::relay

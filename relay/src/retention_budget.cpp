#include "orvalin/relay/retention_budget.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace orvalin::relay {

RetentionBudget::RetentionBudget(std::uint64_t limit, std::int64_t window_s,
                                 std::size_t max_keys) noexcept
    : limit_(limit),
      // Thirty buckets of this width cover the window, so nothing is forgotten early.
      bucket_s_(std::max<std::int64_t>(1, (window_s + kSpan - 1) / kSpan)),
      max_keys_(max_keys) {}

std::size_t RetentionBudget::slot(std::int64_t bucket) noexcept {
  const std::int64_t n = static_cast<std::int64_t>(kBuckets);
  return static_cast<std::size_t>((bucket % n + n) % n);
}

std::uint64_t RetentionBudget::total(const Counts& counts) noexcept {
  return std::accumulate(counts.units.begin(), counts.units.end(), std::uint64_t{0});
}

void RetentionBudget::advance(Counts& counts, std::int64_t bucket) noexcept {
  if (bucket <= counts.newest) return;
  const std::int64_t passed = std::min<std::int64_t>(bucket - counts.newest, kBuckets);
  for (std::int64_t i = 1; i <= passed; ++i)
    counts.units[slot(counts.newest + i)] = 0;
  counts.newest = bucket;
}

RetentionBudget::Counts& RetentionBudget::counts_of(const std::string& key, std::int64_t bucket) {
  if (const auto it = counts_.find(key); it != counts_.end()) return it->second;
  if (bucket != pruned_bucket_ && counts_.size() >= std::min(prune_at_, max_keys_)) {
    for (auto it = counts_.begin(); it != counts_.end();) {
      advance(it->second, bucket);
      it = total(it->second) == 0 ? counts_.erase(it) : std::next(it);
    }
    pruned_bucket_ = bucket;
    prune_at_ = std::max<std::size_t>(1024, counts_.size() * 2);
  }
  if (counts_.size() >= max_keys_) make_room(bucket);
  Counts& fresh = counts_[key];
  fresh.newest = bucket;
  return fresh;
}

void RetentionBudget::make_room(std::int64_t bucket) {
  constexpr int kDrawn = 8;
  auto least = counts_.end();
  std::uint64_t least_units = 0;
  // A small table is looked at whole.
  if (counts_.size() <= 64) {
    for (auto it = counts_.begin(); it != counts_.end(); ++it) {
      advance(it->second, bucket);
      const std::uint64_t units = total(it->second);
      if (least == counts_.end() || units < least_units) {
        least = it;
        least_units = units;
      }
    }
    if (least != counts_.end()) counts_.erase(least);
    return;
  }
  // Hash buckets drawn at random; at most one key in a few is drawn twice.
  for (int drawn = 0, tries = 0; drawn < kDrawn && tries < 8 * kDrawn && !counts_.empty();
       ++tries) {
    const std::size_t b = draw_() % counts_.bucket_count();
    for (auto it = counts_.begin(b); it != counts_.end(b) && drawn < kDrawn; ++it, ++drawn) {
      const auto found = counts_.find(it->first);
      advance(found->second, bucket);
      const std::uint64_t units = total(found->second);
      if (least == counts_.end() || units < least_units) {
        least = found;
        least_units = units;
      }
    }
  }
  if (least == counts_.end() && !counts_.empty()) least = counts_.begin();
  if (least != counts_.end()) counts_.erase(least);
}

RetentionBudget::Charge RetentionBudget::charge(const std::string& key, std::int64_t now,
                                                std::uint64_t cost) {
  if (limit_ == 0) return {.taken = true};
  const std::int64_t bucket = now / bucket_s_;
  std::lock_guard lock(mu_);
  Counts& counts = counts_of(key, bucket);
  advance(counts, bucket);
  const std::uint64_t used = total(counts);
  if (cost > limit_ - used) {
    if (used == 0) counts_.erase(key);
    return {};
  }
  counts.units[slot(counts.newest)] += cost;
  return {.taken = true, .bucket = counts.newest};
}

void RetentionBudget::refund(const std::string& key, const Charge& charge, std::uint64_t cost) {
  if (limit_ == 0 || !charge.taken) return;
  std::lock_guard lock(mu_);
  const auto it = counts_.find(key);
  // A key that gave its place to another was forgotten with its charges.
  if (it == counts_.end()) return;
  Counts& counts = it->second;
  // A bucket that has passed since holds nothing of this charge any more.
  if (charge.bucket > counts.newest ||
      counts.newest - charge.bucket >= static_cast<std::int64_t>(kBuckets))
    return;
  std::uint64_t& units = counts.units[slot(charge.bucket)];
  units -= std::min(units, cost);
  // A key whose every message was refused leaves no trace.
  if (total(counts) == 0) counts_.erase(it);
}

}  // namespace orvalin::relay

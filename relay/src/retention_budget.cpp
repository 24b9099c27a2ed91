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

RetentionBudget::Counts* RetentionBudget::counts_of(const std::string& key, std::int64_t bucket) {
  if (const auto it = counts_.find(key); it != counts_.end()) return &it->second;
  if (bucket != pruned_bucket_ && counts_.size() >= std::min(prune_at_, max_keys_)) {
    for (auto it = counts_.begin(); it != counts_.end();) {
      advance(it->second, bucket);
      it = total(it->second) == 0 ? counts_.erase(it) : std::next(it);
    }
    pruned_bucket_ = bucket;
    prune_at_ = std::max<std::size_t>(1024, counts_.size() * 2);
  }
  if (counts_.size() >= max_keys_) return nullptr;
  Counts& fresh = counts_[key];
  fresh.newest = bucket;
  return &fresh;
}

RetentionBudget::Charge RetentionBudget::charge(const std::string& key, std::int64_t now,
                                                std::uint64_t cost) {
  if (limit_ == 0) return {.taken = true};
  const std::int64_t bucket = now / bucket_s_;
  std::lock_guard lock(mu_);
  Counts* counts = counts_of(key, bucket);
  const bool shared = counts == nullptr;
  if (shared) counts = &shared_;
  advance(*counts, bucket);
  const std::uint64_t used = total(*counts);
  if (cost > limit_ - used) {
    if (!shared && used == 0) counts_.erase(key);
    return {.shared = shared};
  }
  counts->units[slot(counts->newest)] += cost;
  return {.taken = true, .shared = shared, .bucket = counts->newest};
}

void RetentionBudget::refund(const std::string& key, const Charge& charge, std::uint64_t cost) {
  if (limit_ == 0 || !charge.taken) return;
  std::lock_guard lock(mu_);
  Counts* counts = &shared_;
  if (!charge.shared) {
    const auto it = counts_.find(key);
    if (it == counts_.end()) return;
    counts = &it->second;
  }
  // A bucket that has passed since holds nothing of this charge any more.
  if (charge.bucket > counts->newest ||
      counts->newest - charge.bucket >= static_cast<std::int64_t>(kBuckets))
    return;
  std::uint64_t& units = counts->units[slot(charge.bucket)];
  units -= std::min(units, cost);
  // A key whose every message was refused leaves no trace.
  if (!charge.shared && total(*counts) == 0) counts_.erase(key);
}

}  // namespace orvalin::relay

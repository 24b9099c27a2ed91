#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvalin::relay {

// At most `limit` units (events, or bytes) per key in each window of `window_s` seconds.
// Keys whose window has passed are forgotten once the table grows, so the memory stays
// bounded by the keys active in one window.
class RateLimiter {
 public:
  RateLimiter(std::uint64_t limit, std::int64_t window_s) noexcept
      : limit_(limit), window_s_(window_s) {}

  // Counts `cost` units and says whether they fit within the limit; units that do not fit
  // are not counted. A limit of 0 disables it.
  bool allow(const std::string& key, std::int64_t now, std::uint64_t cost = 1);
  // Takes back units counted by `allow` for what did not happen after all.
  void refund(const std::string& key, std::int64_t now, std::uint64_t cost);

 private:
  struct Window {
    std::int64_t start = 0;
    std::uint64_t count = 0;
  };
  std::uint64_t limit_;
  std::int64_t window_s_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  std::size_t prune_at_ = 1024;
};

}  // namespace orvalin::relay

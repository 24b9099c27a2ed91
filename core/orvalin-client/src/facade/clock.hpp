#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvalin::client::detail {

// What tests moved the clock by; 0 otherwise.
inline std::atomic<std::int64_t>& clock_shift() noexcept {
  static std::atomic<std::int64_t> shift{0};
  return shift;
}

// Whole Unix seconds; a clock set before 1970 counts as 0.
inline std::int64_t now_unix_s() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count() + clock_shift();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace orvalin::client::detail

#pragma once

// Bytes in the tests: known answers written as hex, and text as bytes.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/encoding.hpp"

namespace orvalin::test_support {

// The bytes of a hex text; malformed hex is the test's own fault and fails it.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  auto bytes = platform::crypto::from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in the test: " << text.substr(0, 40);
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Exactly N bytes of hex.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  auto bytes = platform::crypto::from_hex_fixed<N>(text);
  EXPECT_TRUE(bytes.has_value()) << "expected " << 2 * N << " hex digits, got " << text.size();
  return bytes.value_or(std::array<std::uint8_t, N>{});
}

// Lower-case hex of any contiguous bytes (arrays, vectors, secret buffers).
template <class Bytes>
std::string hex_of(const Bytes& bytes) {
  return platform::crypto::to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace orvalin::test_support

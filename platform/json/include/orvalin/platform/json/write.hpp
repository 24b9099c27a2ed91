#pragma once

// The one hot piece of the hand-written record writers: a byte string as JSON text,
// appended in one pass. Records are written with the base64 string, which takes a third
// more room than the bytes where the array of numbers takes about four times as much; the
// array form is what earlier versions wrote, and every reader still takes it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::platform::json {

void append_byte_array(crypto::SecretBytes& out, std::span<const std::uint8_t> bytes);

// A JSON string of the bytes in standard base64 with padding, quotes included.
void append_byte_string(crypto::SecretBytes& out, std::span<const std::uint8_t> bytes);
// Its exact length, and the text written at `out`, which needs that room. Returns the end.
constexpr std::size_t byte_string_length(std::size_t size) noexcept {
  return 2 + (size + 2) / 3 * 4;
}
std::uint8_t* write_byte_string(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept;

// The same text written at `out`, for a writer that keeps its own room: the exact length
// first, then the text, which needs that length plus three bytes of room (the last copy
// writes four). Returns the end of the text.
std::size_t byte_array_length(std::span<const std::uint8_t> bytes) noexcept;
std::uint8_t* write_byte_array(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace orvalin::platform::json

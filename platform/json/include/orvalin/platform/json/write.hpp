#pragma once

// The one hot piece of the hand-written record writers: a byte string as a compact JSON
// array of numbers 0..=255, appended in one pass from a table instead of a number
// conversion and an insert per byte.

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::platform::json {

void append_byte_array(crypto::SecretBytes& out, std::span<const std::uint8_t> bytes);

// The same text written at `out`, for a writer that keeps its own room: the exact length
// first, then the text, which needs that length plus three bytes of room (the last copy
// writes four). Returns the end of the text.
std::size_t byte_array_length(std::span<const std::uint8_t> bytes) noexcept;
std::uint8_t* write_byte_array(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace orvalin::platform::json

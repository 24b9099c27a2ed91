#pragma once

// The one hot piece of the hand-written record writers: a byte string as a compact JSON
// array of numbers 0..=255, appended in one pass from a table instead of a number
// conversion and an insert per byte.

#include <cstdint>
#include <span>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::platform::json {

void append_byte_array(crypto::SecretBytes& out, std::span<const std::uint8_t> bytes);

}  // namespace orvalin::platform::json

#pragma once

// The one way JSON enters or leaves the process. nlohmann's own parser keeps the last of
// duplicate keys and skips a byte-order mark; both let two readers see different
// documents in the same text, so every read goes through parse() here instead.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvalin/result.hpp"

namespace orvalin::platform::json {

// Objects keep their members in insertion order, so writers control key order.
using Value = nlohmann::ordered_json;

enum class JsonError : std::uint8_t {
  Syntax,         // not one well-formed JSON value (bad token, bad UTF-8, trailing content)
  DuplicateKey,   // an object names the same member twice
  ByteOrderMark,  // the text starts with U+FEFF
  TooDeep,        // nesting beyond kMaxDepth
};

const char* error_text(JsonError error) noexcept;

// Arrays and objects nested deeper than this are refused, so no recursive walk over a
// parsed value can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 256;

// What parse() does with a member name that occurs twice in one object.
enum class Duplicates : std::uint8_t {
  Refuse,  // the whole text is refused with JsonError::DuplicateKey
  // The member keeps a marker value (see is_duplicate) in place of either occurrence, so
  // a record reader can refuse a repeated field it knows and ignore a repeated one it
  // skips anyway.
  Mark,
};

// Exactly one JSON value, optionally surrounded by JSON white space.
Result<Value, JsonError> parse(std::string_view text, Duplicates duplicates = Duplicates::Refuse);

// True for the marker that Duplicates::Mark leaves under a repeated member name. JSON text
// cannot produce it otherwise.
inline bool is_duplicate(const Value& v) noexcept {
  return v.is_binary();
}

// Compact text: no white space, non-ASCII characters written as UTF-8, members in order.
std::string dump(const Value& value);

// True for a number written without fraction or exponent (1 and -1, not 1.0 or 1e0).
inline bool is_integer(const Value& v) noexcept {
  return v.is_number_unsigned() || v.is_number_integer();
}

// Reads an array of integers 0..=255; nothing for any other value.
std::optional<std::vector<std::uint8_t>> to_bytes(const Value& value);
// The same, of exactly N elements.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> to_byte_array(const Value& value) {
  if (!value.is_array() || value.size() != N) return std::nullopt;
  auto bytes = to_bytes(value);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = (*bytes)[i];
  return out;
}
// An array of numbers 0..=255.
Value from_bytes(std::span<const std::uint8_t> bytes);

// A stored record's byte string: a base64 string (standard alphabet with padding), as
// records are written, or an array of numbers 0..=255, as earlier versions wrote them.
std::optional<std::vector<std::uint8_t>> to_stored_bytes(const Value& value);
// The same, of exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> to_stored_byte_array(const Value& value) {
  if (!value.is_string()) return to_byte_array<N>(value);
  auto bytes = to_stored_bytes(value);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The bytes of standard base64 text with padding and no stray bits, decoded to out, which
// holds base64_size(text) bytes; false for any other text.
std::size_t base64_size(std::string_view text) noexcept;
bool decode_base64(std::string_view text, std::uint8_t* out) noexcept;

}  // namespace orvalin::platform::json

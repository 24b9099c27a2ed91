#include "orvalin/platform/json/write.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace orvalin::platform::json {
namespace {

// Each value's digits followed by a comma, four bytes a row, so that one copy writes an
// element and its separator.
struct Digits {
  char text[4];
  std::uint8_t size;  // digits and comma
};

constexpr std::array<Digits, 256> make_digits() {
  std::array<Digits, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    Digits& d = t[v];
    if (v >= 100) d.text[d.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) d.text[d.size++] = static_cast<char>('0' + v / 10 % 10);
    d.text[d.size++] = static_cast<char>('0' + v % 10);
    d.text[d.size++] = ',';
  }
  return t;
}

constexpr std::array<Digits, 256> kDigits = make_digits();

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::size_t byte_array_length(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t length = bytes.empty() ? 2 : 1;
  for (std::uint8_t b : bytes)
    length += kDigits[b].size;
  return length;
}

std::uint8_t* write_byte_array(std::uint8_t* p, std::span<const std::uint8_t> bytes) noexcept {
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    const Digits& d = kDigits[b];
    std::memcpy(p, d.text, 4);
    p += d.size;
  }
  // The last comma, or the place after '[', becomes the closing bracket.
  *(bytes.empty() ? p : p - 1) = ']';
  return bytes.empty() ? p + 1 : p;
}

void append_byte_array(crypto::SecretBytes& out, std::span<const std::uint8_t> bytes) {
  // The exact length first, so the buffer grows (and is copied and wiped) at most once.
  const std::size_t length = byte_array_length(bytes);
  const std::size_t start = out.size();
  // Three bytes of room past the end for the last four-byte copy.
  const std::size_t room = start + length + 3;
  if (out.capacity() < room) out.reserve(std::max(room, 2 * out.capacity()));
  out.resize(room);
  write_byte_array(out.data() + start, bytes);
  out.resize(start + length);
}

std::uint8_t* write_byte_string(std::uint8_t* p, std::span<const std::uint8_t> bytes) noexcept {
  *p++ = '"';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                            std::uint32_t{bytes[i + 2]};
    p[0] = kBase64[v >> 18];
    p[1] = kBase64[(v >> 12) & 63];
    p[2] = kBase64[(v >> 6) & 63];
    p[3] = kBase64[v & 63];
    p += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    p[0] = kBase64[v >> 18];
    p[1] = kBase64[(v >> 12) & 63];
    p[2] = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    p[3] = '=';
    p += 4;
  }
  *p++ = '"';
  return p;
}

void append_byte_string(crypto::SecretBytes& out, std::span<const std::uint8_t> bytes) {
  const std::size_t length = byte_string_length(bytes.size());
  const std::size_t start = out.size();
  if (out.capacity() < start + length) out.reserve(std::max(start + length, 2 * out.capacity()));
  out.resize(start + length);
  write_byte_string(out.data() + start, bytes);
}

}  // namespace orvalin::platform::json

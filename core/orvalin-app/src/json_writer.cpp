#include "json_writer.hpp"

#include <algorithm>
#include <charconv>

#include "orvalin/platform/json/write.hpp"
#include "utf8.hpp"

namespace orvalin::app::detail {
namespace {

// Word tricks on eight bytes at once ("has a byte less than n", "has a zero byte"), each
// exact as a yes or no for the whole word.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;
constexpr std::uint64_t has_zero(std::uint64_t x) noexcept {
  return (x - kOnes) & ~x & kHighs;
}
// A byte below 0x20, '"' or '\\': one that is written as an escape.
constexpr std::uint64_t has_escape(std::uint64_t w) noexcept {
  return ((w - kOnes * 0x20) & ~w & kHighs) | has_zero(w ^ (kOnes * '"')) |
         has_zero(w ^ (kOnes * '\\'));
}
std::uint64_t load(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
bool is_escaped(unsigned char u) noexcept {
  return u < 0x20 || u == '"' || u == '\\';
}

// The index of the first byte that is written as an escape or is not ASCII, or the size:
// text is mostly ASCII with nothing to escape, which is valid UTF-8 without the full check
// and is copied whole.
std::size_t plain_ascii_prefix(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    const std::uint64_t a = load(s.data() + i), b = load(s.data() + i + 8);
    if ((has_escape(a) | (a & kHighs) | has_escape(b) | (b & kHighs)) != 0) break;
  }
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = load(s.data() + i);
    if ((has_escape(w) | (w & kHighs)) != 0) break;
  }
  if (i < s.size() && i + 8 > s.size()) {
    // Fewer than eight bytes left: the last eight in one word, which overlap what was
    // checked, or for a short text (most member names) its bytes in two overlapping halves.
    std::uint64_t w;
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
      w = load(p + n - 8);
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w = lo | static_cast<std::uint64_t>(hi) << 32;
    } else {
      w = kOnes * 'a';
      w = (w & ~std::uint64_t{0xffffff}) | static_cast<unsigned char>(p[0]) |
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    if ((has_escape(w) | (w & kHighs)) == 0) return n;
  }
  for (; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x80 || is_escaped(u)) break;
  }
  return i;
}

bool has_non_ascii(std::string_view s, std::size_t i) noexcept {
  for (; i + 8 <= s.size(); i += 8)
    if ((load(s.data() + i) & kHighs) != 0) return true;
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  return false;
}

// The index of the next byte written as an escape at or after i, or the size.
std::size_t next_escape(std::string_view s, std::size_t i) noexcept {
  for (; i + 8 <= s.size(); i += 8)
    if (has_escape(load(s.data() + i)) != 0) break;
  for (; i < s.size(); ++i)
    if (is_escaped(static_cast<unsigned char>(s[i]))) break;
  return i;
}

}  // namespace

void JsonWriter::reserve(std::size_t bytes) {
  if (out_.size() < bytes) out_.resize(bytes);
}

void JsonWriter::grow(std::size_t n) {
  out_.resize(std::max(size_ + n, 2 * out_.size()));
}

void JsonWriter::stream_to(std::function<void(std::span<const std::uint8_t>)> sink) {
  sink_ = std::move(sink);
  flush_at_ = kPiece;
  reserve(2 * kPiece);
}

void JsonWriter::flush() {
  if (sink_ && size_ > 0) sink_(std::span(out_).first(size_));
  size_ = 0;
}

void JsonWriter::key(std::string_view name) {
  before_value();
  if (plain_ascii_prefix(name) == name.size()) {
    // Quotes, name and colon in one copy.
    std::uint8_t* p = room(name.size() + 3);
    p[0] = '"';
    if (!name.empty()) std::memcpy(p + 1, name.data(), name.size());
    p[name.size() + 1] = '"';
    p[name.size() + 2] = ':';
    commit(name.size() + 3);
  } else {
    write_string(name);
    put(':');
  }
  after_key_ = true;
}

void JsonWriter::u64(std::uint64_t value) {
  before_value();
  char* p = reinterpret_cast<char*>(room(24));
  commit(static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p));
}

void JsonWriter::i64(std::int64_t value) {
  before_value();
  char* p = reinterpret_cast<char*>(room(24));
  commit(static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p));
}

void JsonWriter::write_string(std::string_view value) {
  const std::size_t plain = plain_ascii_prefix(value);
  if (plain == value.size()) {
    std::uint8_t* p = room(value.size() + 2);
    p[0] = '"';
    if (!value.empty()) std::memcpy(p + 1, value.data(), value.size());
    p[value.size() + 1] = '"';
    commit(value.size() + 2);
    return;
  }
  if (has_non_ascii(value, plain) && !is_valid_utf8(value)) {
    auto fixed = utf8_lossy({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
    write_string(fixed);
    platform::crypto::wipe(fixed.data(), fixed.capacity());
    return;
  }
  put('"');
  write_escaped(value, 0);
  put('"');
}

void JsonWriter::write_escaped(std::string_view value, std::size_t from) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Runs that need no escape are copied whole.
  for (;;) {
    const std::size_t at = next_escape(value, from);
    put(value.substr(from, at - from));
    if (at == value.size()) return;
    const auto u = static_cast<unsigned char>(value[at]);
    switch (u) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '\n':
        put("\\n");
        break;
      case '\r':
        put("\\r");
        break;
      case '\t':
        put("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0x0f]};
        put(std::string_view(esc, 6));
      }
    }
    from = at + 1;
  }
}

void JsonWriter::bytes(std::span<const std::uint8_t> value) {
  before_value();
  const std::size_t length = platform::json::byte_array_length(value);
  // The last four-byte copy writes up to three bytes past the text.
  platform::json::write_byte_array(room(length + 3), value);
  commit(length);
}

}  // namespace orvalin::app::detail

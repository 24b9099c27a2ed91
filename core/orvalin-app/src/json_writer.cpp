#include "json_writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvalin/platform/json/write.hpp"
#include "utf8.hpp"

namespace orvalin::app::detail {
namespace {

bool is_escaped(unsigned char u) noexcept {
  return u < 0x20 || u == '"' || u == '\\';
}

std::uint64_t load64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
std::uint32_t load32(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

#if defined(__SSE2__)

// The bytes of a block written as escapes: below 0x20, '"' and '\\'.
__m128i escapes(__m128i v) noexcept {
  const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_or_si128(below, _mm_or_si128(quote, backslash));
}
__m128i load128(const char* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void store128(std::uint8_t* p, __m128i v) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Copies the n bytes at s to out, sixteen at a time (the last block overlapping the one
// before), unless one of them is written as an escape: then false, with out partly
// written. Any byte not ASCII sets non_ascii. Short texts (most member values) are checked
// as two overlapping halves, so nothing is read or written outside the n bytes.
bool copy_unescaped(const char* s, std::size_t n, std::uint8_t* out, bool& non_ascii) noexcept {
  __m128i high;
  if (n >= 16) {
    high = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i v = load128(s + i);
      if (_mm_movemask_epi8(escapes(v)) != 0) return false;
      high = _mm_or_si128(high, v);
      store128(out + i, v);
    }
    if (i < n) {
      const __m128i v = load128(s + n - 16);
      if (_mm_movemask_epi8(escapes(v)) != 0) return false;
      high = _mm_or_si128(high, v);
      store128(out + n - 16, v);
    }
  } else if (n >= 8) {
    const std::uint64_t a = load64(s), b = load64(s + n - 8);
    high = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
    if (_mm_movemask_epi8(escapes(high)) != 0) return false;
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    const std::uint32_t a = load32(s), b = load32(s + n - 4);
    // The unused half is filled with a letter, which needs no escape.
    high = _mm_set_epi32(0x61616161, 0x61616161, static_cast<int>(b), static_cast<int>(a));
    if (_mm_movemask_epi8(escapes(high)) != 0) return false;
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else {
    unsigned any = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto u = static_cast<unsigned char>(s[i]);
      if (is_escaped(u)) return false;
      any |= u;
      out[i] = u;
    }
    non_ascii = any >= 0x80;
    return true;
  }
  non_ascii = _mm_movemask_epi8(high) != 0;
  return true;
}

// The index of the next byte written as an escape at or after i, or the size.
std::size_t next_escape(std::string_view s, std::size_t i) noexcept {
  for (; i + 16 <= s.size(); i += 16) {
    const int mask = _mm_movemask_epi8(escapes(load128(s.data() + i)));
    if (mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  for (; i < s.size(); ++i)
    if (is_escaped(static_cast<unsigned char>(s[i]))) break;
  return i;
}

#else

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

// As the block version, by words.
bool copy_unescaped(const char* s, std::size_t n, std::uint8_t* out, bool& non_ascii) noexcept {
  std::uint64_t high = 0;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t w = load64(s + i);
      if (has_escape(w) != 0) return false;
      high |= w;
      std::memcpy(out + i, &w, 8);
    }
    if (i < n) {
      const std::uint64_t w = load64(s + n - 8);
      if (has_escape(w) != 0) return false;
      high |= w;
      std::memcpy(out + n - 8, &w, 8);
    }
  } else if (n >= 4) {
    const std::uint32_t a = load32(s), b = load32(s + n - 4);
    high = a | static_cast<std::uint64_t>(b) << 32;
    if (has_escape(high) != 0) return false;
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const auto u = static_cast<unsigned char>(s[i]);
      if (is_escaped(u)) return false;
      high |= u;
      out[i] = u;
    }
  }
  non_ascii = (high & kHighs) != 0;
  return true;
}

std::size_t next_escape(std::string_view s, std::size_t i) noexcept {
  for (; i + 8 <= s.size(); i += 8)
    if (has_escape(load64(s.data() + i)) != 0) break;
  for (; i < s.size(); ++i)
    if (is_escaped(static_cast<unsigned char>(s[i]))) break;
  return i;
}

#endif

bool has_non_ascii(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The first buffer of a writer that is not streaming: about one record, so that a short
// text is not grown from a few bytes.
constexpr std::size_t kFirstRoom = 512;

}  // namespace

void JsonWriter::make_room(std::size_t n) {
  // A full piece goes to the sink first, so the room is at the buffer's start.
  if (sink_) flush();
  const auto used = static_cast<std::size_t>(at_ - out_.data());
  const std::size_t end = sink_ ? std::max(kPiece, n) : used + n;
  if (out_.size() < end) out_.resize(std::max({end, 2 * out_.size(), kFirstRoom}));
  at_ = out_.data() + used;
  limit_ = out_.data() + (sink_ ? end : out_.size());
}

void JsonWriter::stream_to(std::function<void(std::span<const std::uint8_t>)> sink) {
  sink_ = std::move(sink);
  make_room(kPiece);
}

void JsonWriter::flush() {
  const auto size = static_cast<std::size_t>(at_ - out_.data());
  if (sink_ && size > 0) sink_(std::span(out_).first(size));
  at_ = out_.data();
}

void JsonWriter::key(std::string_view name) {
  if (comma_) put(',');
  write_string(name);
  put(':');
  comma_ = false;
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
  // Most text is copied whole between its quotes as it is checked; what needs escapes,
  // and text that is not ASCII and turns out not to be UTF-8, is written again from the
  // opening quote by the slow way.
  const std::size_t n = value.size();
  std::uint8_t* p = room(n + 2);
  bool non_ascii = false;
  if (copy_unescaped(value.data(), n, p + 1, non_ascii) && (!non_ascii || is_valid_utf8(value))) {
    p[0] = '"';
    p[n + 1] = '"';
    commit(n + 2);
    return;
  }
  write_string_slowly(value);
}

void JsonWriter::write_string_slowly(std::string_view value) {
  if (has_non_ascii(value) && !is_valid_utf8(value)) {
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
      case '\b':
      case '\f':
        if (answer_escapes_) {
          put(u == '\b' ? "\\b" : "\\f");
          break;
        }
        [[fallthrough]];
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
  const std::size_t length = platform::json::byte_string_length(value.size());
  platform::json::write_byte_string(room(length), value);
  commit(length);
}

}  // namespace orvalin::app::detail

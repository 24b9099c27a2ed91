#include "orvalin/platform/json/reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "orvalin/platform/json/json.hpp"

namespace orvalin::platform::json {

Reader::Reader(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {
  const bool bom = text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
                   static_cast<unsigned char>(text[1]) == 0xBB &&
                   static_cast<unsigned char>(text[2]) == 0xBF;
  // No JSON text holds a raw NUL (parse() refuses one anywhere, even after the value).
  if (bom || text.find('\0') != std::string_view::npos) failed_ = true;
}

bool Reader::peek(char c) noexcept {
  if (failed_) return false;
  space();
  return p_ != end_ && *p_ == c;
}

bool Reader::next_is_null() noexcept {
  return peek('n');
}
bool Reader::next_is_array() noexcept {
  return peek('[');
}
bool Reader::next_is_object() noexcept {
  return peek('{');
}

bool Reader::begin_container(char open) noexcept {
  if (failed_) return false;
  space();
  if (!take(open)) return fail();
  if (depth_ >= kMaxDepth) return fail();
  ++depth_;
  return true;
}

bool Reader::member_key(std::size_t first, std::string_view& key) {
  space();
  if (!take('"')) return fail();
  if (keys_used_ == keys_.size()) keys_.emplace_back();
  std::string& name = keys_[keys_used_];
  name.clear();
  if (!string_body(&name)) return false;
  for (std::size_t i = first; i < keys_used_; ++i)
    if (keys_[i] == name) return fail();
  ++keys_used_;
  key = name;
  space();
  return take(':') || fail();
}

bool Reader::null() {
  if (failed_) return false;
  space();
  if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return fail();
  p_ += 4;
  return true;
}

bool Reader::boolean(bool& out) {
  if (failed_) return false;
  space();
  if (end_ - p_ >= 4 && std::string_view(p_, 4) == "true") {
    p_ += 4;
    out = true;
    return true;
  }
  if (end_ - p_ >= 5 && std::string_view(p_, 5) == "false") {
    p_ += 5;
    out = false;
    return true;
  }
  return fail();
}

bool Reader::number(bool& integer, bool& negative, std::uint64_t& magnitude) noexcept {
  if (failed_) return false;
  space();
  const char* const start = p_;
  negative = take('-');
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
  integer = true;
  magnitude = 0;
  if (*p_ == '0') {
    ++p_;
  } else {
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) integer = false;
      magnitude = magnitude * 10 + digit;
    }
  }
  if (take('.')) {
    integer = false;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
      ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    integer = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
      ++p_;
  }
  // Magnitudes that do not fit an integer type are floats, as parse() reads them.
  if (negative && magnitude > std::uint64_t{1} << 63) integer = false;
  // parse() refuses a float that overflows a double ("1e400"), so the reader does too.
  if (!integer && !std::isfinite(std::strtod(std::string(start, p_).c_str(), nullptr)))
    return fail();
  return true;
}

bool Reader::u64(std::uint64_t& out) {
  bool integer = false, negative = false;
  std::uint64_t magnitude = 0;
  if (!number(integer, negative, magnitude)) return false;
  if (!integer || (negative && magnitude != 0)) return fail();
  out = magnitude;
  return true;
}

bool Reader::i64(std::int64_t& out) {
  bool integer = false, negative = false;
  std::uint64_t magnitude = 0;
  if (!number(integer, negative, magnitude)) return false;
  if (!integer) return fail();
  // Two's complement, as get<std::int64_t>() converts both integer kinds.
  out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

bool Reader::exact_i64(std::int64_t& out) {
  bool integer = false, negative = false;
  std::uint64_t magnitude = 0;
  if (!number(integer, negative, magnitude)) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!integer || magnitude > kMax + (negative ? 1 : 0)) return fail();
  out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// After the opening quote, through the closing one; the decoded text goes to out when given.
bool Reader::string_body(std::string* out) {
  const auto hex4 = [&](std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(*p_++);
      if (d < 0) return false;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  while (true) {
    if (p_ == end_) return fail();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail();
    if (c == '\\') {
      ++p_;
      if (p_ == end_) return fail();
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return fail();
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          continue;
        }
        default:
          return fail();
      }
      if (out) out->push_back(plain);
      continue;
    }
    if (c < 0x80) {
      const char* start = p_;
      // Eight bytes at a time while none is a control byte, a quote, a backslash or past
      // ASCII: base64 strings of keys and files are most of a record's text.
      constexpr std::uint64_t kOnes = 0x0101010101010101u;
      constexpr std::uint64_t kHigh = 0x8080808080808080u;
      // Non-zero exactly when some byte of v is zero.
      const auto zero_in = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        const std::uint64_t stop = ((w - kOnes * 0x20) & ~w & kHigh) | zero_in(w ^ (kOnes * '"')) |
                                   zero_in(w ^ (kOnes * '\\')) | (w & kHigh);
        if (stop != 0) break;
        p_ += 8;
      }
      while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\' &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      if (out) out->append(start, p_);
      continue;
    }
    // One UTF-8 sequence: no overlong forms, no surrogates, nothing above U+10FFFF.
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return fail();
    }
    if (static_cast<std::size_t>(end_ - p_) < len) return fail();
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(p_[k]);
      if ((b & 0xC0) != 0x80) return fail();
      cp = (cp << 6) | (b & 0x3F);
    }
    constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
    if (out) out->append(p_, len);
    p_ += len;
  }
}

bool Reader::string(std::string& out) {
  if (failed_) return false;
  space();
  if (!take('"')) return fail();
  out.clear();
  return string_body(&out);
}

template <class Push>
bool Reader::byte_array(Push&& push) {
  if (!begin_container('[')) return false;
  space();
  if (take(']')) {
    --depth_;
    return true;
  }
  while (true) {
    space();
    // The common case, a plain number of one to three digits, without the general path;
    // anything else (-0 among the valid forms) goes through u64().
    const char* q = p_;
    unsigned v = 0;
    int digits = 0;
    while (q != end_ && static_cast<unsigned>(*q - '0') < 10 && digits < 4) {
      v = v * 10 + static_cast<unsigned>(*q - '0');
      ++q;
      ++digits;
    }
    if (digits >= 1 && digits <= 3 && !(digits > 1 && *p_ == '0') && v <= 255 &&
        (q == end_ || (*q != '.' && *q != 'e' && *q != 'E'))) {
      p_ = q;
      push(static_cast<std::uint8_t>(v));
    } else {
      std::uint64_t n = 0;
      if (!u64(n) || n > 255) return fail();
      push(static_cast<std::uint8_t>(n));
    }
    space();
    if (take(',')) continue;
    if (take(']')) break;
    return fail();
  }
  --depth_;
  return true;
}

std::size_t Reader::count_hint() noexcept {
  // Up to the next ']': the element count of a flat array of numbers. For anything else it
  // is only a guess, and the reading that follows decides.
  space();
  const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_));
  if (!close) return 0;
  const char* q = p_;
  std::size_t commas = 0;
  for (; q != static_cast<const char*>(close); ++q)
    commas += *q == ',';
  return commas + 1;
}

bool Reader::base64_text(std::string_view& text, crypto::SecretBytes& unescaped) {
  const char* start = p_;
  if (!take('"')) return fail();
  const void* close = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
  if (!close) return fail();
  text = std::string_view(p_, static_cast<std::size_t>(static_cast<const char*>(close) - p_));
  if (text.find('\\') == std::string_view::npos) {
    p_ = static_cast<const char*>(close) + 1;
  } else {
    // No writer escapes base64, but a parsed tree cannot tell an escape from the plain
    // character it spells, so the string is read as the tree reads it: both readers take
    // the same byte strings.
    p_ = start;
    std::string body;
    if (!string(body)) return false;
    unescaped.assign(body.begin(), body.end());
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.capacity()));
    text = std::string_view(reinterpret_cast<const char*>(unescaped.data()), unescaped.size());
  }
  if (text.size() % 4 != 0) return fail();
  return true;
}

// Into a buffer sized from the hint, so a wiped buffer is not grown (copied and wiped)
// element by element.
template <class Buffer>
bool Reader::bytes_into(Buffer& out) {
  if (failed_) return false;
  if (peek('"')) {
    std::string_view text;
    crypto::SecretBytes unescaped;
    if (!base64_text(text, unescaped)) return false;
    out.resize(base64_size(text));
    if (decode_base64(text, out.data())) return true;
    out.resize(0);
    return fail();
  }
  out.resize(count_hint());
  std::size_t n = 0;
  const bool ok = byte_array([&](std::uint8_t b) {
    if (n < out.size()) {
      out[n] = b;
    } else {
      out.push_back(b);
    }
    ++n;
  });
  out.resize(ok ? n : 0);
  return ok;
}

bool Reader::bytes(crypto::SecretBytes& out) {
  return bytes_into(out);
}

bool Reader::bytes(std::vector<std::uint8_t>& out) {
  return bytes_into(out);
}

bool Reader::bytes(std::span<std::uint8_t> out) {
  if (peek('"')) {
    std::string_view text;
    crypto::SecretBytes unescaped;
    if (!base64_text(text, unescaped)) return false;
    return (base64_size(text) == out.size() && decode_base64(text, out.data())) || fail();
  }
  std::size_t n = 0;
  const bool ok = byte_array([&](std::uint8_t b) {
    if (n < out.size()) out[n] = b;
    ++n;
  });
  if (!ok) return false;
  return n == out.size() || fail();
}

bool Reader::skip() {
  if (failed_) return false;
  space();
  if (p_ == end_) return fail();
  switch (*p_) {
    case '{':
      return object([&](std::string_view) { return skip(); });
    case '[':
      return array([&](std::size_t) { return skip(); });
    case '"':
      ++p_;
      return string_body(nullptr);
    case 't':
    case 'f': {
      bool ignored = false;
      return boolean(ignored);
    }
    case 'n':
      return null();
    default: {
      bool integer = false, negative = false;
      std::uint64_t magnitude = 0;
      return number(integer, negative, magnitude);
    }
  }
}

bool Reader::raw(std::string_view& out) {
  if (failed_) return false;
  space();
  const char* from = p_;
  if (!skip()) return false;
  out = std::string_view(from, static_cast<std::size_t>(p_ - from));
  return true;
}

bool Reader::finish() {
  if (failed_) return false;
  space();
  return p_ == end_ || fail();
}

}  // namespace orvalin::platform::json

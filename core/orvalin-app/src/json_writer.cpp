#include "json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "orvalin/platform/json/write.hpp"
#include "utf8.hpp"

namespace orvalin::app::detail {

void JsonWriter::reserve(std::size_t bytes) {
  if (out_.size() < bytes) out_.resize(bytes);
}

void JsonWriter::stream_to(std::function<void(std::span<const std::uint8_t>)> sink) {
  sink_ = std::move(sink);
  reserve(2 * kPiece);
}

void JsonWriter::flush() {
  if (sink_ && size_ > 0) sink_(std::span(out_).first(size_));
  size_ = 0;
}

void JsonWriter::put(std::string_view text) {
  if (out_.size() - size_ < text.size())
    out_.resize(std::max(size_ + text.size(), 2 * out_.size()));
  if (!text.empty()) std::memcpy(out_.data() + size_, text.data(), text.size());
  size_ += text.size();
  if (sink_ && size_ >= kPiece) flush();
}

void JsonWriter::put(char c) {
  put(std::string_view(&c, 1));
}

namespace {

// Whether any of the eight bytes of w is below 0x20, '"', '\\' or not ASCII (the
// classic "has a byte less than n" and "has a zero byte" word tricks).
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;
bool needs_care(std::uint64_t w) noexcept {
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return ((w - kOnes * 0x20) & ~w & kHighs) | has_zero(w ^ (kOnes * '"')) |
         has_zero(w ^ (kOnes * '\\')) | (w & kHighs);
}

}  // namespace

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) put(",");
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  before_value();
  put("{");
  first_.push_back(true);
}

void JsonWriter::end_object() {
  first_.pop_back();
  put("}");
}

void JsonWriter::begin_array() {
  before_value();
  put("[");
  first_.push_back(true);
}

void JsonWriter::end_array() {
  first_.pop_back();
  put("]");
}

void JsonWriter::key(std::string_view name) {
  before_value();
  // Member names are short plain ASCII: quotes, name and colon in one copy.
  char text[64];
  const bool plain =
      name.size() + 3 <= sizeof text && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
      });
  if (plain) {
    text[0] = '"';
    std::memcpy(text + 1, name.data(), name.size());
    text[name.size() + 1] = '"';
    text[name.size() + 2] = ':';
    put(std::string_view(text, name.size() + 3));
  } else {
    write_string(name);
    put(":");
  }
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  put("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  put(value ? "true" : "false");
}

void JsonWriter::u64(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void JsonWriter::i64(std::int64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void JsonWriter::string(std::string_view value) {
  before_value();
  write_string(value);
}

void JsonWriter::write_string(std::string_view value) {
  // One look at every byte: text is mostly ASCII with nothing to escape, which is valid
  // UTF-8 without the full check and is copied whole.
  bool ascii = true, plain = true;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, 8);
    if (needs_care(w)) break;
  }
  for (; i < value.size(); ++i) {
    const auto u = static_cast<unsigned char>(value[i]);
    ascii &= u < 0x80;
    plain &= u >= 0x20 && u != '"' && u != '\\';
  }
  if (!ascii && !is_valid_utf8(value)) {
    auto fixed = utf8_lossy({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
    write_string(fixed);
    platform::crypto::wipe(fixed.data(), fixed.capacity());
    return;
  }
  put('"');
  if (plain) {
    put(value);
    put('"');
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Runs that need no escape are copied whole.
  const char* run = value.data();
  const char* const end = run + value.size();
  for (const char* p = run; p != end; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    put(std::string_view(run, static_cast<std::size_t>(p - run)));
    run = p + 1;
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
  }
  put(std::string_view(run, static_cast<std::size_t>(end - run)));
  put('"');
}

void JsonWriter::bytes(std::span<const std::uint8_t> value) {
  before_value();
  out_.resize(size_);
  platform::json::append_byte_array(out_, value);
  size_ = out_.size();
  if (sink_ && size_ >= kPiece) flush();
}

void JsonWriter::raw_value(std::span<const std::uint8_t> json) {
  before_value();
  put(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

}  // namespace orvalin::app::detail

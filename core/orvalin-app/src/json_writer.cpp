#include "json_writer.hpp"

#include <charconv>

#include "orvalin/platform/json/write.hpp"
#include "utf8.hpp"

namespace orvalin::app::detail {

void JsonWriter::put(std::string_view text) {
  out_.insert(out_.end(), text.begin(), text.end());
}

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
  write_string(name);
  put(":");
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
  if (!is_valid_utf8(value)) {
    auto fixed = utf8_lossy({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
    write_string(fixed);
    platform::crypto::wipe(fixed.data(), fixed.capacity());
    return;
  }
  put("\"");
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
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
      default:
        if (u < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0x0f]};
          put(std::string_view(esc, 6));
        } else {
          out_.push_back(u);
        }
    }
  }
  put("\"");
}

void JsonWriter::bytes(std::span<const std::uint8_t> value) {
  before_value();
  platform::json::append_byte_array(out_, value);
}

void JsonWriter::raw_value(std::span<const std::uint8_t> json) {
  before_value();
  out_.insert(out_.end(), json.begin(), json.end());
}

}  // namespace orvalin::app::detail

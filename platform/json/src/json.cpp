#include "orvalin/platform/json/json.hpp"

#include <array>

#include <deque>
#include <utility>

namespace orvalin::platform::json {
namespace {

// Builds the value from SAX events so that a repeated key is seen (the DOM parser
// would silently keep the last one) and nesting is bounded.
class StrictBuilder final : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(Duplicates duplicates) : duplicates_(duplicates) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail(JsonError::Syntax); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Value& object = *stack_.back();
    if (auto it = object.find(k); it != object.end()) {
      if (duplicates_ == Duplicates::Refuse) return fail(JsonError::DuplicateKey);
      *it = Value::binary({});
      discard_next_ = true;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail(JsonError::Syntax);
  }

  Value root;
  std::optional<JsonError> error;

 private:
  bool fail(JsonError e) {
    if (!error) error = e;
    return false;
  }
  Value* place(Value v) {
    if (discard_next_) {
      // The second occurrence is still parsed in full, into storage nobody reads.
      discard_next_ = false;
      discarded_.push_back(std::move(v));
      return &discarded_.back();
    }
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_object()) {
      auto [it, inserted] = parent.emplace(pending_key_, std::move(v));
      return &it.value();
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return fail(JsonError::TooDeep);
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Duplicates duplicates_;
  bool discard_next_ = false;
  std::deque<Value> discarded_;  // a deque keeps open containers in place as it grows
  std::vector<Value*> stack_;
  std::string pending_key_;
};

}  // namespace

const char* error_text(JsonError error) noexcept {
  switch (error) {
    case JsonError::Syntax:
      return "malformed JSON";
    case JsonError::DuplicateKey:
      return "duplicate JSON key";
    case JsonError::ByteOrderMark:
      return "JSON text starts with a byte-order mark";
    case JsonError::TooDeep:
      return "JSON nested too deeply";
  }
  return "malformed JSON";
}

Result<Value, JsonError> parse(std::string_view text, Duplicates duplicates) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Err{JsonError::ByteOrderMark};
  }
  // No JSON text holds a raw NUL, and nlohmann's lexer would take one for the end of the
  // input and ignore whatever follows it.
  if (text.find('\0') != std::string_view::npos) return Err{JsonError::Syntax};
  StrictBuilder builder(duplicates);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json, true,
                          false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (builder.error) return Err{*builder.error};
  if (!ok) return Err{JsonError::Syntax};
  return std::move(builder.root);
}

std::string dump(const Value& value) {
  // Strings inside a Value came from parse() (valid UTF-8) or from our own code; the
  // replacing handler keeps dump total even if a caller stored raw bytes by mistake.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::optional<std::vector<std::uint8_t>> to_bytes(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const Value& element : value) {
    if (element.is_number_unsigned()) {
      const auto n = element.get<std::uint64_t>();
      if (n > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (element.is_number_integer()) {
      const auto n = element.get<std::int64_t>();
      if (n < 0 || n > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

namespace {

// 0..63 for the alphabet's symbols, 64 for '=', 255 for anything else.
constexpr std::array<std::uint8_t, 256> make_base64_values() {
  std::array<std::uint8_t, 256> t{};
  t.fill(255);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t['='] = 64;
  return t;
}
constexpr std::array<std::uint8_t, 256> kBase64Values = make_base64_values();

}  // namespace

std::size_t base64_size(std::string_view text) noexcept {
  if (text.size() % 4 != 0) return 0;
  std::size_t size = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  return size;
}

bool decode_base64(std::string_view text, std::uint8_t* out) noexcept {
  if (text.size() % 4 != 0) return false;
  const auto value = [&](std::size_t i) {
    return kBase64Values[static_cast<unsigned char>(text[i])];
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::uint8_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    if ((a | b) >= 64) return false;
    const bool last = i + 4 == text.size();
    const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12;
    if (c < 64 && d < 64) {
      const std::uint32_t w = v | std::uint32_t{c} << 6 | d;
      out[0] = static_cast<std::uint8_t>(w >> 16);
      out[1] = static_cast<std::uint8_t>(w >> 8);
      out[2] = static_cast<std::uint8_t>(w);
      out += 3;
      continue;
    }
    // Padding only at the very end, and no stray bits under it, so each text has one
    // decoding.
    if (!last || d != 64) return false;
    if (c == 64) {
      if ((b & 15) != 0) return false;
      *out++ = static_cast<std::uint8_t>(v >> 16);
    } else {
      if (c > 64 || (c & 3) != 0) return false;
      const std::uint32_t w = v | std::uint32_t{c} << 6;
      out[0] = static_cast<std::uint8_t>(w >> 16);
      out[1] = static_cast<std::uint8_t>(w >> 8);
      out += 2;
    }
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> to_stored_bytes(const Value& value) {
  if (!value.is_string()) return to_bytes(value);
  const auto& text = value.get_ref<const std::string&>();
  std::vector<std::uint8_t> out(base64_size(text));
  if (!decode_base64(text, out.data())) return std::nullopt;
  return out;
}

Value from_bytes(std::span<const std::uint8_t> bytes) {
  Value out = Value::array();
  for (std::uint8_t b : bytes)
    out.push_back(b);
  return out;
}

}  // namespace orvalin::platform::json

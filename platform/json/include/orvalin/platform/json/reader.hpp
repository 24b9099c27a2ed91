#pragma once

// A pull reader over JSON text for records read straight into their own types, without
// building a Value: a byte array of a few thousand numbers is read into its buffer in one
// pass instead of becoming a few thousand nodes.
//
// It accepts exactly the texts parse() accepts: one value in optional white space, strict
// UTF-8 and escapes, no NUL byte, no byte-order mark, no repeated member name in any
// object, nesting no deeper than kMaxDepth. A record reader reads the values it knows and
// skip()s the rest, which still checks them in full, then calls finish().
//
// Every read returns false on the first fault, after which the reader stays failed.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::platform::json {

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept;
  explicit Reader(std::span<const std::uint8_t> text) noexcept
      : Reader(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())) {}

  bool failed() const noexcept { return failed_; }

  // What the next value is, without reading it.
  bool next_is_null() noexcept;
  bool next_is_array() noexcept;
  bool next_is_object() noexcept;

  // An object: on_member(key) is called for each member and must read its value once.
  template <class OnMember>
  bool object(OnMember&& on_member);
  // An array: on_element(index) is called for each element and must read it once.
  template <class OnElement>
  bool array(OnElement&& on_element);

  bool null();
  bool boolean(bool& out);
  // An integer written without fraction or exponent, in the given range; -0 is 0.
  bool u64(std::uint64_t& out);
  // Any integer that parse() would give is_number_integer() for, as get<std::int64_t>()
  // would read it.
  bool i64(std::int64_t& out);
  // An integer written without fraction or exponent that std::int64_t holds as it is.
  bool exact_i64(std::int64_t& out);
  bool string(std::string& out);
  // A byte string, into out after clearing it: a base64 string (standard alphabet with
  // padding, as records are written; escapes are read as a parsed tree reads them), or an
  // array of integers 0..=255, as
  // earlier versions wrote them.
  bool bytes(crypto::SecretBytes& out);
  bool bytes(std::vector<std::uint8_t>& out);
  // Exactly out.size() bytes, in either form.
  bool bytes(std::span<std::uint8_t> out);
  // Any one value, checked in full.
  bool skip();
  // The same, with the value's text, which stays valid as long as the reader's text.
  bool raw(std::string_view& out);
  // One value read by read(), which returns false for a fault, with its text as raw()
  // gives it: a record is checked and kept as text in the same pass.
  template <class Read>
  bool captured(std::string_view& out, Read&& read);
  // Only white space is left.
  bool finish();

 private:
  bool fail() noexcept {
    failed_ = true;
    return false;
  }
  void space() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }
  bool peek(char c) noexcept;
  bool take(char c) noexcept {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool begin_container(char open) noexcept;
  // The next member's name into key; false for one the object (whose names start at
  // first) already has.
  bool member_key(std::size_t first, std::string_view& key);
  // A number token; true with its sign and magnitude when it is an integer that fits
  // (integer false for fractions, exponents and magnitudes beyond 64 bits).
  bool number(bool& integer, bool& negative, std::uint64_t& magnitude) noexcept;
  bool string_body(std::string* out);
  template <class Push>
  bool byte_array(Push&& push);
  std::size_t count_hint() noexcept;
  template <class Buffer>
  bool bytes_into(Buffer& out);
  // The base64 text of a string value, p_ past its closing quote: a view of the input, or of
  // `unescaped` for a string with escapes; false (failed) for a length that is not a
  // multiple of four.
  bool base64_text(std::string_view& text, crypto::SecretBytes& unescaped);

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  // The member names of the objects open, outermost first, kept for their duplicates and
  // reused from object to object; a deque, so that a name's view stays put while inner
  // objects add theirs.
  std::deque<std::string> keys_;
  std::size_t keys_used_ = 0;
};

template <class OnMember>
bool Reader::object(OnMember&& on_member) {
  if (!begin_container('{')) return false;
  const std::size_t first = keys_used_;
  space();
  if (take('}')) {
    --depth_;
    return true;
  }
  do {
    std::string_view key;
    if (!member_key(first, key)) return false;
    if (!on_member(key) || failed_) return fail();
    space();
  } while (take(','));
  if (!take('}')) return fail();
  keys_used_ = first;
  --depth_;
  return true;
}

template <class Read>
bool Reader::captured(std::string_view& out, Read&& read) {
  if (failed_) return false;
  space();
  const char* const from = p_;
  if (!read() || failed_) return fail();
  out = std::string_view(from, static_cast<std::size_t>(p_ - from));
  return true;
}

template <class OnElement>
bool Reader::array(OnElement&& on_element) {
  if (!begin_container('[')) return false;
  space();
  if (take(']')) {
    --depth_;
    return true;
  }
  std::size_t index = 0;
  do {
    if (!on_element(index++) || failed_) return fail();
    space();
  } while (take(','));
  if (!take(']')) return fail();
  --depth_;
  return true;
}

}  // namespace orvalin::platform::json

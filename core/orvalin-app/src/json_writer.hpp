#pragma once

// A compact JSON writer for the stored records. It writes straight into wiped memory, so
// the snapshot text never sits in a buffer that is freed unwiped, and it writes members in
// exactly the order it is called. A save writes megabytes of it, so each value is one room
// check and one copy into the buffer; the small steps are inline.

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::app::detail {

class JsonWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The member name of the next value inside an object.
  void key(std::string_view name);

  void null() {
    before_value();
    put("null");
  }
  void boolean(bool value) {
    before_value();
    put(value ? std::string_view("true") : std::string_view("false"));
  }
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Invalid UTF-8 is written with U+FFFD in its place, so the text always reads back.
  void string(std::string_view value) {
    before_value();
    write_string(value);
  }
  // An array of numbers 0 to 255.
  void bytes(std::span<const std::uint8_t> value);
  // Text that already is one compact JSON value.
  void raw_value(std::span<const std::uint8_t> json) {
    before_value();
    put(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  }

  // From here on the text goes to sink in pieces of about kPiece bytes as it is written,
  // instead of growing the buffer; flush() hands over the rest.
  static constexpr std::size_t kPiece = 1 << 16;
  void stream_to(std::function<void(std::span<const std::uint8_t>)> sink);
  void flush();

  // Room for about this many bytes of text, so the wiped buffer is not grown (copied and
  // wiped) a dozen times on the way to megabytes.
  void reserve(std::size_t bytes);
  // The text so far.
  platform::crypto::SecretBytes& buffer() noexcept {
    out_.resize(size_);
    return out_;
  }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) put(',');
      first_.back() = false;
    }
  }
  void open(char bracket) {
    before_value();
    put(bracket);
    first_.push_back(true);
  }
  void close(char bracket) {
    first_.pop_back();
    put(bracket);
  }

  // Where the next n bytes go; they count once commit(n) is called.
  std::uint8_t* room(std::size_t n) {
    if (out_.size() - size_ < n) grow(n);
    return out_.data() + size_;
  }
  void commit(std::size_t n) {
    size_ += n;
    if (size_ >= flush_at_) flush();
  }
  void grow(std::size_t n);
  void put(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(room(text.size()), text.data(), text.size());
    commit(text.size());
  }
  void put(char c) {
    *room(1) = static_cast<std::uint8_t>(c);
    commit(1);
  }
  void write_string(std::string_view value);
  // The part of a string that needs escapes, from `from` on; the text is valid UTF-8.
  void write_escaped(std::string_view value, std::size_t from);

  // The text is out_[0, size_); out_ is kept longer as room to write into with plain
  // copies, since a vector with its own allocator copies ranges in byte by byte.
  platform::crypto::SecretBytes out_;
  std::size_t size_ = 0;
  // The size at which the text so far goes to the sink; never while there is none.
  std::size_t flush_at_ = std::numeric_limits<std::size_t>::max();
  std::function<void(std::span<const std::uint8_t>)> sink_;
  // One entry per open container: whether it still has no element.
  std::vector<std::uint8_t> first_;
  bool after_key_ = false;
};

}  // namespace orvalin::app::detail

#pragma once

// A compact JSON writer for the stored records. It writes straight into wiped memory, so
// the snapshot text never sits in a buffer that is freed unwiped, and it writes members in
// exactly the order it is called.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::app::detail {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The member name of the next value inside an object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Invalid UTF-8 is written with U+FFFD in its place, so the text always reads back.
  void string(std::string_view value);
  // An array of numbers 0 to 255.
  void bytes(std::span<const std::uint8_t> value);
  // Text that already is one compact JSON value.
  void raw_value(std::span<const std::uint8_t> json);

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
  void before_value();
  void put(std::string_view text);
  void put(char c);
  void write_string(std::string_view value);

  // The text is out_[0, size_); out_ is kept longer as room to write into with plain
  // copies, since a vector with its own allocator copies ranges in byte by byte.
  platform::crypto::SecretBytes out_;
  std::size_t size_ = 0;
  std::function<void(std::span<const std::uint8_t>)> sink_;
  // One entry per open container: whether it still has no element.
  std::vector<std::uint8_t> first_;
  bool after_key_ = false;
};

}  // namespace orvalin::app::detail

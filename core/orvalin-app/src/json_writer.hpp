#pragma once

// A compact JSON writer for the stored records. It writes straight into wiped memory, so
// the snapshot text never sits in a buffer that is freed unwiped, and it writes members in
// exactly the order it is called. A save writes megabytes of it, so each value is one room
// check and one copy into the buffer; the small steps are inline.

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::app::detail {

class JsonWriter {
 public:
  JsonWriter() = default;
  // It points into its own buffer.
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // The room for a member's text as a Key holds it: comma, quotes, name and colon.
  static constexpr std::size_t kKeyRoom = 32;

  // A member name whose text, `,"name":`, is made once (with its record's field table), so
  // that writing it is one fixed-size copy instead of a scan for escapes. A name that
  // needs escapes or is too long for the room keeps the general way.
  class Key {
   public:
    constexpr explicit Key(std::string_view name) noexcept : name_(name) {
      if (name.size() + 4 > kKeyRoom) return;
      for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return;
      }
      std::size_t at = 0;
      text_[at++] = ',';
      text_[at++] = '"';
      for (const char c : name)
        text_[at++] = c;
      text_[at++] = '"';
      text_[at++] = ':';
      size_ = static_cast<std::uint8_t>(at);
    }

   private:
    friend class JsonWriter;
    std::string_view name_;
    // One byte more than the room, so the copy without the comma stays inside.
    char text_[kKeyRoom + 1]{};
    // Zero for a name written the general way.
    std::uint8_t size_ = 0;
  };

  // Text escaped as in the answers the UI gets, which the JSON library writes: backspace
  // and form feed as \b and \f. Records keep \u0008 and \u000c, as stored files have them.
  void use_answer_escapes() noexcept { answer_escapes_ = true; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The member name of the next value inside an object.
  void key(std::string_view name);
  void key(const Key& name) {
    if (name.size_ == 0) [[unlikely]] {
      key(name.name_);
      return;
    }
    // The first member of an object has no comma: the text from its quote on.
    const std::size_t skip = comma_ ? 0 : 1;
    std::memcpy(room(kKeyRoom), name.text_ + skip, kKeyRoom);
    comma_ = false;
    commit(name.size_ - skip);
  }

  void null() {
    before_value();
    std::memcpy(room(4), "null", 4);
    commit(4);
  }
  void boolean(bool value) {
    before_value();
    // One copy of a fixed size for either word.
    static constexpr char kWords[2][8] = {"false", "true"};
    std::memcpy(room(8), kWords[value], 8);
    commit(value ? 4 : 5);
  }
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Invalid UTF-8 is written with U+FFFD in its place, so the text always reads back.
  void string(std::string_view value) {
    before_value();
    write_string(value);
  }
  // A byte string, as a base64 string.
  void bytes(std::span<const std::uint8_t> value);
  // Text that already is one compact JSON value.
  void raw_value(std::span<const std::uint8_t> json) {
    before_value();
    put(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  }

  // One compact JSON value whose text comes in pieces: begin_raw(), then raw_piece() for
  // each piece in order.
  void begin_raw() { before_value(); }
  void raw_piece(std::span<const std::uint8_t> json) {
    put(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  }

  // From here on the text goes to sink in pieces of about kPiece bytes as it is written,
  // instead of growing the buffer; flush() hands over the rest.
  static constexpr std::size_t kPiece = 1 << 16;
  void stream_to(std::function<void(std::span<const std::uint8_t>)> sink);
  void flush();

  // The text so far.
  platform::crypto::SecretBytes& buffer() noexcept {
    out_.resize(static_cast<std::size_t>(at_ - out_.data()));
    // The next write makes room again.
    limit_ = at_;
    return out_;
  }

 private:
  // The writer holds one value, so whether the next element needs a comma is all the
  // state it needs: a container closed is an element of the one around it.
  void before_value() {
    if (comma_) put(',');
    comma_ = true;
  }
  void open(char bracket) {
    before_value();
    put(bracket);
    comma_ = false;
  }
  void close(char bracket) {
    put(bracket);
    comma_ = true;
  }

  // Where the next n bytes go; they count once commit(n) is called. One check per value:
  // a piece goes to the sink when the next value would take it past kPiece.
  std::uint8_t* room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - at_) < n) make_room(n);
    return at_;
  }
  void commit(std::size_t n) { at_ += n; }
  void make_room(std::size_t n);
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
  // A string that needs escapes, or U+FFFD in place of bytes that are not UTF-8.
  void write_string_slowly(std::string_view value);
  // The part of a string that needs escapes, from `from` on; the text is valid UTF-8.
  void write_escaped(std::string_view value, std::size_t from);

  // The text is out_[0, at_); out_ is kept longer as room to write into with plain
  // copies, since a vector with its own allocator copies ranges in byte by byte. Writes go
  // up to limit_: the buffer's end, or while streaming the end of the piece.
  platform::crypto::SecretBytes out_;
  std::uint8_t* at_ = nullptr;
  std::uint8_t* limit_ = nullptr;
  std::function<void(std::span<const std::uint8_t>)> sink_;
  // Whether the open container already holds an element, so the next one takes a comma.
  bool comma_ = false;
  bool answer_escapes_ = false;
};

}  // namespace orvalin::app::detail

#pragma once

// One Olm message as its type and its encoded bytes.

#include <cstdint>
#include <vector>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/olm/error.hpp"
#include "orvalin/platform/olm/types.hpp"
#include "orvalin/result.hpp"

namespace orvalin::platform::olm {

enum class MessageType : std::uint8_t { kPreKey = 0, kNormal = 1 };

class Message {
 public:
  // Type 0 is a pre-key message, 1 a normal one; any other type, an unknown version
  // byte or bytes that do not decode are refused.
  static Result<Message, OlmError> parse(std::uint64_t type, crypto::Bytes bytes);

  MessageType type() const noexcept { return type_; }
  std::uint64_t type_code() const noexcept { return static_cast<std::uint64_t>(type_); }
  ProtocolVersion version() const noexcept { return version_; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  // The bytes, moved out; the message is empty afterwards.
  std::vector<std::uint8_t> take_bytes() && noexcept { return std::move(bytes_); }

 private:
  friend class Session;
  Message(MessageType type, ProtocolVersion version, std::vector<std::uint8_t> bytes)
      : type_(type), version_(version), bytes_(std::move(bytes)) {}

  MessageType type_;
  ProtocolVersion version_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace orvalin::platform::olm

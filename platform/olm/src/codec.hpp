#pragma once

// The wire form of Olm messages: a version byte, then key-value pairs whose tags carry the
// value type in their low three bits (0 integer, 2 string), integers as little-endian
// base-128 varints; a normal message ends with its MAC.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/olm/types.hpp"

namespace orvalin::platform::olm::detail {

inline constexpr std::uint8_t kVersionByteV1 = 0x03;
inline constexpr std::uint8_t kVersionByteV2 = 0x04;

std::uint8_t version_byte(ProtocolVersion version) noexcept;
std::optional<ProtocolVersion> version_from_byte(std::uint8_t byte) noexcept;
std::size_t mac_size(ProtocolVersion version) noexcept;

struct NormalFields {
  ProtocolVersion version;
  Curve25519PublicKey ratchet_key;
  std::uint32_t chain_index;
  crypto::Bytes ciphertext;
  crypto::Bytes authenticated;  // version byte and payload: what the MAC covers
  crypto::Bytes mac;
};

struct PreKeyFields {
  ProtocolVersion version;
  Curve25519PublicKey one_time_key;
  Curve25519PublicKey base_key;
  Curve25519PublicKey identity_key;
  crypto::Bytes inner;  // a whole normal message of the same version
};

// The spans point into the input.
std::optional<NormalFields> decode_normal(crypto::Bytes message) noexcept;
std::optional<PreKeyFields> decode_pre_key(crypto::Bytes message) noexcept;

struct PreKeyIds {
  const Curve25519PublicKey& one_time_key;
  const Curve25519PublicKey& base_key;
  const Curve25519PublicKey& identity_key;
};

// Where the parts of a message go, so that it is written in one buffer and its ciphertext
// once, in place: the pre-key fields (for a pre-key message), then the normal message,
// whose ciphertext starts at ciphertext_offset and whose MAC is its last mac_size bytes.
struct MessageLayout {
  std::size_t size = 0;
  std::size_t normal_offset = 0;
  std::size_t normal_size = 0;
  std::size_t ciphertext_offset = 0;
};
MessageLayout plan_message(ProtocolVersion version, std::uint32_t chain_index,
                           std::size_t ciphertext_size, bool pre_key) noexcept;
// Everything but the ciphertext and the MAC, into out of layout.size bytes; pre_key is
// given exactly when the layout was planned for a pre-key message.
void write_message_fields(std::span<std::uint8_t> out, const MessageLayout& layout,
                          ProtocolVersion version, const Curve25519PublicKey& ratchet_key,
                          std::uint32_t chain_index, std::size_t ciphertext_size,
                          const PreKeyIds* pre_key) noexcept;

}  // namespace orvalin::platform::olm::detail

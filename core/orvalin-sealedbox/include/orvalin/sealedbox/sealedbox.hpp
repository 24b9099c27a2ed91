#pragma once

// A box sealed to a device's X25519 key: only the holder of the matching DeviceKeyPair
// can open it, and nothing in it names the sender.
//
//   eph_pk (32) ‖ key commitment (32) ‖ XChaCha20-Poly1305 nonce (24) ‖ ciphertext ‖ tag (16)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"
#include "orvalin/sealedbox/error.hpp"

namespace orvalin::sealedbox {

using Bytes = platform::crypto::Bytes;

inline constexpr std::string_view kLabel = "orvalin-sealed-message-v1";
// A box is always this much longer than its plaintext; it is also the smallest box.
inline constexpr std::size_t kOverhead = 104;

// Draws a fresh ephemeral key and nonce from the random source.
Result<std::vector<std::uint8_t>, SealedBoxError> seal(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient_pk, Bytes plaintext);

// Where the plaintext sits inside a box; the tag follows it.
inline constexpr std::size_t kPlaintextOffset = 88;

// The same box built in place: box holds kOverhead + n bytes with the n plaintext bytes
// at kPlaintextOffset; they are encrypted where they are and the rest is filled in. A
// caller that builds a larger record around the box writes its plaintext once.
Result<void, SealedBoxError> seal_in_place(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient_pk, std::span<std::uint8_t> box);

Result<platform::crypto::SecretBytes, SealedBoxError> open(const keys::DeviceKeyPair& device,
                                                           Bytes box);

}  // namespace orvalin::sealedbox

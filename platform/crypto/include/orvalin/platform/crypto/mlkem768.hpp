#pragma once

// ML-KEM-768 (FIPS 203, final): key generation from the 64-byte seed d ‖ z,
// encapsulation with a given 32-byte message, decapsulation with implicit rejection,
// and the encapsulation-key modulus check. Constant time in every secret.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::platform::crypto::mlkem768 {

inline constexpr std::size_t kSeedSize = 64;
inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;

// The FIPS 203 decapsulation key dk = dk_PKE ‖ ek ‖ H(ek) ‖ z; wiped when destroyed.
using DecapsulationKey = SecretArray<kDecapsulationKeySize>;
// The shared secret K; wiped when destroyed.
using SharedSecret = SecretArray<kSharedSecretSize>;

struct KeyPair {
  std::array<std::uint8_t, kEncapsulationKeySize> ek;
  DecapsulationKey dk;
};

struct Encapsulation {
  std::array<std::uint8_t, kCiphertextSize> ct;
  SharedSecret ss;
};

// ML-KEM.KeyGen_internal(d, z) with d = seed[0..32], z = seed[32..64].
KeyPair keygen(std::span<const std::uint8_t, kSeedSize> seed);

// ML-KEM.Encaps_internal(ek, m); empty when ek fails the modulus check.
std::optional<Encapsulation> encaps(std::span<const std::uint8_t, kEncapsulationKeySize> ek,
                                    std::span<const std::uint8_t, 32> m);

// ML-KEM.Decaps_internal(dk, c); a ciphertext not made for this key yields the
// implicit-rejection secret J(z ‖ c).
SharedSecret decaps(std::span<const std::uint8_t, kDecapsulationKeySize> dk,
                    std::span<const std::uint8_t, kCiphertextSize> ct);

// The modulus check of FIPS 203 section 7.2: every 12-bit coefficient of the encoded
// vector is below q = 3329.
bool ek_passes_modulus_check(std::span<const std::uint8_t, kEncapsulationKeySize> ek) noexcept;

}  // namespace orvalin::platform::crypto::mlkem768

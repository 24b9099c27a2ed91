#pragma once

// The state behind Account and Session, and the key derivations of the ratchet.

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/ed25519.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/olm/error.hpp"
#include "orvalin/platform/olm/types.hpp"
#include "orvalin/result.hpp"

namespace orvalin::platform::olm::detail {

using crypto::SecretArray;

struct KeyPair {
  SecretArray<32> private_key;
  Curve25519PublicKey public_key{};

  static KeyPair generate();
  KeyPair clone() const { return KeyPair{private_key.clone(), public_key}; }
};

struct SenderChain {
  KeyPair ratchet_key;
  SecretArray<32> chain_key;
  std::uint32_t index = 0;
};

struct ReceiverChain {
  Curve25519PublicKey ratchet_key{};
  SecretArray<32> chain_key;
  std::uint32_t index = 0;
};

struct SkippedKey {
  Curve25519PublicKey ratchet_key{};
  std::uint32_t index = 0;
  SecretArray<32> message_key;
};

struct SessionState {
  ProtocolVersion version = ProtocolVersion::kV2;
  bool received_message = false;
  // The three public keys of the pre-key messages: Alice's identity and base keys and
  // Bob's one-time key.
  Curve25519PublicKey alice_identity_key{};
  Curve25519PublicKey alice_base_key{};
  Curve25519PublicKey bob_one_time_key{};
  SecretArray<32> root_key;
  std::optional<SenderChain> sender;
  std::deque<ReceiverChain> receivers;  // newest first
  std::deque<SkippedKey> skipped;       // oldest first
};

struct OneTimeKey {
  KeyPair key;
  bool published = false;
};

struct AccountState {
  KeyPair identity_key;
  SecretArray<32> signing_seed;
  Ed25519PublicKey signing_public{};
  std::vector<OneTimeKey> one_time_keys;  // oldest first
  std::optional<KeyPair> fallback_key;
};

// R || C = HKDF(salt, ikm, info, 64).
void kdf_root(crypto::Bytes salt, crypto::Bytes ikm, std::string_view info,
              SecretArray<32>& root_key, SecretArray<32>& chain_key);
SecretArray<32> message_key_of(const SecretArray<32>& chain_key);
SecretArray<32> next_chain_key(const SecretArray<32>& chain_key);

// Opens one normal message with the session's chains and skipped keys; the state changes
// only on success.
Result<crypto::SecretBytes, OlmError> decrypt_normal(SessionState& state, crypto::Bytes message);
// The same, decrypting the ciphertext where it lies in message; the plaintext is a part
// of message. On failure the session is unchanged and message may be overwritten.
Result<std::span<std::uint8_t>, OlmError> decrypt_normal_in_place(SessionState& state,
                                                                  std::span<std::uint8_t> message);

}  // namespace orvalin::platform::olm::detail

#pragma once

// An Olm account: the Curve25519 identity key, the Ed25519 signing key, the one-time keys
// and one fallback key.
//
// Pickle: standard base64 of nonce (24 bytes) || XChaCha20-Poly1305(key, nonce, no
// associated data, fields), where key = HKDF-SHA256(salt = "orvalin-olm-account-pickle-v1",
// input = the 32-byte pickle key, info = the same label). The fields start with the format
// version byte 0x01. The nonce comes from the thread's random source.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/olm/error.hpp"
#include "orvalin/platform/olm/message.hpp"
#include "orvalin/platform/olm/session.hpp"
#include "orvalin/platform/olm/types.hpp"
#include "orvalin/result.hpp"

namespace orvalin::platform::olm {

namespace detail {
struct AccountState;
}

struct InboundSession {
  Session session;
  crypto::SecretBytes plaintext;
};

class Account {
 public:
  // Fresh keys from the thread's random source.
  static Account create();

  Account(Account&&) noexcept;
  Account& operator=(Account&&) noexcept;
  ~Account();

  const Curve25519PublicKey& curve25519_key() const noexcept;
  const Ed25519PublicKey& ed25519_key() const noexcept;

  // Creates min(count, kMaxOneTimeKeys) keys, discarding the oldest held keys to make
  // room, and returns the public keys created, in creation order.
  std::vector<Curve25519PublicKey> generate_one_time_keys(std::size_t count);
  std::vector<Curve25519PublicKey> unpublished_one_time_keys() const;
  std::size_t one_time_key_count() const noexcept;
  void mark_keys_as_published() noexcept;

  // Replaces the fallback key. An inbound session may use it any number of times.
  Curve25519PublicKey generate_fallback_key();
  std::optional<Curve25519PublicKey> fallback_key() const noexcept;

  // The account is not changed: the base and ratchet keys are fresh.
  Result<Session, OlmError> create_outbound_session(ProtocolVersion version,
                                                    const Curve25519PublicKey& identity_key,
                                                    const Curve25519PublicKey& one_time_key) const;

  // Refuses a message of another type or version, from another identity key, naming a key
  // held neither as a one-time key nor as the fallback key, or whose first message does not
  // decrypt. Only on success is the one-time key it used removed, and not even then when
  // the caller keeps it: a key published to many peers serves each of them.
  Result<InboundSession, OlmError> create_inbound_session(ProtocolVersion version,
                                                          const Curve25519PublicKey& sender_key,
                                                          const Message& pre_key_message,
                                                          bool keep_one_time_key = false);
  // Whether the account held that one-time key; it no longer does.
  bool remove_one_time_key(const Curve25519PublicKey& key);

  std::string pickle(PickleKey key) const;
  static Result<Account, OlmError> from_pickle(std::string_view text, PickleKey key);

 private:
  explicit Account(std::unique_ptr<detail::AccountState> state) noexcept;

  std::unique_ptr<detail::AccountState> state_;
};

}  // namespace orvalin::platform::olm

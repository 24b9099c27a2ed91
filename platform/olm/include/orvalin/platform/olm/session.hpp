#pragma once

// One Olm session: the triple Diffie-Hellman start, the root and chain ratchets and the
// store of skipped message keys.
//
// Pickle: standard base64 of nonce (24 bytes) || XChaCha20-Poly1305(key, nonce, no
// associated data, fields), where key = HKDF-SHA256(salt = "orvalin-olm-session-pickle-v1",
// input = the 32-byte pickle key, info = the same label). The fields start with the format
// version byte 0x01. The nonce comes from the thread's random source, so a seeded source
// makes a pickle of a given state the same bytes every time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/olm/error.hpp"
#include "orvalin/platform/olm/message.hpp"
#include "orvalin/platform/olm/types.hpp"
#include "orvalin/result.hpp"

namespace orvalin::platform::olm {

namespace detail {
struct SessionState;
}

class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  ProtocolVersion version() const noexcept;
  // Until this is true, encrypt gives pre-key messages.
  bool has_received_message() const noexcept;

  // Fails only when the sending chain is exhausted or the peer's ratchet key is of small
  // order; the session is unchanged then.
  Result<Message, OlmError> encrypt(crypto::Bytes plaintext);
  // The size of the message the next encrypt makes of a plaintext of this size.
  std::size_t message_size(std::size_t plaintext_size) const noexcept;
  // The same message written into out, of exactly message_size(plaintext.size()) bytes.
  Result<MessageType, OlmError> encrypt_into(crypto::Bytes plaintext, std::span<std::uint8_t> out);
  // A failure leaves the session unchanged.
  Result<crypto::SecretBytes, OlmError> decrypt(const Message& message);
  // The same for a message given as its type and bytes, decrypted where they lie: what
  // Message::parse refuses is refused here with the same error. The plaintext is a part of
  // bytes; on failure the session is unchanged and bytes may have been overwritten.
  Result<std::span<std::uint8_t>, OlmError> decrypt_in_place(std::uint64_t type,
                                                             std::span<std::uint8_t> bytes);

  std::string pickle(PickleKey key) const;
  static Result<Session, OlmError> from_pickle(std::string_view text, PickleKey key);

 private:
  friend class Account;
  explicit Session(std::unique_ptr<detail::SessionState> state) noexcept;

  std::unique_ptr<detail::SessionState> state_;
};

}  // namespace orvalin::platform::olm

#pragma once

// What a pairwise conversation starts from: the signed pre-key bundle an account
// publishes, the account's Olm account, and one Olm session in protocol version 2.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "orvalin/platform/olm/account.hpp"
#include "orvalin/platform/olm/message.hpp"
#include "orvalin/platform/olm/session.hpp"
#include "orvalin/result.hpp"
#include "orvalin/session/error.hpp"

namespace orvalin::session {

namespace pq_ratchet {
class HybridRatchetSession;
}

using Bytes = platform::crypto::Bytes;
using SecretBytes = platform::crypto::SecretBytes;
using Key32 = std::array<std::uint8_t, 32>;
using PickleKey = std::span<const std::uint8_t, 32>;

inline constexpr std::string_view kBundleLabel = "orvalin-prekey-bundle-v2";

// The signed bytes of a bundle. identity_ed25519 is not among them: it is bound through
// account_id, which must be its hash.
std::vector<std::uint8_t> bundle_tbs(const keys::AccountId& account_id, const Key32& curve25519,
                                     const Key32& ed25519, const Key32& one_time_key,
                                     const std::optional<Key32>& fallback, Bytes pq_kem);

struct SignedPreKeyBundle {
  keys::AccountId account_id{};
  Key32 identity_ed25519{};
  Key32 curve25519{};  // the Olm account's identity key
  Key32 ed25519{};     // the Olm account's signing key
  Key32 one_time_key{};
  std::optional<Key32> fallback;     // never set by this system, but signed and verified
  std::vector<std::uint8_t> pq_kem;  // ML-KEM-768 encapsulation key, 1184 bytes when valid
  keys::Signature signature{};

  // The members' names in every form of a bundle, in the order of the fields above.
  static constexpr std::array<std::string_view, 8> kFieldNames = {
      "account_id",   "identity_ed25519", "curve25519", "ed25519",
      "one_time_key", "fallback",         "pq_kem",     "signature",
  };
  // f(i, member) for member i of kFieldNames, in that order, while f returns true: the one
  // list that binds each name to its field for the readers and writers of every form.
  template <class Self, class F>
  static bool each_field(Self& b, F&& f) {
    return f(0, b.account_id) && f(1, b.identity_ed25519) && f(2, b.curve25519) &&
           f(3, b.ed25519) && f(4, b.one_time_key) && f(5, b.fallback) && f(6, b.pq_kem) &&
           f(7, b.signature);
  }

  // The identity key decodes, pq_kem is 1184 bytes, the signature verifies and the
  // account id is the identity key's: checked in that order.
  Result<void, SessionError> verify() const;

  // One compact object, keys in field order, byte strings as arrays of numbers.
  platform::json::Value to_json() const;
  std::string to_json_text() const;
  // Members in any order, unknown ones skipped; or an array of the eight values in order.
  static Result<SignedPreKeyBundle, BundleJsonError> from_json(const platform::json::Value& value);
  // Strict text first: duplicate keys, a byte-order mark or trailing content are refused.
  static Result<SignedPreKeyBundle, BundleJsonError> from_json_text(std::string_view text);
  // What from_json() accepts, read by a pull reader from a stored record without parsed
  // nodes; false, with the reader failed, for anything else.
  static bool read(platform::json::Reader& r, SignedPreKeyBundle& out);

  bool operator==(const SignedPreKeyBundle&) const = default;
};

// One Olm message as its type (0 pre-key, 1 normal) and its bytes.
struct SessionCiphertext {
  std::uint64_t message_type = 0;
  std::vector<std::uint8_t> ciphertext;

  Result<platform::olm::Message, SessionError> to_olm_message() const;
};

// The account's Olm account: identity and signing keys, one-time keys.
class LocalSessionAccount {
 public:
  static LocalSessionAccount create();

  // Adds max(count, 1) one-time keys, signs a bundle carrying the smallest of them and
  // marks every key of the account as published.
  SignedPreKeyBundle publish_bundle(const keys::IdentityKeyPair& identity,
                                    const keys::MlKemPublicKey& pq_kem, std::size_t count);

  std::string to_encrypted_pickle(PickleKey key) const;
  static Result<LocalSessionAccount, SessionError> from_encrypted_pickle(std::string_view pickle,
                                                                         PickleKey key);

  const platform::olm::Account& olm() const noexcept { return account_; }
  platform::olm::Account& olm() noexcept { return account_; }

 private:
  explicit LocalSessionAccount(platform::olm::Account account) noexcept
      : account_(std::move(account)) {}
  platform::olm::Account account_;
};

struct InboundSession;

// One Olm session, always of protocol version 2.
class OrvalinSession {
 public:
  // The account loses the one-time key only when the session is established, and then
  // only unless the caller keeps it for further sessions.
  static Result<InboundSession, SessionError> establish_inbound(LocalSessionAccount& account,
                                                                const Key32& sender_identity_key,
                                                                const SessionCiphertext& message,
                                                                bool keep_one_time_key = false);

  Result<SessionCiphertext, SessionError> encrypt(Bytes plaintext);
  std::size_t ciphertext_size(std::size_t plaintext_size) const noexcept {
    return session_.message_size(plaintext_size);
  }
  // The ciphertext of encrypt into out, of exactly ciphertext_size bytes; its message type.
  Result<std::uint64_t, SessionError> encrypt_into(Bytes plaintext, std::span<std::uint8_t> out);
  Result<SecretBytes, SessionError> decrypt(const SessionCiphertext& message);
  // The same for a message given as its type and bytes, decrypted where they lie; the
  // plaintext is a part of ciphertext, which may be overwritten on failure.
  Result<std::span<std::uint8_t>, SessionError> decrypt_in_place(
      std::uint64_t message_type, std::span<std::uint8_t> ciphertext);

  platform::olm::ProtocolVersion version() const noexcept { return session_.version(); }

 private:
  friend class pq_ratchet::HybridRatchetSession;
  explicit OrvalinSession(platform::olm::Session session) noexcept : session_(std::move(session)) {}
  platform::olm::Session session_;
};

struct InboundSession {
  OrvalinSession session;
  SecretBytes plaintext;
};

}  // namespace orvalin::session

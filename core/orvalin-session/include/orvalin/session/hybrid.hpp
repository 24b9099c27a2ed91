#pragma once

// One pairwise session: an Olm session inside the post-quantum KEM ratchet. Every
// plaintext is encrypted by Olm first; the Olm message type and bytes, as one byte string,
// are then encrypted by the KEM ratchet.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/result.hpp"
#include "orvalin/session/error.hpp"
#include "orvalin/session/pq_ratchet.hpp"
#include "orvalin/session/session.hpp"

namespace orvalin::session::pq_ratchet {

struct InitiatedSession;
struct AcceptedSession;

class HybridRatchetSession {
 public:
  // Verifies the bundle, starts an Olm v2 session to its one-time key and a KEM ratchet to
  // its ML-KEM key, and encrypts the first message.
  static Result<InitiatedSession, SessionError> initiate(const LocalSessionAccount& account,
                                                         const SignedPreKeyBundle& bundle,
                                                         Bytes plaintext);
  // Opens a first message made for own's public key. The session's ratchet holds its own
  // copy of the pair; the caller's pair is used up only when the caller drops it after a
  // success, so a first message that does not open burns no key. The account loses the
  // one-time key only on success too, and not at all when the caller keeps it.
  static Result<AcceptedSession, SessionError> accept(LocalSessionAccount& account,
                                                      const keys::MlKemKeyPair& own,
                                                      const Key32& sender_identity_key,
                                                      const RatchetMessage& message,
                                                      bool keep_one_time_key = false);

  // The Olm session has advanced even when the KEM ratchet then fails.
  Result<RatchetMessage, SessionError> encrypt(Bytes plaintext);
  // The size of the bytes of the message the next encrypt makes of a plaintext this size.
  std::size_t message_size(std::size_t plaintext_size) const noexcept;
  // encrypt(plaintext)->to_bytes(), written into out of exactly message_size bytes with
  // every layer encrypted in place.
  Result<void, SessionError> encrypt_into(Bytes plaintext, std::span<std::uint8_t> out);
  // The KEM ratchet has consumed the message's key even when the Olm step then fails.
  Result<SecretBytes, SessionError> decrypt(const RatchetMessage& message);
  // The same with the ratchet body decrypted where it lies (message.body is not read);
  // the plaintext is a part of body, which may be overwritten on failure.
  Result<std::span<std::uint8_t>, SessionError> decrypt_in_place(const RatchetMessageView& message,
                                                                 std::span<std::uint8_t> body);

  // u32 length of the Olm pickle text, the text, then a 24-byte nonce and the
  // XChaCha20-Poly1305 sealing of the ratchet snapshot's JSON, all under one key.
  std::vector<std::uint8_t> to_encrypted_pickle(PickleKey key) const;
  // The same pickle, sealed only when the session changed since it was last sealed under
  // this key: a save of many sessions seals again only those that moved. The view holds
  // until the session next changes or is sealed under another key.
  Bytes sealed_pickle(PickleKey key) const;
  static Result<HybridRatchetSession, SessionError> from_encrypted_pickle(Bytes pickle,
                                                                          PickleKey key);

  // The session as one compact JSON object, for a record that is sealed as a whole:
  // {"olm":"Olm pickle text under key","ratchet":{ratchet snapshot}}. Made again only when
  // the session changed since it was last made under this key; the view holds until then.
  Bytes pickle_text(PickleKey key) const;
  // From that text, kept as it is: the session is rebuilt when it is first used, and until
  // then pickle_text() under the same key gives the text back unchanged. Only the text's
  // form is checked here; a text that then does not rebuild fails every step with
  // PickleInvalid. With an owner, which keeps the text alive, the session keeps a view of
  // the text instead of a copy.
  static Result<HybridRatchetSession, SessionError> from_pickle_text(
      Bytes text, PickleKey key, std::shared_ptr<const void> owner = nullptr);
  // The same for the next value of a record being read, checked in the one pass that
  // reads it; the owner keeps the reader's text alive.
  static Result<HybridRatchetSession, SessionError> read_pickle_text(
      platform::json::Reader& r, PickleKey key, std::shared_ptr<const void> owner = nullptr);

  // Another value after every step of either ratchet, never the same for two states in
  // one process: what tells a save that the session must be written again.
  std::uint64_t version() const noexcept { return version_; }

  // The session rebuilt from its text if need be, which must succeed.
  const PqRatchet& pq() const;
  const OrvalinSession& olm() const;

 private:
  struct Live {
    OrvalinSession olm;
    PqRatchet pq;
  };
  HybridRatchetSession(OrvalinSession olm, PqRatchet pq)
      : live_(std::make_unique<Live>(Live{std::move(olm), std::move(pq)})) {}
  HybridRatchetSession() noexcept = default;

  // The live session, rebuilt from the kept text on first use; null when it does not.
  Live* live() const;
  // Every step of either ratchet drops the sealed pickle and the text.
  void changed() noexcept {
    sealed_.reset();
    text_.reset();
    version_ = next_version();
  }
  static std::uint64_t next_version() noexcept;

  std::uint64_t version_ = next_version();

  // Apart, so that a session kept as text takes the room of its text alone.
  mutable std::unique_ptr<Live> live_;
  struct Sealed {
    platform::crypto::SecretArray<32> key;
    std::vector<std::uint8_t> pickle;
  };
  mutable std::optional<Sealed> sealed_;
  struct Text {
    platform::crypto::SecretArray<32> key;
    // The text: owned, or kept alive by owner.
    Bytes view;
    SecretBytes owned;
    std::shared_ptr<const void> owner;
  };
  mutable std::optional<Text> text_;
};

struct InitiatedSession {
  HybridRatchetSession session;
  RatchetMessage message;
};

struct AcceptedSession {
  HybridRatchetSession session;
  SecretBytes plaintext;
};

}  // namespace orvalin::session::pq_ratchet

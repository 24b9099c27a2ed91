#include <algorithm>

#include "orvalin/fatal.hpp"
#include "orvalin/session/session.hpp"

namespace orvalin::session {

namespace olm = platform::olm;

LocalSessionAccount LocalSessionAccount::create() {
  return LocalSessionAccount(olm::Account::create());
}

SignedPreKeyBundle LocalSessionAccount::publish_bundle(const keys::IdentityKeyPair& identity,
                                                       const keys::MlKemPublicKey& pq_kem,
                                                       std::size_t count) {
  const auto created = account_.generate_one_time_keys(std::max<std::size_t>(count, 1));
  ORVALIN_ASSERT(!created.empty(), "generate_one_time_keys(count >= 1) yields at least one key");

  SignedPreKeyBundle b;
  b.identity_ed25519 = identity.public_key().to_bytes();
  b.account_id = keys::account_id_from_identity_key(b.identity_ed25519);
  b.curve25519 = account_.curve25519_key();
  b.ed25519 = account_.ed25519_key();
  // min_element keeps the first of equal keys.
  b.one_time_key = *std::min_element(created.begin(), created.end());
  const auto& kem = pq_kem.to_bytes();
  b.pq_kem.assign(kem.begin(), kem.end());
  b.signature = identity.sign(
      bundle_tbs(b.account_id, b.curve25519, b.ed25519, b.one_time_key, b.fallback, b.pq_kem));
  account_.mark_keys_as_published();
  return b;
}

std::string LocalSessionAccount::to_encrypted_pickle(PickleKey key) const {
  return account_.pickle(key);
}

Result<LocalSessionAccount, SessionError> LocalSessionAccount::from_encrypted_pickle(
    std::string_view pickle, PickleKey key) {
  auto account = olm::Account::from_pickle(pickle, key);
  if (!account) return Err(SessionError::PickleInvalid);
  return LocalSessionAccount(std::move(account).value());
}

Result<olm::Message, SessionError> SessionCiphertext::to_olm_message() const {
  auto message = olm::Message::parse(message_type, ciphertext);
  if (!message) return Err(SessionError::DecryptionFailed);
  return std::move(message).value();
}

Result<InboundSession, SessionError> OrvalinSession::establish_inbound(
    LocalSessionAccount& account, const Key32& sender_identity_key,
    const SessionCiphertext& message, bool keep_one_time_key) {
  auto olm_message = message.to_olm_message();
  if (!olm_message) return Err(olm_message.error());
  if (olm_message->type() != olm::MessageType::kPreKey) return Err(SessionError::NotPreKeyMessage);
  auto inbound = account.olm().create_inbound_session(
      olm::ProtocolVersion::kV2, sender_identity_key, *olm_message, keep_one_time_key);
  if (!inbound) return Err(SessionError::EstablishmentFailed);
  if (inbound->session.version() != olm::ProtocolVersion::kV2) return Err(SessionError::NotOlmV2);
  return InboundSession{OrvalinSession(std::move(inbound->session)), std::move(inbound->plaintext)};
}

Result<SessionCiphertext, SessionError> OrvalinSession::encrypt(Bytes plaintext) {
  auto message = session_.encrypt(plaintext);
  if (!message) return Err(SessionError::EncryptionFailed);
  const std::uint64_t type = message->type_code();
  return SessionCiphertext{type, std::move(*message).take_bytes()};
}

Result<std::span<std::uint8_t>, SessionError> OrvalinSession::decrypt_in_place(
    std::uint64_t message_type, std::span<std::uint8_t> ciphertext) {
  auto plaintext = session_.decrypt_in_place(message_type, ciphertext);
  if (!plaintext) return Err(SessionError::DecryptionFailed);
  return std::move(plaintext).value();
}

Result<std::uint64_t, SessionError> OrvalinSession::encrypt_into(Bytes plaintext,
                                                                 std::span<std::uint8_t> out) {
  auto type = session_.encrypt_into(plaintext, out);
  if (!type) return Err(SessionError::EncryptionFailed);
  return static_cast<std::uint64_t>(*type);
}

Result<SecretBytes, SessionError> OrvalinSession::decrypt(const SessionCiphertext& message) {
  auto olm_message = message.to_olm_message();
  if (!olm_message) return Err(olm_message.error());
  auto plaintext = session_.decrypt(*olm_message);
  if (!plaintext) return Err(SessionError::DecryptionFailed);
  return std::move(plaintext).value();
}

}  // namespace orvalin::session

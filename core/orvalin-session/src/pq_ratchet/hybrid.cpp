/*
 * Wraps an Olm session in a KEM ratchet: a plaintext is encrypted by Olm first, then the Olm
 * message with its type byte in front is encrypted by the ratchet, and decryption undoes the two
 * in reverse. A session holds its state as a live pair of both ratchets, as a kept JSON text, or
 * as both; live() rebuilds the pair from the text on first use. Encryption and decryption call
 * live(), then changed(), and only then use either ratchet. For storage there is a binary pickle,
 * read back and checked at once, and the JSON text, whose contents are decoded only when needed.
 */
#include "orvalin/session/hybrid.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/json/reader.hpp"

namespace orvalin::session::pq_ratchet {

namespace crypto = platform::crypto;
namespace olm = platform::olm;
namespace json = platform::json;

namespace {

// Byte 0 is the Olm message type, the rest its bytes.
std::vector<std::uint8_t> inner_message(const SessionCiphertext& c) {
  std::vector<std::uint8_t> inner;
  inner.reserve(1 + c.ciphertext.size());
  inner.push_back(static_cast<std::uint8_t>(c.message_type));
  inner.insert(inner.end(), c.ciphertext.begin(), c.ciphertext.end());
  return inner;
}

SessionCiphertext split_inner(const SecretBytes& inner) {
  // inner must not be empty, which accept() checks first. The bytes 00 AB CD become type 0 with
  // the ciphertext AB CD.
  return SessionCiphertext{inner[0], std::vector<std::uint8_t>(inner.begin() + 1, inner.end())};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(Bytes s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused here, before the loop below reads its
    // continuation bytes.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and ends as 3 << 6 | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Indexed by len, the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80
    // decodes to 0x110000, above the last code point.
    constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

namespace {

// The fixed pieces pickle_text() puts around the two values. The names in them must match those
// that read_pickle_text() and live() look for.
constexpr std::string_view kOlmMember = "{\"olm\":\"";
constexpr std::string_view kRatchetMember = "\",\"ratchet\":";

}  // namespace

// What the caller cannot do without: a text that does not rebuild was written by no build,
// since the record around it is sealed.
template <class Live>
Live* checked_live(Live* live) {
  ORVALIN_ASSERT(live != nullptr, "a kept session text rebuilds");
  return live;
}

// The bundle is verified before any of its keys is used. The first message is encrypted here, so
// the returned session has already moved past it and the message has to reach the peer for
// accept() to work on it.
Result<InitiatedSession, SessionError> HybridRatchetSession::initiate(
    const LocalSessionAccount& account, const SignedPreKeyBundle& bundle, Bytes plaintext) {
  if (auto verified = bundle.verify(); !verified) return Err(verified.error());
  // verify() looked only at the length of pq_kem, so bytes of the right length can still be
  // refused here.
  auto peer_kem = keys::MlKemPublicKey::from_bytes(bundle.pq_kem);
  if (!peer_kem) return Err(SessionError::InvalidPublicKey);
  auto outbound = account.olm().create_outbound_session(olm::ProtocolVersion::kV2,
                                                        bundle.curve25519, bundle.one_time_key);
  if (!outbound) return Err(SessionError::EstablishmentFailed);
  if (outbound->version() != olm::ProtocolVersion::kV2) return Err(SessionError::NotOlmV2);

  HybridRatchetSession session(OrvalinSession(std::move(outbound).value()),
                               PqRatchet::initiator(*peer_kem));
  auto message = session.encrypt(plaintext);
  if (!message) return Err(message.error());
  return InitiatedSession{std::move(session), std::move(message).value()};
}

Result<AcceptedSession, SessionError> HybridRatchetSession::accept(LocalSessionAccount& account,
                                                                   const keys::MlKemKeyPair& own,
                                                                   const Key32& sender_identity_key,
                                                                   const RatchetMessage& message,
                                                                   bool keep_one_time_key) {
  // The ratchet takes a key pair of its own, so the pair is rebuilt from its secret bytes and own
  // stays with the caller.
  const auto seed = own.to_secret_bytes();
  auto pq = PqRatchet::responder(keys::MlKemKeyPair::from_secret_bytes(seed.span()).value());
  // The outer layer has to come off first, because the Olm pre-key message lies inside it. A
  // message that fails here returns before the account is touched, and its one-time key remains.
  auto inner = pq.decrypt(message);
  if (!inner) return Err(inner.error());
  if (inner->empty()) return Err(SessionError::DecryptionFailed);
  auto inbound = OrvalinSession::establish_inbound(account, sender_identity_key,
                                                   split_inner(*inner), keep_one_time_key);
  if (!inbound) return Err(inbound.error());
  // pq has already taken in the first message, so the accepted session continues from that state.
  return AcceptedSession{HybridRatchetSession(std::move(inbound->session), std::move(pq)),
                         std::move(inbound->plaintext)};
}

Result<RatchetMessage, SessionError> HybridRatchetSession::encrypt(Bytes plaintext) {
  Live* l = live();
  if (l == nullptr) return Err(SessionError::PickleInvalid);
  // Called before the Olm encryption, because the Olm session may have advanced even when a later
  // step fails.
  changed();
  auto olm_message = l->olm.encrypt(plaintext);
  if (!olm_message) return Err(olm_message.error());
  return l->pq.encrypt(inner_message(*olm_message));
}

std::size_t HybridRatchetSession::message_size(std::size_t plaintext_size) const noexcept {
  // A session that does not rebuild refuses encrypt_into before it looks at the size.
  const Live* l = live();
  const std::size_t olm_size =
      l == nullptr ? plaintext_size : l->olm.ciphertext_size(plaintext_size);
  // The 1 is the Olm type byte. The sum has to agree with the way encrypt_into() divides its
  // output, which asserts this exact size.
  return kHeaderSize + kNonceSize + 1 + olm_size + kTagSize;
}

Result<void, SessionError> HybridRatchetSession::encrypt_into(Bytes plaintext,
                                                              std::span<std::uint8_t> out) {
  Live* l = live();
  if (l == nullptr) return Err(SessionError::PickleInvalid);
  // Checked before changed() and before either ratchet is used, as the spans below are cut on the
  // strength of this size.
  ORVALIN_ASSERT(out.size() == message_size(plaintext.size()),
                 "a ratchet message is written into exactly message_size bytes");
  changed();
  // header ‖ nonce ‖ [Olm type ‖ Olm message] ‖ tag; the bracket is what the KEM ratchet
  // encrypts, in place.
  const std::span<std::uint8_t> body = out.subspan(kHeaderSize);
  const std::span<std::uint8_t> inner = body.subspan(kNonceSize, body.size() - kMinBodySize);
  // Olm writes directly behind the byte kept for its type, which is filled in afterwards because
  // the type is known only from the result.
  auto type = l->olm.encrypt_into(plaintext, inner.subspan(1));
  if (!type) return Err(type.error());
  inner[0] = static_cast<std::uint8_t>(*type);
  return l->pq.encrypt_in_place(out.first<kHeaderSize>(), body);
}

Result<SecretBytes, SessionError> HybridRatchetSession::decrypt(const RatchetMessage& message) {
  // Decryption overwrites its input, so it works on a copy and the message stays as it was. The
  // plaintext comes back as a part of this buffer, which keep_only() then reduces to that part.
  SecretBytes buffer(message.body.begin(), message.body.end());
  auto plaintext = decrypt_in_place(message.view(), buffer);
  if (!plaintext) return Err(plaintext.error());
  crypto::keep_only(buffer, *plaintext);
  return buffer;
}

Result<std::span<std::uint8_t>, SessionError> HybridRatchetSession::decrypt_in_place(
    const RatchetMessageView& message, std::span<std::uint8_t> body) {
  Live* l = live();
  if (l == nullptr) return Err(SessionError::PickleInvalid);
  changed();
  // Both layers decrypt within body: the ratchet yields the span with the type byte and the Olm
  // message, and Olm yields the plaintext inside that. The result is therefore valid only as long
  // as body's storage.
  auto inner = l->pq.decrypt_in_place(message, body);
  if (!inner) return Err(inner.error());
  // An empty inner has no type byte to read below.
  if (inner->empty()) return Err(SessionError::DecryptionFailed);
  return l->olm.decrypt_in_place((*inner)[0], inner->subspan(1));
}

// The layout is a 4-byte little-endian length, the Olm pickle of that length, the nonce, and the
// sealed ratchet snapshot up to the end. Olm encrypts its own pickle under key; the snapshot is
// plain JSON until it is sealed here under the same key.
std::vector<std::uint8_t> HybridRatchetSession::to_encrypted_pickle(PickleKey key) const {
  const Live& l = *checked_live(live());
  const std::string olm_text = l.olm.session_.pickle(key);
  SecretBytes snapshot = l.pq.to_snapshot().to_json();
  // A fresh nonce for each call, so the same state pickled twice gives different bytes.
  const auto nonce = crypto::random_array<kNonceSize>();
  const auto sealed = crypto::xchacha20poly1305::encrypt(key, nonce, {}, snapshot);
  ORVALIN_ASSERT(sealed.size() == snapshot.size() + kTagSize,
                 "XChaCha20-Poly1305 encryption does not fail for a valid key/nonce");
  // The snapshot holds the ratchet's state in the clear and is no longer needed once sealed.
  crypto::wipe(snapshot);

  std::vector<std::uint8_t> out;
  out.reserve(4 + olm_text.size() + kNonceSize + sealed.size());
  const auto len = static_cast<std::uint32_t>(olm_text.size());
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), olm_text.begin(), olm_text.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::uint64_t HybridRatchetSession::next_version() noexcept {
  // One counter for the whole process, starting at 1, so that sessions do not share a number.
  // Relaxed order is enough: the addition is atomic, and no other memory is published through it.
  static std::atomic<std::uint64_t> versions{1};
  return versions.fetch_add(1, std::memory_order_relaxed);
}

Bytes HybridRatchetSession::sealed_pickle(PickleKey key) const {
  // Seals again only when nothing is kept or the key differs, so repeated calls with one key
  // return the same bytes. The view points into sealed_ and ends with it.
  if (!sealed_ || !(sealed_->key == key))
    sealed_.emplace(Sealed{platform::crypto::SecretArray<32>(key), to_encrypted_pickle(key)});
  return sealed_->pickle;
}

Result<HybridRatchetSession, SessionError> HybridRatchetSession::from_encrypted_pickle(
    Bytes pickle, PickleKey key) {
  constexpr auto kInvalid = SessionError::PickleInvalid;
  if (pickle.size() < 4) return Err(kInvalid);
  // Each byte is widened before its shift; as an int, a top byte of 0x80 or more shifted by 24
  // would not fit.
  const std::size_t len =
      static_cast<std::size_t>(pickle[0]) | static_cast<std::size_t>(pickle[1]) << 8 |
      static_cast<std::size_t>(pickle[2]) << 16 | static_cast<std::size_t>(pickle[3]) << 24;
  // Subtracting from the size, which is at least 4 here, avoids an overflow in 4 + len. A pickle
  // of 10 bytes allows a len of at most 6.
  if (len > pickle.size() - 4) return Err(kInvalid);
  const Bytes text = pickle.subspan(4, len);
  if (!is_utf8(text)) return Err(kInvalid);
  auto session = olm::Session::from_pickle(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), key);
  if (!session) return Err(kInvalid);
  const Bytes sealed = pickle.subspan(4 + len);
  // Has to come before first<kNonceSize>(), which requires that many bytes.
  if (sealed.size() < kNonceSize + kTagSize) return Err(kInvalid);
  auto json = crypto::xchacha20poly1305::decrypt(key, sealed.first<kNonceSize>(), {},
                                                 sealed.subspan(kNonceSize));
  if (!json) return Err(kInvalid);
  auto snapshot = RatchetSnapshot::from_json(*json);
  // Wiped before the snapshot's result is looked at, so the decrypted text goes on both paths.
  crypto::wipe(*json);
  if (!snapshot) return Err(kInvalid);
  auto pq = PqRatchet::from_snapshot(std::move(snapshot).value());
  if (!pq) return Err(kInvalid);
  return HybridRatchetSession(OrvalinSession(std::move(session).value()), std::move(pq).value());
}

const PqRatchet& HybridRatchetSession::pq() const {
  // Stops the program when the kept text does not rebuild, where encrypt() and decrypt() return
  // PickleInvalid.
  return checked_live(live())->pq;
}

const OrvalinSession& HybridRatchetSession::olm() const {
  return checked_live(live())->olm;
}

Bytes HybridRatchetSession::pickle_text(PickleKey key) const {
  if (text_ && text_->key == key) return text_->view;
  // A text kept under another key is not returned, but live() may still need it, with its own key,
  // to rebuild the pair. So this has to run before text_ is replaced below.
  const Live& l = *checked_live(live());
  const std::string olm_text = l.olm.session_.pickle(key);
  const RatchetSnapshot snapshot = l.pq.to_snapshot();
  // The send chain's epoch key is the own pair's public key from the first send on; the
  // rebuilt ratchet takes it from the seed.
  const auto& state = l.pq.state();
  const bool seed_names_epoch =
      state.send && state.self_kp &&
      std::ranges::equal(state.send->epoch_pub, state.self_kp->public_key().to_bytes());
  SecretBytes ratchet = snapshot.to_json(seed_names_epoch);
  SecretBytes text;
  // The last 1 is the closing brace.
  text.reserve(kOlmMember.size() + olm_text.size() + kRatchetMember.size() + ratchet.size() + 1);
  // The Olm text is base64, which a JSON string holds as it is.
  text.insert(text.end(), kOlmMember.begin(), kOlmMember.end());
  text.insert(text.end(), olm_text.begin(), olm_text.end());
  text.insert(text.end(), kRatchetMember.begin(), kRatchetMember.end());
  text.insert(text.end(), ratchet.begin(), ratchet.end());
  text.push_back('}');
  crypto::wipe(ratchet);
  auto& kept = text_.emplace(Text{platform::crypto::SecretArray<32>(key), {}, std::move(text), {}});
  // Set only after the move, so that it points at the bytes where they now lie in text_.
  kept.view = kept.owned;
  return kept.view;
}

Result<HybridRatchetSession, SessionError> HybridRatchetSession::from_pickle_text(
    Bytes text, PickleKey key, std::shared_ptr<const void> owner) {
  json::Reader r(text);
  auto session = read_pickle_text(r, key, std::move(owner));
  // finish() refuses anything that follows the object.
  if (!session || !r.finish()) return Err(SessionError::PickleInvalid);
  return session;
}

// Checks only the outline of the record: a string under "olm" and an object under "ratchet". The
// key is stored but not tried, so a wrong one shows up later, when live() returns null.
Result<HybridRatchetSession, SessionError> HybridRatchetSession::read_pickle_text(
    json::Reader& r, PickleKey key, std::shared_ptr<const void> owner) {
  // The members' form only: the rebuild reads them again on first use.
  bool olm = false;
  bool ratchet = false;
  std::string_view text;
  const bool ok = r.captured(text, [&] {
    return r.object([&](std::string_view name) {
      if (name == "olm") {
        olm = true;
        std::string_view olm_text;
        // The raw text of a JSON value begins with a quote only if it is a string.
        return r.raw(olm_text) && olm_text.starts_with('"');
      }
      if (name == "ratchet") {
        ratchet = true;
        return r.next_is_object() && r.skip();
      }
      return r.skip();
    });
  });
  if (!ok || !olm || !ratchet) return Err(SessionError::PickleInvalid);
  HybridRatchetSession session;
  auto& kept = session.text_.emplace(
      Text{platform::crypto::SecretArray<32>(key), crypto::as_bytes(text), {}, owner});
  // With an owner the view stays on the caller's bytes, and the shared pointer kept beside it
  // holds them alive. Without one the bytes are copied, since they may be gone by the first use.
  if (!owner) {
    kept.owned.assign(text.begin(), text.end());
    kept.view = kept.owned;
  }
  return session;
}

// Returns the live pair, rebuilding it at most once, or null if there is neither a pair nor a text
// that rebuilds. The key comes from the kept text, so callers need not supply it.
HybridRatchetSession::Live* HybridRatchetSession::live() const {
  if (live_) return live_.get();
  if (!text_) return nullptr;
  const PickleKey key = text_->key.span();
  json::Reader r(text_->view);
  std::optional<OrvalinSession> olm;
  std::optional<PqRatchet> pq;
  const bool ok = r.object([&](std::string_view name) {
    if (name == "olm") {
      std::string olm_text;
      if (!r.string(olm_text)) return false;
      auto session = olm::Session::from_pickle(olm_text, key);
      // The string is a temporary copy of the pickle and is wiped whether or not the session was
      // rebuilt.
      crypto::wipe(olm_text.data(), olm_text.size());
      if (!session) return false;
      olm.emplace(OrvalinSession(std::move(session).value()));
      return true;
    }
    if (name == "ratchet") {
      std::string_view ratchet_text;
      if (!r.raw(ratchet_text)) return false;
      auto snapshot = RatchetSnapshot::from_json(crypto::as_bytes(ratchet_text));
      if (!snapshot) return false;
      auto rebuilt = PqRatchet::from_snapshot(std::move(snapshot).value());
      if (!rebuilt) return false;
      pq.emplace(std::move(rebuilt).value());
      return true;
    }
    return r.skip();
  });
  // Both members are required, and live_ is set only when both rebuilt. A failure leaves it empty,
  // so no caller sees half a session.
  if (!ok || !r.finish() || !olm || !pq) return nullptr;
  live_ = std::make_unique<Live>(Live{std::move(*olm), std::move(*pq)});
  return live_.get();
}

}  // namespace orvalin::session::pq_ratchet

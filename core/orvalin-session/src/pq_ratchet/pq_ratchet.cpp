#include "orvalin/session/pq_ratchet.hpp"

#include <algorithm>

#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "schedule.hpp"

namespace orvalin::session::pq_ratchet {

namespace crypto = platform::crypto;

namespace {

constexpr auto kFailed = SessionError::PqRatchetFailed;
constexpr std::uint32_t kLastIndex = 0xFFFFFFFF;

// Message keys derived ahead of the one being opened, kept aside until the body opens so
// that a failed decrypt stores nothing. Their keys wipe themselves when the list goes.
using DerivedKeys = std::vector<std::pair<std::uint32_t, Key>>;

// Message keys for indices first..last-1 from chain_key (chain key `first`), into out;
// returns the chain key for `last`.
Key derive_keys(const Key& chain_key, std::uint32_t first, std::uint32_t last, DerivedKeys& out) {
  out.reserve(last - first);
  Key ck = chain_key.clone();
  for (std::uint32_t i = first; i < last; ++i) {
    auto step = detail::chain_step(ck.span());
    out.emplace_back(i, std::move(step.message_key));
    ck = std::move(step.next_chain_key);
  }
  return ck;
}

}  // namespace

PqRatchet PqRatchet::initiator(const keys::MlKemPublicKey& peer) {
  RatchetState s;
  s.root = detail::initial_root(peer.to_bytes());
  s.peer_pub = peer;
  s.need_send_ratchet = true;
  return PqRatchet(std::move(s));
}

PqRatchet PqRatchet::responder(keys::MlKemKeyPair own) {
  RatchetState s;
  s.root = detail::initial_root(own.public_key().to_bytes());
  s.self_kp.emplace(std::move(own));
  s.need_send_ratchet = true;
  return PqRatchet(std::move(s));
}

Result<PqRatchet, SessionError> PqRatchet::from_snapshot(RatchetSnapshot snapshot) {
  RatchetState s;
  if (snapshot.self_kp_seed) {
    auto kp = keys::MlKemKeyPair::from_secret_bytes(*snapshot.self_kp_seed);
    if (!kp) return Err(SessionError::PickleInvalid);
    s.self_kp.emplace(std::move(kp).value());
  }
  if (snapshot.peer_pub) {
    auto pub = keys::MlKemPublicKey::from_bytes(*snapshot.peer_pub);
    if (!pub) return Err(SessionError::PickleInvalid);
    s.peer_pub = std::move(pub).value();
  }
  if (snapshot.send) {
    auto& c = *snapshot.send;
    // Left out where it is the own key pair's public key, as it is from the first send on.
    if (c.epoch_pub.empty()) {
      if (!s.self_kp) return Err(SessionError::PickleInvalid);
      const auto& pub = s.self_kp->public_key().to_bytes();
      c.epoch_pub.assign(pub.begin(), pub.end());
    }
    s.send =
        SendChain{std::move(c.epoch_pub), std::move(c.epoch_ct), std::move(c.chain_key), c.index};
  }
  if (snapshot.recv) {
    auto& c = *snapshot.recv;
    s.recv = RecvChain{std::move(c.chain_key), c.epoch_id, c.index};
  }
  for (auto& e : snapshot.skipped)
    s.skipped.insert_or_assign({e.epoch_id, e.index}, SkippedKey{std::move(e.message_key), e.seq});
  s.root = std::move(snapshot.root);
  s.need_send_ratchet = snapshot.need_send_ratchet;
  s.prev_send_count = snapshot.prev_send_count;
  s.skip_seq = snapshot.skip_seq;
  return PqRatchet(std::move(s));
}

RatchetSnapshot PqRatchet::to_snapshot() const {
  RatchetSnapshot snap;
  snap.root = s_.root.clone();
  if (s_.self_kp) {
    const auto seed = s_.self_kp->to_secret_bytes();
    snap.self_kp_seed = crypto::to_secret(seed.span());
  }
  if (s_.peer_pub) {
    const auto& pub = s_.peer_pub->to_bytes();
    snap.peer_pub.emplace(pub.begin(), pub.end());
  }
  snap.need_send_ratchet = s_.need_send_ratchet;
  if (s_.send)
    snap.send = SendChainSnap{s_.send->chain_key.clone(), s_.send->index, s_.send->epoch_pub,
                              s_.send->epoch_ct};
  if (s_.recv)
    snap.recv = RecvChainSnap{s_.recv->chain_key.clone(), s_.recv->index, s_.recv->epoch_id};
  snap.prev_send_count = s_.prev_send_count;
  snap.skipped.reserve(s_.skipped.size());
  for (const auto& [slot, key] : s_.skipped)
    snap.skipped.push_back(
        SkippedKeySnap{slot.first, slot.second, key.message_key.clone(), key.seq});
  snap.skip_seq = s_.skip_seq;
  return snap;
}

Result<RatchetMessage, SessionError> PqRatchet::encrypt(Bytes plaintext) {
  RatchetMessage message;
  message.body.resize(kNonceSize + plaintext.size() + kTagSize);
  std::copy(plaintext.begin(), plaintext.end(), message.body.begin() + kNonceSize);
  std::array<std::uint8_t, kHeaderSize> header;
  auto sealed = encrypt_in_place(header, message.body);
  if (!sealed) return Err(sealed.error());
  const SendChain& chain = *s_.send;
  message.header.epoch_pub = chain.epoch_pub;
  message.header.epoch_ct = chain.epoch_ct;
  message.header.pn = s_.prev_send_count;
  message.header.n = chain.index - 1;
  return message;
}

Result<void, SessionError> PqRatchet::encrypt_in_place(std::span<std::uint8_t, kHeaderSize> header,
                                                       std::span<std::uint8_t> body) {
  ORVALIN_ASSERT(body.size() >= kMinBodySize, "a body has room for its nonce and tag");
  if (s_.need_send_ratchet || !s_.send) {
    if (!s_.peer_pub) return Err(kFailed);
    auto encapsulation = s_.peer_pub->encapsulate();
    auto step = root_step(s_.root.span(), encapsulation.shared_secret.span());
    crypto::wipe(encapsulation.shared_secret.span());
    const std::uint32_t pn = s_.send ? s_.send->index : 0;
    auto fresh = keys::MlKemKeyPair::generate();

    SendChain chain;
    const auto& pub = fresh.public_key().to_bytes();
    chain.epoch_pub.assign(pub.begin(), pub.end());
    chain.epoch_ct.assign(encapsulation.ciphertext.begin(), encapsulation.ciphertext.end());
    chain.chain_key = std::move(step.chain_key);
    chain.index = 0;

    s_.root = std::move(step.root);
    s_.self_kp = std::move(fresh);
    s_.prev_send_count = pn;
    s_.send = std::move(chain);
    s_.need_send_ratchet = false;
  } else if (s_.send->index == kLastIndex) {
    return Err(kFailed);
  }
  ORVALIN_ASSERT(s_.send.has_value(), "send chain established above");
  SendChain& chain = *s_.send;

  const std::uint32_t n = chain.index;
  auto step = detail::chain_step(chain.chain_key.span());
  chain.chain_key = std::move(step.next_chain_key);
  chain.index = n + 1;

  const EpochId epoch = epoch_id(chain.epoch_pub);
  const auto nonce = crypto::random_array<kNonceSize>();
  const auto aad = detail::associated_data(epoch, n, s_.prev_send_count);
  std::copy(nonce.begin(), nonce.end(), body.begin());
  const std::span<std::uint8_t> sealed = body.subspan(kNonceSize);
  // The AEAD encrypts in place when input and output start at the same byte.
  crypto::xchacha20poly1305::encrypt_into(step.message_key.span(), nonce, aad,
                                          sealed.first(sealed.size() - kTagSize), sealed);
  crypto::wipe(step.message_key.span());
  write_header(header, chain.epoch_pub, chain.epoch_ct, s_.prev_send_count, n);
  return {};
}

Result<SecretBytes, SessionError> PqRatchet::decrypt(const RatchetMessage& message) {
  return decrypt(message.view());
}

Result<SecretBytes, SessionError> PqRatchet::decrypt(const RatchetMessageView& message) {
  SecretBytes buffer(message.body.begin(), message.body.end());
  auto plaintext = decrypt_in_place(message, buffer);
  if (!plaintext) return Err(plaintext.error());
  crypto::keep_only(buffer, *plaintext);
  return buffer;
}

Result<std::span<std::uint8_t>, SessionError> PqRatchet::decrypt_in_place(
    const RatchetMessageView& h, std::span<std::uint8_t> body) {
  if (h.epoch_pub.size() != kEpochPubSize || h.epoch_ct.size() != kEpochCtSize) return Err(kFailed);
  const EpochId epoch = epoch_id(h.epoch_pub);

  if (auto it = s_.skipped.find({epoch, h.n}); it != s_.skipped.end()) {
    auto plaintext = unwrap_in_place(it->second.message_key.span(), epoch, h.n, h.pn, body);
    if (plaintext) s_.skipped.erase(it);
    return plaintext;
  }

  if (s_.recv && s_.recv->epoch_id == epoch) return decrypt_same_epoch(epoch, h.pn, h.n, body);

  // A new epoch of the peer. Everything is computed aside and committed only once the
  // body has opened.
  auto peer = keys::MlKemPublicKey::from_bytes(h.epoch_pub);
  if (!peer) return Err(kFailed);
  if (!s_.self_kp || h.n > kMaxSkip) return Err(kFailed);

  DerivedKeys old_keys;
  if (s_.recv && h.pn > s_.recv->index) {
    if (h.pn - s_.recv->index > kMaxSkip) return Err(kFailed);
    // The chain key past the old chain's last message is of no further use.
    derive_keys(s_.recv->chain_key, s_.recv->index, h.pn, old_keys);
  }

  ORVALIN_ASSERT(s_.self_kp.has_value(), "checked present");
  auto shared = s_.self_kp->decapsulate(h.epoch_ct);
  if (!shared) return Err(kFailed);
  auto root = root_step(s_.root.span(), shared->span());
  crypto::wipe(shared->span());

  DerivedKeys new_keys;
  Key chain_key = derive_keys(root.chain_key, 0, h.n, new_keys);
  crypto::wipe(root.chain_key.span());
  auto last = detail::chain_step(chain_key.span());
  crypto::wipe(chain_key.span());

  auto plaintext = unwrap_in_place(last.message_key.span(), epoch, h.n, h.pn, body);
  crypto::wipe(last.message_key.span());
  if (!plaintext) return plaintext;

  if (!old_keys.empty()) {
    ORVALIN_ASSERT(s_.recv.has_value(), "recv chain still present");
    const EpochId old_epoch = s_.recv->epoch_id;
    for (auto& [index, key] : old_keys)
      store_skipped(old_epoch, index, std::move(key));
  }
  for (auto& [index, key] : new_keys)
    store_skipped(epoch, index, std::move(key));
  s_.root = std::move(root.root);
  s_.recv = RecvChain{std::move(last.next_chain_key), epoch, h.n + 1};
  s_.peer_pub = std::move(peer).value();
  s_.need_send_ratchet = true;
  return plaintext;
}

Result<std::span<std::uint8_t>, SessionError> PqRatchet::decrypt_same_epoch(
    const EpochId& epoch, std::uint32_t pn, std::uint32_t n, std::span<std::uint8_t> body) {
  ORVALIN_ASSERT(s_.recv.has_value(), "same_epoch implies a recv chain");
  const std::uint32_t i = s_.recv->index;
  if (n < i || n - i > kMaxSkip || n == kLastIndex) return Err(kFailed);

  DerivedKeys skipped;
  Key chain_key = derive_keys(s_.recv->chain_key, i, n, skipped);
  auto last = detail::chain_step(chain_key.span());
  crypto::wipe(chain_key.span());

  auto plaintext = unwrap_in_place(last.message_key.span(), epoch, n, pn, body);
  crypto::wipe(last.message_key.span());
  if (!plaintext) return plaintext;

  for (auto& [index, key] : skipped)
    store_skipped(epoch, index, std::move(key));
  ORVALIN_ASSERT(s_.recv.has_value(), "recv chain still present");
  s_.recv->chain_key = std::move(last.next_chain_key);
  s_.recv->index = n + 1;
  return plaintext;
}

void PqRatchet::store_skipped(const EpochId& epoch, std::uint32_t index, Key message_key) {
  const std::uint64_t seq = s_.skip_seq++;
  auto [it, inserted] = s_.skipped.try_emplace({epoch, index});
  if (!inserted) crypto::wipe(it->second.message_key.span());
  it->second.message_key = std::move(message_key);
  it->second.seq = seq;

  while (s_.skipped.size() > kMaxSkippedKeys) {
    auto oldest = s_.skipped.begin();
    for (auto e = std::next(oldest); e != s_.skipped.end(); ++e) {
      if (e->second.seq < oldest->second.seq) oldest = e;
    }
    crypto::wipe(oldest->second.message_key.span());
    s_.skipped.erase(oldest);
  }
}

}  // namespace orvalin::session::pq_ratchet

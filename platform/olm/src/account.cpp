#include "orvalin/platform/olm/account.hpp"

#include <algorithm>

#include "codec.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/crypto/x25519.hpp"
#include "pickle.hpp"
#include "state.hpp"

namespace orvalin::platform::olm {

namespace {

constexpr std::string_view kRootInfo = "OLM_ROOT";

// Triple Diffie-Hellman into R0 || C0,0 from three agreements, each written as (own secret,
// peer public key) in the order of S = ECDH(I_A, E_B) || ECDH(E_A, I_B) || ECDH(E_A, E_B).
struct Agreement {
  const crypto::SecretArray<32>& secret;
  const Curve25519PublicKey& peer;
};

bool triple_dh(const Agreement (&parts)[3], crypto::SecretArray<32>& root_key,
               crypto::SecretArray<32>& chain_key) {
  crypto::SecretArray<96> shared;
  for (std::size_t i = 0; i < 3; ++i) {
    crypto::SecretArray<32> part;
    if (!crypto::x25519::shared_secret(parts[i].secret.span(), parts[i].peer, part)) return false;
    std::copy(part.span().begin(), part.span().end(), shared.span().begin() + 32 * i);
  }
  detail::kdf_root({}, shared.span(), kRootInfo, root_key, chain_key);
  return true;
}

void write_pair(detail::PickleWriter& w, const detail::KeyPair& pair) {
  w.bytes(pair.private_key.span());
  w.bytes(pair.public_key);
}

bool read_pair(detail::PickleReader& r, detail::KeyPair& pair) {
  return r.bytes(pair.private_key.span()) && r.bytes(pair.public_key);
}

}  // namespace

Account::Account(std::unique_ptr<detail::AccountState> state) noexcept : state_(std::move(state)) {}
Account::Account(Account&&) noexcept = default;
Account& Account::operator=(Account&&) noexcept = default;
Account::~Account() = default;

Account Account::create() {
  auto state = std::make_unique<detail::AccountState>();
  state->identity_key = detail::KeyPair::generate();
  state->signing_seed = crypto::random_secret<32>();
  state->signing_public = crypto::ed25519::SigningKey(state->signing_seed.span()).public_key();
  return Account(std::move(state));
}

const Curve25519PublicKey& Account::curve25519_key() const noexcept {
  return state_->identity_key.public_key;
}

const Ed25519PublicKey& Account::ed25519_key() const noexcept {
  return state_->signing_public;
}

std::vector<Curve25519PublicKey> Account::generate_one_time_keys(std::size_t count) {
  count = std::min(count, kMaxOneTimeKeys);
  auto& keys = state_->one_time_keys;
  const std::size_t keep = kMaxOneTimeKeys - count;
  if (keys.size() > keep) {
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keys.size() - keep));
  }
  std::vector<Curve25519PublicKey> created;
  created.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back(detail::OneTimeKey{detail::KeyPair::generate(), false});
    created.push_back(keys.back().key.public_key);
  }
  return created;
}

std::vector<Curve25519PublicKey> Account::unpublished_one_time_keys() const {
  std::vector<Curve25519PublicKey> out;
  for (const auto& key : state_->one_time_keys) {
    if (!key.published) out.push_back(key.key.public_key);
  }
  return out;
}

std::size_t Account::one_time_key_count() const noexcept {
  return state_->one_time_keys.size();
}

void Account::mark_keys_as_published() noexcept {
  for (auto& key : state_->one_time_keys)
    key.published = true;
}

Curve25519PublicKey Account::generate_fallback_key() {
  state_->fallback_key = detail::KeyPair::generate();
  return state_->fallback_key->public_key;
}

std::optional<Curve25519PublicKey> Account::fallback_key() const noexcept {
  if (!state_->fallback_key) return std::nullopt;
  return state_->fallback_key->public_key;
}

Result<Session, OlmError> Account::create_outbound_session(
    ProtocolVersion version, const Curve25519PublicKey& identity_key,
    const Curve25519PublicKey& one_time_key) const {
  auto base_key = detail::KeyPair::generate();
  auto ratchet_key = detail::KeyPair::generate();
  auto state = std::make_unique<detail::SessionState>();
  crypto::SecretArray<32> chain_key;
  const Agreement parts[3] = {{state_->identity_key.private_key, one_time_key},
                              {base_key.private_key, identity_key},
                              {base_key.private_key, one_time_key}};
  if (!triple_dh(parts, state->root_key, chain_key)) return Err(OlmError::kBadPublicKey);
  state->version = version;
  state->received_message = false;
  state->alice_identity_key = state_->identity_key.public_key;
  state->alice_base_key = base_key.public_key;
  state->bob_one_time_key = one_time_key;
  state->sender = detail::SenderChain{std::move(ratchet_key), std::move(chain_key), 0};
  return Session(std::move(state));
}

Result<InboundSession, OlmError> Account::create_inbound_session(
    ProtocolVersion version, const Curve25519PublicKey& sender_key, const Message& pre_key_message,
    bool keep_one_time_key) {
  if (pre_key_message.type() != MessageType::kPreKey) return Err(OlmError::kBadMessageFormat);
  if (pre_key_message.version() != version) return Err(OlmError::kBadMessageVersion);
  const auto fields = detail::decode_pre_key(pre_key_message.bytes());
  if (!fields) return Err(OlmError::kBadMessageFormat);
  if (fields->identity_key != sender_key) return Err(OlmError::kIdentityKeyMismatch);

  auto& keys = state_->one_time_keys;
  const auto used = std::find_if(keys.begin(), keys.end(), [&](const detail::OneTimeKey& key) {
    return key.key.public_key == fields->one_time_key;
  });
  const detail::KeyPair* own_key = nullptr;
  if (used != keys.end()) {
    own_key = &used->key;
  } else if (state_->fallback_key && state_->fallback_key->public_key == fields->one_time_key) {
    own_key = &*state_->fallback_key;
  } else {
    return Err(OlmError::kUnknownOneTimeKey);
  }
  const auto inner = detail::decode_normal(fields->inner);
  if (!inner) return Err(OlmError::kBadMessageFormat);

  auto state = std::make_unique<detail::SessionState>();
  crypto::SecretArray<32> chain_key;
  const Agreement parts[3] = {{own_key->private_key, fields->identity_key},
                              {state_->identity_key.private_key, fields->base_key},
                              {own_key->private_key, fields->base_key}};
  if (!triple_dh(parts, state->root_key, chain_key)) return Err(OlmError::kBadPublicKey);
  state->version = version;
  state->received_message = true;
  state->alice_identity_key = fields->identity_key;
  state->alice_base_key = fields->base_key;
  state->bob_one_time_key = fields->one_time_key;
  state->receivers.push_back(detail::ReceiverChain{inner->ratchet_key, std::move(chain_key), 0});

  auto plaintext = detail::decrypt_normal(*state, fields->inner);
  if (!plaintext) return Err(plaintext.error());
  if (used != keys.end() && !keep_one_time_key) keys.erase(used);
  return InboundSession{Session(std::move(state)), std::move(*plaintext)};
}

bool Account::remove_one_time_key(const Curve25519PublicKey& key) {
  return std::erase_if(state_->one_time_keys,
                       [&](const detail::OneTimeKey& k) { return k.key.public_key == key; }) > 0;
}

std::string Account::pickle(PickleKey key) const {
  const auto& s = *state_;
  detail::PickleWriter w;
  w.u8(detail::kPickleFormatVersion);
  write_pair(w, s.identity_key);
  w.bytes(s.signing_seed.span());
  w.u32(static_cast<std::uint32_t>(s.one_time_keys.size()));
  for (const auto& one_time : s.one_time_keys) {
    w.u8(one_time.published ? 1 : 0);
    write_pair(w, one_time.key);
  }
  w.u8(s.fallback_key ? 1 : 0);
  if (s.fallback_key) write_pair(w, *s.fallback_key);
  return detail::seal_pickle(detail::kAccountPickleLabel, key, w.out());
}

Result<Account, OlmError> Account::from_pickle(std::string_view text, PickleKey key) {
  const auto fields = detail::open_pickle(detail::kAccountPickleLabel, key, text);
  if (!fields) return Err(OlmError::kBadPickle);
  detail::PickleReader r(*fields);
  auto state = std::make_unique<detail::AccountState>();
  if (r.u8() != detail::kPickleFormatVersion || !read_pair(r, state->identity_key) ||
      !r.bytes(state->signing_seed.span())) {
    return Err(OlmError::kBadPickle);
  }
  const auto count = r.u32();
  if (!count || *count > kMaxOneTimeKeys) return Err(OlmError::kBadPickle);
  for (std::uint32_t i = 0; i < *count; ++i) {
    detail::OneTimeKey one_time;
    const auto published = r.flag();
    if (!published || !read_pair(r, one_time.key)) return Err(OlmError::kBadPickle);
    one_time.published = *published;
    state->one_time_keys.push_back(std::move(one_time));
  }
  const auto has_fallback = r.flag();
  if (!has_fallback) return Err(OlmError::kBadPickle);
  if (*has_fallback) {
    detail::KeyPair fallback;
    if (!read_pair(r, fallback)) return Err(OlmError::kBadPickle);
    state->fallback_key = std::move(fallback);
  }
  if (!r.done()) return Err(OlmError::kBadPickle);
  state->signing_public = crypto::ed25519::SigningKey(state->signing_seed.span()).public_key();
  return Account(std::move(state));
}

}  // namespace orvalin::platform::olm

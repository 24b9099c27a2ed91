#include "orvalin/platform/olm/session.hpp"

#include <algorithm>
#include <limits>

#include "codec.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/mac.hpp"
#include "orvalin/platform/crypto/x25519.hpp"
#include "pickle.hpp"
#include "state.hpp"

namespace orvalin::platform::olm {

namespace detail {
namespace {

constexpr std::string_view kRatchetInfo = "OLM_RATCHET";
constexpr std::string_view kKeysInfo = "OLM_KEYS";

struct CipherKeys {
  SecretArray<32> aes_key;
  SecretArray<32> mac_key;
  SecretArray<16> iv;
};

CipherKeys cipher_keys(const SecretArray<32>& message_key) {
  const auto prk = crypto::hkdf_sha256_extract({}, message_key.span());
  SecretArray<80> okm;
  ORVALIN_ASSERT(crypto::hkdf_sha256_expand(prk.span(), crypto::as_bytes(kKeysInfo), okm.span()),
                 "80 is a valid HKDF-SHA256 output length");
  return CipherKeys{SecretArray<32>(okm.span().subspan<0, 32>()),
                    SecretArray<32>(okm.span().subspan<32, 32>()),
                    SecretArray<16>(okm.span().subspan<64, 16>())};
}

// The MAC is checked before any byte is decrypted.
Result<std::span<std::uint8_t>, OlmError> open_with(const SecretArray<32>& message_key,
                                                    const NormalFields& fields,
                                                    std::span<std::uint8_t> ciphertext) {
  const CipherKeys keys = cipher_keys(message_key);
  const auto tag = crypto::hmac_sha256(keys.mac_key.span(), fields.authenticated);
  if (!crypto::ct_equal(tag.span().first(fields.mac.size()), fields.mac)) {
    return Err(OlmError::kBadMessageMac);
  }
  const auto length =
      crypto::aes256cbc::decrypt_in_place(keys.aes_key.span(), keys.iv.span(), ciphertext);
  if (!length) return Err(OlmError::kBadMessageFormat);
  return ciphertext.first(*length);
}

// The keys of a chain from index `from` up to `to`: those skipped on the way, the key of
// message `to` and the chain key after it. Nothing of the session is touched.
struct Derived {
  std::vector<SkippedKey> skipped;
  SecretArray<32> message_key;
  SecretArray<32> next_chain_key;
};

Derived derive_to(const Curve25519PublicKey& ratchet_key, const SecretArray<32>& chain_key,
                  std::uint32_t from, std::uint32_t to) {
  Derived out;
  out.skipped.reserve(to - from);
  SecretArray<32> current = chain_key.clone();
  for (std::uint32_t index = from; index < to; ++index) {
    out.skipped.push_back(SkippedKey{ratchet_key, index, message_key_of(current)});
    current = next_chain_key(current);
  }
  out.message_key = message_key_of(current);
  out.next_chain_key = next_chain_key(current);
  return out;
}

void store_skipped(SessionState& state, std::vector<SkippedKey>& keys) {
  for (auto& key : keys)
    state.skipped.push_back(std::move(key));
  while (state.skipped.size() > kMaxSkippedMessageKeys)
    state.skipped.pop_front();
}

bool index_in_reach(std::uint32_t next_index, std::uint32_t index) noexcept {
  return index - next_index <= kMaxMessageGap && index != std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

Result<crypto::SecretBytes, OlmError> decrypt_normal(SessionState& state, crypto::Bytes message) {
  crypto::SecretBytes buffer(message.begin(), message.end());
  auto plaintext = decrypt_normal_in_place(state, buffer);
  if (!plaintext) return Err(plaintext.error());
  crypto::keep_only(buffer, *plaintext);
  return buffer;
}

Result<std::span<std::uint8_t>, OlmError> decrypt_normal_in_place(SessionState& state,
                                                                  std::span<std::uint8_t> message) {
  const auto fields = decode_normal(message);
  if (!fields) return Err(OlmError::kBadMessageFormat);
  if (fields->version != state.version) return Err(OlmError::kBadMessageVersion);
  const std::span<std::uint8_t> ciphertext =
      message.subspan(static_cast<std::size_t>(fields->ciphertext.data() - message.data()),
                      fields->ciphertext.size());

  // Stored keys first: the chain they came from may have been dropped since.
  const auto stored =
      std::find_if(state.skipped.begin(), state.skipped.end(), [&](const SkippedKey& key) {
        return key.index == fields->chain_index && key.ratchet_key == fields->ratchet_key;
      });
  if (stored != state.skipped.end()) {
    auto plaintext = open_with(stored->message_key, *fields, ciphertext);
    if (!plaintext) return plaintext;
    state.skipped.erase(stored);
    state.received_message = true;
    return plaintext;
  }

  const auto chain =
      std::find_if(state.receivers.begin(), state.receivers.end(),
                   [&](const ReceiverChain& c) { return c.ratchet_key == fields->ratchet_key; });
  if (chain != state.receivers.end()) {
    if (fields->chain_index < chain->index) return Err(OlmError::kUnknownMessageKey);
    if (!index_in_reach(chain->index, fields->chain_index)) {
      return Err(OlmError::kMessageGapTooLarge);
    }
    Derived derived =
        derive_to(chain->ratchet_key, chain->chain_key, chain->index, fields->chain_index);
    auto plaintext = open_with(derived.message_key, *fields, ciphertext);
    if (!plaintext) return plaintext;
    store_skipped(state, derived.skipped);
    chain->chain_key = std::move(derived.next_chain_key);
    chain->index = fields->chain_index + 1;
    state.received_message = true;
    return plaintext;
  }

  // A new ratchet key from the peer answers our latest sending ratchet key.
  if (!state.sender) return Err(OlmError::kNoSendingRatchet);
  if (!index_in_reach(0, fields->chain_index)) return Err(OlmError::kMessageGapTooLarge);
  SecretArray<32> shared;
  if (!crypto::x25519::shared_secret(state.sender->ratchet_key.private_key.span(),
                                     fields->ratchet_key, shared)) {
    return Err(OlmError::kBadPublicKey);
  }
  SecretArray<32> root_key, chain_key;
  kdf_root(state.root_key.span(), shared.span(), kRatchetInfo, root_key, chain_key);
  Derived derived = derive_to(fields->ratchet_key, chain_key, 0, fields->chain_index);
  auto plaintext = open_with(derived.message_key, *fields, ciphertext);
  if (!plaintext) return plaintext;

  state.root_key = std::move(root_key);
  state.receivers.push_front(ReceiverChain{fields->ratchet_key, std::move(derived.next_chain_key),
                                           fields->chain_index + 1});
  while (state.receivers.size() > kMaxReceiverChains)
    state.receivers.pop_back();
  store_skipped(state, derived.skipped);
  // The next message we send starts a new chain with a fresh ratchet key.
  state.sender.reset();
  state.received_message = true;
  return plaintext;
}

namespace {

void write_state(PickleWriter& w, const SessionState& s) {
  w.u8(kPickleFormatVersion);
  w.u8(static_cast<std::uint8_t>(s.version));
  w.u8(s.received_message ? 1 : 0);
  w.bytes(s.alice_identity_key);
  w.bytes(s.alice_base_key);
  w.bytes(s.bob_one_time_key);
  w.bytes(s.root_key.span());
  w.u8(s.sender ? 1 : 0);
  if (s.sender) {
    w.bytes(s.sender->ratchet_key.private_key.span());
    w.bytes(s.sender->ratchet_key.public_key);
    w.bytes(s.sender->chain_key.span());
    w.u32(s.sender->index);
  }
  w.u32(static_cast<std::uint32_t>(s.receivers.size()));
  for (const auto& chain : s.receivers) {
    w.bytes(chain.ratchet_key);
    w.bytes(chain.chain_key.span());
    w.u32(chain.index);
  }
  w.u32(static_cast<std::uint32_t>(s.skipped.size()));
  for (const auto& key : s.skipped) {
    w.bytes(key.ratchet_key);
    w.u32(key.index);
    w.bytes(key.message_key.span());
  }
}

bool read_state(PickleReader& r, SessionState& s) {
  if (r.u8() != kPickleFormatVersion) return false;
  const auto version = r.u8();
  if (version != 1 && version != 2) return false;
  s.version = static_cast<ProtocolVersion>(*version);
  const auto received = r.flag();
  if (!received) return false;
  s.received_message = *received;
  if (!r.bytes(s.alice_identity_key) || !r.bytes(s.alice_base_key) ||
      !r.bytes(s.bob_one_time_key) || !r.bytes(s.root_key.span())) {
    return false;
  }
  const auto has_sender = r.flag();
  if (!has_sender) return false;
  if (*has_sender) {
    SenderChain chain;
    if (!r.bytes(chain.ratchet_key.private_key.span()) || !r.bytes(chain.ratchet_key.public_key) ||
        !r.bytes(chain.chain_key.span())) {
      return false;
    }
    const auto index = r.u32();
    if (!index) return false;
    chain.index = *index;
    s.sender = std::move(chain);
  }
  const auto receivers = r.u32();
  if (!receivers || *receivers > kMaxReceiverChains) return false;
  for (std::uint32_t i = 0; i < *receivers; ++i) {
    ReceiverChain chain;
    if (!r.bytes(chain.ratchet_key) || !r.bytes(chain.chain_key.span())) return false;
    const auto index = r.u32();
    if (!index) return false;
    chain.index = *index;
    s.receivers.push_back(std::move(chain));
  }
  const auto skipped = r.u32();
  if (!skipped || *skipped > kMaxSkippedMessageKeys) return false;
  for (std::uint32_t i = 0; i < *skipped; ++i) {
    SkippedKey key;
    if (!r.bytes(key.ratchet_key)) return false;
    const auto index = r.u32();
    if (!index || !r.bytes(key.message_key.span())) return false;
    key.index = *index;
    s.skipped.push_back(std::move(key));
  }
  // Every session has a chain to send on or a peer ratchet key to start one from.
  return r.done() && (s.sender || !s.receivers.empty());
}

}  // namespace
}  // namespace detail

Session::Session(std::unique_ptr<detail::SessionState> state) noexcept : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

ProtocolVersion Session::version() const noexcept {
  return state_->version;
}

bool Session::has_received_message() const noexcept {
  return state_->received_message;
}

std::size_t Session::message_size(std::size_t plaintext_size) const noexcept {
  const auto& s = *state_;
  return detail::plan_message(s.version, s.sender ? s.sender->index : 0,
                              crypto::aes256cbc::ciphertext_size(plaintext_size),
                              !s.received_message)
      .size;
}

Result<Message, OlmError> Session::encrypt(crypto::Bytes plaintext) {
  std::vector<std::uint8_t> bytes(message_size(plaintext.size()));
  auto type = encrypt_into(plaintext, bytes);
  if (!type) return Err(type.error());
  return Message(*type, state_->version, std::move(bytes));
}

Result<MessageType, OlmError> Session::encrypt_into(crypto::Bytes plaintext,
                                                    std::span<std::uint8_t> out) {
  ORVALIN_ASSERT(out.size() == message_size(plaintext.size()),
                 "an Olm message is written into exactly message_size bytes");
  auto& s = *state_;
  if (!s.sender) {
    ORVALIN_ASSERT(!s.receivers.empty(),
                   "a session without a sending chain has a peer ratchet key");
    auto ratchet_key = detail::KeyPair::generate();
    crypto::SecretArray<32> shared;
    if (!crypto::x25519::shared_secret(ratchet_key.private_key.span(),
                                       s.receivers.front().ratchet_key, shared)) {
      return Err(OlmError::kBadPublicKey);
    }
    crypto::SecretArray<32> root_key, chain_key;
    detail::kdf_root(s.root_key.span(), shared.span(), detail::kRatchetInfo, root_key, chain_key);
    s.root_key = std::move(root_key);
    s.sender = detail::SenderChain{std::move(ratchet_key), std::move(chain_key), 0};
  }
  auto& chain = *s.sender;
  if (chain.index == std::numeric_limits<std::uint32_t>::max()) {
    return Err(OlmError::kChainExhausted);
  }
  const std::uint32_t index = chain.index;
  const auto message_key = detail::message_key_of(chain.chain_key);
  chain.chain_key = detail::next_chain_key(chain.chain_key);
  chain.index = index + 1;

  const auto keys = detail::cipher_keys(message_key);
  const std::size_t ciphertext_size = crypto::aes256cbc::ciphertext_size(plaintext.size());
  const bool pre_key = !s.received_message;
  const auto layout = detail::plan_message(s.version, index, ciphertext_size, pre_key);
  const detail::PreKeyIds ids{s.bob_one_time_key, s.alice_base_key, s.alice_identity_key};
  detail::write_message_fields(out, layout, s.version, chain.ratchet_key.public_key, index,
                               ciphertext_size, pre_key ? &ids : nullptr);
  crypto::aes256cbc::encrypt_into(keys.aes_key.span(), keys.iv.span(), plaintext,
                                  out.subspan(layout.ciphertext_offset, ciphertext_size));
  const std::span<std::uint8_t> normal = out.subspan(layout.normal_offset, layout.normal_size);
  const std::size_t mac_size = detail::mac_size(s.version);
  const auto tag = crypto::hmac_sha256(keys.mac_key.span(), normal.first(normal.size() - mac_size));
  std::copy_n(tag.data(), mac_size, normal.data() + normal.size() - mac_size);
  return pre_key ? MessageType::kPreKey : MessageType::kNormal;
}

Result<crypto::SecretBytes, OlmError> Session::decrypt(const Message& message) {
  if (message.version() != state_->version) return Err(OlmError::kBadMessageVersion);
  crypto::SecretBytes buffer(message.bytes().begin(), message.bytes().end());
  auto plaintext = decrypt_in_place(message.type_code(), buffer);
  if (!plaintext) return Err(plaintext.error());
  crypto::keep_only(buffer, *plaintext);
  return buffer;
}

Result<std::span<std::uint8_t>, OlmError> Session::decrypt_in_place(std::uint64_t type,
                                                                    std::span<std::uint8_t> bytes) {
  auto& s = *state_;
  // The checks of Message::parse and then of decrypt, in their order.
  if (type == static_cast<std::uint64_t>(MessageType::kNormal)) {
    const auto fields = detail::decode_normal(bytes);
    if (!fields) return Err(OlmError::kBadMessageFormat);
    if (fields->version != s.version) return Err(OlmError::kBadMessageVersion);
    return detail::decrypt_normal_in_place(s, bytes);
  }
  if (type != static_cast<std::uint64_t>(MessageType::kPreKey)) {
    return Err(OlmError::kBadMessageFormat);
  }
  const auto fields = detail::decode_pre_key(bytes);
  if (!fields) return Err(OlmError::kBadMessageFormat);
  if (fields->version != s.version) return Err(OlmError::kBadMessageVersion);
  if (fields->identity_key != s.alice_identity_key || fields->base_key != s.alice_base_key ||
      fields->one_time_key != s.bob_one_time_key) {
    return Err(OlmError::kSessionMismatch);
  }
  return detail::decrypt_normal_in_place(
      s, bytes.subspan(static_cast<std::size_t>(fields->inner.data() - bytes.data()),
                       fields->inner.size()));
}

std::string Session::pickle(PickleKey key) const {
  detail::PickleWriter writer;
  detail::write_state(writer, *state_);
  return detail::seal_pickle(detail::kSessionPickleLabel, key, writer.out());
}

Result<Session, OlmError> Session::from_pickle(std::string_view text, PickleKey key) {
  const auto fields = detail::open_pickle(detail::kSessionPickleLabel, key, text);
  if (!fields) return Err(OlmError::kBadPickle);
  auto state = std::make_unique<detail::SessionState>();
  detail::PickleReader reader(*fields);
  if (!detail::read_state(reader, *state)) return Err(OlmError::kBadPickle);
  return Session(std::move(state));
}

}  // namespace orvalin::platform::olm

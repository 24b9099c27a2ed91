#include "orvalin/client/client.hpp"

#include <algorithm>
#include <utility>

#include "clock.hpp"
#include "orvalin/client/frame.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/keys/username.hpp"
#include "orvalin/message/envelope.hpp"
#include "orvalin/platform/crypto/hash.hpp"

namespace orvalin::client {

namespace pq = session::pq_ratchet;
namespace crypto = platform::crypto;

namespace {

keys::AccountId id_of(std::span<const std::uint8_t, 32> bytes) {
  keys::AccountId id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The writable bytes of buffer that part, a view into it, names.
std::span<std::uint8_t> writable_part(crypto::SecretBytes& buffer, Bytes part) {
  return std::span(buffer).subspan(static_cast<std::size_t>(part.data() - buffer.data()),
                                   part.size());
}

// The plaintext an in-place decryption left inside buffer, as the buffer itself.
crypto::SecretBytes keep_only(crypto::SecretBytes buffer, std::span<const std::uint8_t> part) {
  crypto::keep_only(buffer, part);
  return buffer;
}

}  // namespace

OrvalinClient::OrvalinClient(session::LocalSessionAccount account, keys::IdentityKeyPair identity,
                             keys::DeviceKeyPair device) noexcept
    : account_(std::move(account)),
      identity_(std::move(identity)),
      account_id_(keys::account_id_from_identity_key(identity_.public_key().to_bytes())),
      device_(std::move(device)) {}

OrvalinClient OrvalinClient::create() {
  auto identity = keys::IdentityKeyPair::generate();
  auto account = session::LocalSessionAccount::create();
  auto device = keys::DeviceKeyPair::generate();
  return OrvalinClient(std::move(account), std::move(identity), std::move(device));
}

bool OrvalinClient::has_session(std::span<const std::uint8_t, 32> peer) const {
  return sessions_.contains(id_of(peer));
}

std::optional<keys::DevicePublicKey> OrvalinClient::peer_device(
    std::span<const std::uint8_t, 32> peer) const {
  auto it = peer_device_.find(id_of(peer));
  if (it == peer_device_.end()) return std::nullopt;
  return it->second;
}

void shift_clock_for_tests(std::int64_t seconds) noexcept {
  detail::clock_shift() += seconds;
}

const keys::MlKemKeyPair* OrvalinClient::inbound_pq() const noexcept {
  if (kept_.empty() || kept_.back().replaced_at || kept_.back().used) return nullptr;
  return &kept_.back().pair;
}

const OrvalinClient::KeptCard* OrvalinClient::directory_card() const noexcept {
  const auto it =
      std::find_if(kept_.rbegin(), kept_.rend(), [](const KeptCard& c) { return c.directory; });
  return it == kept_.rend() ? nullptr : &*it;
}

bool OrvalinClient::has_retained_key() const noexcept {
  const KeptCard* served = directory_card();
  return inbound_pq() != nullptr && (served == nullptr || !served->used);
}

void OrvalinClient::drop_expired_keys(std::int64_t now) {
  // What the directory serves is never dropped, however long ago it was replaced.
  const KeptCard* served = directory_card();
  std::size_t over = kept_.size() > kMaxKeptCards ? kept_.size() - kMaxKeptCards : 0;
  std::vector<KeptCard> kept;
  kept.reserve(kept_.size());
  for (auto& c : kept_) {
    const bool current = &c == served || !c.replaced_at;
    const bool drop = !current && (over > 0 || now - *c.replaced_at >= kKeptCardLifetimeS);
    if (!drop) {
      kept.push_back(std::move(c));
      continue;
    }
    if (over > 0) --over;
    // Its one-time key would otherwise still start sessions with a new ML-KEM key.
    if (c.one_time_key) account_.olm().remove_one_time_key(*c.one_time_key);
  }
  kept_ = std::move(kept);
}

void OrvalinClient::keep_card(KeptCard card, std::int64_t now) {
  if (!kept_.empty() && !kept_.back().replaced_at) kept_.back().replaced_at = now;
  kept_.push_back(std::move(card));
  drop_expired_keys(now);
}

void OrvalinClient::replace_session(const keys::AccountId& peer, pq::HybridRatchetSession next) {
  auto current = sessions_.find(peer);
  if (current == sessions_.end()) {
    sessions_.emplace(peer, std::move(next));
    return;
  }
  auto& replaced = previous_sessions_[peer];
  replaced.insert(replaced.begin(), std::move(current->second));
  if (replaced.size() > kMaxReplacedSessions)
    replaced.erase(replaced.begin() + static_cast<std::ptrdiff_t>(kMaxReplacedSessions),
                   replaced.end());
  current->second = std::move(next);
}

void OrvalinClient::take_up_replaced(const keys::AccountId& peer, std::size_t index) {
  if (!(peer < account_id_)) return;
  auto& replaced = previous_sessions_[peer];
  auto& current = sessions_.at(peer);
  auto taken = std::move(replaced[index]);
  replaced.erase(replaced.begin() + static_cast<std::ptrdiff_t>(index));
  replaced.insert(replaced.begin(), std::move(current));
  current = std::move(taken);
}

ContactCard OrvalinClient::publish_card(bool for_directory) {
  auto pair = keys::MlKemKeyPair::generate();
  auto bundle = account_.publish_bundle(identity_, pair.public_key(), 1);
  // Peers may have fetched the previous card; it keeps working for them for a while.
  keep_card(KeptCard{std::move(pair), bundle.one_time_key, std::nullopt, false, for_directory, {}},
            detail::now_unix_s());
  return ContactCard{std::move(bundle), device_.public_key()};
}

Result<void, ClientError> OrvalinClient::publish_to_directory(Transport& transport) {
  return upload_card(transport, publish_card());
}

Result<std::string, ClientError> OrvalinClient::publish_pairing(Transport& transport) {
  return upload_pairing(transport, publish_card(/*for_directory=*/false));
}

Result<void, ClientError> OrvalinClient::upload_card(Transport& transport,
                                                     const ContactCard& card) {
  const auto json = card.to_json();
  const auto signature = keys::sign_directory_publish(identity_, json);
  if (!transport.publish_card(identity_.public_key().to_bytes(), json, signature))
    return Err(ClientError::DirectoryTransport);
  uploaded_ = card.bundle.one_time_key;
  taking_over_ = false;
  return {};
}

Result<bool, ClientError> OrvalinClient::replaced_elsewhere(Transport& transport) {
  if (replaced_) return true;
  if (taking_over_) return false;
  // Every card carries a one-time key of its own, so it names the card.
  const auto known = [](const KeptCard& c) { return c.directory && c.one_time_key; };
  if (!uploaded_ && std::none_of(kept_.begin(), kept_.end(), known)) return false;
  auto card = fetch_contact(transport, account_id_);
  if (!card) {
    if (card.error().kind == ClientError::NoCard) return false;
    return Err(card.error());
  }
  const auto& served = card->bundle.one_time_key;
  if (uploaded_ == served) return false;
  if (std::any_of(kept_.begin(), kept_.end(),
                  [&](const KeptCard& c) { return c.one_time_key == served; }))
    return false;
  // Only a holder of the account's identity key can have put it there.
  replaced_ = true;
  return true;
}

void OrvalinClient::directory_took(const ContactCard& card) {
  const auto taken = std::find_if(kept_.begin(), kept_.end(), [&](const KeptCard& c) {
    return c.one_time_key == card.bundle.one_time_key;
  });
  if (taken == kept_.end() || taken->directory) return;
  const std::int64_t now = detail::now_unix_s();
  const auto before =
      std::find_if(kept_.rbegin(), kept_.rend(), [](const KeptCard& c) { return c.directory; });
  if (before != kept_.rend() && &*before < &*taken && before->replaced_at)
    before->replaced_at = std::max(*before->replaced_at, now);
  taken->directory = true;
}

Result<std::string, ClientError> OrvalinClient::upload_pairing(Transport& transport,
                                                               const ContactCard& card) const {
  const auto json = card.to_json();
  const auto signature = keys::sign_pairing_publish(identity_, json);
  auto code = transport.publish_pairing(identity_.public_key().to_bytes(), json, signature);
  if (!code) return Err(ClientError::DirectoryTransport);
  return std::move(code).value();
}

namespace {

Result<ContactCard, ClientError> read_fetched(
    transport::TransportResult<std::optional<std::vector<std::uint8_t>>> fetched) {
  if (!fetched) return Err(ClientError::DirectoryTransport);
  if (!fetched->has_value()) return Err(ClientError::NoCard);
  return ContactCard::from_json_bytes(**fetched);
}

}  // namespace

Result<ContactCard, ClientError> OrvalinClient::fetch_contact(
    Transport& transport, std::span<const std::uint8_t, 32> account_id) const {
  auto card = read_fetched(transport.fetch_card(account_id));
  if (!card) return card;
  if (!std::equal(account_id.begin(), account_id.end(), card->bundle.account_id.begin()))
    return Err(ClientError::CardAccountMismatch);
  if (auto verified = card->bundle.verify(); !verified)
    return Err(ClientError::from_session(verified.error()));
  return card;
}

Result<ContactCard, ClientError> OrvalinClient::fetch_by_pairing(Transport& transport,
                                                                 std::string_view code) const {
  auto card = read_fetched(transport.fetch_pairing(code));
  if (!card) return card;
  if (auto verified = card->bundle.verify(); !verified)
    return Err(ClientError::from_session(verified.error()));
  return card;
}

Result<UsernameClaimOutcome, ClientError> OrvalinClient::claim_username(
    Transport& transport, std::string_view name) const {
  const auto normalized = keys::normalize_username(name);
  if (!normalized) return UsernameClaimOutcome::Rejected;
  const auto signature = keys::sign_username_claim(identity_, bytes_of(*normalized));
  auto outcome =
      transport.claim_username(identity_.public_key().to_bytes(), *normalized, signature);
  if (!outcome) return Err(ClientError::DirectoryTransport);
  return *outcome;
}

std::optional<keys::SafetyNumber> OrvalinClient::safety_number(const ContactCard& card) const {
  auto peer = keys::IdentityPublicKey::from_bytes(card.bundle.identity_ed25519);
  if (!peer) return std::nullopt;
  return keys::safety_number(account_id_, identity_.public_key().to_bytes(), card.bundle.account_id,
                             peer->to_bytes());
}

PollAuth OrvalinClient::sign_poll_auth(std::int64_t timestamp) const {
  PollAuth auth;
  auth.route_pop =
      keys::sign_relay_route_pop(identity_, account_id_, keys::kRelayRouteReadCode, timestamp);
  auth.identity_pub = identity_.public_key().to_bytes();
  auth.timestamp = timestamp;
  return auth;
}

Result<std::vector<std::uint8_t>, ClientError> OrvalinClient::send(
    std::span<const std::uint8_t, 32> peer, Bytes plaintext) {
  const keys::AccountId id = id_of(peer);
  auto device = peer_device_.find(id);
  if (device == peer_device_.end()) return Err(ClientError::NoSession);
  auto session = sessions_.find(id);
  if (session == sessions_.end()) return Err(ClientError::NoSession);
  return seal_session_frame(device->second, account_id_, session->second, plaintext);
}

Result<Initiated, ClientError> OrvalinClient::initiate(const ContactCard& card, Bytes plaintext) {
  auto started = pq::HybridRatchetSession::initiate(account_, card.bundle, plaintext);
  if (!started) return Err(ClientError::from_session(started.error()));
  const auto frame = initiation_frame(account_id_, account_.olm().curve25519_key(),
                                      device_.public_key(), started->message.to_bytes());
  auto sealed = seal_to(card.device_pub, frame);
  if (!sealed) return Err(sealed.error());

  const keys::AccountId peer = card.bundle.account_id;
  replace_session(peer, std::move(started->session));
  peer_device_[peer] = card.device_pub;
  // The bundle verified inside initiate, so its Olm identity key is the peer's.
  peer_olm_[peer] = card.bundle.curve25519;
  return Initiated{peer, std::move(sealed).value()};
}

Result<void, ClientError> OrvalinClient::check_sender(
    Transport& transport, const keys::AccountId& sender,
    std::span<const std::uint8_t, 32> olm_identity_key,
    const keys::DevicePublicKey& device_pub) const {
  const auto matches = [&](std::span<const std::uint8_t, 32> olm,
                           const keys::DevicePublicKey& device) {
    return std::equal(olm.begin(), olm.end(), olm_identity_key.begin()) && device == device_pub;
  };
  auto olm = peer_olm_.find(sender);
  auto device = peer_device_.find(sender);
  if (olm != peer_olm_.end() && device != peer_device_.end()) {
    if (!matches(olm->second, device->second)) return Err(ClientError::UnverifiedSender);
    return {};
  }
  auto card = fetch_contact(transport, sender);
  if (!card) return Err(card.error());
  if (!matches(card->bundle.curve25519, card->device_pub))
    return Err(ClientError::UnverifiedSender);
  return {};
}

Result<Received, ClientError> OrvalinClient::receive(
    Transport& transport, Bytes sealed, std::optional<keys::AccountId>* unopened_from) {
  auto opened = message::open_message_bytes(device_, sealed, kClientEnvelopePolicy);
  if (!opened) return Err(ClientError::Envelope);
  auto frame = ClientFrame::parse(*opened);
  if (!frame) return Err(frame.error());
  if (frame->kind == kFrameKindSession)
    return receive_session(sealed, std::move(*opened), *frame, unopened_from);
  return receive_first(transport, *frame, unopened_from);
}

Result<Received, ClientError> OrvalinClient::receive_session(
    Bytes sealed, crypto::SecretBytes opened, const ClientFrame& frame,
    std::optional<keys::AccountId>* unopened_from) {
  auto message = pq::RatchetMessageView::parse(frame.ratchet);
  if (!message) return Err(ClientError::from_session(message.error()));
  const auto unopened = [&](ClientError error) -> Result<Received, ClientError> {
    if (unopened_from != nullptr) *unopened_from = frame.sender;
    return Err(error);
  };
  auto session = sessions_.find(frame.sender);
  if (session == sessions_.end()) return unopened(ClientError::NoSession);
  // Decrypted where it lies in the opened envelope, which then becomes the plaintext.
  auto plaintext = session->second.decrypt_in_place(*message, writable_part(opened, message->body));
  // Only a message the ratchet layer refused may belong to a replaced session; that
  // refusal left the current session as it was.
  if (!plaintext && plaintext.error() == session::SessionError::PqRatchetFailed) {
    const auto replaced = previous_sessions_.find(frame.sender);
    const std::size_t count = replaced == previous_sessions_.end() ? 0 : replaced->second.size();
    for (std::size_t i = 0; i < count; ++i) {
      // The refused attempt may have overwritten the body; the envelope opens to the same
      // bytes again, and the header fields of the view were left alone.
      auto again = message::open_message_bytes(device_, sealed, kClientEnvelopePolicy);
      if (!again) break;
      const auto body = std::span(*again).subspan(
          static_cast<std::size_t>(message->body.data() - opened.data()), message->body.size());
      auto older = replaced->second[i].decrypt_in_place(*message, body);
      if (!older) continue;
      Received out{frame.sender, keep_only(std::move(*again), *older)};
      take_up_replaced(frame.sender, i);
      return out;
    }
  }
  if (!plaintext) return unopened(ClientError::from_session(plaintext.error()));
  return Received{frame.sender, keep_only(std::move(opened), *plaintext)};
}

Result<Received, ClientError> OrvalinClient::receive_first(
    Transport& transport, const ClientFrame& frame, std::optional<keys::AccountId>* unopened_from) {
  if (frame.sender == account_id_) return Err(ClientError::MalformedFrame);
  auto message = pq::RatchetMessage::from_bytes(frame.ratchet);
  if (!message) return Err(ClientError::from_session(message.error()));

  drop_expired_keys(detail::now_unix_s());
  // Every message of the sender's first epoch carries the same encapsulation, so it names
  // the session: a replay, or a later message of it framed as a first one, opens nothing.
  const auto full = crypto::sha256(message->header.epoch_ct);
  FirstMessageDigest digest;
  std::copy_n(full.begin(), digest.size(), digest.begin());
  const auto open = [](const KeptCard& c) { return c.accepted.size() < kMaxFirstMessagesPerCard; };
  for (const auto& card : kept_)
    if (std::find(card.accepted.begin(), card.accepted.end(), digest) != card.accepted.end())
      return Err(ClientError::NoRetainedKey);
  if (std::none_of(kept_.begin(), kept_.end(), open)) return Err(ClientError::NoRetainedKey);
  if (auto checked =
          check_sender(transport, frame.sender, frame.olm_identity_key, frame.device_pub);
      !checked) {
    if (checked.error().kind == ClientError::DirectoryTransport && unopened_from != nullptr)
      *unopened_from = frame.sender;
    return Err(checked.error());
  }

  // The message does not say which card it was built from outside what the card's ML-KEM
  // key protects, so each kept key is tried: the directory's card first, as senders fetch it
  // as they write, then the newest first. A key that does not open it changes nothing, so
  // trying costs only time.
  std::vector<KeptCard*> order;
  order.reserve(kept_.size());
  const KeptCard* served = directory_card();
  if (served != nullptr) order.push_back(&kept_[static_cast<std::size_t>(served - kept_.data())]);
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
    if (&*it != served) order.push_back(&*it);
  std::optional<session::SessionError> failure;
  std::optional<pq::AcceptedSession> accepted;
  for (KeptCard* each : order) {
    if (accepted) break;
    KeptCard& card = *each;
    if (!open(card)) continue;
    auto a = pq::HybridRatchetSession::accept(account_, card.pair, frame.olm_identity_key, *message,
                                              /*keep_one_time_key=*/true);
    if (!a) {
      // A failure past the ML-KEM layer says more than a key that did not fit.
      if (!failure || *failure == session::SessionError::PqRatchetFailed) failure = a.error();
      continue;
    }
    accepted.emplace(std::move(a).value());
    card.used = true;
    card.accepted.push_back(digest);
  }
  if (!accepted) {
    const auto error = failure.value_or(session::SessionError::PqRatchetFailed);
    // Built from a card whose keys are gone: the sender holds a session this side lacks.
    if (error == session::SessionError::PqRatchetFailed && unopened_from != nullptr)
      *unopened_from = frame.sender;
    return Err(ClientError::from_session(error));
  }

  const keys::AccountId sender = frame.sender;
  replace_session(sender, std::move(accepted->session));
  peer_device_[sender] = frame.device_pub;
  peer_olm_[sender] = frame.olm_identity_key;
  return Received{sender, std::move(accepted->plaintext)};
}

}  // namespace orvalin::client

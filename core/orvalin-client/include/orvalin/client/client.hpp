#pragma once

// The client facade of one account: its keys, its Olm account, the pairwise sessions and
// the peers' device keys. It is the only code that turns these into what the relay and
// the peers see. Every relay call goes through the Transport the caller passes in.
//
// No lock of its own: the caller serialises every call (the controller's mutex).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/client/client_error.hpp"
#include "orvalin/client/contact_card.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/keys/keys.hpp"
#include "orvalin/keys/safety_number.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "orvalin/result.hpp"
#include "orvalin/session/hybrid.hpp"
#include "orvalin/session/session.hpp"

namespace orvalin::client {

struct ClientFrame;
namespace detail {
struct StoredPeers;
}

using Bytes = std::span<const std::uint8_t>;
using transport::PollAuth;
using transport::Transport;
using transport::UsernameClaimOutcome;

// A username proved to belong to an account.
struct ResolvedUsername {
  ContactCard card;
  keys::AccountId account_id{};
  std::vector<std::uint8_t> vrf_key;
  bool vrf_key_from_relay = false;
};

struct Received {
  keys::AccountId sender{};
  platform::crypto::SecretBytes plaintext;
};

struct Initiated {
  keys::AccountId peer{};
  std::vector<std::uint8_t> sealed;
};

// A published card's keys accept first messages from everyone who fetched it, while it is
// the newest card and this long after it was replaced, so that a peer holding an older card
// still gets through.
inline constexpr std::int64_t kKeptCardLifetimeS = 7 * 24 * 60 * 60;
// At most this many cards' keys are kept, the newest to stay.
inline constexpr std::size_t kMaxKeptCards = 64;
// The first messages a card accepts, each remembered so that a replay opens nothing new.
inline constexpr std::size_t kMaxFirstMessagesPerCard = 256;
// The bytes of a first message's digest that are remembered.
inline constexpr std::size_t kFirstMessageDigestSize = 16;
// Replaced sessions kept per peer, for messages still on their way over them: a first
// message sent offline from an older card, one sent again from the directory's card and
// one from the peer crossing them make three sessions at once.
inline constexpr std::size_t kMaxReplacedSessions = 4;

// Moves the clock the facade reads, by whole seconds, for the whole process: tests use it
// to see kept keys expire.
void shift_clock_for_tests(std::int64_t seconds) noexcept;

class OrvalinClient {
 public:
  static OrvalinClient create();

  OrvalinClient(OrvalinClient&&) noexcept = default;
  OrvalinClient& operator=(OrvalinClient&&) noexcept = default;

  const keys::AccountId& account_id() const noexcept { return account_id_; }
  keys::IdentityPublicKey identity_public_key() const noexcept { return identity_.public_key(); }
  const keys::DevicePublicKey& device_public_key() const noexcept { return device_.public_key(); }
  // The ML-KEM key of the newest card, while no accepted session has used it; null when
  // there is none. A used card is replaced after the next poll, so its key is not shown.
  const keys::MlKemKeyPair* inbound_pq() const noexcept;
  // Whether the newest card and the directory's card are both unused: otherwise a new card
  // is due.
  bool has_retained_key() const noexcept;
  bool has_session(std::span<const std::uint8_t, 32> peer) const;
  std::optional<keys::DevicePublicKey> peer_device(std::span<const std::uint8_t, 32> peer) const;

  // A fresh ML-KEM key and one-time key in a new card; the previous card's keys are kept
  // for a while. A card for the directory serves for as long as the directory holds it,
  // that is until the next card for the directory; a pairing card only for a while.
  ContactCard publish_card(bool for_directory = true);
  // The new card's keys stay even when the upload fails.
  Result<void, ClientError> publish_to_directory(Transport& transport);
  Result<std::string, ClientError> publish_pairing(Transport& transport);
  // The upload halves of the two above, for a card from publish_card: a caller that must
  // make the card's keys durable before the card is out saves in between.
  Result<void, ClientError> upload_card(Transport& transport, const ContactCard& card);
  Result<std::string, ClientError> upload_pairing(Transport& transport,
                                                  const ContactCard& card) const;
  // Whether another copy of this account (a backup restored elsewhere, a copied folder)
  // has put a card of its own in the directory since this copy last put one there: that
  // copy runs the account now. Once true it stays true, and is saved. Unknown, so false,
  // while this copy cannot tell its own cards (a pickle of an early form) or while it is
  // taking the account over itself.
  Result<bool, ClientError> replaced_elsewhere(Transport& transport);
  bool replaced() const noexcept { return replaced_; }
  // This copy was just brought back from a backup and takes the account over: whatever the
  // directory holds is not taken as a sign of another copy until this copy's own next card
  // is there.
  void take_over() noexcept {
    taking_over_ = true;
    replaced_ = false;
  }
  bool taking_over() const noexcept { return taking_over_; }
  // The directory took a card made with publish_card(false): its keys are now the
  // directory's, tried first and kept while it serves them, and the card it served before
  // is kept as replaced from now on.
  void directory_took(const ContactCard& card);
  Result<ContactCard, ClientError> fetch_contact(
      Transport& transport, std::span<const std::uint8_t, 32> account_id) const;
  Result<ContactCard, ClientError> fetch_by_pairing(Transport& transport,
                                                    std::string_view code) const;
  Result<UsernameClaimOutcome, ClientError> claim_username(Transport& transport,
                                                           std::string_view name) const;
  Result<ResolvedUsername, ClientError> resolve_username(
      Transport& transport, std::string_view name,
      std::optional<std::span<const std::uint8_t>> pinned_vrf_key,
      std::optional<std::array<std::uint8_t, 32>> pinned_witness_key) const;
  // Nothing when the card's identity key does not decode. The card is not verified.
  std::optional<keys::SafetyNumber> safety_number(const ContactCard& card) const;
  // The route proof of the own account id; no I/O.
  PollAuth sign_poll_auth(std::int64_t timestamp) const;

  // A kind-1 envelope for an existing session. The session has advanced even when the
  // sealing then fails.
  Result<std::vector<std::uint8_t>, ClientError> send(std::span<const std::uint8_t, 32> peer,
                                                      Bytes plaintext);
  // A kind-0 envelope from the card; the session and device key are stored only when it
  // sealed. The session it replaces is kept, for opening messages only.
  Result<Initiated, ClientError> initiate(const ContactCard& card, Bytes plaintext);
  // Opens one envelope. A first message is accepted only when its Olm identity key and
  // device key are those of the sender's signed card: the one already verified for that
  // peer, else one fetched from the directory through the transport. A refused or failed
  // first message changes nothing, and burns no kept key; a first message already
  // accepted is refused. An accepted one replaces the peer's session the same way; a later
  // message the session does not open is tried with the replaced ones, newest first.
  //
  // Both sides must end up sending on one session: of the two accounts, the one with the
  // greater id takes up a replaced session that a message from the peer opened, while the
  // other keeps sending on its own until it accepts a first message. So whatever crossed,
  // the next message (or receipt) of the lesser account settles it.
  //
  // When a well-formed session message from a peer opens with neither session (or the peer
  // has none), or a first message from the sender's own keys fits no kept card,
  // `unopened_from` receives the claimed sender: the two sides' states may have diverged.
  // It does too when a first message failed with DirectoryTransport, since the sender's
  // card could not be fetched to check it: the same message may open later. Anyone can
  // claim any sender, so it is a hint, never a proof.
  Result<Received, ClientError> receive(Transport& transport, Bytes sealed,
                                        std::optional<keys::AccountId>* unopened_from = nullptr);

  // The whole secret state as a sealed blob under the key; the inner pickles use the same
  // key.
  std::vector<std::uint8_t> to_encrypted_pickle(BlobKey key) const;
  static Result<OrvalinClient, ClientError> from_encrypted_pickle(Bytes pickle, BlobKey key);
  // The same state as the blob's plaintext, one compact JSON object, for a record that is
  // sealed as a whole: given to sink in pieces, so that it is never held whole. Its
  // sessions are written as they are kept, each made again only once it changed.
  void write_pickle_text(BlobKey key,
                         const std::function<void(std::span<const std::uint8_t>)>& sink) const;
  // The same without what the client keeps of each peer (sessions, replaced sessions,
  // device and Olm keys), for a record that keeps those apart, peer by peer, so that a save
  // writes again only what changed.
  void write_pickle_text_without_peers(
      BlobKey key, const std::function<void(std::span<const std::uint8_t>)>& sink) const;
  // What the client keeps of each peer, one call per peer in id order, with bytes that are
  // the same exactly while that keeps the same state: the peer's session versions and keys.
  void peer_stamps(const std::function<void(const keys::AccountId& peer,
                                            std::span<const std::uint8_t> stamp)>& each) const;
  // What the client keeps of these peers, one compact JSON object, to sink in pieces.
  void write_peer_parts(BlobKey key, std::span<const keys::AccountId> peers,
                        const std::function<void(std::span<const std::uint8_t>)>& sink) const;
  // Takes what such a text holds, in place of what the client kept of those peers. With an
  // owner, which keeps the text alive, the sessions keep views of it until first used.
  Result<void, ClientError> read_peer_parts(std::string_view text, BlobKey key,
                                            std::shared_ptr<const void> owner = nullptr);
  // From that text. Sessions are rebuilt when they are first used; with an owner, which
  // keeps the text alive, they keep views of it until then instead of copies.
  static Result<OrvalinClient, ClientError> from_pickle_text(
      std::string_view text, BlobKey key, std::shared_ptr<const void> owner = nullptr);
  // The same text as one value of a larger record, read from r, which then stands after it;
  // the views the sessions keep are of r's text.
  static Result<OrvalinClient, ClientError> read_pickle_text(
      platform::json::Reader& r, BlobKey key, std::shared_ptr<const void> owner = nullptr);

 private:
  using FirstMessageDigest = std::array<std::uint8_t, kFirstMessageDigestSize>;
  // The keys of one published card.
  struct KeptCard {
    keys::MlKemKeyPair pair;
    // Unknown for keys kept by earlier versions.
    std::optional<std::array<std::uint8_t, 32>> one_time_key;
    // Unset while it is the newest card.
    std::optional<std::int64_t> replaced_at;
    bool used = false;
    bool directory = false;
    // The first messages accepted with it, oldest first.
    std::vector<FirstMessageDigest> accepted;
  };

  OrvalinClient(session::LocalSessionAccount account, keys::IdentityKeyPair identity,
                keys::DeviceKeyPair device) noexcept;

  void write_text(BlobKey key, const std::function<void(std::span<const std::uint8_t>)>& sink,
                  bool with_peers) const;
  // Takes what a pickle or a text of peers' parts held of peers, as read.
  Result<void, ClientError> take_peers(detail::StoredPeers& stored, BlobKey key);

  // The two halves of receive: a message on an existing session, and a first message.
  // `opened` is the opened envelope that `frame` was parsed from; it becomes the plaintext.
  Result<Received, ClientError> receive_session(Bytes sealed, platform::crypto::SecretBytes opened,
                                                const ClientFrame& frame,
                                                std::optional<keys::AccountId>* unopened_from);
  Result<Received, ClientError> receive_first(Transport& transport, const ClientFrame& frame,
                                              std::optional<keys::AccountId>* unopened_from);
  void drop_expired_keys(std::int64_t now);
  // The newest card for the directory, kept whatever its age; null when there is none.
  const KeptCard* directory_card() const noexcept;
  // Appends a card's keys as the newest, the previous newest replaced now.
  void keep_card(KeptCard card, std::int64_t now);
  void replace_session(const keys::AccountId& peer, session::pq_ratchet::HybridRatchetSession next);
  // Sends on the replaced session `index` of the peer from now on, when this account is the
  // one that follows.
  void take_up_replaced(const keys::AccountId& peer, std::size_t index);
  Result<void, ClientError> check_sender(Transport& transport, const keys::AccountId& sender,
                                         std::span<const std::uint8_t, 32> olm_identity_key,
                                         const keys::DevicePublicKey& device_pub) const;

  session::LocalSessionAccount account_;
  std::map<keys::AccountId, session::pq_ratchet::HybridRatchetSession> sessions_;
  // The sessions each peer's current one replaced, newest first and at most
  // kMaxReplacedSessions, used to open messages. When both sides start at once, each
  // accepts the other's first message over its own session, so each then sends on a
  // session the other has replaced.
  std::map<keys::AccountId, std::vector<session::pq_ratchet::HybridRatchetSession>>
      previous_sessions_;
  std::map<keys::AccountId, keys::DevicePublicKey> peer_device_;
  // The Olm identity key of each peer's verified card, so that a later first message from
  // the same peer is checked without asking the directory.
  std::map<keys::AccountId, std::array<std::uint8_t, 32>> peer_olm_;
  keys::IdentityKeyPair identity_;
  keys::AccountId account_id_{};
  keys::DeviceKeyPair device_;
  // The keys of the published cards still kept, oldest first; the newest card is last.
  std::vector<KeptCard> kept_;
  // The one-time key of the card this copy last put in the directory.
  std::optional<std::array<std::uint8_t, 32>> uploaded_;
  bool taking_over_ = false;
  bool replaced_ = false;
};

}  // namespace orvalin::client

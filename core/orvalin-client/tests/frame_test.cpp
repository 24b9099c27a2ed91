// Client frames: sealing, opening, starting and accepting sessions, and the checks that a
// first message really comes from the account it names.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "fake_transport.hpp"
#include "orvalin/client/client.hpp"
#include "orvalin/client/frame.hpp"
#include "orvalin/message/envelope.hpp"
#include "orvalin/session/hybrid.hpp"

namespace orvalin::client {
namespace {

using session::SessionError;
using testing::FakeTransport;
using testing::ShiftedClock;
using transport::TransportError;
namespace pq = session::pq_ratchet;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}
std::string text_of(const platform::crypto::SecretBytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Two accounts whose cards are in the directory.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alice.publish_to_directory(relay).ok());
    ASSERT_TRUE(bob.publish_to_directory(relay).ok());
    ASSERT_TRUE(carol.publish_to_directory(relay).ok());
  }
  ContactCard card_of(const OrvalinClient& who) {
    return ContactCard::from_json_bytes(relay.cards.at(who.account_id())).value();
  }
  // Bob starts a session with Alice and Alice accepts it.
  void open_bob_to_alice() {
    auto first = bob.initiate(card_of(alice), bytes_of("hello alice"));
    ASSERT_TRUE(first.ok());
    auto got = alice.receive(relay, first->sealed);
    ASSERT_TRUE(got.ok()) << display_text(got.error());
    ASSERT_EQ(got->sender, bob.account_id());
  }
  ClientError refused(OrvalinClient& to, std::span<const std::uint8_t> sealed) {
    auto got = to.receive(relay, sealed);
    EXPECT_FALSE(got.ok());
    return got.ok() ? ClientError(ClientError::Session) : got.error();
  }

  FakeTransport relay;
  OrvalinClient alice = OrvalinClient::create();
  OrvalinClient bob = OrvalinClient::create();
  OrvalinClient carol = OrvalinClient::create();
};

TEST_F(Frames, MessagesFlowBothWays) {
  const ContactCard card = card_of(alice);
  auto first = bob.initiate(card, bytes_of("hello alice"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->peer, alice.account_id());
  EXPECT_TRUE(bob.has_session(alice.account_id()));
  EXPECT_EQ(bob.peer_device(alice.account_id()), card.device_pub);
  auto second = bob.send(alice.account_id(), bytes_of("second"));
  ASSERT_TRUE(second.ok());

  auto got = alice.receive(relay, first->sealed);
  ASSERT_TRUE(got.ok()) << display_text(got.error());
  EXPECT_EQ(got->sender, bob.account_id());
  EXPECT_EQ(text_of(got->plaintext), "hello alice");
  EXPECT_FALSE(alice.has_retained_key());
  EXPECT_EQ(alice.peer_device(bob.account_id()), bob.device_public_key());
  auto got2 = alice.receive(relay, *second);
  ASSERT_TRUE(got2.ok()) << display_text(got2.error());
  EXPECT_EQ(text_of(got2->plaintext), "second");

  for (int i = 0; i < 3; ++i) {
    auto reply = alice.send(bob.account_id(), bytes_of("reply " + std::to_string(i)));
    ASSERT_TRUE(reply.ok());
    auto back = bob.receive(relay, *reply);
    ASSERT_TRUE(back.ok()) << display_text(back.error());
    EXPECT_EQ(back->sender, alice.account_id());
    EXPECT_EQ(text_of(back->plaintext), "reply " + std::to_string(i));
  }
}

TEST_F(Frames, FrameShapes) {
  const auto alice_id = alice.account_id();
  const auto bob_id = bob.account_id();
  const auto with = [](std::initializer_list<std::uint8_t> head, std::span<const std::uint8_t> id,
                       std::size_t total) {
    std::vector<std::uint8_t> f(head);
    f.insert(f.end(), id.begin(), id.end());
    f.resize(total, 0x00);
    return f;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame;
    ClientError expected;
  } rows[] = {
      {"empty", {}, ClientError::MalformedFrame},
      {"one byte", {1}, ClientError::MalformedFrame},
      {"version 2", with({2, 1}, bob_id, 200), ClientError::MalformedFrame},
      {"version 0", with({0, 1}, bob_id, 200), ClientError::MalformedFrame},
      {"kind 2", with({1, 2}, bob_id, 200), ClientError::MalformedFrame},
      {"kind 1 of 33 bytes", with({1, 1}, bob_id, 33), ClientError::MalformedFrame},
      {"kind 1 of 34 bytes", with({1, 1}, bob_id, 34),
       ClientError::from_session(SessionError::PqRatchetFailed)},
      {"kind 0 of 97 bytes", with({1, 0}, bob_id, 97), ClientError::MalformedFrame},
      {"kind 0 of 98 bytes", with({1, 0}, bob_id, 98),
       ClientError::from_session(SessionError::PqRatchetFailed)},
      {"kind 0 from the own id", with({1, 0}, alice_id, 98), ClientError::MalformedFrame},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sealed = seal_to(alice.device_public_key(), row.frame);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(refused(alice, *sealed), row.expected);
    EXPECT_TRUE(alice.has_retained_key());
  }
}

TEST_F(Frames, SessionMessageWithoutSession) {
  // A well-formed ratchet message in a kind-1 frame that names Bob, sent to Carol, who has
  // no session with Bob.
  auto started = pq::HybridRatchetSession::initiate(session::LocalSessionAccount::create(),
                                                    card_of(carol).bundle, bytes_of("x"));
  ASSERT_TRUE(started.ok());
  const auto frame = session_frame(bob.account_id(), started->message.to_bytes());
  auto sealed = seal_to(carol.device_public_key(), frame);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(refused(carol, *sealed), ClientError::NoSession);
}

TEST_F(Frames, SendNeedsASession) {
  auto none = alice.send(bob.account_id(), bytes_of("x"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ClientError::NoSession);
}

TEST_F(Frames, SendThatDoesNotSealStillAdvances) {
  open_bob_to_alice();
  auto too_big = bob.send(alice.account_id(), std::vector<std::uint8_t>(kMaxFrameSize, 'a'));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), ClientError::Envelope);
  auto next = bob.send(alice.account_id(), bytes_of("after the lost one"));
  ASSERT_TRUE(next.ok());
  auto got = alice.receive(relay, *next);
  ASSERT_TRUE(got.ok()) << display_text(got.error());
  EXPECT_EQ(text_of(got->plaintext), "after the lost one");
}

TEST_F(Frames, HostileEnvelopes) {
  auto first = bob.initiate(card_of(alice), bytes_of("hello"));
  ASSERT_TRUE(first.ok());
  const auto good = first->sealed;
  auto flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  const std::vector<std::uint8_t> short_one(good.begin(), good.end() - 1);
  auto extra = good;
  extra.push_back(0);
  const struct {
    const char* name;
    std::vector<std::uint8_t> sealed;
  } rows[] = {{"empty", {}},
              {"one byte short", short_one},
              {"one byte extra", extra},
              {"one bit flipped", flipped}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refused(alice, row.sealed), ClientError::Envelope);
  }
  // Sealed to Alice, opened by Carol.
  EXPECT_EQ(refused(carol, good), ClientError::Envelope);
  EXPECT_TRUE(alice.has_retained_key());
  EXPECT_TRUE(alice.receive(relay, good).ok());
}

TEST_F(Frames, EnvelopePolicy) {
  const auto frame = session_frame(bob.account_id(), bytes_of("x"));
  auto header = kClientEnvelopeHeader;
  header.profile_a = 2;
  auto policy = kClientEnvelopePolicy;
  policy.profile_a = 2;
  auto other_profile = message::seal_message(alice.device_public_key(), frame, header, policy);
  ASSERT_TRUE(other_profile.ok());
  EXPECT_EQ(refused(alice, message::to_bytes(*other_profile)), ClientError::Envelope);

  // The largest frame seals; one byte more does not, and is refused when sealed anyway.
  std::vector<std::uint8_t> largest(kMaxFrameSize, 0);
  auto sealed = seal_to(alice.device_public_key(), largest);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), message::kHeaderSize + 786280);
  largest.push_back(0);
  auto too_large = seal_to(alice.device_public_key(), largest);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), ClientError::Envelope);
  auto roomy = kClientEnvelopePolicy;
  roomy.max_ciphertext_len = 1 << 21;
  auto oversized =
      message::seal_message(alice.device_public_key(), largest, kClientEnvelopeHeader, roomy);
  ASSERT_TRUE(oversized.ok());
  EXPECT_GT(oversized->header.payload_len, 786432U);
  EXPECT_EQ(refused(alice, message::to_bytes(*oversized)), ClientError::Envelope);
}

TEST_F(Frames, InitiateRefusesABadCard) {
  ContactCard forged = card_of(alice);
  forged.bundle.curve25519[0] ^= 1;
  auto refused_card = bob.initiate(forged, bytes_of("x"));
  ASSERT_FALSE(refused_card.ok());
  EXPECT_EQ(refused_card.error(), ClientError::from_session(SessionError::BundleSignatureInvalid));
  EXPECT_FALSE(bob.has_session(alice.account_id()));
  EXPECT_FALSE(bob.peer_device(alice.account_id()).has_value());

  // A plaintext too large to seal: nothing is stored.
  auto too_big = bob.initiate(card_of(alice), std::vector<std::uint8_t>(kMaxFrameSize, 'a'));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), ClientError::Envelope);
  EXPECT_FALSE(bob.has_session(alice.account_id()));
}

TEST_F(Frames, OneCardServesEveryoneWhoFetchedIt) {
  const ContactCard card = card_of(alice);
  auto dave = OrvalinClient::create();
  ASSERT_TRUE(dave.publish_to_directory(relay).ok());
  OrvalinClient* senders[] = {&bob, &carol, &dave};
  std::vector<std::vector<std::uint8_t>> firsts;
  for (auto* sender : senders) {
    auto first = sender->initiate(card, bytes_of("hello"));
    ASSERT_TRUE(first.ok());
    firsts.push_back(std::move(first->sealed));
  }
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    auto got = alice.receive(relay, firsts[i]);
    ASSERT_TRUE(got.ok()) << i << ": " << display_text(got.error());
    EXPECT_EQ(got->sender, senders[i]->account_id());
  }
  // A used card is replaced at the next poll.
  EXPECT_FALSE(alice.has_retained_key());
  for (auto* sender : senders) {
    auto reply = alice.send(sender->account_id(), bytes_of("hi"));
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(sender->receive(relay, *reply).ok());
  }
}

// A replay is recognised wherever it comes and changes nothing: the sessions it would have
// replaced go on in both directions.
TEST_F(Frames, ReplayedFirstMessageOpensNothing) {
  auto first = bob.initiate(card_of(alice), bytes_of("once"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(alice.receive(relay, first->sealed).ok());
  const auto talk = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(refused(alice, first->sealed), ClientError::NoRetainedKey);
    auto to_alice = bob.send(alice.account_id(), bytes_of(when));
    ASSERT_TRUE(to_alice.ok());
    auto got = alice.receive(relay, *to_alice);
    ASSERT_TRUE(got.ok()) << display_text(got.error());
    EXPECT_EQ(text_of(got->plaintext), when);
    auto to_bob = alice.send(bob.account_id(), bytes_of(when));
    ASSERT_TRUE(to_bob.ok());
    EXPECT_TRUE(bob.receive(relay, *to_bob).ok());
  };
  talk("at once");
  for (int i = 0; i < 300; ++i) {
    auto m = bob.send(alice.account_id(), bytes_of("filler"));
    ASSERT_TRUE(m.ok() && alice.receive(relay, *m).ok());
  }
  talk("after 300 more");
  alice.publish_card();
  talk("after a new card");
  std::array<std::uint8_t, 32> key{};
  alice = OrvalinClient::from_encrypted_pickle(alice.to_encrypted_pickle(key), key).value();
  talk("after a restart");
}

// Every message of a sender's first epoch carries the first message's encapsulation; one
// framed as a first message is a replay too.
TEST_F(Frames, LaterMessageFramedAsFirstOpensNothing) {
  auto maker = session::LocalSessionAccount::create();
  const auto identity = keys::IdentityKeyPair::generate();
  const auto device = keys::DeviceKeyPair::generate();
  const ContactCard maker_card{
      maker.publish_bundle(identity, keys::MlKemKeyPair::generate().public_key(), 1),
      device.public_key()};
  const keys::AccountId id = maker_card.bundle.account_id;
  relay.cards[id] = maker_card.to_json();
  const ContactCard target = card_of(alice);
  auto started = pq::HybridRatchetSession::initiate(maker, target.bundle, bytes_of("once"));
  ASSERT_TRUE(started.ok());
  auto later = started->session.encrypt(bytes_of("twice"));
  ASSERT_TRUE(later.ok());
  const auto olm_key = maker.olm().curve25519_key();
  const auto as_first = [&](const pq::RatchetMessage& m) {
    return seal_to(target.device_pub,
                   initiation_frame(id, olm_key, device.public_key(), m.to_bytes()))
        .value();
  };
  ASSERT_TRUE(alice.receive(relay, as_first(started->message)).ok());
  EXPECT_EQ(refused(alice, as_first(*later)), ClientError::NoRetainedKey);
  auto got = alice.receive(
      relay, seal_to(target.device_pub, session_frame(id, later->to_bytes())).value());
  ASSERT_TRUE(got.ok()) << display_text(got.error());
  EXPECT_EQ(text_of(got->plaintext), "twice");
}

// The card the directory holds serves for as long as it holds it, whatever pairing cards
// came after; once used, a new one is due; replaced by the next, it serves a week more.
TEST_F(Frames, TheDirectorysCardServesUntilTheNextOne) {
  const ContactCard served = card_of(alice);
  ASSERT_TRUE(alice.publish_pairing(relay).ok());
  EXPECT_TRUE(alice.has_retained_key());
  {
    ShiftedClock later(kKeptCardLifetimeS * 2);
    auto first = bob.initiate(served, bytes_of("weeks later"));
    ASSERT_TRUE(first.ok());
    auto got = alice.receive(relay, first->sealed);
    ASSERT_TRUE(got.ok()) << display_text(got.error());
    EXPECT_FALSE(alice.has_retained_key());
  }
  ASSERT_TRUE(alice.publish_to_directory(relay).ok());
  EXPECT_TRUE(alice.has_retained_key());
  const struct {
    std::int64_t later;
    bool opens;
  } rows[] = {{kKeptCardLifetimeS - 60, true}, {kKeptCardLifetimeS + 60, false}};
  for (const auto& row : rows) {
    ShiftedClock later(row.later);
    auto sender = OrvalinClient::create();
    ASSERT_TRUE(sender.publish_to_directory(relay).ok());
    auto first = sender.initiate(served, bytes_of("from the replaced card"));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(alice.receive(relay, first->sealed).ok(), row.opens) << row.later;
  }
}

// A first message built from a card whose keys are gone says which peer may hold a session
// this side lacks.
TEST_F(Frames, FirstMessageFromADroppedCard) {
  const ContactCard oldest = card_of(alice);
  for (std::size_t i = 0; i < kMaxKeptCards; ++i)
    alice.publish_card();
  auto first = bob.initiate(oldest, bytes_of("too old"));
  ASSERT_TRUE(first.ok());
  std::optional<keys::AccountId> unopened;
  auto got = alice.receive(relay, first->sealed, &unopened);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ClientError::from_session(SessionError::PqRatchetFailed));
  EXPECT_EQ(unopened, bob.account_id());
  EXPECT_FALSE(alice.has_session(bob.account_id()));
}

TEST_F(Frames, NewInitiationReplacesTheSession) {
  open_bob_to_alice();
  const auto restart = [&](std::string_view text) {
    ASSERT_TRUE(alice.publish_to_directory(relay).ok());
    auto first = bob.initiate(card_of(alice), bytes_of(text));
    ASSERT_TRUE(first.ok());
    auto got = alice.receive(relay, first->sealed);
    ASSERT_TRUE(got.ok()) << display_text(got.error());
    EXPECT_EQ(text_of(got->plaintext), text);
  };
  auto oldest = bob.send(alice.account_id(), bytes_of("first session"));
  auto old_message = bob.send(alice.account_id(), bytes_of("old session"));
  auto last_on_first = bob.send(alice.account_id(), bytes_of("last on the first"));
  ASSERT_TRUE(oldest.ok() && old_message.ok() && last_on_first.ok());
  restart("second session");
  // The replaced session still opens what was sent on it.
  auto got = alice.receive(relay, *old_message);
  ASSERT_TRUE(got.ok()) << display_text(got.error());
  EXPECT_EQ(text_of(got->plaintext), "old session");
  auto next = bob.send(alice.account_id(), bytes_of("next"));
  auto middle = bob.send(alice.account_id(), bytes_of("middle"));
  ASSERT_TRUE(next.ok() && middle.ok());
  EXPECT_TRUE(alice.receive(relay, *next).ok());

  // A third session leaves both earlier ones opening what was sent on them.
  restart("third session");
  EXPECT_TRUE(alice.receive(relay, *oldest).ok());
  EXPECT_TRUE(alice.receive(relay, *middle).ok());
  auto reply = alice.send(bob.account_id(), bytes_of("on the third"));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(bob.receive(relay, *reply).ok());

  // Past the bound, the oldest go.
  for (std::size_t i = 0; i <= kMaxReplacedSessions; ++i)
    restart("one more session");
  EXPECT_EQ(refused(alice, *last_on_first),
            ClientError::from_session(SessionError::PqRatchetFailed));
}

// A first message made by `maker` with its own keys but naming `claimed` as sender.
std::vector<std::uint8_t> impostor_frame(const keys::AccountId& claimed, const ContactCard& target,
                                         std::span<const std::uint8_t, 32> olm_key,
                                         const keys::DevicePublicKey& device,
                                         const session::LocalSessionAccount& maker) {
  auto started = pq::HybridRatchetSession::initiate(maker, target.bundle, bytes_of("it is me"));
  EXPECT_TRUE(started.ok());
  const auto frame = initiation_frame(claimed, olm_key, device, started->message.to_bytes());
  return seal_to(target.device_pub, frame).value();
}

TEST_F(Frames, FirstMessageMustMatchTheSendersCard) {
  open_bob_to_alice();
  ASSERT_TRUE(alice.publish_to_directory(relay).ok());
  const ContactCard alice_card = card_of(alice);
  const ContactCard bob_card = card_of(bob);
  auto mallory = session::LocalSessionAccount::create();
  const auto mallory_device = keys::DeviceKeyPair::generate();

  // Claims Bob, whose keys Alice already holds: refused without asking the directory.
  const int fetches = relay.fetch_calls;
  EXPECT_EQ(
      refused(alice, impostor_frame(bob.account_id(), alice_card, mallory.olm().curve25519_key(),
                                    mallory_device.public_key(), mallory)),
      ClientError::UnverifiedSender);
  EXPECT_EQ(relay.fetch_calls, fetches);
  // Bob's real device key with Mallory's Olm key, and the reverse.
  EXPECT_EQ(
      refused(alice, impostor_frame(bob.account_id(), alice_card, mallory.olm().curve25519_key(),
                                    bob.device_public_key(), mallory)),
      ClientError::UnverifiedSender);
  EXPECT_EQ(refused(alice, impostor_frame(bob.account_id(), alice_card, bob_card.bundle.curve25519,
                                          mallory_device.public_key(), mallory)),
            ClientError::UnverifiedSender);

  // Claims Carol, unknown to Alice: her card comes from the directory and does not match.
  EXPECT_EQ(
      refused(alice, impostor_frame(carol.account_id(), alice_card, mallory.olm().curve25519_key(),
                                    mallory_device.public_key(), mallory)),
      ClientError::UnverifiedSender);
  EXPECT_EQ(relay.fetch_calls, fetches + 1);
  EXPECT_FALSE(alice.has_session(carol.account_id()));

  // Bob's real keys, but Mallory cannot speak for Bob's Olm identity: the session layer
  // refuses, and the retained key is not burnt by it.
  EXPECT_EQ(refused(alice, impostor_frame(bob.account_id(), alice_card, bob_card.bundle.curve25519,
                                          bob.device_public_key(), mallory)),
            ClientError::from_session(SessionError::EstablishmentFailed));

  EXPECT_TRUE(alice.has_retained_key());
  EXPECT_EQ(alice.peer_device(bob.account_id()), bob.device_public_key());
  auto still = bob.send(alice.account_id(), bytes_of("still bob"));
  ASSERT_TRUE(still.ok());
  auto got = alice.receive(relay, *still);
  ASSERT_TRUE(got.ok()) << display_text(got.error());
  EXPECT_EQ(text_of(got->plaintext), "still bob");

  // The key the refusals left in place still takes Carol's real first message.
  auto from_carol = carol.initiate(alice_card, bytes_of("carol here"));
  ASSERT_TRUE(from_carol.ok());
  EXPECT_TRUE(alice.receive(relay, from_carol->sealed).ok());
}

TEST_F(Frames, SenderWithoutAUsableCard) {
  const ContactCard alice_card = card_of(alice);
  auto stranger = OrvalinClient::create();
  auto first = stranger.initiate(alice_card, bytes_of("no card of mine"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(refused(alice, first->sealed), ClientError::NoCard);
  relay.fail_fetch = TransportError::network("down");
  EXPECT_EQ(refused(alice, first->sealed), ClientError::DirectoryTransport);
  relay.fail_fetch.reset();
  ASSERT_TRUE(stranger.publish_to_directory(relay).ok());
  EXPECT_TRUE(alice.has_retained_key());
  auto got = alice.receive(relay, first->sealed);
  ASSERT_TRUE(got.ok()) << display_text(got.error());
  EXPECT_EQ(got->sender, stranger.account_id());
}

TEST_F(Frames, TwoPeopleStartingAtOnce) {
  // Bob fetched the directory card; before his first message arrives Alice hands Carol a
  // pairing card, which replaces the retained key.
  const ContactCard directory_card = card_of(alice);
  auto code = alice.publish_pairing(relay);
  ASSERT_TRUE(code.ok());
  auto pairing_card = carol.fetch_by_pairing(relay, *code);
  ASSERT_TRUE(pairing_card.ok());
  auto from_bob = bob.initiate(directory_card, bytes_of("bob"));
  auto from_carol = carol.initiate(*pairing_card, bytes_of("carol"));
  ASSERT_TRUE(from_bob.ok() && from_carol.ok());

  auto got_bob = alice.receive(relay, from_bob->sealed);
  ASSERT_TRUE(got_bob.ok()) << display_text(got_bob.error());
  // Bob used the directory's card, so a new one is due; the pairing card still serves Carol.
  EXPECT_FALSE(alice.has_retained_key());
  auto got_carol = alice.receive(relay, from_carol->sealed);
  ASSERT_TRUE(got_carol.ok()) << display_text(got_carol.error());
  EXPECT_FALSE(alice.has_retained_key());
  // The older card still serves someone else who fetched it.
  auto dave = OrvalinClient::create();
  ASSERT_TRUE(dave.publish_to_directory(relay).ok());
  auto later = dave.initiate(directory_card, bytes_of("again"));
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(alice.receive(relay, later->sealed).ok());
}

TEST_F(Frames, CrossedFirstMessages) {
  // Each starts a session before the other's first message arrives, so each accepts the
  // other's session over its own and the two then send on different sessions.
  auto from_alice = alice.initiate(card_of(bob), bytes_of("alice first"));
  auto from_bob = bob.initiate(card_of(alice), bytes_of("bob first"));
  ASSERT_TRUE(from_alice.ok() && from_bob.ok());
  ASSERT_TRUE(bob.receive(relay, from_alice->sealed).ok());
  ASSERT_TRUE(alice.receive(relay, from_bob->sealed).ok());

  const auto send = [&](OrvalinClient& from, const OrvalinClient& to, const std::string& text) {
    auto sealed = from.send(to.account_id(), bytes_of(text));
    EXPECT_TRUE(sealed.ok());
    return sealed.ok() ? std::move(sealed).value() : std::vector<std::uint8_t>{};
  };
  const auto opens = [&](OrvalinClient& to, const std::vector<std::uint8_t>& sealed,
                         const std::string& text) {
    auto got = to.receive(relay, sealed);
    ASSERT_TRUE(got.ok()) << text << ": " << display_text(got.error());
    EXPECT_EQ(text_of(got->plaintext), text);
  };
  const auto talk = [&](const std::string& round) {
    const auto a1 = send(alice, bob, round + " a1");
    opens(bob, a1, round + " a1");
    const auto b1 = send(bob, alice, round + " b1");
    opens(alice, b1, round + " b1");
    // Both write before either reads, then Bob goes first.
    const auto a2 = send(alice, bob, round + " a2");
    const auto b2 = send(bob, alice, round + " b2");
    const auto a3 = send(alice, bob, round + " a3");
    opens(alice, b2, round + " b2");
    opens(bob, a2, round + " a2");
    opens(bob, a3, round + " a3");
    const auto b3 = send(bob, alice, round + " b3");
    opens(alice, b3, round + " b3");
    const auto a4 = send(alice, bob, round + " a4");
    opens(bob, a4, round + " a4");
  };
  talk("before");

  // A replay opens with neither session and changes neither.
  const auto once = send(alice, bob, "once");
  opens(bob, once, "once");
  EXPECT_EQ(refused(bob, once), ClientError::from_session(SessionError::PqRatchetFailed));

  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  auto alice2 = OrvalinClient::from_encrypted_pickle(alice.to_encrypted_pickle(key), key);
  auto bob2 = OrvalinClient::from_encrypted_pickle(bob.to_encrypted_pickle(key), key);
  ASSERT_TRUE(alice2.ok() && bob2.ok());
  alice = std::move(alice2).value();
  bob = std::move(bob2).value();
  talk("restored");
}

TEST_F(Frames, OnlyTheNewestCardsAreKept) {
  const ContactCard oldest = card_of(alice);
  std::vector<ContactCard> cards;
  for (std::size_t i = 0; i < kMaxKeptCards; ++i)
    cards.push_back(alice.publish_card());
  // oldest's key was pushed out by the cap; the next one is still kept.
  auto from_bob = bob.initiate(oldest, bytes_of("too old"));
  ASSERT_TRUE(from_bob.ok());
  EXPECT_EQ(refused(alice, from_bob->sealed),
            ClientError::from_session(SessionError::PqRatchetFailed));
  auto from_carol = carol.initiate(cards.front(), bytes_of("just in time"));
  ASSERT_TRUE(from_carol.ok());
  EXPECT_TRUE(alice.receive(relay, from_carol->sealed).ok());
}

}  // namespace
}  // namespace orvalin::client

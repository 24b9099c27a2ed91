// The real transport against the real relay over HTTPS.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "orvalin/client/transport.hpp"
#include "orvalin/keys/keys.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/test_support/bytes.hpp"
#include "relay_process.hpp"

namespace orvalin::e2e {
namespace {

using namespace std::chrono_literals;
using client::transport::PollAuth;
using client::transport::RelayTransport;
using client::transport::RelayTransportOptions;
using client::transport::TransportError;
using client::transport::UsernameClaimOutcome;

// How long the relay holds a long poll with nothing to deliver.
constexpr int kLongPollSeconds = 2;

using test_support::bytes_of;

struct Account {
  keys::IdentityKeyPair identity = keys::IdentityKeyPair::generate();
  std::array<std::uint8_t, 32> pub = identity.public_key().to_bytes();
  keys::AccountId id = keys::account_id_from_identity_key(pub);

  PollAuth auth(std::int64_t timestamp) const {
    return PollAuth{keys::sign_relay_route_pop(identity, id, 1, timestamp), pub, timestamp};
  }
};

class RelayE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new RelayProcess({"--long-poll-max-s", std::to_string(kLongPollSeconds)});
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(relay_->ok()) << relay_->failure(); }

  static RelayTransportOptions options() {
    RelayTransportOptions o;
    o.http.test_ca_file = relay_->ca_file();
    o.http.connect_timeout = 5s;
    o.http.low_speed_time = 5s;
    return o;
  }
  static RelayTransport transport() { return RelayTransport(relay_->base_url() + "/", options()); }

  static RelayProcess* relay_;
};
RelayProcess* RelayE2e::relay_ = nullptr;

TEST_F(RelayE2e, TlsIsVerified) {
  RelayTransportOptions untrusting = options();
  untrusting.http.test_ca_file.clear();
  RelayTransport stranger(relay_->base_url(), untrusting);
  const auto refused = stranger.kt_signed_tree_head();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TransportError::Network);

  std::string plain = relay_->base_url();
  plain.replace(0, 5, "http");
  EXPECT_EQ(RelayTransport(plain, options()).kt_signed_tree_head().error().kind,
            TransportError::Network);

  RelayTransport trusting = transport();
  const auto sth = trusting.kt_signed_tree_head();
  ASSERT_TRUE(sth.ok()) << client::transport::display_text(sth.error());
  EXPECT_TRUE(sth->has_value());
}

TEST_F(RelayE2e, ContactCards) {
  RelayTransport t = transport();
  Account alice;
  const auto card = bytes_of(R"({"card":"alice"})");
  const auto sig = keys::sign_directory_publish(alice.identity, card);
  ASSERT_TRUE(t.publish_card(alice.pub, card, sig).ok());
  const auto fetched = t.fetch_card(alice.id);
  ASSERT_TRUE(fetched.ok() && fetched->has_value());
  EXPECT_EQ(**fetched, card);

  Account nobody;
  const auto absent = t.fetch_card(nobody.id);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // Signed by someone else, or over other bytes: refused with the relay's reason.
  const auto forged = t.publish_card(nobody.pub, card, sig);
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().kind, TransportError::Rejected);
  EXPECT_FALSE(forged.error().text.empty());
  const auto other = bytes_of("other");
  EXPECT_EQ(t.publish_card(alice.pub, other, sig).error().kind, TransportError::Rejected);
  EXPECT_EQ(**t.fetch_card(alice.id), card);
}

TEST_F(RelayE2e, PairingCodesAreSingleUse) {
  RelayTransport t = transport();
  Account alice;
  const auto card = bytes_of(R"({"pairing":"alice"})");
  const auto code =
      t.publish_pairing(alice.pub, card, keys::sign_pairing_publish(alice.identity, card));
  ASSERT_TRUE(code.ok()) << client::transport::display_text(code.error());
  ASSERT_GE(code->size(), 4u);

  // Typed in lower case with a dash in the middle, as a person might.
  std::string typed;
  for (std::size_t i = 0; i < code->size(); ++i) {
    if (i == code->size() / 2) typed += "- ";
    const char c = (*code)[i];
    typed += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  const auto first = t.fetch_pairing(typed);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, card);
  const auto second = t.fetch_pairing(*code);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  const auto bad =
      t.publish_pairing(alice.pub, card, keys::sign_pairing_publish(alice.identity, bytes_of("x")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, TransportError::Rejected);
}

TEST_F(RelayE2e, UsernamesAndKeyTransparency) {
  RelayTransport t = transport();
  Account alice, bob;
  const std::string name = "alice_e2e";
  auto claim = [&](const Account& who, const std::string& username) {
    return t.claim_username(who.pub, username,
                            keys::sign_username_claim(who.identity, bytes_of(username)));
  };
  EXPECT_EQ(*claim(alice, name), UsernameClaimOutcome::Created);
  EXPECT_EQ(*claim(alice, name), UsernameClaimOutcome::AlreadyOwned);
  EXPECT_EQ(*claim(bob, name), UsernameClaimOutcome::Taken);
  // One name per account, and only names in their normal form.
  EXPECT_EQ(*claim(alice, "alice_other"), UsernameClaimOutcome::Rejected);
  EXPECT_EQ(*claim(bob, "Bob_e2e"), UsernameClaimOutcome::Rejected);
  const auto forged = t.claim_username(
      bob.pub, "bob_e2e", keys::sign_username_claim(alice.identity, bytes_of("bob_e2e")));
  EXPECT_EQ(*forged, UsernameClaimOutcome::Rejected);

  const auto found = t.lookup_username("  ALICE_E2E ");
  ASSERT_TRUE(found.ok() && found->has_value())
      << (found.ok() ? "absent" : client::transport::display_text(found.error()));
  EXPECT_EQ((*found)->account_id, alice.id);
  EXPECT_FALSE((*found)->proof.empty());
  const auto missing = t.lookup_username("nobody_here");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  const auto keys = t.kt_public_keys();
  ASSERT_TRUE(keys.ok() && keys->has_value());
  EXPECT_FALSE((*keys)->vrf_public_key.empty());
  const auto sth = t.kt_signed_tree_head();
  ASSERT_TRUE(sth.ok() && sth->has_value());
  EXPECT_GE((*sth)->tree_size, 1u);
}

TEST_F(RelayE2e, QueueIsInOrderStoresDuplicatesOnceAndAcknowledgesByContinuation) {
  RelayTransport t = transport();
  Account bob;
  const auto m1 = bytes_of("first"), m2 = bytes_of("second"), m3 = bytes_of("third");
  for (const auto* m : {&m1, &m1, &m2, &m3})
    ASSERT_TRUE(t.submit(bob.id, *m).ok());

  const std::int64_t loop = t.proof_time();
  auto next = [&](std::int64_t ts) {
    auto r = t.poll(bob.id, bob.auth(ts));
    EXPECT_TRUE(r.ok()) << client::transport::display_text(r.error());
    return r.ok() ? *r : std::nullopt;
  };
  EXPECT_EQ(next(loop), m1);
  // Asking again in the same loop acknowledges m1; a new loop (a later proof time) gets
  // the unacknowledged head again, so a lost answer costs a duplicate, not a message.
  EXPECT_EQ(next(loop), m2);
  EXPECT_EQ(next(loop + 1), m2);
  EXPECT_EQ(next(loop + 1), m3);
  EXPECT_EQ(next(loop + 1), std::nullopt);
  EXPECT_EQ(next(loop + 1), std::nullopt);
  // An earlier loop's proof (a recorded request, or a client that lost its last time)
  // takes nothing and is told the newer time to prove past.
  ASSERT_TRUE(t.submit(bob.id, bytes_of("fourth")).ok());
  const auto older = t.poll(bob.id, bob.auth(loop));
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().newest_proof, loop + 1);
  EXPECT_EQ(next(loop + 1), bytes_of("fourth"));
}

TEST_F(RelayE2e, RouteProofsAreChecked) {
  RelayTransport t = transport();
  Account bob, mallory;
  ASSERT_TRUE(t.submit(bob.id, bytes_of("for bob")).ok());
  const std::int64_t now = t.proof_time();

  PollAuth bad_signature = bob.auth(now);
  bad_signature.route_pop[10] ^= 0x01;
  PollAuth other_time = bob.auth(now);
  other_time.timestamp = now + 1;
  const std::vector<std::pair<const char*, PollAuth>> cases = {
      {"someone else's key", mallory.auth(now)}, {"stale", bob.auth(now - 1000)},
      {"future", bob.auth(now + 1000)},          {"bad signature", bad_signature},
      {"signed for another time", other_time},
  };
  for (const auto& [name, auth] : cases) {
    SCOPED_TRACE(name);
    const auto polled = t.poll(bob.id, auth);
    ASSERT_FALSE(polled.ok());
    EXPECT_EQ(polled.error(), TransportError::rejected("poll refused"));
    const auto waited = t.wait(bob.id, auth);
    ASSERT_TRUE(waited.ok());
    EXPECT_FALSE(*waited);
  }
  // The message is still there for its owner.
  EXPECT_EQ(**t.poll(bob.id, bob.auth(now)), bytes_of("for bob"));
}

TEST_F(RelayE2e, LongPollWakesOnSubmitAndEndsEmptyHanded) {
  Account carol;
  RelayTransport controller = transport();
  // The long poll runs on a copy, as the desktop shell does outside the controller's lock.
  RelayTransport poller = controller;
  const PollAuth auth = carol.auth(controller.proof_time());

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(*poller.wait(carol.id, auth));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(kLongPollSeconds) - 200ms);

  start = std::chrono::steady_clock::now();
  auto woken = std::async(std::launch::async, [&] { return *poller.wait(carol.id, auth); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(controller.submit(carol.id, bytes_of("wake up")).ok());
  // True only if the submit woke it: at the relay's own limit it would answer false.
  EXPECT_TRUE(woken.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kLongPollSeconds));

  // Something is waiting now, so the next long poll answers at once.
  EXPECT_TRUE(*poller.wait(carol.id, auth));

  RelayTransportOptions impatient = options();
  impatient.wait_timeout = 300ms;
  RelayTransport quick(relay_->base_url(), impatient);
  Account dave;
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(*quick.wait(dave.id, dave.auth(controller.proof_time())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kLongPollSeconds));
}

TEST_F(RelayE2e, ProofTimeFollowsTheRelayClock) {
  RelayTransport t = transport();
  EXPECT_EQ(t.clock_offset(), RelayTransport::kUnmeasured);
  const std::int64_t local = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const std::int64_t relay_time = t.proof_time();
  EXPECT_NE(t.clock_offset(), RelayTransport::kUnmeasured);
  EXPECT_LE(std::abs(relay_time - local), 5);
}

TEST_F(RelayE2e, SubmitRefusalsCarryTheReason) {
  RelayTransport t = transport();
  Account bob;
  const std::vector<std::uint8_t> huge((1u << 20) + 1, 0x42);
  const auto r = t.submit(bob.id, huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportError::Rejected);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_NE(r.error().text, "rejected");
}

}  // namespace
}  // namespace orvalin::e2e

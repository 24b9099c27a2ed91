// Several accounts talking through the real relay over HTTPS: cards, first messages,
// replies, restarts from pickles, an impostor, a third party, and a username.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvalin/client/client.hpp"
#include "orvalin/client/frame.hpp"
#include "orvalin/session/hybrid.hpp"
#include "orvalin/test_support/bytes.hpp"
#include "relay_process.hpp"

namespace orvalin::client {
namespace {

using namespace std::chrono_literals;
using transport::RelayTransport;
using transport::RelayTransportOptions;
namespace pq = session::pq_ratchet;

using test_support::bytes_of;
std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

constexpr std::array<std::uint8_t, 32> kRootKey = {0x5a, 0x11, 0x22};

class RelayScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new e2e::RelayProcess(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(relay_->ok()) << relay_->failure(); }

  static RelayTransport transport() {
    RelayTransportOptions o;
    o.http.test_ca_file = relay_->ca_file();
    o.http.connect_timeout = 5s;
    o.http.low_speed_time = 5s;
    return RelayTransport(relay_->base_url(), o);
  }

  // One account with its own transport, as one controller would hold them.
  struct Party {
    OrvalinClient client = OrvalinClient::create();
    RelayTransport relay = transport();

    void publish() { ASSERT_TRUE(client.publish_to_directory(relay).ok()); }
    void submit(const keys::AccountId& to, const std::vector<std::uint8_t>& sealed) {
      auto sent = relay.submit(to, sealed);
      ASSERT_TRUE(sent.ok()) << transport::display_text(sent.error());
    }
    // Everything queued for this account, each opened; a consumed retained key is
    // replaced by a fresh card at the end, as the receive loop does.
    std::vector<Result<Received, ClientError>> drain() {
      std::vector<Result<Received, ClientError>> out;
      const PollAuth auth = client.sign_poll_auth(relay.proof_time());
      for (int i = 0; i < 50; ++i) {
        auto next = relay.poll(client.account_id(), auth);
        EXPECT_TRUE(next.ok()) << transport::display_text(next.error());
        if (!next.ok() || !next->has_value()) break;
        out.push_back(client.receive(relay, **next));
      }
      if (!client.has_retained_key()) {
        EXPECT_TRUE(client.publish_to_directory(relay).ok());
      }
      return out;
    }
    // Exactly one message arrives and opens, from `from`.
    std::string receive_one(const OrvalinClient& from) {
      auto got = drain();
      EXPECT_EQ(got.size(), 1U);
      if (got.size() != 1) return {};
      EXPECT_TRUE(got[0].ok()) << display_text(got[0].error());
      if (!got[0].ok()) return {};
      EXPECT_EQ(got[0]->sender, from.account_id());
      return text_of(got[0]->plaintext);
    }
    void send(Party& to, std::string_view text) {
      auto sealed = client.send(to.client.account_id(), bytes_of(text));
      ASSERT_TRUE(sealed.ok()) << display_text(sealed.error());
      submit(to.client.account_id(), *sealed);
    }
    void start(Party& to, std::string_view text) {
      auto card = client.fetch_contact(relay, to.client.account_id());
      ASSERT_TRUE(card.ok()) << display_text(card.error());
      auto first = client.initiate(*card, bytes_of(text));
      ASSERT_TRUE(first.ok()) << display_text(first.error());
      submit(first->peer, first->sealed);
    }
    void restart() {
      auto restored =
          OrvalinClient::from_encrypted_pickle(client.to_encrypted_pickle(kRootKey), kRootKey);
      ASSERT_TRUE(restored.ok());
      client = std::move(restored).value();
      relay = transport();
    }
  };

  static e2e::RelayProcess* relay_;
};
e2e::RelayProcess* RelayScenario::relay_ = nullptr;

TEST_F(RelayScenario, ConversationSurvivesRestarts) {
  Party alice, bob;
  alice.publish();
  bob.publish();
  bob.start(alice, "hello alice");
  EXPECT_EQ(alice.receive_one(bob.client), "hello alice");
  alice.send(bob, "hello bob");
  EXPECT_EQ(bob.receive_one(alice.client), "hello bob");

  alice.restart();
  bob.restart();
  bob.send(alice, "after the restart");
  bob.send(alice, "and another");
  auto got = alice.drain();
  ASSERT_EQ(got.size(), 2U);
  ASSERT_TRUE(got[0].ok() && got[1].ok());
  EXPECT_EQ(text_of(got[0]->plaintext), "after the restart");
  EXPECT_EQ(text_of(got[1]->plaintext), "and another");
  alice.send(bob, "still here");
  EXPECT_EQ(bob.receive_one(alice.client), "still here");
}

TEST_F(RelayScenario, ImpostorFirstMessageIsRefused) {
  Party alice, bob, mallory;
  alice.publish();
  bob.publish();
  mallory.publish();
  bob.start(alice, "the real bob");
  EXPECT_EQ(alice.receive_one(bob.client), "the real bob");

  // Mallory starts a session with Alice's card but names Bob as the sender.
  auto card = mallory.client.fetch_contact(mallory.relay, alice.client.account_id());
  ASSERT_TRUE(card.ok());
  auto olm = session::LocalSessionAccount::create();
  auto started = pq::HybridRatchetSession::initiate(olm, card->bundle, bytes_of("i am bob"));
  ASSERT_TRUE(started.ok());
  const auto frame =
      initiation_frame(bob.client.account_id(), olm.olm().curve25519_key(),
                       mallory.client.device_public_key(), started->message.to_bytes());
  mallory.submit(alice.client.account_id(), seal_to(card->device_pub, frame).value());
  auto got = alice.drain();
  ASSERT_EQ(got.size(), 1U);
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error(), ClientError::UnverifiedSender);
  EXPECT_EQ(alice.client.peer_device(bob.client.account_id()), bob.client.device_public_key());

  bob.send(alice, "bob again");
  EXPECT_EQ(alice.receive_one(bob.client), "bob again");
  alice.send(bob, "hi bob");
  EXPECT_EQ(bob.receive_one(alice.client), "hi bob");
}

TEST_F(RelayScenario, ThirdPartyStartsWhileASessionIsOpen) {
  Party alice, bob, carol;
  alice.publish();
  bob.publish();
  carol.publish();
  bob.start(alice, "from bob");
  EXPECT_EQ(alice.receive_one(bob.client), "from bob");
  // Alice's drain republished her card; Carol starts from what the directory holds now.
  carol.start(alice, "from carol");
  EXPECT_EQ(alice.receive_one(carol.client), "from carol");

  alice.send(bob, "to bob");
  alice.send(carol, "to carol");
  EXPECT_EQ(bob.receive_one(alice.client), "to bob");
  EXPECT_EQ(carol.receive_one(alice.client), "to carol");
  bob.send(alice, "bob still");
  EXPECT_EQ(alice.receive_one(bob.client), "bob still");
}

TEST_F(RelayScenario, BothStartAtOnceFromTheDirectoryAndAPairingCode) {
  Party alice, bob, carol;
  alice.publish();
  bob.publish();
  carol.publish();
  auto bob_card = bob.client.fetch_contact(bob.relay, alice.client.account_id());
  ASSERT_TRUE(bob_card.ok());
  auto code = alice.client.publish_pairing(alice.relay);
  ASSERT_TRUE(code.ok());
  auto carol_card = carol.client.fetch_by_pairing(carol.relay, *code);
  ASSERT_TRUE(carol_card.ok()) << display_text(carol_card.error());
  auto from_bob = bob.client.initiate(*bob_card, bytes_of("bob"));
  auto from_carol = carol.client.initiate(*carol_card, bytes_of("carol"));
  ASSERT_TRUE(from_bob.ok() && from_carol.ok());
  bob.submit(alice.client.account_id(), from_bob->sealed);
  carol.submit(alice.client.account_id(), from_carol->sealed);
  auto got = alice.drain();
  ASSERT_EQ(got.size(), 2U);
  for (const auto& r : got)
    EXPECT_TRUE(r.ok()) << display_text(r.error());
}

TEST_F(RelayScenario, UsernameThroughTheKeyDirectory) {
  Party alice, bob;
  alice.publish();
  auto claimed = alice.client.claim_username(alice.relay, "Alice_Scenario");
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(*claimed, UsernameClaimOutcome::Created);

  auto resolved =
      bob.client.resolve_username(bob.relay, " alice_scenario", std::nullopt, std::nullopt);
  ASSERT_TRUE(resolved.ok()) << display_text(resolved.error());
  EXPECT_EQ(resolved->account_id, alice.client.account_id());
  EXPECT_TRUE(resolved->vrf_key_from_relay);

  auto keys = bob.relay.kt_public_keys();
  ASSERT_TRUE(keys.ok() && keys->has_value());
  auto pinned = bob.client.resolve_username(bob.relay, "alice_scenario",
                                            std::span<const std::uint8_t>(resolved->vrf_key),
                                            (*keys)->log_public_key);
  ASSERT_TRUE(pinned.ok()) << display_text(pinned.error());
  EXPECT_FALSE(pinned->vrf_key_from_relay);

  auto first = bob.client.initiate(pinned->card, bytes_of("found you"));
  ASSERT_TRUE(first.ok());
  bob.submit(alice.client.account_id(), first->sealed);
  ASSERT_TRUE(bob.client.publish_to_directory(bob.relay).ok());
  EXPECT_EQ(alice.receive_one(bob.client), "found you");

  auto unknown = bob.client.resolve_username(bob.relay, "nobody_here", std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), ClientError::NoCard);
}

}  // namespace
}  // namespace orvalin::client

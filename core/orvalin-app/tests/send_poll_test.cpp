#include <gtest/gtest.h>

#include <functional>

#include "app_test_support.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/json/json.hpp"
#include "outbox.hpp"
#include "strangers.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;
namespace tp = client::transport;

// Two accounts on one relay, each with its card in the directory, and Alice holding Bob's.
class Messaging : public TwoAccounts {
 protected:
  void SetUp() override { introduce(); }
};

TEST_F(Messaging, SentTextArrivesAndIsAcknowledged) {
  EXPECT_EQ(alice.handle_command(send_request(bob_id, "hi")), kUnit);
  ASSERT_EQ(alice.log.size(), 1u);
  const ChatMessage& sent = alice.log[0];
  EXPECT_EQ(sent.direction, Direction::Outgoing);
  EXPECT_EQ(sent.peer, bob_hex);
  EXPECT_FALSE(sent.pending);
  EXPECT_EQ(sent.digest, body_digest(std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_FALSE(alice.dirty);
  EXPECT_EQ(relay->queues[bob_id].size(), 1u);

  const Value polled = answer(bob, R"({"cmd":"poll"})");
  ASSERT_EQ(polled["ok"], true) << polled.dump();
  const Value& messages = polled["result"]["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], "hi");
  EXPECT_EQ(messages[0]["peer"], alice_hex);
  EXPECT_EQ(messages[0]["direction"], "incoming");
  EXPECT_EQ(polled["result"]["updated"], Value::array());
  EXPECT_TRUE(bob.dirty);
  EXPECT_TRUE(bob.last_receive_ok);
  // The receipt went back over the new session.
  EXPECT_EQ(relay->queues[alice_id].size(), 1u);
  // Accepting the session used the retained key, so a fresh card went out.
  EXPECT_TRUE(bob.client.has_retained_key());

  // Bob answers over the accepted session, without a card of Alice's.
  EXPECT_TRUE(bob.contacts.empty());
  EXPECT_EQ(bob.handle_command(send_request(alice_id, "")), kUnit);
  const Value back = answer(alice, R"({"cmd":"poll"})");
  ASSERT_EQ(back["result"]["messages"].size(), 1u);
  EXPECT_EQ(back["result"]["messages"][0]["text"], "");
}

// Whether another copy took the account over is asked of the directory at the first poll
// of a process and before anything is taken, not at every poll that finds nothing.
TEST_F(Messaging, PollsThatFindNothingDoNotAskTheDirectoryEachTime) {
  ASSERT_EQ(answer(bob, R"({"cmd":"poll"})")["ok"], true);
  const int before = relay->fetch_card_calls;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(answer(bob, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_EQ(relay->fetch_card_calls, before);
}

TEST_F(Messaging, UnreachableRelayQueuesAndPollFlushes) {
  relay->submit_hook = [](const Id&, const testing::Blob&) {
    return std::optional(tp::TransportError::network("down"));
  };
  EXPECT_EQ(alice.handle_command(send_request(bob_id, "one")), kUnit);
  ASSERT_EQ(alice.outbox.size(), 1u);
  EXPECT_TRUE(alice.log[0].pending);
  EXPECT_EQ(alice.outbox[0].seq, alice.log[0].seq);

  // Still out of reach: the older message is offered first, and the new one waits behind
  // it without a request of its own.
  const int calls = relay->submit_calls;
  EXPECT_EQ(alice.handle_command(send_request(bob_id, "two")), kUnit);
  EXPECT_EQ(relay->submit_calls, calls + 1);
  ASSERT_EQ(alice.outbox.size(), 2u);
  EXPECT_TRUE(alice.log[1].pending);

  relay->submit_hook = nullptr;
  const Value polled = answer(alice, R"({"cmd":"poll"})");
  ASSERT_EQ(polled["ok"], true);
  EXPECT_EQ(polled["result"]["updated"], Value::array({bob_hex}));
  EXPECT_TRUE(alice.outbox.empty());
  EXPECT_FALSE(alice.log[0].pending);
  EXPECT_FALSE(alice.log[1].pending);
  EXPECT_TRUE(alice.dirty);

  // Both arrive in order.
  const Value received = answer(bob, R"({"cmd":"poll"})");
  ASSERT_EQ(received["result"]["messages"].size(), 2u);
  EXPECT_EQ(received["result"]["messages"][0]["text"], "one");
  EXPECT_EQ(received["result"]["messages"][1]["text"], "two");
}

TEST_F(Messaging, RelayRefusalsOnSend) {
  struct Case {
    tp::TransportError error;
    std::string answer;
    bool queued;
  };
  const Case cases[] = {
      {tp::TransportError::rejected("item_already_pending"), kUnit, true},
      {tp::TransportError::rejected("storage_full"), kUnit, true},
      {tp::TransportError::rejected("item_already_pending "),
       R"({"ok":false,"error":"transport failed: relay rejected the request: item_already_pending "})",
       false},
      {tp::TransportError::rejected("nope"),
       R"({"ok":false,"error":"transport failed: relay rejected the request: nope"})", false},
      {tp::TransportError::malformed(),
       R"({"ok":false,"error":"transport failed: malformed relay response"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    alice.outbox.clear();
    alice.log.clear();
    relay->submit_hook = [&](const Id&, const testing::Blob&) { return std::optional(c.error); };
    EXPECT_EQ(alice.handle_command(send_request(bob_id, "x")), c.answer);
    EXPECT_EQ(alice.outbox.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(alice.log.size(), c.queued ? 1u : 0u);
  }
}

TEST_F(Messaging, SendRefusals) {
  EXPECT_EQ(alice.handle_command(R"({"cmd":"send","peer":"abc","text":"x"})"), kBadId);
  EXPECT_EQ(alice.handle_command(send_request(id_of(1), "x")),
            R"({"ok":false,"error":"no session or contact card for that peer"})");
  alice.blocked.insert(bob_id);
  EXPECT_EQ(alice.handle_command(send_request(bob_id, "x")),
            R"({"ok":false,"error":"that contact is blocked"})");
  EXPECT_TRUE(alice.log.empty());
  EXPECT_EQ(alice.handle_command(R"({"cmd":"can_send","peer":")" + bob_hex + R"("})"),
            R"({"ok":true,"result":{"can_send":true}})");
}

// The limit is the envelope's: a text of exactly that many bytes goes out both as a first
// message and over the session; one byte more is refused before anything is sealed, so
// the session has not moved and nothing is logged.
TEST_F(Messaging, TextLimitIsWhatOneEnvelopeCarries) {
  constexpr std::size_t kLimit = 780000;
  const std::string longest(kLimit, 'a');
  const std::string too_long = longest + "a";
  const std::string refused =
      R"({"ok":false,"error":"message text is longer than the 780000-byte limit of one message"})";
  EXPECT_EQ(alice.handle_command(send_request(bob_id, too_long)), refused);
  EXPECT_TRUE(alice.log.empty());
  EXPECT_TRUE(alice.outbox.empty());
  EXPECT_EQ(alice.handle_command(send_request(bob_id, longest)), kUnit);
  const Value first = answer(bob, R"({"cmd":"poll"})");
  ASSERT_EQ(first["result"]["messages"].size(), 1u);
  EXPECT_EQ(first["result"]["messages"][0]["text"].get<std::string>().size(), kLimit);

  // Bob answers over the accepted session: the same limit, counted in bytes of UTF-8.
  std::string two_byte;
  for (std::size_t i = 0; i < kLimit / 2 + 1; ++i)
    two_byte += "\u00e9";
  EXPECT_EQ(bob.handle_command(send_request(alice_id, two_byte)), refused);
  EXPECT_EQ(bob.handle_command(send_request(alice_id, longest)), kUnit);
  EXPECT_EQ(bob.handle_command(send_request(alice_id, "after")), kUnit);
  const Value back = answer(alice, R"({"cmd":"poll"})");
  const Value& got = back["result"]["messages"];
  ASSERT_EQ(got.size(), 2u) << back.dump().substr(0, 300);
  EXPECT_EQ(got[0]["text"].get<std::string>().size(), kLimit);
  EXPECT_EQ(got[1]["text"], "after");
}

TEST_F(Messaging, CanSend) {
  alice.groups[id_of(1)] = GroupMeta{"live", alice_id, {alice_id}, {}, false};
  alice.groups[id_of(2)] = GroupMeta{"over", alice_id, {alice_id}, {}, true};
  const std::pair<std::string, bool> cases[] = {
      {bob_hex, true},
      {upper(bob_hex), true},
      {hex_encode(id_of(1)), true},
      {hex_encode(id_of(2)), false},
      {hex_encode(id_of(3)), false},
      {"", false},
      {bob_hex.substr(1), false},
  };
  for (const auto& [peer, expected] : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(
        alice.handle_command(R"({"cmd":"can_send","peer":")" + peer + R"("})"),
        std::string(R"({"ok":true,"result":{"can_send":)") + (expected ? "true" : "false") + "}}");
  }
}

// Raw outbox entries: the fake relay takes any bytes.
class Flush : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(c.handle_command(R"({"cmd":"publish_self"})"), kUnit); }
  std::shared_ptr<testing::FakeRelay> relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
};

TEST_F(Flush, AlreadyPendingHoldsBackOnlyThatPeer) {
  c.outbox = {{id_of(1), {1}, 0}, {id_of(2), {2}, 0}, {id_of(1), {3}, 0}, {id_of(3), {4}, 0}};
  relay->submit_hook = [](const Id& peer,
                          const testing::Blob&) -> std::optional<tp::TransportError> {
    if (peer == id_of(1)) return tp::TransportError::rejected("item_already_pending");
    return std::nullopt;
  };
  const Value polled = answer(c, R"({"cmd":"poll"})");
  EXPECT_EQ(polled["ok"], true);
  EXPECT_EQ(c.outbox, (std::vector<OutboxEntry>{{id_of(1), {1}, 0}, {id_of(1), {3}, 0}}));
  EXPECT_EQ(relay->submit_calls, 3);
  EXPECT_EQ(relay->queues[id_of(2)].size(), 1u);
  EXPECT_EQ(relay->queues[id_of(3)].size(), 1u);
}

// The outbox, the staged sends and the owed receipts hold a peer back by one rule: an
// entry not taken holds back what follows it to that peer, a full queue holds back only
// its peer, and an unreachable relay or a full store ends the round.
TEST(SubmitRound, HoldsAPeerBackByOneRule) {
  using Outcome = detail::SubmitRound::Outcome;
  const struct {
    const char* name;
    std::optional<tp::TransportError> first_peer;
    bool held;
    std::vector<Outcome> outcomes;
    int requests;
  } rows[] = {
      {"all taken",
       std::nullopt,
       false,
       {Outcome::Taken, Outcome::Taken, Outcome::Taken, Outcome::Taken},
       4},
      {"held outside the round",
       std::nullopt,
       true,
       {Outcome::Waits, Outcome::Taken, Outcome::Waits, Outcome::Taken},
       2},
      {"its queue full",
       tp::TransportError::rejected("item_already_pending"),
       false,
       {Outcome::Waits, Outcome::Taken, Outcome::Waits, Outcome::Taken},
       3},
      {"refused for good",
       tp::TransportError::rejected("ciphertext_too_large"),
       false,
       {Outcome::Refused, Outcome::Taken, Outcome::Waits, Outcome::Taken},
       3},
      {"relay unreachable",
       tp::TransportError::network("down"),
       false,
       {Outcome::Waits, Outcome::Waits, Outcome::Waits, Outcome::Waits},
       1},
      {"relay store full",
       tp::TransportError::rejected("storage_full"),
       false,
       {Outcome::Waits, Outcome::Waits, Outcome::Waits, Outcome::Waits},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto relay = std::make_shared<testing::FakeRelay>();
    relay->submit_hook = [&](const Id& peer, const testing::Blob&) {
      return peer == id_of(1) ? row.first_peer : std::nullopt;
    };
    auto transport = testing::fake_transport(relay);
    detail::SubmitRound round(*transport);
    if (row.held) round.hold(id_of(1));
    std::vector<Outcome> outcomes;
    for (const std::uint8_t peer : {1, 2, 1, 3})
      outcomes.push_back(round.offer(id_of(peer), testing::Blob{peer}));
    EXPECT_EQ(outcomes, row.outcomes);
    EXPECT_EQ(relay->submit_calls, row.requests);
    EXPECT_EQ(round.refusal().has_value(), row.outcomes[0] == Outcome::Refused);
  }
}

TEST_F(Flush, NetworkFailureStopsTheFlushButNotThePoll) {
  c.outbox = {{id_of(1), {1}, 0}, {id_of(2), {2}, 0}};
  relay->submit_hook = [](const Id&, const testing::Blob&) {
    return std::optional(tp::TransportError::network("down"));
  };
  EXPECT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_EQ(c.outbox.size(), 2u);
  EXPECT_EQ(relay->submit_calls, 1);
  EXPECT_EQ(relay->poll_calls, 1);
  EXPECT_FALSE(c.dirty);
}

TEST_F(Flush, BlockedPeerEntryStays) {
  c.outbox = {{id_of(1), {1}, 0}};
  c.blocked.insert(id_of(1));
  EXPECT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_EQ(c.outbox.size(), 1u);
  EXPECT_EQ(relay->submit_calls, 0);
}

TEST_F(Flush, PendingClearsOnlyWithTheLastEntryOfItsMessage) {
  c.push_message(Direction::Outgoing, id_of(1), "to one", std::nullopt, std::nullopt);
  c.push_message(Direction::Outgoing, id_of(5), "to group", std::nullopt, std::nullopt);
  c.groups[id_of(5)] = GroupMeta{"g", id_of(1), {id_of(1), id_of(2)}, {}, false};
  for (ChatMessage& m : c.log.edit_all())
    m.pending = true;
  // Seq 0: a control message to peer 3 carries the seq of the next message, then the
  // message's own two entries to peer 1. Seq 1: the group message's copies to two members.
  c.outbox = {{id_of(3), {0}, 0},
              {id_of(1), {1}, 0},
              {id_of(1), {2}, 0},
              {id_of(1), {3}, 1},
              {id_of(2), {4}, 1}};
  relay->submit_hook = [](const Id&,
                          const testing::Blob& bytes) -> std::optional<tp::TransportError> {
    if (bytes == testing::Blob{2} || bytes == testing::Blob{4})
      return tp::TransportError::rejected("item_already_pending");
    return std::nullopt;
  };
  EXPECT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_TRUE(c.log[0].pending);
  EXPECT_TRUE(c.log[1].pending);

  relay->submit_hook = nullptr;
  EXPECT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_TRUE(c.outbox.empty());
  EXPECT_FALSE(c.log[0].pending);
  // A group message is sent once every member's copy is.
  EXPECT_FALSE(c.log[1].pending);

  // An entry that carries no logged message leaves another conversation's message alone.
  c.log[0].pending = true;
  c.outbox = {{id_of(3), {9}, 0}};
  EXPECT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_TRUE(c.log[0].pending);
}

TEST_F(Flush, ExpiredMessagesAreSweptAndReported) {
  c.push_message(Direction::Incoming, id_of(1), "old", std::nullopt, std::nullopt);
  c.push_message(Direction::Incoming, id_of(2), "kept", std::nullopt, std::nullopt);
  c.log[0].ts = 1;
  c.log[0].timer = 60;
  const Value polled = answer(c, R"({"cmd":"poll"})");
  EXPECT_EQ(polled["result"]["updated"], Value::array({hex_encode(id_of(1))}));
  ASSERT_EQ(c.log.size(), 1u);
  EXPECT_EQ(c.log[0].text, "kept");
  EXPECT_TRUE(c.dirty);
}

// Polls remember how soon anything logged can expire; what is logged after one is still
// swept at the next poll, and a changed timer leaves what was logged under the old one.
TEST_F(Flush, TimersSweepWhatIsLoggedLaterAndWhatAChangedTimerReaches) {
  c.disappearing = {{id_of(1), std::uint64_t{1} << 62}, {id_of(2), 60}};
  c.push_message(Direction::Incoming, id_of(1), "long", std::nullopt, std::nullopt);
  c.log[0].ts = 100;
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const ChatMessage& m : c.log)
      out.push_back(m.text);
    return out;
  };
  ASSERT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_EQ(texts(), std::vector<std::string>{"long"});
  c.push_message(Direction::Incoming, id_of(2), "short", std::nullopt, std::nullopt);
  c.push_message(Direction::Incoming, id_of(2), "fresh", std::nullopt, std::nullopt);
  c.log[1].ts = 100;
  ASSERT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_EQ(texts(), (std::vector<std::string>{"long", "fresh"}));
  ASSERT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_EQ(texts(), (std::vector<std::string>{"long", "fresh"}));
  c.disappearing[id_of(1)] = 60;
  ASSERT_EQ(answer(c, R"({"cmd":"poll"})")["ok"], true);
  c.push_message(Direction::Incoming, id_of(1), "later", std::nullopt, std::nullopt);
  c.log.back().ts = 100;
  const Value polled = answer(c, R"({"cmd":"poll"})");
  EXPECT_EQ(polled["result"]["updated"], Value::array({hex_encode(id_of(1))}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"long", "fresh"}));
}

TEST_F(Flush, IdlePollReportsEarlierChangesAndStaysClean) {
  c.dirty_peers = {"p"};
  EXPECT_EQ(c.handle_command(R"({"cmd":"poll"})"),
            R"({"ok":true,"result":{"messages":[],"updated":["p"]}})");
  EXPECT_FALSE(c.dirty);
  EXPECT_EQ(c.handle_command(R"({"cmd":"poll"})"),
            R"({"ok":true,"result":{"messages":[],"updated":[]}})");
}

TEST_F(Flush, WithoutARetainedKeyPollPublishesAFreshCard) {
  AppController fresh = AppController::create(testing::fake_transport(relay));
  ASSERT_FALSE(fresh.client.has_retained_key());
  const int published = relay->publish_calls;
  EXPECT_EQ(answer(fresh, R"({"cmd":"poll"})")["ok"], true);
  EXPECT_EQ(relay->publish_calls, published + 1);
  EXPECT_TRUE(fresh.client.has_retained_key());
  EXPECT_TRUE(fresh.dirty);
}

// The window calls a start whose card the relay refused ready only once a poll got it out.
TEST_F(Flush, PollSaysWhileTheRefusedCardIsStillPending) {
  relay->fail_directory = tp::TransportError::network("down");
  ASSERT_EQ(answer(c, R"({"cmd":"publish_self"})")["ok"], false);
  Value polled = answer(c, R"({"cmd":"poll"})");
  ASSERT_EQ(polled["ok"], true);
  EXPECT_EQ(polled["result"]["card_pending"], true);
  relay->fail_directory.reset();
  const int published = relay->publish_calls;
  polled = answer(c, R"({"cmd":"poll"})");
  ASSERT_EQ(polled["ok"], true);
  EXPECT_EQ(relay->publish_calls, published + 1);
  EXPECT_FALSE(polled["result"].contains("card_pending"));
}

TEST_F(Flush, UnopenableEnvelopeIsDroppedAndRemembered) {
  relay->queues[c.client.account_id()].push_back({1, 2, 3});
  const Value polled = answer(c, R"({"cmd":"poll"})");
  EXPECT_EQ(polled["ok"], true);
  EXPECT_EQ(polled["result"]["messages"], Value::array());
  EXPECT_FALSE(c.last_receive_ok);
  EXPECT_TRUE(c.dirty);
  EXPECT_TRUE(relay->queues[c.client.account_id()].empty());
}

TEST_F(Messaging, FetchFailureAnswersTheErrorAndKeepsWhatArrived) {
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "a")), kUnit);
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "b")), kUnit);
  int polls = 0;
  relay->poll_hook = [&]() -> std::optional<tp::TransportError> {
    if (++polls == 3) return tp::TransportError::rejected("poll refused");
    return std::nullopt;
  };
  EXPECT_EQ(bob.handle_command(R"({"cmd":"poll"})"),
            R"({"ok":false,"error":"transport failed: relay rejected the request: poll refused"})");
  EXPECT_EQ(bob.log.size(), 2u);
  // Fetched messages are saved even though the answer failed.
  EXPECT_TRUE(bob.dirty);
}

TEST_F(Messaging, BlockedSenderIsFetchedAndDropped) {
  bob.blocked.insert(alice_id);
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "x")), kUnit);
  const Value polled = answer(bob, R"({"cmd":"poll"})");
  EXPECT_EQ(polled["result"]["messages"], Value::array());
  EXPECT_TRUE(bob.log.empty());
  EXPECT_TRUE(bob.dirty);
  EXPECT_TRUE(relay->queues[bob_id].empty());
  EXPECT_TRUE(relay->queues[alice_id].empty());
}

TEST_F(Messaging, InvalidUtf8IsFiledReplacedAndAcknowledgedOverTheRawBytes) {
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "first")), kUnit);
  ASSERT_EQ(answer(bob, R"({"cmd":"poll"})")["ok"], true);
  relay->queues[alice_id].clear();

  const std::vector<std::uint8_t> raw = {'a', 0xFF, 'b', 0xE2, 0x82};
  auto sealed = alice.client.send(bob_id, raw);
  ASSERT_TRUE(sealed);
  relay->queues[bob_id].push_back(*sealed);
  const Value polled = answer(bob, R"({"cmd":"poll"})");
  ASSERT_EQ(polled["result"]["messages"].size(), 1u);
  EXPECT_EQ(polled["result"]["messages"][0]["text"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");

  // The receipt names the digest of the bytes as received, in the control framing.
  ASSERT_EQ(relay->queues[alice_id].size(), 1u);
  auto receipt = alice.client.receive(*alice.transport, relay->queues[alice_id].front());
  ASSERT_TRUE(receipt);
  const std::string text(receipt->plaintext.begin(), receipt->plaintext.end());
  EXPECT_EQ(text, "\x1bORVALIN-CTRL\x1b{\"digest\":\"" + body_digest(raw) + "\",\"op\":\"rcpt\"}");
}

TEST_F(Messaging, ControlPrefixedTextIsNotFiled) {
  // The 13 first bytes of the prefix alone are a text; the whole prefix makes a control
  // message, which this version drops.
  ASSERT_EQ(alice.handle_command(send_request(bob_id, R"(\u001bORVALIN-CTRL)")), kUnit);
  ASSERT_EQ(alice.handle_command(send_request(bob_id, R"(\u001bORVALIN-CTRL\u001b{\"op\":\"x\"})")),
            kUnit);
  const Value polled = answer(bob, R"({"cmd":"poll"})");
  ASSERT_EQ(polled["result"]["messages"].size(), 1u);
  EXPECT_EQ(polled["result"]["messages"][0]["text"], "\x1bORVALIN-CTRL");
}

// Strangers are bounded together as well as one by one: forty stranger accounts cannot
// grow the account past the strangers' share; room comes from those holding the most,
// each saying so once, and the notice counts toward nothing. A contact, a peer Bob wrote to
// and a fellow group member are no strangers, however much they hold.
TEST_F(Messaging, AllStrangersTogetherAreBounded) {
  const std::string gave_way =
      "\u26A0\uFE0F Messages from this sender were removed to make room for others. Add them "
      "as a contact to keep everything they send.";
  const std::string not_kept =
      "\u26A0\uFE0F More from this sender was not kept. Add them as a contact to receive "
      "everything they send.";
  // Forty strangers of ten messages each, the first of a million bytes: 400 messages and
  // 40 MB in all, past both bounds.
  const auto seed_strangers = [&] {
    for (std::uint8_t s = 0; s < 40; ++s)
      for (int i = 0; i < 10; ++i)
        bob.push_message(Direction::Incoming, id_of(0x10 + s),
                         i == 0 ? std::string(1'000'000, 'x') : "m", std::nullopt, std::nullopt);
  };
  const auto texts_of = [&](const Id& peer) {
    std::vector<std::string> out;
    for (const ChatMessage& m : bob.log)
      if (m.peer == hex_encode(peer)) out.push_back(m.text.size() > 1000 ? "big" : m.text);
    return out;
  };
  const Id group = id_of(0xee);
  const struct {
    const char* name;
    std::function<void()> relate;
    bool stranger;
  } rows[] = {
      {"a stranger", [] {}, true},
      {"a contact",
       [&] {
         ASSERT_EQ(bob.handle_command(cmd("add_contact", arg("account_id", alice_hex))), kUnit);
       },
       false},
      {"a peer Bob wrote to",
       [&] { bob.push_message(Direction::Outgoing, alice_id, "hi", std::nullopt, std::nullopt); },
       false},
      {"a fellow group member",
       [&] {
         bob.groups[group] = GroupMeta{"g", bob_id, {bob_id, alice_id}, {}, false};
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bob.log.clear();
    bob.contacts.clear();
    bob.groups.clear();
    bob.written_to.clear();
    seed_strangers();
    // Alice already holds more than one stranger may.
    for (int i = 0; i < 250; ++i)
      bob.push_message(Direction::Incoming, alice_id, "old", std::nullopt, std::nullopt);
    row.relate();
    const std::size_t before = bob.log.size();
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "new")), kUnit);
    (void)answer(bob, cmd("poll"));
    const std::vector<std::string> alice_texts = texts_of(alice_id);
    ASSERT_FALSE(alice_texts.empty());
    EXPECT_EQ(alice_texts.back(), row.stranger ? not_kept : "new");
    // What the others hold was not touched on her account.
    EXPECT_EQ(bob.log.size(), before + 1);
  }

  // Alice a stranger with one message: the strangers holding the most make room for her,
  // by count and then by bytes, oldest message first.
  bob.log.clear();
  bob.groups.clear();
  bob.written_to.clear();
  seed_strangers();
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "hello")), kUnit);
  const Value polled = answer(bob, cmd("poll"));
  EXPECT_EQ(texts_of(alice_id), std::vector<std::string>{"hello"});
  std::size_t messages = 0, bytes = 0, said = 0;
  for (const ChatMessage& m : bob.log) {
    if (m.text == gave_way) continue;
    ++messages;
    bytes += m.text.size();
  }
  EXPECT_LE(messages, 400u);
  EXPECT_LE(bytes, std::size_t{32} << 20);
  const std::vector<std::string> nine(9, "m");
  std::vector<std::string> cut = nine;
  cut.push_back(gave_way);
  for (std::uint8_t s = 0; s < 40; ++s) {
    const auto kept = texts_of(id_of(0x10 + s));
    if (kept == cut) {
      ++said;
    } else {
      EXPECT_EQ(kept.size(), 10u) << int(s);
      EXPECT_EQ(kept[0], "big") << int(s);
    }
  }
  // Seven million bytes had to go.
  EXPECT_EQ(said, 7u);
  // Each said in the poll that made the room, beside what arrived.
  EXPECT_EQ(polled["result"]["messages"].size(), 8u);

  // Said once, and the notices take no room: another message from Alice finds the room
  // there is.
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "again")), kUnit);
  EXPECT_EQ(answer(bob, cmd("poll"))["result"]["messages"].size(), 1u);
  EXPECT_EQ(texts_of(alice_id), (std::vector<std::string>{"hello", "again"}));
}

// The account's own notices take no room; a sender's text of the same words does, so a
// stranger cannot send the notice's words to keep more.
TEST(StrangerNotices, OnlyTheAccountsOwnNoticesAreFree) {
  const std::string gave_way =
      "\u26A0\uFE0F Messages from this sender were removed to make room for others. Add them "
      "as a contact to keep everything they send.";
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  const Id sender = id_of(0x61);
  for (int i = 0; i < 200; ++i)
    c.push_message(Direction::Incoming, sender, gave_way, std::nullopt, std::nullopt);
  const ChatMessage filed =
      c.push_message(Direction::Incoming, sender, "one more", std::nullopt, std::nullopt);
  const auto kept = detail::bound_stranger(c, sender, filed);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->text, "one more");
  EXPECT_EQ(c.log.size(), 201u);
}

// Over HTTP a poll's answer can be lost with its connection after the messages were
// filed: the next poll reports them again, until the page reads that conversation.
TEST_F(Messaging, APollAnswerThePageMayHaveLostIsReportedAgain) {
  bob.set_answers_may_be_lost(true);
  const auto polled = [&] {
    const Value v = answer(bob, cmd("poll"));
    std::vector<std::string> out;
    for (const Value& m : v["result"]["messages"])
      out.push_back(m["text"]);
    return std::make_pair(out, v["result"]["updated"]);
  };
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "one")), kUnit);
  EXPECT_EQ(polled().first, std::vector<std::string>{"one"});
  // That answer never reached the page.
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "two")), kUnit);
  const auto [texts, updated] = polled();
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(updated, Value::array({alice_hex}));
  // The page read the conversation: nothing is repeated.
  ASSERT_EQ(answer(bob, cmd("history", arg("peer", alice_hex)))["ok"], true);
  EXPECT_EQ(polled().first, std::vector<std::string>{});

  // A conversation that only changed is named a few more times, then no more.
  bob.dirty_peers.insert("p");
  std::vector<Value> named;
  for (int i = 0; i < 6; ++i)
    named.push_back(polled().second);
  EXPECT_EQ(named,
            (std::vector<Value>{Value::array({"p"}), Value::array({"p"}), Value::array({"p"}),
                                Value::array({"p"}), Value::array(), Value::array()}));
}

}  // namespace
}  // namespace orvalin::app

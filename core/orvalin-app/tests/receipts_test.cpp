#include <gtest/gtest.h>

#include <functional>

#include "app_test_support.hpp"
#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/json/json.hpp"
#include "outbox.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;
namespace tp = client::transport;

const std::string kNotice =
    "\xF0\x9F\x97\x91\xEF\xB8\x8F The other person deleted this conversation.";

std::string secs_arg(const std::string& secs) {
  return ",\"secs\":" + secs;
}
std::string digest_of(const std::string& text) {
  return body_digest(detail::as_bytes(text));
}

// A card that no longer verifies, so sealing a first message from it fails.
client::ContactCard tampered(client::ContactCard card) {
  card.bundle.signature[0] ^= 1;
  return card;
}

// Two accounts on one relay with their cards published, each holding the other's card.
class Receipts : public TwoAccounts {
 protected:
  void SetUp() override {
    introduce();
    ASSERT_EQ(bob.handle_command(cmd("add_contact", arg("account_id", alice_hex))), kUnit);
  }

  // Alice writes "hi" and Bob's receipt comes back: both hold a session, Bob's log has the
  // incoming message and Alice's the delivered one.
  void connect() {
    ASSERT_EQ(alice.handle_command(send(bob_hex, "hi")), kUnit);
    ASSERT_EQ(poll(bob)["messages"].size(), 1u);
    poll(alice);
    ASSERT_TRUE(alice.log.at(0).delivered);
    alice.dirty = false;
    bob.dirty = false;
  }

  // The account as a restart finds it: saved and opened again.
  void restart(AppController& c) {
    const std::array<std::uint8_t, 32> key{7};
    auto sealed = c.to_encrypted_snapshot(key);
    ASSERT_TRUE(sealed);
    auto back = AppController::from_encrypted_snapshot(fake_transport(relay), *sealed, key);
    ASSERT_TRUE(back);
    c = std::move(*back);
  }

  // A restart `seconds` later, as its first poll finds the log.
  void restart_later(AppController& c, std::int64_t seconds) {
    restart(c);
    for (ChatMessage& m : c.log.edit_all())
      m.ts -= seconds;
    poll(c);
  }

  static std::string send(const std::string& peer, const std::string& text) {
    return cmd("send", arg("peer", peer) + arg("text", text));
  }

  // The "poll" result; a test failure when it is not ok.
  Value poll(AppController& c) {
    const Value v = answer(c, cmd("poll"));
    EXPECT_EQ(v["ok"], true) << v.dump();
    return v["result"];
  }

  // A control message sealed by `from` over its session and queued for `to`, as `from`
  // would send it.
  void forge(AppController& from, AppController& to, const std::string& json) {
    const std::string body = std::string(detail::kControlPrefix) + json;
    auto sealed = from.client.send(to.client.account_id(), detail::as_bytes(body));
    ASSERT_TRUE(sealed);
    relay->queues[to.client.account_id()].push_back(*sealed);
  }

  // Takes the oldest message queued for `to` and opens it there without acting on it.
  std::string next_plaintext(AppController& to) {
    auto& queue = relay->queues[to.client.account_id()];
    EXPECT_FALSE(queue.empty());
    if (queue.empty()) return {};
    const testing::Blob sealed = queue.front();
    queue.pop_front();
    auto received = to.client.receive(*to.transport, sealed);
    EXPECT_TRUE(received);
    if (!received) return {};
    return std::string(received->plaintext.begin(), received->plaintext.end());
  }

  // An outgoing message to `peer` with the given time and delivery flag.
  void add_outgoing(AppController& c, const Id& peer, std::int64_t ts, bool delivered) {
    c.push_message(Direction::Outgoing, peer, "m", std::nullopt, std::nullopt);
    c.log.back().ts = ts;
    c.log.back().delivered = delivered;
  }
};

TEST_F(Receipts, EachReceiptConfirmsOneMessageOldestFirst) {
  connect();
  ASSERT_EQ(alice.handle_command(send(bob_hex, "same")), kUnit);
  ASSERT_EQ(alice.handle_command(send(bob_hex, "same")), kUnit);
  relay->queues[bob_id].clear();
  const std::string receipt = R"({"digest":")" + digest_of("same") + R"(","op":"rcpt"})";
  const std::vector<bool> expected[] = {{true, false}, {true, true}, {true, true}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    forge(bob, alice, receipt);
    const Value result = poll(alice);
    EXPECT_EQ(result["messages"], Value::array());
    EXPECT_EQ(result["updated"], i < 2 ? Value::array({bob_hex}) : Value::array());
    EXPECT_EQ((std::vector<bool>{alice.log[1].delivered, alice.log[2].delivered}), expected[i]);
    EXPECT_FALSE(alice.log[1].pending);
  }
}

TEST_F(Receipts, ReceiptsThatMatchNothingChangeNothing) {
  connect();
  ASSERT_EQ(alice.handle_command(send(bob_hex, "open")), kUnit);
  relay->queues[bob_id].clear();
  // A message logged without a digest must not match an empty one.
  add_outgoing(alice, bob_id, 1, false);
  const std::string d = digest_of("open");
  const std::string bodies[] = {
      R"({"op":"rcpt"})",
      R"({"digest":"","op":"rcpt"})",
      R"({"digest":5,"op":"rcpt"})",
      R"({"digest":null,"op":"rcpt"})",
      R"({"digest":[")" + d + R"("],"op":"rcpt"})",
      R"({"digest":")" + upper(d) + R"(","op":"rcpt"})",
      R"({"digest":")" + d + R"(0","op":"rcpt"})",
      R"({"digest":")" + digest_of("other") + R"(","op":"rcpt"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    forge(bob, alice, body);
    EXPECT_EQ(poll(alice)["updated"], Value::array());
    EXPECT_FALSE(alice.log[1].delivered);
    EXPECT_FALSE(alice.log[2].delivered);
  }

  // The right digest from someone else confirms nothing either.
  AppController carol = AppController::create(testing::fake_transport(relay));
  ASSERT_EQ(carol.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(carol.handle_command(cmd("add_contact", arg("account_id", alice_hex))), kUnit);
  ASSERT_EQ(carol.handle_command(send(alice_hex, "open")), kUnit);
  forge(carol, alice, R"({"digest":")" + d + R"(","op":"rcpt"})");
  const Value result = poll(alice);
  EXPECT_EQ(result["messages"].size(), 1u);
  EXPECT_EQ(result["updated"], Value::array());
  EXPECT_FALSE(alice.log[1].delivered);
}

// Only a peer this account asked to send again can say here that something could not be,
// and once per request.
TEST_F(Receipts, NothingSaysAMessageWasLostUnasked) {
  connect();
  const std::string unsent = R"({"op":"unsent"})";
  forge(bob, alice, unsent);
  EXPECT_EQ(poll(alice)["messages"], Value::array());
  // An older state of Bob's sends on a chain Alice has moved past: she asks him.
  const std::array<std::uint8_t, 32> key{7};
  auto old_bob = AppController::from_encrypted_snapshot(fake_transport(relay),
                                                        *bob.to_encrypted_snapshot(key), key);
  ASSERT_TRUE(old_bob);
  ASSERT_EQ(bob.handle_command(send(alice_hex, "x")), kUnit);
  ASSERT_EQ(poll(alice)["messages"].size(), 1u);
  ASSERT_EQ(old_bob->handle_command(send(alice_hex, "y")), kUnit);
  relay->queues[bob_id].clear();
  EXPECT_EQ(poll(alice)["messages"], Value::array());
  ASSERT_FALSE(relay->queues[bob_id].empty());
  relay->queues[bob_id].clear();
  forge(bob, alice, unsent);
  forge(bob, alice, unsent);
  const Value told = poll(alice)["messages"];
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_EQ(told[0]["text"],
            "\u26A0\uFE0F A message from this contact could not be opened here and was not "
            "delivered.");
  EXPECT_EQ(told[0]["direction"], "incoming");
}

TEST_F(Receipts, ReadMarksDeliveredOutgoingMessagesUpToTheTime) {
  connect();
  alice.log.clear();
  add_outgoing(alice, bob_id, 100, true);
  add_outgoing(alice, bob_id, 200, true);   // equal to upto
  add_outgoing(alice, bob_id, 201, true);   // newer
  add_outgoing(alice, bob_id, 150, false);  // never confirmed
  add_outgoing(alice, bob_id, 0, true);
  add_outgoing(alice, bob_id, -5, true);
  add_outgoing(alice, id_of(0x33), 100, true);  // another conversation
  alice.push_message(Direction::Incoming, bob_id, "in", std::nullopt, std::nullopt);
  alice.log.back().ts = 100;
  alice.log.back().delivered = true;
  const auto read_flags = [&] {
    std::vector<bool> out;
    for (const ChatMessage& m : alice.log)
      out.push_back(m.read);
    return out;
  };
  const std::vector<bool> expected{true, true, false, false, false, false, false, false};

  forge(bob, alice, R"({"op":"read","upto":200})");
  EXPECT_EQ(poll(alice)["updated"], Value::array({bob_hex}));
  EXPECT_EQ(read_flags(), expected);

  // Nothing new to mark: the conversation is not reported again.
  forge(bob, alice, R"({"op":"read","upto":200})");
  EXPECT_EQ(poll(alice)["updated"], Value::array());
  EXPECT_EQ(read_flags(), expected);
}

TEST_F(Receipts, ReadTakesOnlyAPositiveSignedInteger) {
  connect();
  alice.log.clear();
  add_outgoing(alice, bob_id, 1000, true);
  struct Case {
    std::string upto;
    bool marks;
  };
  const Case cases[] = {
      {"1000", true},
      {"9223372036854775807", true},
      {"999", false},
      {"0", false},
      {"-1", false},
      {"1000.0", false},
      {"1e4", false},
      {"\"1000\"", false},
      {"null", false},
      {"true", false},
      {"9223372036854775808", false},
      {"18446744073709551616", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upto);
    alice.log[0].read = false;
    forge(bob, alice, R"({"op":"read","upto":)" + c.upto + "}");
    poll(alice);
    EXPECT_EQ(alice.log[0].read, c.marks);
  }
  alice.log[0].read = false;
  forge(bob, alice, R"({"op":"read"})");
  poll(alice);
  EXPECT_FALSE(alice.log[0].read);
}

TEST_F(Receipts, MarkReadSendsTheNewestIncomingTimeOnce) {
  connect();
  const std::int64_t newest = bob.log[0].ts;
  const int calls = relay->submit_calls;
  EXPECT_EQ(bob.handle_command(cmd("mark_read", arg("peer", alice_hex))), kUnit);
  EXPECT_EQ(relay->submit_calls, calls + 1);
  EXPECT_TRUE(bob.dirty);
  EXPECT_EQ(bob.read_upto_sent.at(alice_id), newest);
  EXPECT_FALSE(bob.log[0].read);
  EXPECT_EQ(poll(alice)["updated"], Value::array({bob_hex}));
  EXPECT_TRUE(alice.log[0].read);

  // Nothing newer: not sent again.
  bob.dirty = false;
  EXPECT_EQ(bob.handle_command(cmd("mark_read", arg("peer", alice_hex))), kUnit);
  EXPECT_EQ(relay->submit_calls, calls + 1);
  EXPECT_FALSE(bob.dirty);

  // What was sent is forgotten at a restart, so the marker goes out again.
  bob.read_upto_sent.clear();
  EXPECT_EQ(bob.handle_command(cmd("mark_read", arg("peer", alice_hex))), kUnit);
  EXPECT_EQ(next_plaintext(alice), std::string(detail::kControlPrefix) + R"({"op":"read","upto":)" +
                                       std::to_string(newest) + "}");
}

TEST_F(Receipts, MarkReadWithNothingToSend) {
  connect();
  const Id stranger = id_of(0x5e);
  bob.push_message(Direction::Incoming, stranger, "no session", std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    std::string peer;
    std::function<void(AppController&)> setup;
  };
  const Case cases[] = {
      {"off", alice_hex, [](AppController& c) { c.send_read_receipts = false; }},
      {"group", alice_hex, [&](AppController& c) { c.groups[alice_id] = GroupMeta{}; }},
      {"only outgoing", alice_hex,
       [&](AppController& c) { c.log[0].direction = Direction::Outgoing; }},
      {"time 0", alice_hex, [](AppController& c) { c.log[0].ts = 0; }},
      {"already sent", alice_hex,
       [&](AppController& c) { c.read_upto_sent[alice_id] = c.log[0].ts; }},
      {"upper case", upper(alice_hex), [](AppController&) {}},
      {"no session", hex_encode(stranger), [](AppController&) {}},
  };
  const auto log = bob.log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bob.log = log;
    bob.groups.clear();
    bob.read_upto_sent.clear();
    bob.send_read_receipts = true;
    c.setup(bob);
    const int calls = relay->submit_calls;
    EXPECT_EQ(bob.handle_command(cmd("mark_read", arg("peer", c.peer))), kUnit);
    EXPECT_EQ(relay->submit_calls, calls);
    EXPECT_FALSE(bob.dirty);
  }
}

TEST_F(Receipts, AMarkerTheRelayCouldNotTakeIsSentByTheNextPoll) {
  connect();
  relay->submit_hook = [](const Id&, const testing::Blob&) {
    return std::optional(tp::TransportError::network("down"));
  };
  EXPECT_EQ(bob.handle_command(cmd("mark_read", arg("peer", alice_hex))), kUnit);
  // The session advanced, so the state must be saved even though nothing went out.
  EXPECT_TRUE(bob.dirty);
  EXPECT_EQ(bob.owed_receipts.size(), 1u);
  EXPECT_TRUE(bob.outbox.empty());

  relay->submit_hook = nullptr;
  poll(bob);
  EXPECT_TRUE(bob.owed_receipts.empty());
  poll(alice);
  EXPECT_TRUE(alice.log[0].read);
}

// Receipts that wait cost one request a round while the relay cannot take them: a peer
// whose queue is full is skipped, and an unreachable relay ends the round. Each peer's
// receipts still leave in order once it can.
TEST_F(Receipts, OwedReceiptsAreNotTriedOneByOneAgainstARefusal) {
  connect();
  for (const char* text : {"one", "two", "three"})
    ASSERT_EQ(alice.handle_command(send(bob_hex, text)), kUnit);
  relay->submit_hook = [](const Id&, const testing::Blob&) {
    return std::optional(tp::TransportError::network("down"));
  };
  poll(bob);
  ASSERT_EQ(bob.owed_receipts.size(), 3u);
  const struct {
    const char* name;
    tp::TransportError refusal;
  } rows[] = {
      {"unreachable", tp::TransportError::network("down")},
      {"queue full", tp::TransportError::rejected("item_already_pending")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int tried = 0;
    relay->submit_hook = [&](const Id&, const testing::Blob&) {
      ++tried;
      return std::optional(row.refusal);
    };
    poll(bob);
    EXPECT_EQ(tried, 1);
    EXPECT_EQ(bob.owed_receipts.size(), 3u);
  }
  relay->submit_hook = nullptr;
  poll(bob);
  EXPECT_TRUE(bob.owed_receipts.empty());
  poll(alice);
  for (const ChatMessage& m : alice.log) {
    if (m.direction == Direction::Outgoing) {
      EXPECT_TRUE(m.delivered) << m.text;
    }
  }
}

// A backlog longer than the receipts one peer may be owed, fetched in one poll by a host
// that journals what it fetches (so it saves only now and then): every receipt gets its
// chance at the relay before a later one could push it out, and the writer sees each
// message delivered.
TEST_F(Receipts, ABacklogFetchedInOnePollIsDeliveredWhole) {
  connect();
  bob.set_durability_hook([](const AppController&) -> Result<void, std::string> { return {}; });
  bob.set_journal_hook(
      [](const AppController::JournalRecord&) -> Result<void, std::string> { return {}; });
  // Past the bound for one peer, and past the bound in all while others are owed a few each.
  for (const std::size_t others : {std::size_t{0}, std::size_t{30}}) {
    SCOPED_TRACE(others);
    for (std::size_t peer = 0; peer < others; ++peer)
      for (std::uint8_t i = 0; i < 8; ++i)
        detail::owe_receipt(bob, id_of(static_cast<std::uint8_t>(100 + peer)), {i}, now_unix_s());
    const std::size_t backlog = others > 0 ? 20 : AppController::kMaxOwedPerPeer + 8;
    for (std::size_t i = 0; i < backlog; ++i)
      ASSERT_EQ(alice.handle_command(send(bob_hex, "m" + std::to_string(i))), kUnit);
    ASSERT_EQ(poll(bob)["messages"].size(), backlog);
    EXPECT_TRUE(bob.owed_receipts.empty());
    poll(alice);
    for (const ChatMessage& m : alice.log)
      EXPECT_TRUE(m.delivered) << m.text;
  }
}

// A backlog of 100 texts whose receiver's polls each end part-way, eight in a row, the
// relay out of reach from that fetch to the end of the poll (a lost connection): every
// receipt owed to the writer waits for a poll that gets through, whichever fetch the polls
// ended at, and the writer sees all 100 delivered.
class ReceiptsOfCutPolls : public Receipts, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiptsOfCutPolls, NoReceiptIsLost) {
  connect();
  bob.set_durability_hook([](const AppController&) -> Result<void, std::string> { return {}; });
  bob.set_journal_hook(
      [](const AppController::JournalRecord&) -> Result<void, std::string> { return {}; });
  constexpr int kBacklog = 100;
  for (int i = 0; i < kBacklog; ++i)
    ASSERT_EQ(alice.handle_command(send(bob_hex, "m" + std::to_string(i))), kUnit);
  const int ends_after = GetParam();
  int fetches = 0;
  bool cut = false;
  relay->poll_hook = [&]() -> std::optional<tp::TransportError> {
    if (cut || ++fetches > ends_after) {
      cut = true;
      return tp::TransportError::network("connection lost");
    }
    return std::nullopt;
  };
  relay->submit_hook = [&](const Id&, const testing::Blob&) -> std::optional<tp::TransportError> {
    if (cut) return tp::TransportError::network("connection lost");
    return std::nullopt;
  };
  for (int i = 0; i < 8; ++i) {
    fetches = 0;
    cut = false;
    (void)answer(bob, cmd("poll"));
  }
  relay->poll_hook = nullptr;
  relay->submit_hook = nullptr;
  poll(bob);
  EXPECT_EQ(bob.log.size(), std::size_t{kBacklog} + 1);
  poll(alice);
  std::size_t delivered = 0;
  for (const ChatMessage& m : alice.log)
    delivered += m.delivered ? 1 : 0;
  EXPECT_EQ(delivered, alice.log.size());
  EXPECT_TRUE(bob.owed_receipts.empty());
}

INSTANTIATE_TEST_SUITE_P(EndingAtFetch, ReceiptsOfCutPolls,
                         ::testing::Values(0, 1, 4, 5, 10, 12, 31, 32, 33, 64, 99, 100));

// Receipts owed to peers whose queue stays full are bounded: 32 a peer, 256 in all (the
// peer owed the most giving way, oldest first), none older than the relay keeps messages,
// and none to a peer blocked or whose conversation went.
TEST_F(Receipts, OwedReceiptsAreBounded) {
  relay->submit_hook = [](const Id&, const testing::Blob&) {
    return std::optional(tp::TransportError::rejected("item_already_pending"));
  };
  const std::int64_t now = now_unix_s();
  const auto owed_to = [&](const Id& peer) {
    std::vector<std::uint8_t> out;
    for (const OutboxEntry& r : bob.owed_receipts)
      if (r.peer == peer) out.push_back(r.ciphertext.at(0));
    return out;
  };
  for (std::uint8_t i = 0; i < 40; ++i)
    detail::owe_receipt(bob, id_of(1), {i}, now);
  std::vector<std::uint8_t> newest;
  for (std::uint8_t i = 8; i < 40; ++i)
    newest.push_back(i);
  EXPECT_EQ(owed_to(id_of(1)), newest);

  for (std::uint8_t peer = 2; peer <= 8; ++peer)
    for (std::uint8_t i = 0; i < (peer == 8 ? 31 : 32); ++i)
      detail::owe_receipt(bob, id_of(peer), {i}, now);
  ASSERT_EQ(bob.owed_receipts.size(), 255u);
  detail::owe_receipt(bob, id_of(9), {0}, now);
  detail::owe_receipt(bob, id_of(9), {1}, now);
  EXPECT_EQ(bob.owed_receipts.size(), 256u);
  EXPECT_EQ(owed_to(id_of(9)), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(owed_to(id_of(1)).size(), 31u);
  EXPECT_EQ(owed_to(id_of(1)).front(), 9);

  // A poll sends none of them: each peer's queue is full. Those sealed longer ago than the
  // relay keeps messages go; one from a version that kept no time is taken as new.
  bob.owed_receipts = {{id_of(1), {1}, 0},
                       {id_of(2), {2}, static_cast<std::uint64_t>(now - 31 * 24 * 3600)},
                       {id_of(3), {3}, static_cast<std::uint64_t>(now - 29 * 24 * 3600)},
                       {id_of(4), {4}, static_cast<std::uint64_t>(now)},
                       {alice_id, {5}, static_cast<std::uint64_t>(now)}};
  poll(bob);
  ASSERT_EQ(bob.owed_receipts.size(), 4u);
  EXPECT_EQ(bob.owed_receipts[0].peer, id_of(1));
  EXPECT_GE(bob.owed_receipts[0].seq, static_cast<std::uint64_t>(now));
  EXPECT_EQ(bob.owed_receipts[1].peer, id_of(3));

  // Blocking, deleting and the peer's own deletion each drop what is owed to that peer.
  const struct {
    const char* name;
    std::function<void()> act;
    Id peer;
  } rows[] = {
      {"blocked",
       [&] {
         EXPECT_EQ(bob.handle_command(cmd("block", arg("peer", hex_encode(id_of(1))))), kUnit);
       },
       id_of(1)},
      {"deleted",
       [&] {
         EXPECT_EQ(
             bob.handle_command(cmd("delete_conversation", arg("peer", hex_encode(id_of(3))))),
             kUnit);
       },
       id_of(3)},
      {"deleted for everyone",
       [&] {
         relay->submit_hook = nullptr;
         EXPECT_EQ(bob.handle_command(cmd("delete_for_everyone", arg("peer", alice_hex))), kUnit);
       },
       alice_id},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = bob.owed_receipts.size();
    row.act();
    EXPECT_TRUE(owed_to(row.peer).empty());
    EXPECT_EQ(bob.owed_receipts.size(), before - 1);
  }
  EXPECT_EQ(owed_to(id_of(4)), std::vector<std::uint8_t>{4});
}

TEST_F(Receipts, ReceivedTimerSetsOrClearsTheSendersTimer) {
  connect();
  struct Case {
    std::string body;
    std::optional<std::uint64_t> timer;
  };
  const Case cases[] = {
      {R"({"op":"timer","secs":30})", 30},
      {R"({"op":"timer","secs":18446744073709551615})", 18446744073709551615ull},
      {R"({"op":"timer","secs":0})", std::nullopt},
      {R"({"op":"timer"})", std::nullopt},
      {R"({"op":"timer","secs":-5})", std::nullopt},
      {R"({"op":"timer","secs":1.5})", std::nullopt},
      {R"({"op":"timer","secs":30.0})", std::nullopt},
      {R"({"op":"timer","secs":3e1})", std::nullopt},
      {R"({"op":"timer","secs":18446744073709551616})", std::nullopt},
      {R"({"op":"timer","secs":"30"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    bob.disappearing[alice_id] = 99;
    bob.disappearing[id_of(0x44)] = 7;
    forge(alice, bob, c.body);
    const Value result = poll(bob);
    EXPECT_EQ(result["messages"], Value::array());
    // The conversation is reported, so a view shows the peer's timer without a reload.
    EXPECT_EQ(result["updated"], Value::array({Value(alice_hex)}));
    const auto it = bob.disappearing.find(alice_id);
    EXPECT_EQ(it == bob.disappearing.end() ? std::nullopt : std::optional(it->second), c.timer);
    EXPECT_EQ(bob.disappearing.at(id_of(0x44)), 7u);
  }
}

TEST_F(Receipts, SetDisappearingTellsThePeer) {
  connect();
  EXPECT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("60"))),
            kUnit);
  EXPECT_EQ(alice.disappearing.at(bob_id), 60u);
  const Value result = poll(bob);
  EXPECT_EQ(result["messages"], Value::array());
  EXPECT_EQ(bob.disappearing.at(alice_id), 60u);

  // Turning it off is sent too, so that it goes off on both sides.
  EXPECT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("0"))),
            kUnit);
  EXPECT_FALSE(alice.disappearing.contains(bob_id));
  EXPECT_EQ(next_plaintext(bob),
            std::string(detail::kControlPrefix) + R"({"op":"timer","secs":0})");
}

// A timer covers what is logged after it was switched on, on each side: the morning's
// messages stay, also across a restart, while later ones go once old enough.
TEST_F(Receipts, ATimerLeavesEarlierMessagesOnBothSides) {
  connect();
  ASSERT_EQ(bob.handle_command(send(alice_hex, "before")), kUnit);
  poll(alice);
  ASSERT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("60"))),
            kUnit);
  poll(bob);
  ASSERT_EQ(bob.disappearing.at(alice_id), 60u);
  ASSERT_EQ(alice.handle_command(send(bob_hex, "after")), kUnit);
  poll(bob);
  const auto texts = [](const AppController& c) {
    std::vector<std::string> out;
    for (const ChatMessage& m : c.log)
      out.push_back(m.text);
    return out;
  };
  for (AppController* c : {&alice, &bob}) {
    SCOPED_TRACE(c == &alice ? "sender" : "receiver");
    // Hours old by now: only what came after the timer goes.
    restart_later(*c, 7200);
    EXPECT_EQ(texts(*c), (std::vector<std::string>{"hi", "before"}));
  }

  // Off, then on again: what was written while it was off stays too.
  ASSERT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("0"))),
            kUnit);
  ASSERT_EQ(alice.handle_command(send(bob_hex, "while off")), kUnit);
  ASSERT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("60"))),
            kUnit);
  for (ChatMessage& m : alice.log.edit_all())
    m.ts -= 7200;
  poll(alice);
  EXPECT_EQ(texts(alice), (std::vector<std::string>{"hi", "before", "while off"}));

  // Each message keeps its timer through a restart.
  restart(alice);
  poll(alice);
  EXPECT_EQ(texts(alice), (std::vector<std::string>{"hi", "before", "while off"}));
}

// A timer switched on while messages wait on either side covers, on both sides, only what
// each side wrote once it knew of the timer: one waiting in Alice's outbox, and one Bob
// wrote before the timer reached him, stay on both.
TEST_F(Receipts, ATimerCoversOnBothSidesWhatWasWrittenKnowingIt) {
  connect();
  relay->submit_hook = [&](const Id& to,
                           const testing::Blob&) -> std::optional<tp::TransportError> {
    if (to == bob_id) return tp::TransportError::network("down");
    return std::nullopt;
  };
  ASSERT_EQ(alice.handle_command(send(bob_hex, "queued")), kUnit);
  ASSERT_EQ(bob.handle_command(send(alice_hex, "crossing")), kUnit);
  relay->submit_hook = nullptr;
  ASSERT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("60"))),
            kUnit);
  poll(alice);
  poll(bob);
  ASSERT_EQ(bob.disappearing.at(alice_id), 60u);
  ASSERT_EQ(bob.handle_command(send(alice_hex, "known")), kUnit);
  poll(alice);
  ASSERT_EQ(alice.handle_command(send(bob_hex, "after")), kUnit);
  poll(bob);
  poll(alice);
  for (AppController* c : {&alice, &bob}) {
    SCOPED_TRACE(c == &alice ? "sender" : "receiver");
    restart_later(*c, 7200);
    std::set<std::string> kept;
    for (const ChatMessage& m : c->log)
      kept.insert(m.text);
    EXPECT_EQ(kept, (std::set<std::string>{"hi", "queued", "crossing"}));
  }
}

// Switched on here while the peer's switch-off, or its own timer, is on its way: both
// sides end with a timer, the longer of the two, and the same messages go on both.
TEST_F(Receipts, TimersThatCrossEndTheSameOnBothSides) {
  for (const char* bobs : {"0", "7200"}) {
    SCOPED_TRACE(bobs);
    connect();
    ASSERT_EQ(bob.handle_command(cmd("set_disappearing", arg("peer", alice_hex) + secs_arg(bobs))),
              kUnit);
    ASSERT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("60"))),
              kUnit);
    for (int round = 0; round < 3; ++round) {
      poll(alice);
      poll(bob);
    }
    const std::uint64_t longer = std::string(bobs) == "0" ? 60 : 7200;
    EXPECT_EQ(alice.disappearing.at(bob_id), longer);
    EXPECT_EQ(bob.disappearing.at(alice_id), longer);
    ASSERT_EQ(alice.handle_command(send(bob_hex, "a-after")), kUnit);
    ASSERT_EQ(bob.handle_command(send(alice_hex, "b-after")), kUnit);
    poll(alice);
    poll(bob);
    for (AppController* c : {&alice, &bob}) {
      for (ChatMessage& m : c->log.edit_all())
        m.ts -= 10000;
      poll(*c);
      std::set<std::string> kept;
      for (const ChatMessage& m : c->log)
        kept.insert(m.text);
      EXPECT_EQ(kept, (std::set<std::string>{"hi"})) << (c == &alice ? "alice" : "bob");
    }
    // Off again, and a fresh start for the next case.
    ASSERT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("0"))),
              kUnit);
    poll(bob);
    alice.log.clear();
    bob.log.clear();
  }
}

// A timer switched off does not bring back what it already took, which the other side's
// sweep takes.
TEST_F(Receipts, SwitchingATimerOffKeepsWhatItTookGone) {
  connect();
  ASSERT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("60"))),
            kUnit);
  poll(bob);
  ASSERT_EQ(alice.handle_command(send(bob_hex, "timed")), kUnit);
  poll(bob);
  for (AppController* c : {&alice, &bob})
    for (ChatMessage& m : c->log.edit_all())
      if (m.text == "timed") m.ts -= 120;
  ASSERT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("0"))),
            kUnit);
  poll(bob);
  poll(alice);
  for (AppController* c : {&alice, &bob}) {
    std::vector<std::string> kept;
    for (const ChatMessage& m : c->log)
      kept.push_back(m.text);
    EXPECT_EQ(kept, std::vector<std::string>{"hi"}) << (c == &alice ? "alice" : "bob");
  }
}

TEST_F(Receipts, SetDisappearingWithNobodyToTellStaysLocal) {
  const Id stranger = id_of(0x5e);
  const Id group = id_of(0x6f);
  alice.groups[group] = GroupMeta{"g", alice_id, {alice_id, bob_id}, {}, false};
  alice.blocked.insert(bob_id);
  const Id peers[] = {bob_id, stranger, group};
  for (const Id& peer : peers) {
    SCOPED_TRACE(hex_encode(peer));
    const int calls = relay->submit_calls;
    EXPECT_EQ(alice.handle_command(
                  cmd("set_disappearing", arg("peer", hex_encode(peer)) + secs_arg("30"))),
              kUnit);
    EXPECT_EQ(alice.disappearing.at(peer), 30u);
    EXPECT_EQ(relay->submit_calls, calls);
  }
  EXPECT_FALSE(alice.client.has_session(bob_id));
}

TEST_F(Receipts, SetDisappearingFailuresKeepTheLocalTimer) {
  struct Case {
    std::optional<tp::TransportError> refusal;
    bool tamper;
    std::string answer;
  };
  const Case cases[] = {
      // First, while no session exists: the card is all there is to seal with.
      {std::nullopt, true,
       R"({"ok":false,"error":"client error: session error: pre-key bundle signature invalid"})"},
      {tp::TransportError::rejected("nope"), false,
       R"({"ok":false,"error":"transport failed: relay rejected the request: nope"})"},
      // Out of reach, it waits in the outbox like any message.
      {tp::TransportError::network("down"), false, std::string(kUnit)},
  };
  const client::ContactCard card = alice.contacts.at(bob_id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    alice.contacts[bob_id] = c.tamper ? tampered(card) : card;
    // Offline, a first message is built from the stored card.
    relay->fail_directory.reset();
    if (c.tamper) relay->fail_directory = tp::TransportError::network("offline");
    relay->submit_hook = [&](const Id&, const testing::Blob&) { return c.refusal; };
    alice.disappearing.erase(bob_id);
    EXPECT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", bob_hex) + secs_arg("45"))),
              c.answer);
    EXPECT_EQ(alice.disappearing.at(bob_id), 45u);
    EXPECT_EQ(alice.outbox.size(), c.refusal && c.refusal->kind == tp::TransportError::Network);
    alice.outbox.clear();
  }
}

TEST_F(Receipts, RefusedIdsChangeNothing) {
  const std::string bad_ids[] = {bob_hex.substr(1), bob_hex + "0", "", "g" + bob_hex.substr(1)};
  for (const std::string& id : bad_ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(alice.handle_command(cmd("mark_read", arg("peer", id))), kBadId);
    EXPECT_EQ(alice.handle_command(cmd("set_disappearing", arg("peer", id) + secs_arg("5"))),
              kBadId);
    EXPECT_EQ(alice.handle_command(cmd("delete_for_everyone", arg("peer", id))), kBadId);
  }
  EXPECT_TRUE(alice.disappearing.empty());
  EXPECT_TRUE(alice.contacts.contains(bob_id));
}

TEST_F(Receipts, DeleteForEveryoneFailuresDeleteNothing) {
  const Id stranger = id_of(0x5e);
  const Id group = id_of(0x6f);
  alice.groups[group] = GroupMeta{"g", alice_id, {alice_id, bob_id}, {}, false};
  alice.push_message(Direction::Outgoing, bob_id, "kept", std::nullopt, std::nullopt);
  alice.push_message(Direction::Outgoing, group, "kept too", std::nullopt, std::nullopt);
  const client::ContactCard card = alice.contacts.at(bob_id);
  struct Case {
    Id peer;
    std::optional<tp::TransportError> refusal;
    bool blocked;
    bool tamper;
    std::string answer;
  };
  const Case cases[] = {
      {bob_id, std::nullopt, true, false, R"({"ok":false,"error":"that contact is blocked"})"},
      {stranger, std::nullopt, false, false,
       R"({"ok":false,"error":"no session or contact card for that peer"})"},
      {group, std::nullopt, false, false,
       R"({"ok":false,"error":"no session or contact card for that peer"})"},
      // Before the relay cases: those leave a session behind, and the card goes unused.
      {bob_id, std::nullopt, false, true,
       R"({"ok":false,"error":"client error: session error: pre-key bundle signature invalid"})"},
      {bob_id, tp::TransportError::rejected("nope"), false, false,
       R"({"ok":false,"error":"transport failed: relay rejected the request: nope"})"},
      {bob_id, tp::TransportError::network("down"), false, false,
       R"({"ok":false,"error":"transport failed: relay network error: down"})"},
  };
  const auto log = alice.log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    alice.contacts[bob_id] = c.tamper ? tampered(card) : card;
    // Offline, a first message is built from the stored card.
    relay->fail_directory.reset();
    if (c.tamper) relay->fail_directory = tp::TransportError::network("offline");
    if (c.blocked)
      alice.blocked.insert(bob_id);
    else
      alice.blocked.clear();
    relay->submit_hook = [&](const Id&, const testing::Blob&) { return c.refusal; };
    EXPECT_EQ(alice.handle_command(cmd("delete_for_everyone", arg("peer", hex_encode(c.peer)))),
              c.answer);
    EXPECT_EQ(alice.log, log);
    EXPECT_TRUE(alice.contacts.contains(bob_id));
    EXPECT_TRUE(alice.outbox.empty());
  }
}

TEST_F(Receipts, DeleteForEveryoneEmptiesBothSidesAndDropsQueuedMessages) {
  connect();
  ASSERT_EQ(bob.handle_command(send(alice_hex, "reply")), kUnit);
  poll(alice);
  bob.push_message(Direction::Incoming, id_of(0x33), "other", std::nullopt, std::nullopt);
  alice.push_message(Direction::Incoming, id_of(0x33), "other", std::nullopt, std::nullopt);
  // A group message to Bob, still queued, is no part of the conversation with him.
  const Id group = id_of(0x6f);
  alice.groups[group] = GroupMeta{"g", alice_id, {alice_id, bob_id}, {}, false};
  const ChatMessage group_message =
      alice.push_message(Direction::Outgoing, group, "group", std::nullopt, std::nullopt);
  const OutboxEntry group_entry{bob_id, {1, 2, 3}, group_message.seq};
  alice.outbox.push_back(group_entry);
  // Sent while the relay is out of reach, so that it is still queued too.
  relay->submit_hook = [](const Id&, const testing::Blob&) {
    return std::optional(tp::TransportError::network("down"));
  };
  ASSERT_EQ(alice.handle_command(send(bob_hex, "late")), kUnit);
  relay->submit_hook = nullptr;
  // A group reply queued for Bob borrowed the seq of the message logged after it, here
  // Bob's own "reply"; it is no part of the conversation either.
  const OutboxEntry borrowed{bob_id, {4, 5}, alice.log[1].seq};
  ASSERT_EQ(alice.log[1].text, "reply");
  alice.outbox.push_back(borrowed);
  ASSERT_EQ(alice.outbox.size(), 3u);

  EXPECT_EQ(alice.handle_command(cmd("delete_for_everyone", arg("peer", bob_hex))), kUnit);
  std::vector<std::string> left;
  for (const ChatMessage& m : alice.log)
    left.push_back(m.text);
  EXPECT_EQ(left, (std::vector<std::string>{"other", "group"}));
  EXPECT_FALSE(alice.contacts.contains(bob_id));
  EXPECT_TRUE(alice.client.has_session(bob_id));
  EXPECT_EQ(alice.outbox, (std::vector<OutboxEntry>{group_entry, borrowed}));

  const Value result = poll(bob);
  ASSERT_EQ(result["messages"].size(), 1u);
  EXPECT_EQ(result["messages"][0]["text"], kNotice);
  EXPECT_EQ(result["messages"][0]["direction"], "incoming");
  EXPECT_EQ(result["messages"][0]["peer"], alice_hex);
  EXPECT_EQ(kNotice.size(), 51u);
  ASSERT_EQ(bob.log.size(), 2u);
  EXPECT_EQ(bob.log[0].text, "other");
  EXPECT_EQ(bob.log[1].text, kNotice);
  EXPECT_TRUE(bob.contacts.contains(alice_id));
  // No receipt for the notice.
  EXPECT_TRUE(relay->queues[alice_id].empty());
}

TEST_F(Receipts, DeleteForEveryoneAllCountsThePeers) {
  AppController fresh = AppController::create(testing::fake_transport(relay));
  EXPECT_EQ(fresh.delete_for_everyone_all().dump(),
            R"({"failures":0,"groups_ended":0,"peers_wiped":0})");

  // Bob has a session, Carol only a card, Dave is blocked.
  connect();
  AppController carol = AppController::create(testing::fake_transport(relay));
  AppController dave = AppController::create(testing::fake_transport(relay));
  ASSERT_EQ(carol.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(dave.handle_command(cmd("publish_self")), kUnit);
  const Id carol_id = carol.client.account_id();
  const Id dave_id = dave.client.account_id();
  ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", hex_encode(carol_id)))),
            kUnit);
  ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", hex_encode(dave_id)))),
            kUnit);
  alice.blocked.insert(dave_id);
  for (const Id& id : {bob_id, carol_id, dave_id})
    alice.push_message(Direction::Outgoing, id, "x", std::nullopt, std::nullopt);

  EXPECT_EQ(alice.delete_for_everyone_all().dump(),
            R"({"failures":1,"groups_ended":0,"peers_wiped":2})");
  EXPECT_EQ(alice.contacts.size(), 1u);
  EXPECT_TRUE(alice.contacts.contains(dave_id));
  ASSERT_EQ(alice.log.size(), 1u);
  EXPECT_EQ(alice.log[0].peer, hex_encode(dave_id));
  EXPECT_EQ(poll(bob)["messages"][0]["text"], kNotice);
  EXPECT_EQ(poll(carol)["messages"][0]["text"], kNotice);
  EXPECT_TRUE(relay->queues[dave_id].empty());
}

}  // namespace
}  // namespace orvalin::app

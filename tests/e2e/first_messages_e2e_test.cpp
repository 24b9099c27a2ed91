// First messages through the real relay: one published card serves everyone who fetched
// it, however many start from it and whenever its owner polls; a replayed first message
// opens nothing; a card older than its keys' lifetime loses only what was built from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controller_fixture.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/client.hpp"

namespace orvalin::e2e {
namespace {

using platform::json::Value;
namespace tp = client::transport;

using Recording = RecordingTransport;

class FirstMessagesE2e : public RelayE2e {
 protected:
  // A party whose transport the test holds too.
  std::unique_ptr<Party> recorded(Recording*& out) {
    auto transport = std::make_unique<Recording>(relay_transport(*relay_));
    out = transport.get();
    return std::make_unique<Party>(Party{app::AppController::create(std::move(transport))});
  }
  std::unique_ptr<Party> fresh() { return std::make_unique<Party>(party()); }

  static void says(Party& from, const std::string& to, const std::string& text) {
    ASSERT_EQ(from.ask(send(to, text)), kUnit) << text;
  }
  // What a poll brought, sorted, so that arrival order does not matter.
  static std::vector<std::string> heard(Party& p) {
    auto t = p.poll_texts();
    std::sort(t.begin(), t.end());
    return t;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Which of these envelopes are first messages. A first message adds an Olm pre-key
  // header to what a session message carries, which puts the short texts used here into the
  // next larger padding bucket; receipts and the like are session messages too.
  static std::vector<std::size_t> first_messages(
      const std::vector<std::vector<std::uint8_t>>& envelopes) {
    std::size_t smallest = SIZE_MAX;
    for (const auto& e : envelopes)
      smallest = std::min(smallest, e.size());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      if (envelopes[i].size() > smallest) out.push_back(i);
    }
    return out;
  }
};

// Several people add one card and write, before its owner polls and after it; each is
// heard exactly once, and each hears the reply.
TEST_F(FirstMessagesE2e, EveryoneWhoAddedOneCardIsHeard) {
  auto bob = fresh();
  ASSERT_EQ(bob->ask(cmd("publish_self")), kUnit);
  const std::string bob_id = bob->id();
  std::vector<std::unique_ptr<Party>> early, late;
  for (int i = 0; i < 3; ++i)
    early.push_back(fresh());
  for (int i = 0; i < 3; ++i)
    late.push_back(fresh());
  for (auto* group : {&early, &late})
    for (auto& p : *group) {
      ASSERT_EQ(p->ask(cmd("publish_self")), kUnit);
      ASSERT_EQ(p->ask(add_contact(bob_id)), kUnit);
    }

  // Three write before Bob polls.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < early.size(); ++i) {
    says(*early[i], bob_id, "early " + std::to_string(i));
    expected.push_back("early " + std::to_string(i));
  }
  EXPECT_EQ(heard(*bob), sorted(expected));
  // Three who added the card before then write after it: one, then Bob polls (and
  // publishes a new card), then the other two.
  says(*late[0], bob_id, "late 0");
  EXPECT_EQ(heard(*bob), std::vector<std::string>{"late 0"});
  says(*late[1], bob_id, "late 1");
  says(*late[2], bob_id, "late 2");
  EXPECT_EQ(heard(*bob), sorted({"late 1", "late 2"}));

  // Everyone's next message, and Bob's replies.
  expected.clear();
  for (auto* group : {&early, &late})
    for (auto& p : *group) {
      says(*p, bob_id, "again from " + p->id());
      expected.push_back("again from " + p->id());
    }
  EXPECT_EQ(heard(*bob), sorted(expected));
  for (auto* group : {&early, &late})
    for (auto& p : *group) {
      says(*bob, p->id(), "reply");
      EXPECT_EQ(p->poll_texts(), std::vector<std::string>{"reply"});
    }
  EXPECT_TRUE(bob->poll_texts().empty());
}

// Two people each add Bob by a pairing code (a code serves once, so each has their own:
// the second replaces the first one's card) and two by his username; all four write before
// Bob polls.
TEST_F(FirstMessagesE2e, CodesAndAUsernameServeTwoPeopleEach) {
  auto bob = fresh();
  ASSERT_EQ(bob->ask(cmd("publish_self")), kUnit);
  const std::string bob_id = bob->id();
  const std::string name = "bob" + bob_id.substr(0, 10);
  const Value claimed =
      bob->ask_value(request(Value{{"cmd", "claim_username"}, {"username", name}}));
  ASSERT_EQ(claimed["ok"], true) << claimed.dump();
  const auto by_code = [&] {
    const Value code = bob->ask_value(cmd("pairing_code"));
    EXPECT_EQ(code["ok"], true) << code.dump();
    return Value{{"cmd", "add_by_pairing"}, {"code", code["result"]["code"]}};
  };
  const Value by_name{{"cmd", "add_by_username"}, {"username", name}};
  const struct {
    const char* how;
    Value request;
  } rows[] = {
      {"code 0", by_code()}, {"code 1", by_code()}, {"name 0", by_name}, {"name 1", by_name}};

  std::vector<std::unique_ptr<Party>> senders;
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    auto p = fresh();
    ASSERT_EQ(p->ask(cmd("publish_self")), kUnit);
    const Value added = p->ask_value(request(row.request));
    ASSERT_EQ(added["ok"], true) << added.dump();
    ASSERT_EQ(added["result"]["account_id"], bob_id);
    says(*p, bob_id, row.how);
    expected.push_back(row.how);
    senders.push_back(std::move(p));
  }
  EXPECT_EQ(heard(*bob), sorted(expected));
  for (auto& p : senders) {
    says(*bob, p->id(), "reply");
    EXPECT_EQ(p->poll_texts(), std::vector<std::string>{"reply"});
  }
}

// An accepted first message sent again, after many other envelopes and after a restart,
// opens nothing: no second copy, and the conversation goes on.
TEST_F(FirstMessagesE2e, AReplayedFirstMessageOpensNothing) {
  Recording* wire = nullptr;
  auto alice = recorded(wire);
  auto bob = fresh();
  introduce(*alice, *bob);
  const std::string bob_id = bob->id();
  const std::string alice_id = alice->id();
  says(*alice, bob_id, "first");
  ASSERT_EQ(wire->submitted.size(), 1U);
  const auto first = wire->submitted.front();
  EXPECT_EQ(bob->poll_texts(), std::vector<std::string>{"first"});

  const auto replay = [&] {
    std::array<std::uint8_t, 32> route{};
    const auto raw = app::parse_id(bob_id).value();
    std::copy(raw.begin(), raw.end(), route.begin());
    ASSERT_TRUE(relay_transport(*relay_)->submit(route, first));
  };
  for (int i = 0; i < 300; ++i)
    says(*alice, bob_id, "filler " + std::to_string(i));
  EXPECT_EQ(bob->poll_texts().size(), 300U);
  // A conversation started online starts once.
  EXPECT_EQ(first_messages(wire->submitted), std::vector<std::size_t>{0});
  replay();
  EXPECT_TRUE(bob->poll_texts().empty());

  std::array<std::uint8_t, 32> key{};
  key.fill(0x35);
  auto saved = bob->controller.to_encrypted_snapshot(key);
  ASSERT_TRUE(saved);
  auto restored =
      app::AppController::from_encrypted_snapshot(relay_transport(*relay_), *saved, key);
  ASSERT_TRUE(restored);
  Party bob2{std::move(*restored)};
  replay();
  EXPECT_TRUE(bob2.poll_texts().empty());
  says(*alice, bob_id, "still here");
  EXPECT_EQ(bob2.poll_texts(), std::vector<std::string>{"still here"});
  says(bob2, alice_id, "and back");
  EXPECT_EQ(alice->poll_texts(), std::vector<std::string>{"and back"});
  const auto history = bob2.history(alice_id);
  EXPECT_EQ(std::count(history.begin(), history.end(), "first"), 1);
}

// A first message built offline from a stored card that was replaced a week before, its
// keys gone, is sent again over a fresh session once the sender finds the card replaced:
// at its next message while the directory answers (ahead of that message), or at its poll
// once the relay is back, before anything queued leaves. Whether or not the receiver holds
// the sender, nothing is lost, everything arrives once and in the order written, and the
// sender sees it delivered; a restart between changes nothing. A card still the newest
// serves offline as online, and nothing starts again.
TEST_F(FirstMessagesE2e, AWeekOldCardLosesNothing) {
  const struct {
    const char* how;
    int offline_messages;
    bool restart;
    bool expired;
    bool relay_down;  // else only the directory
    bool holds_sender;
  } rows[] = {{"online next", 1, false, true, false, false},
              {"online next, the sender held", 1, false, true, false, true},
              {"after a restart", 1, true, true, false, false},
              {"two offline", 2, true, true, false, false},
              {"the relay down", 1, false, true, true, false},
              {"the relay down, the sender held", 2, true, true, true, true},
              {"card still the newest", 1, true, false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    Recording* wire = nullptr;
    auto alice = recorded(wire);
    auto bob = fresh();
    ASSERT_EQ(alice->ask(cmd("publish_self")), kUnit);
    ASSERT_EQ(bob->ask(cmd("publish_self")), kUnit);
    const std::string bob_id = bob->id();
    const std::string alice_id = alice->id();
    ASSERT_EQ(alice->ask(add_contact(bob_id)), kUnit);
    if (row.holds_sender) {
      ASSERT_EQ(bob->ask(add_contact(alice_id)), kUnit);
    }
    // Bob moves on to a new card, and a week passes.
    if (row.expired) {
      ASSERT_EQ(bob->ask(cmd("publish_self")), kUnit);
    }
    ShiftedClock later(row.expired ? client::kKeptCardLifetimeS + 60 : 0);
    (row.relay_down ? wire->relay_down : wire->directory_down) = true;
    std::vector<std::string> offline;
    for (int i = 0; i < row.offline_messages; ++i) {
      offline.push_back("offline " + std::to_string(i));
      says(*alice, bob_id, offline.back());
    }
    // Bob polls only after the next message where his card stays the directory's: the poll
    // replaces a card whose keys were used.
    if (row.expired) {
      EXPECT_TRUE(bob->poll_texts().empty());
    }
    std::vector<std::vector<std::uint8_t>> sent = std::move(wire->submitted);
    if (row.restart) {
      std::array<std::uint8_t, 32> key{};
      key.fill(0x36);
      auto saved = alice->controller.to_encrypted_snapshot(key);
      ASSERT_TRUE(saved);
      auto transport = std::make_unique<Recording>(relay_transport(*relay_));
      wire = transport.get();
      auto restored =
          app::AppController::from_encrypted_snapshot(std::move(transport), *saved, key);
      ASSERT_TRUE(restored);
      alice = std::make_unique<Party>(Party{std::move(*restored)});
    }
    wire->directory_down = false;
    wire->relay_down = false;
    // Back online, the sender's first act: a poll when the relay was down, else a text.
    if (row.relay_down) {
      EXPECT_TRUE(alice->poll_texts().empty());
    }

    const std::vector<std::string> online{"online 0", "online 1", "online 2"};
    for (const auto& text : online)
      says(*alice, bob_id, text);
    std::vector<std::string> written = offline;
    written.insert(written.end(), online.begin(), online.end());
    EXPECT_EQ(heard(*bob), sorted(written));
    if (!row.holds_sender) {
      ASSERT_EQ(bob->ask(add_contact(alice_id)), kUnit);
    }
    says(*bob, alice_id, "reply");
    EXPECT_EQ(alice->poll_texts(), std::vector<std::string>{"reply"});
    says(*alice, bob_id, "after the reply");
    EXPECT_EQ(bob->poll_texts(), std::vector<std::string>{"after the reply"});
    EXPECT_TRUE(alice->controller.started_offline.empty());
    EXPECT_TRUE(alice->poll_texts().empty());
    EXPECT_TRUE(bob->poll_texts().empty());

    // Both sides hold the same conversation, in the order it was written, and the sender
    // sees everything delivered.
    std::vector<std::string> all = written;
    all.insert(all.end(), {"reply", "after the reply"});
    EXPECT_EQ(alice->history(bob_id), all);
    EXPECT_EQ(bob->history(alice_id), all);
    const Value log = alice->ask_value(request(Value{{"cmd", "history"}, {"peer", bob_id}}));
    for (const Value& m : log["result"]["messages"])
      if (m["direction"] == "outgoing") {
        EXPECT_EQ(m["delivered"], true) << m.dump();
      }
    if (!row.expired) {
      // Nothing started again: one first message in all.
      sent.insert(sent.end(), wire->submitted.begin(), wire->submitted.end());
      EXPECT_EQ(first_messages(sent), std::vector<std::size_t>{0});
    }
  }
}

// A contact added before someone else started a session writes later, and is heard.
TEST_F(FirstMessagesE2e, AnEarlierContactWritesAfterAnother) {
  auto bob = fresh();
  auto erin = fresh();
  auto frank = fresh();
  ASSERT_EQ(bob->ask(cmd("publish_self")), kUnit);
  const std::string bob_id = bob->id();
  for (auto* p : {erin.get(), frank.get()})
    ASSERT_EQ(p->ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(erin->ask(add_contact(bob_id)), kUnit);
  ASSERT_EQ(frank->ask(add_contact(bob_id)), kUnit);
  says(*frank, bob_id, "frank");
  EXPECT_EQ(bob->poll_texts(), std::vector<std::string>{"frank"});
  says(*erin, bob_id, "erin");
  EXPECT_EQ(bob->poll_texts(), std::vector<std::string>{"erin"});
}

}  // namespace
}  // namespace orvalin::e2e

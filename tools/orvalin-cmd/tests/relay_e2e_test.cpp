// Controllers driven only through command text, against the real relay over HTTPS: in
// this process through handle_command, and as orvalin-cmd processes with their own
// state directories.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "controller_fixture.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/test_support/files.hpp"
#include "processes.hpp"
#include "relay_process.hpp"
#include "state_dir.hpp"

namespace orvalin::tools {
namespace {

using namespace std::chrono_literals;
using app::AppController;
using e2e::add_contact;
using e2e::cmd;
using e2e::kUnit;
using e2e::parsed;
using e2e::Party;
using e2e::request;
using e2e::send;
using e2e::texts;
using platform::json::Value;
namespace tp = client::transport;
namespace fs = std::filesystem;

AppController controller_for(const std::string& url, const std::string& ca_file) {
  return AppController::create(
      std::make_unique<tp::RelayTransport>(url, e2e::transport_options(ca_file)));
}

class RelayE2e : public e2e::RelayE2e {
 protected:
  static std::vector<std::string> cmd_args(const fs::path& state) {
    return {"--relay",      relay_->base_url(), "--state",
            state.string(), "--ca-file",        relay_->ca_file()};
  }
};

TEST_F(RelayE2e, AddByAccountIdAndTalkBothWays) {
  Party alice = party(), bob = party();
  ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(bob.ask(cmd("publish_self")), kUnit);
  const std::string alice_id = alice.id(), bob_id = bob.id();

  EXPECT_EQ(alice.ask(request(Value{{"cmd", "can_send"}, {"peer", bob_id}})),
            R"({"ok":true,"result":{"can_send":false}})");
  ASSERT_EQ(alice.ask(add_contact(bob_id)), kUnit);
  EXPECT_EQ(alice.ask(request(Value{{"cmd", "can_send"}, {"peer", bob_id}})),
            R"({"ok":true,"result":{"can_send":true}})");
  ASSERT_EQ(alice.ask(send(bob_id, "hello bob")), kUnit);
  ASSERT_EQ(alice.ask(send(bob_id, "second")), kUnit);

  const Value polled = bob.ask_value(cmd("poll"));
  ASSERT_EQ(polled["ok"], true) << polled.dump();
  const Value& got = polled["result"]["messages"];
  EXPECT_EQ(texts(got), (std::vector<std::string>{"hello bob", "second"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["peer"], alice_id);
  EXPECT_EQ(got[0]["direction"], "incoming");

  // Bob answers over the session Alice started; he never added her card.
  ASSERT_EQ(bob.ask(send(alice_id, "hi alice")), kUnit);
  EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"hi alice"});
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{});

  // Both logs hold the conversation in order, from each side.
  const Value log = alice.ask_value(cmd("log"))["result"]["messages"];
  EXPECT_EQ(texts(log), (std::vector<std::string>{"hello bob", "second", "hi alice"}));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["direction"], "outgoing");
  EXPECT_EQ(log[0]["pending"], false);
  EXPECT_EQ(log[2]["direction"], "incoming");

  const Value alice_sn =
      alice.ask_value(request(Value{{"cmd", "safety_number"}, {"peer", bob_id}}));
  ASSERT_EQ(alice_sn["ok"], true) << alice_sn.dump();
  ASSERT_EQ(bob.ask(add_contact(alice_id)), kUnit);
  EXPECT_EQ(bob.ask(request(Value{{"cmd", "safety_number"}, {"peer", alice_id}})), alice_sn.dump());
}

TEST_F(RelayE2e, AddByPairingCode) {
  Party alice = party(), bob = party();
  // A first message opens only when the sender's card is in the directory.
  ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(bob.ask(cmd("publish_self")), kUnit);
  const Value code = bob.ask_value(cmd("pairing_code"));
  ASSERT_EQ(code["ok"], true) << code.dump();
  const std::string text = code["result"]["code"];
  ASSERT_FALSE(text.empty());

  EXPECT_EQ(alice.ask(request(Value{{"cmd", "add_by_pairing"}, {"code", text}})),
            R"({"ok":true,"result":{"account_id":")" + bob.id() + R"("}})");
  ASSERT_EQ(alice.ask(send(bob.id(), "paired")), kUnit);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"paired"});
  // A code is used up by its first redemption.
  Party carol = party();
  EXPECT_EQ(carol.ask(request(Value{{"cmd", "add_by_pairing"}, {"code", text}})),
            R"({"ok":false,"error":"client error: no contact card in the directory"})");
}

TEST_F(RelayE2e, AddByUsernameAmongThree) {
  Party alice = party(), bob = party(), carol = party();
  ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(bob.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(carol.ask(cmd("publish_self")), kUnit);
  EXPECT_EQ(bob.ask(request(Value{{"cmd", "claim_username"}, {"username", " Bob_E2E "}})),
            R"({"ok":true,"result":{"status":"created","username":"bob_e2e"}})");
  EXPECT_EQ(bob.ask(request(Value{{"cmd", "claim_username"}, {"username", "bob_e2e"}})),
            R"({"ok":true,"result":{"status":"already_owned","username":"bob_e2e"}})");
  EXPECT_EQ(carol.ask(request(Value{{"cmd", "claim_username"}, {"username", "bob_e2e"}})),
            R"({"ok":true,"result":{"status":"taken","username":"bob_e2e"}})");
  EXPECT_EQ(carol.ask(request(Value{{"cmd", "claim_username"}, {"username", "carol_e2e"}})),
            R"({"ok":true,"result":{"status":"created","username":"carol_e2e"}})");

  // The first look-up trusts the relay's directory key and pins it; later ones check
  // against the pin.
  EXPECT_EQ(alice.ask(request(Value{{"cmd", "add_by_username"}, {"username", "BOB_e2e"}})),
            R"({"ok":true,"result":{"account_id":")" + bob.id() + R"(","tofu":true}})");
  EXPECT_EQ(alice.ask(request(Value{{"cmd", "add_by_username"}, {"username", "carol_e2e"}})),
            R"({"ok":true,"result":{"account_id":")" + carol.id() + R"(","tofu":false}})");
  const Value unknown =
      alice.ask_value(request(Value{{"cmd", "add_by_username"}, {"username", "nobody_here"}}));
  EXPECT_EQ(unknown["ok"], false);

  ASSERT_EQ(alice.ask(send(bob.id(), "to bob")), kUnit);
  ASSERT_EQ(alice.ask(send(carol.id(), "to carol")), kUnit);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"to bob"});
  EXPECT_EQ(carol.poll_texts(), std::vector<std::string>{"to carol"});
  ASSERT_EQ(carol.ask(send(alice.id(), "from carol")), kUnit);
  EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"from carol"});
}

TEST_F(RelayE2e, RestoredControllerContinuesTheConversation) {
  Party alice = party(), bob = party();
  ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(bob.ask(cmd("publish_self")), kUnit);
  const std::string alice_id = alice.id(), bob_id = bob.id();
  ASSERT_EQ(alice.ask(add_contact(bob_id)), kUnit);
  ASSERT_EQ(alice.ask(send(bob_id, "before")), kUnit);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"before"});

  const std::array<std::uint8_t, 32> key{7};
  auto sealed = bob.controller.to_encrypted_snapshot(key);
  ASSERT_TRUE(sealed.ok());
  const std::string log_before = bob.ask(cmd("log"));
  bob.controller = controller_for("http://127.0.0.1:9", "");  // the old one is gone
  auto restored = AppController::from_encrypted_snapshot(
      std::make_unique<tp::RelayTransport>(relay_->base_url(),
                                           e2e::transport_options(relay_->ca_file())),
      *sealed, key);
  ASSERT_TRUE(restored.ok());
  Party bob_again{std::move(*restored)};
  EXPECT_EQ(bob_again.id(), bob_id);
  EXPECT_EQ(bob_again.ask(cmd("log")), log_before);

  ASSERT_EQ(bob_again.ask(send(alice_id, "after restore")), kUnit);
  ASSERT_EQ(alice.ask(send(bob_id, "still there?")), kUnit);
  EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"after restore"});
  EXPECT_EQ(bob_again.poll_texts(), std::vector<std::string>{"still there?"});
}

// The relay goes away while Alice writes: her messages wait in the outbox and reach Bob in
// order once the relay is back on the same port and data.
TEST(RelayRestart, PendingMessagesAreFlushedInOrder) {
  e2e::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.failure();
  Party alice{controller_for(relay.base_url(), relay.ca_file())};
  Party bob{controller_for(relay.base_url(), relay.ca_file())};
  ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(bob.ask(cmd("publish_self")), kUnit);
  const std::string alice_id = alice.id(), bob_id = bob.id();
  ASSERT_EQ(alice.ask(add_contact(bob_id)), kUnit);
  ASSERT_EQ(alice.ask(send(bob_id, "one")), kUnit);

  relay.stop();
  ASSERT_EQ(alice.ask(send(bob_id, "two")), kUnit);
  ASSERT_EQ(alice.ask(send(bob_id, "three")), kUnit);
  Value log = alice.ask_value(cmd("log"))["result"]["messages"];
  ASSERT_EQ(texts(log), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(log[0]["pending"], false);
  EXPECT_EQ(log[1]["pending"], true);
  EXPECT_EQ(log[2]["pending"], true);
  const Value down = alice.ask_value(cmd("poll"));
  EXPECT_EQ(down["ok"], false);
  EXPECT_EQ(down.value("error", std::string()).rfind("transport failed: ", 0), 0u) << down.dump();

  ASSERT_TRUE(relay.restart()) << relay.failure();
  const Value flushed = alice.ask_value(cmd("poll"));
  ASSERT_EQ(flushed["ok"], true) << flushed.dump();
  EXPECT_EQ(flushed["result"]["updated"], Value::array({bob_id}));
  log = alice.ask_value(cmd("log"))["result"]["messages"];
  ASSERT_EQ(log.size(), 3u);
  for (const Value& m : log)
    EXPECT_EQ(m["pending"], false) << m.dump();

  // "one" was stored before the stop and survived it.
  EXPECT_EQ(bob.poll_texts(), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(bob.ask(send(alice_id, "all three")), kUnit);
  EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"all three"});
}

// What a relay outage used to lose without a word, each in its shortest sequence: the relay
// stops and starts again on the same port and data, every party in this process.
class RelayOutage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.ok()) << relay.failure(); }
  Party party() { return Party{controller_for(relay.base_url(), relay.ca_file())}; }
  // A group created by `creator` with every one of `members` joined.
  std::string group_of(Party& creator, std::vector<Party*> members) {
    Value ids = Value::array();
    for (Party* m : members)
      ids.push_back(m->id());
    const Value made = creator.ask_value(
        request(Value{{"cmd", "create_group"}, {"name", "Crew"}, {"members", ids}}));
    EXPECT_EQ(made["ok"], true) << made.dump();
    for (Party* m : members)
      m->poll();
    creator.poll();
    for (Party* m : members)
      m->poll();
    return made["result"]["group"];
  }
  // Each message of the log as [text, pending].
  static std::vector<std::pair<std::string, bool>> sent(Party& p, const std::string& peer) {
    std::vector<std::pair<std::string, bool>> out;
    const Value history = p.ask_value(request(Value{{"cmd", "history"}, {"peer", peer}}));
    for (const Value& m : history["result"]["messages"])
      if (m["direction"] == "outgoing") out.emplace_back(m["text"], m["pending"]);
    return out;
  }
  // The account as a restart finds it: saved and opened again.
  void restart(Party& p) {
    const std::array<std::uint8_t, 32> key{7};
    auto sealed = p.controller.to_encrypted_snapshot(key);
    ASSERT_TRUE(sealed);
    auto back = AppController::from_encrypted_snapshot(
        std::make_unique<tp::RelayTransport>(relay.base_url(),
                                             e2e::transport_options(relay.ca_file())),
        *sealed, key);
    ASSERT_TRUE(back);
    p.controller = std::move(*back);
  }
  // A restart two hours later, as its first poll finds the log: a one-hour timer is past.
  void two_hours_later(Party& p) {
    restart(p);
    for (app::ChatMessage& m : p.controller.log.edit_all())
      m.ts -= 7200;
    p.poll();
  }
  static std::string set_timer(const std::string& peer, int secs) {
    return request(Value{{"cmd", "set_disappearing"}, {"peer", peer}, {"secs", secs}});
  }
  e2e::RelayProcess relay;
};

// A timer switched on while a message waits in the outbox reaches the peer behind it, and
// the message stays on both sides.
TEST_F(RelayOutage, ATimerSetWhileAMessageWaitsLeavesItOnBothSides) {
  Party alice = party(), bob = party();
  e2e::introduce(alice, bob);
  ASSERT_EQ(alice.ask(send(bob.id(), "hello")), kUnit);
  bob.poll();
  alice.poll();
  relay.stop();
  ASSERT_EQ(alice.ask(send(bob.id(), "m0")), kUnit);
  ASSERT_TRUE(relay.restart()) << relay.failure();
  ASSERT_EQ(
      alice.ask(request(Value{{"cmd", "set_disappearing"}, {"peer", bob.id()}, {"secs", 3600}})),
      kUnit);
  alice.poll();
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"m0"});
  alice.poll();
  two_hours_later(alice);
  two_hours_later(bob);
  EXPECT_EQ(alice.history(bob.id()), (std::vector<std::string>{"hello", "m0"}));
  EXPECT_EQ(bob.history(alice.id()), (std::vector<std::string>{"hello", "m0"}));
  const Value log = alice.ask_value(cmd("log"))["result"]["messages"];
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["delivered"], true);
}

// A message ends the same on both sides whatever reaches whom first once its timer is
// switched off: each side keeps it for the timer it was written under, and nothing written
// after the timer went off goes.
TEST_F(RelayOutage, MessagesEndTheSameOnBothSidesWhenATimerGoesOff) {
  struct Case {
    const char* name;
    // Alice's timer is on and both sides know it; Bob has everything Alice sent.
    std::function<void(Party& alice, Party& bob)> act;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"switched off before it expired",
       [](Party& alice, Party& bob) {
         ASSERT_EQ(alice.ask(send(bob.id(), "m1")), kUnit);
         bob.poll();
         ASSERT_EQ(alice.ask(set_timer(bob.id(), 0)), kUnit);
       },
       {"hello"}},
      {"written before the off reached the writer, a restart between",
       [this](Party& alice, Party& bob) {
         ASSERT_EQ(bob.ask(send(alice.id(), "b1")), kUnit);
         ASSERT_EQ(alice.ask(set_timer(bob.id(), 0)), kUnit);
         restart(alice);
         alice.poll();
       },
       {"hello"}},
      {"expired on one side before the off arrived",
       [this](Party& alice, Party& bob) {
         ASSERT_EQ(alice.ask(send(bob.id(), "m1")), kUnit);
         bob.poll();
         two_hours_later(bob);
         ASSERT_EQ(alice.ask(set_timer(bob.id(), 0)), kUnit);
       },
       {"hello"}},
      {"written once it was off",
       [](Party& alice, Party& bob) {
         ASSERT_EQ(alice.ask(send(bob.id(), "m1")), kUnit);
         ASSERT_EQ(alice.ask(set_timer(bob.id(), 0)), kUnit);
         ASSERT_EQ(alice.ask(send(bob.id(), "m2")), kUnit);
         bob.poll();
         ASSERT_EQ(bob.ask(send(alice.id(), "b2")), kUnit);
       },
       {"hello", "m2", "b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Party alice = party(), bob = party();
    e2e::introduce(alice, bob);
    ASSERT_EQ(alice.ask(send(bob.id(), "hello")), kUnit);
    bob.poll();
    ASSERT_EQ(alice.ask(set_timer(bob.id(), 3600)), kUnit);
    bob.poll();
    alice.poll();
    c.act(alice, bob);
    for (int round = 0; round < 2; ++round) {
      bob.poll();
      alice.poll();
    }
    two_hours_later(alice);
    two_hours_later(bob);
    EXPECT_EQ(alice.history(bob.id()), c.kept);
    EXPECT_EQ(bob.history(alice.id()), c.kept);
  }
}

// A relay that takes only so many more submissions and then none, as if out of reach; a
// negative count takes all.
class SubmissionsLeft final : public tp::ForwardingTransport {
 public:
  SubmissionsLeft(std::unique_ptr<tp::Transport> inner, std::shared_ptr<int> left)
      : ForwardingTransport(std::move(inner)), left_(std::move(left)) {}
  tp::TransportResult<void> submit(tp::Route route, tp::Bytes ciphertext) override {
    if (*left_ == 0) return Err(tp::TransportError::network("out of reach"));
    if (*left_ > 0) --*left_;
    return ForwardingTransport::submit(route, ciphertext);
  }

 private:
  std::shared_ptr<int> left_;
};

// A text that could not be opened and is sent again after the receiver switched a timer on
// keeps, on both sides, the timer it was written under; also when the copy leaves a poll
// later than what says its timer, and the receiver restarts in between.
TEST_F(RelayOutage, ATextSentAgainAfterATimerChangeKeepsItsWritersTimer) {
  for (const bool held_back : {false, true}) {
    SCOPED_TRACE(held_back ? "the copy held back" : "the copy with its timer");
    const auto left = std::make_shared<int>(-1);
    Party alice = party();
    Party bob{AppController::create(
        std::make_unique<SubmissionsLeft>(e2e::relay_transport(relay), left))};
    e2e::introduce(alice, bob);
    // Bob's text goes on a session started offline from Alice's card, which is still the
    // directory's when he is back, so he sends nothing again unasked; Alice replaces it and
    // drops its keys a week later.
    relay.stop();
    ASSERT_EQ(bob.ask(send(alice.id(), "b1")), kUnit);
    ASSERT_TRUE(relay.restart()) << relay.failure();
    bob.poll();
    ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
    const e2e::ShiftedClock later(8 * 24 * 3600);
    // Alice cannot open it and asks; her timer reaches Bob before he answers.
    alice.poll();
    ASSERT_EQ(alice.ask(set_timer(bob.id(), 3600)), kUnit);
    if (held_back) {
      // The answer to the timer and what says the copy's timer leave; the copy waits.
      *left = 2;
      bob.poll();
      ASSERT_EQ(bob.controller.outbox.size(), 1u);
      alice.poll();
      restart(alice);
      *left = -1;
    }
    for (int round = 0; round < 3; ++round) {
      bob.poll();
      alice.poll();
    }
    ASSERT_EQ(alice.history(bob.id()), std::vector<std::string>{"b1"});
    two_hours_later(alice);
    two_hours_later(bob);
    EXPECT_EQ(alice.history(bob.id()), std::vector<std::string>{"b1"});
    EXPECT_EQ(bob.history(alice.id()), std::vector<std::string>{"b1"});
  }
}

// A directory that misses once: the next fetch of the card it is armed with fails as if out
// of reach, while the relay's queue answers.
class CardFetchMissedOnce final : public tp::ForwardingTransport {
 public:
  CardFetchMissedOnce(std::unique_ptr<tp::Transport> inner,
                      std::shared_ptr<std::optional<std::string>> armed)
      : ForwardingTransport(std::move(inner)), armed_(std::move(armed)) {}
  tp::TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_card(
      std::span<const std::uint8_t, 32> account_id) override {
    if (*armed_ == app::hex_encode(account_id)) {
      armed_->reset();
      return Err(tp::TransportError::network("missed"));
    }
    return ForwardingTransport::fetch_card(account_id);
  }

 private:
  std::shared_ptr<std::optional<std::string>> armed_;
};

// A text or a file in chunks written offline, from a stored card, to someone who has not
// added the writer, is kept while the directory misses the writer's card and filed a poll
// later, after the writer's timer, which went out on a session from the directory's newer
// card: it keeps on both sides the timer it was written under.
TEST_F(RelayOutage, WhatIsFiledLateKeepsTheTimerItWasWrittenUnder) {
  const std::string file(600000, 'f');
  const struct {
    std::string request, shown;
  } cases[] = {
      {send("", "b1"), "b1"},
      {request(Value{
           {"cmd", "send_attachment"},
           {"name", "f.bin"},
           {"mime", "application/octet-stream"},
           {"data_b64", platform::crypto::to_base64(std::span(
                            reinterpret_cast<const std::uint8_t*>(file.data()), file.size()))}}),
       "\U0001F4CE f.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const auto armed = std::make_shared<std::optional<std::string>>();
    Party alice{AppController::create(
        std::make_unique<CardFetchMissedOnce>(e2e::relay_transport(relay), armed))};
    Party bob = party();
    ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
    ASSERT_EQ(bob.ask(cmd("publish_self")), kUnit);
    ASSERT_EQ(bob.ask(add_contact(alice.id())), kUnit);
    // Bob holds Alice's card from before this one.
    ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
    relay.stop();
    Value written = parsed(c.request);
    written["peer"] = alice.id();
    ASSERT_EQ(bob.ask_value(request(written))["ok"], true);
    ASSERT_TRUE(relay.restart()) << relay.failure();
    ASSERT_EQ(bob.ask(set_timer(alice.id(), 3600)), kUnit);
    *armed = bob.id();
    EXPECT_TRUE(alice.poll_texts().empty());
    // What was kept, with the timer it came under, survives a restart.
    restart(alice);
    EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{c.shown});
    bob.poll();
    two_hours_later(alice);
    two_hours_later(bob);
    EXPECT_EQ(alice.history(bob.id()), std::vector<std::string>{c.shown});
    EXPECT_EQ(bob.history(alice.id()), std::vector<std::string>{c.shown});
  }
}

// A group message written while the relay is out of reach, to a member whose card was
// never fetched, goes once the card can be fetched, and is no longer pending then.
TEST_F(RelayOutage, AGroupMessageWaitsForAMembersCard) {
  Party carol = party(), alice = party(), bob = party();
  e2e::introduce(carol, alice);
  e2e::introduce(carol, bob);
  const std::string group = group_of(carol, {&alice, &bob});
  relay.stop();
  ASSERT_EQ(bob.ask(request(Value{{"cmd", "group_send"}, {"group", group}, {"text", "g1"}})),
            kUnit);
  EXPECT_EQ(sent(bob, group), (std::vector<std::pair<std::string, bool>>{{"g1", true}}));
  ASSERT_TRUE(relay.restart()) << relay.failure();
  bob.poll();
  EXPECT_EQ(sent(bob, group), (std::vector<std::pair<std::string, bool>>{{"g1", false}}));
  EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"g1"});
  EXPECT_EQ(carol.poll_texts(), std::vector<std::string>{"g1"});
}

// A group message goes to a member over a session started from a card whose keys the
// member drops a week after it was replaced: written while the relay is out of reach, from
// the member's stored card, or written from the directory's card and fetched by the member
// only once that card is over a week replaced. The member cannot open it and asks; no
// receipt says a group message arrived, so it is sealed again then, and shows once.
TEST_F(RelayOutage, AGroupMessageOnASessionTheMemberCannotOpenIsSentAgainWhenAsked) {
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "started offline" : "started from the directory's card");
    Party carol = party(), alice = party(), bob = party();
    e2e::introduce(carol, alice);
    e2e::introduce(carol, bob);
    e2e::introduce(alice, bob);
    const std::string group = group_of(carol, {&alice, &bob});
    std::optional<e2e::ShiftedClock> later;
    if (offline) {
      ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
      later.emplace(8 * 24 * 3600);
      relay.stop();
    }
    ASSERT_EQ(bob.ask(request(Value{{"cmd", "group_send"}, {"group", group}, {"text", "g1"}})),
              kUnit);
    if (offline) {
      ASSERT_TRUE(relay.restart()) << relay.failure();
    } else {
      ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
      later.emplace(8 * 24 * 3600);
    }
    // Bob's copies leave, Alice asks, Bob answers, Alice takes it.
    for (int round = 0; round < 3; ++round) {
      bob.poll();
      alice.poll();
    }
    const auto shown = [&](const std::string& text) {
      const std::vector<std::string> history = alice.history(group);
      return std::count(history.begin(), history.end(), text);
    };
    EXPECT_EQ(shown("g1"), 1);
    EXPECT_EQ(carol.poll_texts(), std::vector<std::string>{"g1"});
    EXPECT_EQ(sent(bob, group), (std::vector<std::pair<std::string, bool>>{{"g1", false}}));
    // The session Alice started is the one both use now.
    ASSERT_EQ(bob.ask(request(Value{{"cmd", "group_send"}, {"group", group}, {"text", "g2"}})),
              kUnit);
    bob.poll();
    alice.poll();
    EXPECT_EQ(shown("g1"), 1);
    EXPECT_EQ(shown("g2"), 1);
  }
}

// An invitation answered before the conversation with the creator was deleted still
// joins, the group then reaches its new member, and adding the creator again works.
TEST_F(RelayOutage, DeletingTheCreatorBeforeTheWelcomeStillJoins) {
  for (const char* deletion : {"delete_conversation", "delete_for_everyone"}) {
    SCOPED_TRACE(deletion);
    Party carol = party(), alice = party();
    e2e::introduce(carol, alice);
    ASSERT_EQ(carol.ask(send(alice.id(), "hi")), kUnit);
    alice.poll();
    const Value made = carol.ask_value(
        request(Value{{"cmd", "create_group"}, {"name", "Crew"}, {"members", {alice.id()}}}));
    ASSERT_EQ(made["ok"], true) << made.dump();
    const std::string group = made["result"]["group"];
    alice.poll();
    ASSERT_EQ(alice.ask(request(Value{{"cmd", deletion}, {"peer", carol.id()}})), kUnit);
    carol.poll();
    alice.poll();
    const Value flags = alice.ask_value(cmd("conversation_flags"))["result"]["groups"];
    ASSERT_TRUE(flags.contains(group)) << flags.dump();
    ASSERT_EQ(carol.ask(request(Value{{"cmd", "group_send"}, {"group", group}, {"text", "all"}})),
              kUnit);
    EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"all"});
    ASSERT_EQ(alice.ask(add_contact(carol.id())), kUnit);
    ASSERT_EQ(alice.ask(send(carol.id(), "back")), kUnit);
    EXPECT_EQ(carol.poll_texts(), std::vector<std::string>{"back"});
  }
}

// A card the directory did not take while it was out of reach is offered again by the next
// poll, so someone new reaches the account after the card before it has aged out.
TEST_F(RelayOutage, ACardThatFailedToUploadIsUploadedByTheNextPoll) {
  Party alice = party(), dave = party();
  ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(dave.ask(cmd("publish_self")), kUnit);
  relay.stop();
  EXPECT_EQ(alice.ask_value(cmd("publish_self"))["ok"], false);
  ASSERT_TRUE(relay.restart()) << relay.failure();
  alice.poll();
  // Past the week a replaced card is kept.
  constexpr std::int64_t kEightDays = 8 * 24 * 3600;
  client::shift_clock_for_tests(kEightDays);
  ASSERT_EQ(dave.ask(add_contact(alice.id())), kUnit);
  ASSERT_EQ(dave.ask(send(alice.id(), "first")), kUnit);
  const std::vector<std::string> got = alice.poll_texts();
  client::shift_clock_for_tests(-kEightDays);
  EXPECT_EQ(got, std::vector<std::string>{"first"});
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two orvalin-cmd processes; one is stopped and started again on its state directory.
TEST_F(RelayE2e, ToolKeepsTheAccountAcrossRuns) {
  test_support::TempDir dir;
  const fs::path alice_state = dir.path() / "alice", bob_state = dir.path() / "bob";
  testing::CmdProcess bob(cmd_args(bob_state), dir.path() / "bob.err");
  std::string alice_id;
  {
    testing::CmdProcess alice(cmd_args(alice_state), dir.path() / "alice.err");
    ASSERT_EQ(alice.ask(cmd("publish_self")), kUnit);
    ASSERT_EQ(bob.ask(cmd("publish_self")), kUnit);
    alice_id = parsed(*alice.ask(cmd("account_id")))["result"]["account_id"];
    const std::string bob_id = parsed(*bob.ask(cmd("account_id")))["result"]["account_id"];
    ASSERT_EQ(alice.ask(add_contact(bob_id)), kUnit);
    ASSERT_EQ(alice.ask(send(bob_id, "first run")), kUnit);
    EXPECT_EQ(alice.finish(), 0);
  }
  const auto polled = bob.ask(cmd("poll"));
  ASSERT_TRUE(polled);
  EXPECT_EQ(texts(parsed(*polled)["result"]["messages"]), std::vector<std::string>{"first run"});
  ASSERT_EQ(bob.ask(send(alice_id, "while you were away")), kUnit);

  testing::CmdProcess alice(cmd_args(alice_state), dir.path() / "alice2.err");
  EXPECT_EQ(parsed(*alice.ask(cmd("account_id")))["result"]["account_id"], alice_id);
  const auto back = alice.ask(cmd("poll"));
  ASSERT_TRUE(back);
  EXPECT_EQ(texts(parsed(*back)["result"]["messages"]),
            std::vector<std::string>{"while you were away"});
  EXPECT_EQ(texts(parsed(*alice.ask(cmd("log")))["result"]["messages"]),
            (std::vector<std::string>{"first run", "while you were away"}));
  EXPECT_EQ(alice.finish(), 0);
  EXPECT_EQ(bob.finish(), 0);
}

// Each save draws a fresh nonce, so the snapshot file changes exactly when one was written.
TEST_F(RelayE2e, ToolSavesAfterStateChangesOnly) {
  test_support::TempDir dir;
  const fs::path state = dir.path() / "state";
  testing::CmdProcess tool(cmd_args(state), dir.path() / "err");
  const std::string peer(64, 'c');
  struct Step {
    std::string request;
    bool saved;
  };
  // The first answer means the tool has started and saved its new account.
  ASSERT_TRUE(tool.ask(cmd("account_id")));
  const Step steps[] = {
      {cmd("publish_self"), true},
      {cmd("account_id"), false},
      {cmd("log"), false},
      {"not json", false},
      {request(Value{{"cmd", "can_send"}, {"peer", peer}}), false},
      // Nothing queued, nothing sent, and the card just published keeps its key.
      {cmd("poll"), false},
      {request(Value{{"cmd", "set_verified"}, {"peer", peer}}), true},
      {R"({"cmd":"unset_verified","peer":")" + peer + R"(","x":1,"x":2})", true},
      // Named but malformed: saved all the same, as the desktop host does.
      {cmd("send"), true},
      {request(Value{{"cmd", "safety_number"}, {"peer", peer}}), false},
  };
  std::vector<std::uint8_t> before = file_bytes(state / kSnapshotFile);
  ASSERT_FALSE(before.empty());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    ASSERT_TRUE(tool.ask(step.request));
    const std::vector<std::uint8_t> after = file_bytes(state / kSnapshotFile);
    EXPECT_EQ(after != before, step.saved);
    before = after;
  }
  EXPECT_EQ(tool.finish(), 0);
}

TEST_F(RelayE2e, ToolNeverStartsOverAnAccountItCannotOpen) {
  test_support::TempDir dir;
  const fs::path state = dir.path() / "state";
  {
    testing::CmdProcess tool(cmd_args(state), dir.path() / "err");
    ASSERT_EQ(tool.ask(cmd("publish_self")), kUnit);
    EXPECT_EQ(tool.finish(), 0);
  }
  const fs::path snapshot = state / kSnapshotFile;
  std::vector<std::uint8_t> damaged = file_bytes(snapshot);
  ASSERT_GT(damaged.size(), 40u);
  damaged[30] ^= 1;
  ASSERT_TRUE(write_file_atomically(snapshot, damaged).ok());
  {
    testing::CmdProcess tool(cmd_args(state), dir.path() / "err");
    EXPECT_FALSE(tool.ask(cmd("account_id")));
    EXPECT_EQ(tool.finish(), 1);
  }
  std::ifstream err(dir.path() / "err");
  const std::string message{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
  EXPECT_NE(message.find("encrypted snapshot could not be restored"), std::string::npos) << message;
  EXPECT_EQ(file_bytes(snapshot), damaged);

  // Without the key beside it the snapshot cannot be opened either.
  damaged[30] ^= 1;
  ASSERT_TRUE(write_file_atomically(snapshot, damaged).ok());
  fs::remove(state / kRootKeyFile);
  {
    testing::CmdProcess tool(cmd_args(state), dir.path() / "err");
    EXPECT_FALSE(tool.ask(cmd("account_id")));
    EXPECT_EQ(tool.finish(), 1);
  }
  EXPECT_EQ(file_bytes(snapshot), damaged);
  EXPECT_FALSE(fs::exists(state / kRootKeyFile));
}

}  // namespace
}  // namespace orvalin::tools

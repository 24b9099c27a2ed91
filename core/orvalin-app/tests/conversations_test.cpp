/*
 * Drives the conversation commands of AppController (flags, mute, block, pin, history, clear,
 * delete) as JSON text through handle_command and checks the exact answers next to the
 * controller's fields. State is mostly planted straight into those fields or with push_message, so
 * that a test can pick ids, ages and flags that real traffic would not give. Where delivery
 * matters, Alice sends, the shared relay queues, and Bob's poll picks the message up. The relay's
 * submit counter and queues show whether a command sent anything. Several tests also check what a
 * command must leave alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app_test_support.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/json/json.hpp"
#include "strangers.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;

// The texts of the messages a "history" or "log" answer lists, in answer order.
std::vector<std::string> texts(AppController& c, const std::string& request) {
  auto v = platform::json::parse(c.handle_command(request));
  EXPECT_TRUE(v);
  std::vector<std::string> out;
  // A refused command gives an empty list without a test failure, so a test that expects an empty
  // list and also needs success has to check the answer separately. "poll" answers have the same
  // messages array and are read through here too.
  if (!v || (*v)["ok"] != true) return out;
  for (const Value& m : (*v)["result"]["messages"])
    out.push_back(m["text"]);
  return out;
}

// Two accounts on one relay with their cards published; Alice holds Bob's card.
class Conversations : public TwoAccounts {
 protected:
  void SetUp() override { introduce(); }

  std::vector<std::string> history(AppController& c, const std::string& peer) {
    return texts(c, cmd("history", arg("peer", peer)));
  }
};

TEST_F(Conversations, FreshAccountFlags) {
  // Compared as whole text, so key order and empty forms count too: maps are {} and sets are [],
  // an unset username is null rather than "", and read receipts start out on.
  EXPECT_EQ(bob.handle_command(cmd("conversation_flags")),
            R"({"ok":true,"result":{"aliases":{},"blocked":[],"disappearing":{},"groups":{},)"
            R"("muted":[],"my_username":null,"pinned":[],"read_receipts":true,"verified":[]}})");
}

// Each id repeats a fill byte of its own, so a value that lands under the wrong key changes the
// text. The fields are written directly, because only the answer's form is tested here.
TEST_F(Conversations, FlagsShowEveryFieldWithHexKeys) {
  const Id g = id_of(0x22);
  // Inserted with 0xb0 before 0x0a, while the expected text has 0x0a first: aliases come out in
  // key order, not in insertion order.
  bob.aliases[id_of(0xb0)] = "zed";
  bob.aliases[id_of(0x0a)] = "amy";
  // The largest 64-bit unsigned value. It must come out digit for digit, which fails if the number
  // passes through a double or a signed type.
  bob.disappearing[id_of(0x0c)] = 18446744073709551615ull;
  bob.disappearing[id_of(0x01)] = 60;
  // Members are given as 03, 02 and expected in that same order, unlike the sorted maps. The
  // quotes in the name must come out escaped.
  bob.groups[g] =
      GroupMeta{"Team \"A\"", id_of(0x03), {id_of(0x03), id_of(0x02)}, {id_of(0x04)}, true};
  bob.muted.insert(id_of(0x05));
  bob.blocked.insert(id_of(0x06));
  bob.pinned.insert(id_of(0x07));
  bob.verified.insert(id_of(0x08));
  bob.my_username = "bob_1";
  bob.send_read_receipts = false;
  const auto h = [](std::uint8_t fill) { return "\"" + hex_encode(id_of(fill)) + "\""; };
  EXPECT_EQ(bob.handle_command(cmd("conversation_flags")),
            R"({"ok":true,"result":{"aliases":{)" + h(0x0a) + R"(:"amy",)" + h(0xb0) +
                R"(:"zed"},"blocked":[)" + h(0x06) + R"(],"disappearing":{)" + h(0x01) + ":60," +
                h(0x0c) + R"(:18446744073709551615},"groups":{)" + h(0x22) + R"(:{"creator":)" +
                h(0x03) + R"(,"ended":true,"members":[)" + h(0x03) + "," + h(0x02) +
                R"(],"name":"Team \"A\"","pending":[)" + h(0x04) + R"(]}},"muted":[)" + h(0x05) +
                R"(],"my_username":"bob_1","pinned":[)" + h(0x07) +
                R"(],"read_receipts":false,"verified":[)" + h(0x08) + "]}}");
  EXPECT_FALSE(bob.dirty);
}

// The rows run in order on one controller and build on each other: the second mute meets an id
// already in the set, the second unmute one already gone. Both must still answer success.
TEST_F(Conversations, SettingsParseTheIdAndSetOrClearTheirSet) {
  const std::string stranger = hex_encode(id_of(0xc4));
  struct Case {
    std::string request;
    std::string answer;
    // A pointer to member picks which of the controller's sets the row checks, so one loop serves
    // muted, blocked and pinned.
    std::set<Id> AppController::*field;
    bool present_after;
  };
  // The flag is a bare JSON boolean, not a string, so it is spliced in by hand with its own
  // leading comma.
  const std::string on = ",\"on\":true";
  const std::string off = ",\"on\":false";
  const Case cases[] = {
      // Upper case names the same id; repeats are no error.
      {cmd("mute", arg("peer", upper(stranger))), kUnit, &AppController::muted, true},
      {cmd("mute", arg("peer", stranger)), kUnit, &AppController::muted, true},
      {cmd("unmute", arg("peer", stranger)), kUnit, &AppController::muted, false},
      {cmd("unmute", arg("peer", stranger)), kUnit, &AppController::muted, false},
      {cmd("block", arg("peer", stranger)), kUnit, &AppController::blocked, true},
      {cmd("block", arg("peer", stranger)), kUnit, &AppController::blocked, true},
      {cmd("unblock", arg("peer", upper(stranger))), kUnit, &AppController::blocked, false},
      {cmd("set_pinned", arg("peer", stranger) + on), kUnit, &AppController::pinned, true},
      {cmd("set_pinned", arg("peer", stranger) + on), kUnit, &AppController::pinned, true},
      {cmd("set_pinned", arg("peer", stranger) + off), kUnit, &AppController::pinned, false},
      {cmd("set_pinned", arg("peer", stranger) + off), kUnit, &AppController::pinned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(alice.handle_command(c.request), c.answer);
    EXPECT_EQ((alice.*c.field).contains(id_of(0xc4)), c.present_after);
  }
  // The rows above changed three sets, yet dirty must be false once the commands have returned.
  EXPECT_FALSE(alice.dirty);
}

TEST_F(Conversations, RefusedIdsChangeNothing) {
  const std::string good = hex_encode(id_of(0xc4));
  // The first three have a wrong length: one digit short, one too long, empty. The last three keep
  // the right length and put a space, an "x" or a "g" among the digits, so a length check alone
  // would let them through.
  const std::string bad_ids[] = {
      good.substr(1),        good + "0",          "", " " + good.substr(1),
      "0x" + good.substr(2), "g" + good.substr(1)};
  const std::string commands[] = {
      "mute", "unmute", "block", "unblock", "delete_conversation", "clear_history"};
  // The valid id is given a message, a mute and a block first. If a bad id were trimmed or
  // repaired into this one, unmute, unblock or clear_history would remove something and the
  // comparisons below would fail.
  alice.push_message(Direction::Incoming, id_of(0xc4), "kept", std::nullopt, std::nullopt);
  alice.muted.insert(id_of(0xc4));
  alice.blocked.insert(id_of(0xc4));
  const auto before_log = alice.log;
  for (const std::string& id : bad_ids) {
    SCOPED_TRACE(id);
    for (const std::string& name : commands)
      EXPECT_EQ(alice.handle_command(cmd(name, arg("peer", id))), kBadId) << name;
    // Kept out of the loop because set_pinned takes a second argument, which is valid here, so
    // that the id is the reason for the refusal.
    EXPECT_EQ(alice.handle_command(cmd("set_pinned", arg("peer", id) + ",\"on\":true")), kBadId);
  }
  EXPECT_EQ(alice.log, before_log);
  EXPECT_EQ(alice.muted, std::set<Id>{id_of(0xc4)});
  EXPECT_EQ(alice.blocked, std::set<Id>{id_of(0xc4)});
  EXPECT_TRUE(alice.pinned.empty());
  EXPECT_TRUE(alice.contacts.contains(bob_id));
}

TEST_F(Conversations, BlockingAStrangerIsListedAndSendsNothing) {
  // Every submit now fails with a network error, so the send below still answers success but
  // leaves its entry in the outbox. That gives the test something queued for Bob that blocking him
  // could wrongly drop.
  relay->submit_hook = [](const Id&, const testing::Blob&) {
    return std::optional(client::transport::TransportError::network("down"));
  };
  ASSERT_EQ(alice.handle_command(cmd("send", arg("peer", bob_hex) + arg("text", "queued"))), kUnit);
  ASSERT_EQ(alice.outbox.size(), 1u);
  const auto outbox = alice.outbox;
  // Read after the failed send, so that only a submit made by the block commands can change the
  // count.
  const int submits = relay->submit_calls;
  const std::string stranger = hex_encode(id_of(0x5e));

  EXPECT_EQ(alice.handle_command(cmd("block", arg("peer", stranger))), kUnit);
  EXPECT_EQ(alice.handle_command(cmd("block", arg("peer", bob_hex))), kUnit);
  auto flags = platform::json::parse(alice.handle_command(cmd("conversation_flags")));
  ASSERT_TRUE(flags);
  std::vector<std::string> listed;
  for (const Value& id : (*flags)["result"]["blocked"])
    listed.push_back(id);
  // Bob's id is not a fixed value, so its place relative to the 0x5e id is unknown. Sorting both
  // lists makes the comparison independent of the order.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected{stranger, bob_hex};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(alice.outbox, outbox);
  EXPECT_EQ(relay->submit_calls, submits);
  EXPECT_TRUE(alice.contacts.contains(bob_id));
  EXPECT_EQ(texts(alice, cmd("history", arg("peer", bob_hex))), std::vector<std::string>{"queued"});
}

// The peer is compared as text with the stored lower-case hex and is not parsed as an id. The
// upper-case form of 0xab therefore finds nothing, although mute and block accept it, and
// malformed text gives an empty list instead of an error.
TEST_F(Conversations, HistoryMatchesThePeerTextExactly) {
  alice.push_message(Direction::Outgoing, bob_id, "b1", std::nullopt, std::nullopt);
  alice.push_message(Direction::Incoming, id_of(0xab), "other", std::nullopt, std::nullopt);
  alice.push_message(Direction::Incoming, bob_id, "b2", std::nullopt, std::nullopt);
  struct Case {
    std::string peer;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {bob_hex, {"b1", "b2"}},
      {hex_encode(id_of(0xab)), {"other"}},
      {upper(hex_encode(id_of(0xab))), {}},
      {"", {}},
      {bob_hex.substr(1), {}},
      {bob_hex + " ", {}},
      {"not an id", {}},
      {hex_encode(id_of(0xcd)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    // The first 33 characters run up to the opening bracket of messages. This proves that the
    // answer is a success, which an empty list from history() would not show.
    EXPECT_EQ(alice.handle_command(cmd("history", arg("peer", c.peer))).substr(0, 33),
              R"({"ok":true,"result":{"messages":[)");
    EXPECT_EQ(history(alice, c.peer), c.texts);
  }
}

TEST_F(Conversations, HistoryMessagesCarryTheResultForm) {
  // The returned message is kept because seq and ts are set by the controller and must be put into
  // the expected text. The digest and the three status flags are expected at their defaults.
  const ChatMessage m = alice.push_message(Direction::Incoming, bob_id, "x",
                                           Attachment{"a.txt", "text/plain", "eA=="}, "f");
  EXPECT_EQ(alice.handle_command(cmd("history", arg("peer", bob_hex))),
            R"({"ok":true,"result":{"messages":[{"att":{"data_b64":"eA==","mime":"text/plain",)"
            R"("name":"a.txt"},"delivered":false,"digest":"","direction":"incoming","from":"f",)"
            R"("peer":")" +
                bob_hex + R"(","pending":false,"read":false,"seq":)" + std::to_string(m.seq) +
                R"(,"text":"x","ts":)" + std::to_string(m.ts) + "}]}}");
}

// The answer is written a message at a time; its text must be the dump of the whole tree,
// also for texts that need escapes or are not valid UTF-8, and for an empty conversation.
TEST_F(Conversations, HistoryIsTheTextOfItsWholeTree) {
  const Id other = id_of(0xab);
  const Id quiet = id_of(0xcd);
  // The fourth text is joined from pieces because a std::string made from a single literal would
  // stop at the nul byte. In it, ff and fe can never occur in UTF-8, and c3 opens a two-byte
  // sequence that the nul then breaks.
  const std::string texts_in[] = {
      "plain",
      "quote \" backslash \\ slash / tab \t newline \n bell \x07 del \x7f",
      "héllo — 👥 \xe2\x80\xae isolated",
      std::string("bad \xff\xfe utf-8 \xc3") + '\0' + "after nul",
      "",
  };
  for (const std::string& t : texts_in) {
    alice.push_message(Direction::Outgoing, bob_id, t, std::nullopt, std::nullopt);
    alice.push_message(Direction::Incoming, other, t, std::nullopt, std::nullopt);
  }
  alice.push_message(Direction::Incoming, bob_id, "file",
                     Attachment{"n\"a\xffme.png", "image/png", "iVBORw0KGgo="}, "from \x01");
  // A ts of 1 is far more than 60 seconds ago, so this message must be missing from the answer. It
  // covers the writer skipping an entry, while the earlier messages to the same peer are fresh and
  // stay.
  alice.disappearing[other] = 60;
  alice.push_message(Direction::Incoming, other, "expired", std::nullopt, std::nullopt);
  alice.log.back().ts = 1;
  for (const Id& peer : {bob_id, other, quiet}) {
    SCOPED_TRACE(hex_encode(peer));
    const std::string hex = hex_encode(peer);
    ResultValue list = ResultValue::array();
    // Builds the expected list independently of the command: the log in its own order, filtered by
    // peer and without the one expired text. The peer quiet matches nothing and gives the tree
    // with an empty array.
    for (const ChatMessage& m : alice.log)
      if (m.peer == hex && m.text != "expired") list.push_back(to_result_value(m));
    ResultValue tree = ResultValue::object();
    tree["messages"] = std::move(list);
    EXPECT_EQ(alice.handle_command(cmd("history", arg("peer", hex))),
              CommandResponse::success(std::move(tree)).to_json());
  }
}

TEST_F(Conversations, HistoryHidesExpiredMessagesThatLogStillLists) {
  const Id timed = id_of(0x11);
  const Id untimed = id_of(0x12);
  alice.disappearing[timed] = 60;
  // A timer of 0 counts as no timer, so the message aged 1000000 seconds in this conversation must
  // still be shown.
  alice.disappearing[untimed] = 0;
  struct Case {
    Id peer;
    std::string text;
    std::int64_t age;  // seconds before now; the message's ts is now minus this
    bool shown;
  };
  const Case cases[] = {
      {timed, "sixty", 60, false},         {timed, "old", 1000000, false},
      {timed, "thirty", 30, true},         {timed, "future", -3600, true},
      {timed, "epoch", 0, true},  // ts 0 below: never expires
      {untimed, "untimed", 1000000, true}, {bob_id, "no timer", 1000000, true},
  };
  // Taken once before the messages are stamped; the command reads the time later, so real ages can
  // only be a little higher. "sixty" is thus at least 60 seconds old and shows that reaching the
  // timer exactly already hides a message, while "thirty" has 30 seconds to spare.
  const std::int64_t now = now_unix_s();
  for (const Case& c : cases) {
    alice.push_message(Direction::Incoming, c.peer, c.text, std::nullopt, std::nullopt);
    alice.log.back().ts = c.text == "epoch" ? 0 : now - c.age;
  }
  std::vector<std::string> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto shown = history(alice, hex_encode(c.peer));
    EXPECT_EQ(std::find(shown.begin(), shown.end(), c.text) != shown.end(), c.shown);
    all.push_back(c.text);
  }
  // The log command must list every message in push order, and the log must keep its size: history
  // filters its answer and does not delete what has expired.
  EXPECT_EQ(texts(alice, cmd("log")), all);
  EXPECT_EQ(alice.log.size(), std::size(cases));
  EXPECT_FALSE(alice.dirty);
}

TEST_F(Conversations, DeleteConversationDropsMessagesAndCardOnly) {
  // A real send comes first because it sets up the session with Bob, which the deletion must not
  // end.
  ASSERT_EQ(alice.handle_command(cmd("send", arg("peer", bob_hex) + arg("text", "hi"))), kUnit);
  alice.push_message(Direction::Incoming, id_of(0xab), "other 1", std::nullopt, std::nullopt);
  alice.push_message(Direction::Incoming, bob_id, "bob 2", std::nullopt, std::nullopt);
  alice.push_message(Direction::Incoming, id_of(0xab), "other 2", std::nullopt, std::nullopt);
  alice.muted.insert(bob_id);
  alice.blocked.insert(bob_id);
  alice.verified.insert(bob_id);
  alice.pinned.insert(bob_id);
  alice.aliases[bob_id] = "bob";
  alice.disappearing[bob_id] = 3600;
  // An entry planted by hand stands for a message still waiting to go out; deleting the
  // conversation must not cancel it.
  alice.outbox.push_back(OutboxEntry{bob_id, {1, 2, 3}, 0});
  const auto outbox = alice.outbox;
  const int submits = relay->submit_calls;
  ASSERT_TRUE(alice.client.has_session(bob_id));

  EXPECT_EQ(alice.handle_command(cmd("delete_conversation", arg("peer", upper(bob_hex)))), kUnit);
  EXPECT_EQ(history(alice, bob_hex), std::vector<std::string>{});
  EXPECT_EQ(texts(alice, cmd("log")), (std::vector<std::string>{"other 1", "other 2"}));
  EXPECT_FALSE(alice.contacts.contains(bob_id));
  // The session still exists, as the next check shows, so losing the card is enough for this
  // refusal.
  EXPECT_EQ(alice.handle_command(cmd("safety_number", arg("peer", bob_hex))),
            R"({"ok":false,"error":"no session or contact card for that peer"})");
  EXPECT_TRUE(alice.client.has_session(bob_id));
  EXPECT_EQ(alice.outbox, outbox);
  EXPECT_EQ(relay->submit_calls, submits);
  // Settings belong to the peer, not to the conversation, so a blocked peer stays blocked and a
  // verified one stays verified after the deletion.
  EXPECT_TRUE(alice.muted.contains(bob_id) && alice.blocked.contains(bob_id) &&
              alice.verified.contains(bob_id) && alice.pinned.contains(bob_id));
  EXPECT_EQ(alice.aliases.at(bob_id), "bob");
  EXPECT_EQ(alice.disappearing.at(bob_id), 3600u);
  EXPECT_FALSE(alice.dirty);

  // Fetching the card again brings the safety number back.
  ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", bob_hex))), kUnit);
  EXPECT_EQ(alice.handle_command(cmd("safety_number", arg("peer", bob_hex))).substr(0, 11),
            R"({"ok":true,)");
}

TEST_F(Conversations, ANewIncomingMessageRecreatesADeletedConversation) {
  ASSERT_EQ(alice.handle_command(cmd("send", arg("peer", bob_hex) + arg("text", "one"))), kUnit);
  ASSERT_EQ(texts(bob, cmd("poll")), std::vector<std::string>{"one"});
  ASSERT_EQ(bob.handle_command(cmd("delete_conversation", arg("peer", alice_hex))), kUnit);
  EXPECT_EQ(history(bob, alice_hex), std::vector<std::string>{});

  // Alice sends again with no new introduction. Bob can still read her message after his deletion,
  // and his history starts over with "two" alone.
  ASSERT_EQ(alice.handle_command(cmd("send", arg("peer", bob_hex) + arg("text", "two"))), kUnit);
  ASSERT_EQ(texts(bob, cmd("poll")), std::vector<std::string>{"two"});
  EXPECT_EQ(history(bob, alice_hex), std::vector<std::string>{"two"});
}

TEST_F(Conversations, ClearHistoryKeepsTheCardSoTheConversationGoesOn) {
  ASSERT_EQ(alice.handle_command(cmd("send", arg("peer", bob_hex) + arg("text", "one"))), kUnit);
  alice.push_message(Direction::Incoming, id_of(0xab), "other", std::nullopt, std::nullopt);
  alice.aliases[bob_id] = "bob";
  EXPECT_EQ(alice.handle_command(cmd("clear_history", arg("peer", bob_hex))), kUnit);
  EXPECT_EQ(texts(alice, cmd("log")), std::vector<std::string>{"other"});
  EXPECT_TRUE(alice.contacts.contains(bob_id));
  EXPECT_EQ(alice.aliases.at(bob_id), "bob");
  EXPECT_FALSE(alice.dirty);

  // Works without add_contact because clearing, unlike deleting, left Bob's card in place.
  ASSERT_EQ(alice.handle_command(cmd("send", arg("peer", bob_hex) + arg("text", "two"))), kUnit);
  EXPECT_EQ(history(alice, bob_hex), std::vector<std::string>{"two"});
  // Bob polls here for the first time, so he gets both texts: clearing Alice's history takes
  // nothing back from the relay.
  EXPECT_EQ(texts(bob, cmd("poll")), (std::vector<std::string>{"one", "two"}));
}

// Someone Bob replied to without adding them is no stranger, whatever happens to the log:
// a cleared history or a timer leaves them trusted; deleting the conversation makes them
// a stranger again. The record is bounded, the longest ago forgotten first.
TEST_F(Conversations, WhoTheUserWroteToIsKeptApartFromTheLog) {
  // Brings Bob back to the same start for each row: the record is emptied, Alice writes and is a
  // stranger, and Bob's answer ends that. The lambda must return void, since the ASSERT macros
  // leave it with a plain return.
  const auto reply = [&] {
    bob.written_to.clear();
    ASSERT_EQ(alice.handle_command(cmd("send", arg("peer", bob_hex) + arg("text", "hi"))), kUnit);
    ASSERT_EQ(texts(bob, cmd("poll")), std::vector<std::string>{"hi"});
    ASSERT_TRUE(detail::is_stranger(bob, alice_id));
    ASSERT_EQ(bob.handle_command(cmd("send", arg("peer", alice_hex) + arg("text", "hello"))),
              kUnit);
    ASSERT_FALSE(detail::is_stranger(bob, alice_id));
  };
  const struct {
    const char* name;
    std::function<void()> act;
    bool stranger;
  } rows[] = {
      {"history cleared",
       [&] { EXPECT_EQ(bob.handle_command(cmd("clear_history", arg("peer", alice_hex))), kUnit); },
       false},
      {"timer ran out",
       [&] {
         // Fakes the passing of time: the messages are dated to second 1 and given a 60-second
         // timer, so they ran out long ago. The poll that follows runs while the timer is still
         // set.
         bob.disappearing[alice_id] = 60;
         for (ChatMessage& m : bob.log.edit_all()) {
           m.ts = 1;
           m.timer = 60;
         }
         (void)texts(bob, cmd("poll"));
         // Removed so that the later rounds run without a timer. The history must stay empty even
         // after this.
         bob.disappearing.clear();
       },
       false},
      {"conversation deleted",
       [&] {
         EXPECT_EQ(bob.handle_command(cmd("delete_conversation", arg("peer", alice_hex))), kUnit);
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reply();
    row.act();
    // Every action must empty the history, so the different results on the next line cannot come
    // from what is left in the log.
    EXPECT_EQ(history(bob, alice_hex), std::vector<std::string>{});
    EXPECT_EQ(detail::is_stranger(bob, alice_id), row.stranger);
  }

  reply();
  // Alice is the only entry after reply(), so kMaxWrittenTo more peers make one too many and she,
  // as the oldest, must go. The counter is spread over two bytes to keep the ids distinct: i = 258
  // gives 1 and 2.
  for (std::uint32_t i = 0; i < AppController::kMaxWrittenTo; ++i) {
    Id other = id_of(0x77);
    other[0] = static_cast<std::uint8_t>(i >> 8);
    other[1] = static_cast<std::uint8_t>(i);
    bob.push_message(Direction::Outgoing, other, "m", std::nullopt, std::nullopt);
  }
  EXPECT_EQ(bob.written_to.size(), AppController::kMaxWrittenTo);
  EXPECT_TRUE(detail::is_stranger(bob, alice_id));
}

TEST_F(Conversations, GroupConversations) {
  const Id g = id_of(0x9a);
  const std::string g_hex = hex_encode(g);
  // A group's messages are stored with the group id as their peer, so history, clear_history and
  // delete_conversation take that id just as they take an account id.
  alice.groups[g] = GroupMeta{"Team", alice_id, {alice_id, bob_id}, {}, false};
  alice.push_message(Direction::Incoming, g, "group 1", std::nullopt, std::nullopt);
  alice.push_message(Direction::Incoming, bob_id, "bob", std::nullopt, std::nullopt);
  alice.push_message(Direction::Outgoing, g, "group 2", std::nullopt, std::nullopt);
  EXPECT_EQ(history(alice, g_hex), (std::vector<std::string>{"group 1", "group 2"}));

  // Clearing must leave this count unchanged, while deleting must raise it by exactly one, for the
  // single message to Bob, the only other member.
  const int submits = relay->submit_calls;
  // Clearing keeps the group and the other conversations.
  EXPECT_EQ(alice.handle_command(cmd("clear_history", arg("peer", upper(g_hex)))), kUnit);
  EXPECT_EQ(texts(alice, cmd("log")), std::vector<std::string>{"bob"});
  EXPECT_TRUE(alice.groups.contains(g));
  EXPECT_EQ(relay->submit_calls, submits);

  // Deleting it leaves the group: Alice created it, so she closes it for Bob, and the
  // group goes with its messages while the other conversations stay.
  alice.push_message(Direction::Incoming, g, "group 3", std::nullopt, std::nullopt);
  EXPECT_EQ(alice.handle_command(cmd("delete_conversation", arg("peer", upper(g_hex)))), kUnit);
  EXPECT_FALSE(alice.groups.contains(g));
  EXPECT_EQ(history(alice, g_hex), std::vector<std::string>{});
  EXPECT_EQ(texts(alice, cmd("log")), std::vector<std::string>{"bob"});
  EXPECT_EQ(relay->submit_calls, submits + 1);
  EXPECT_EQ(relay->queues[bob_id].size(), 1u);
  // The group must be gone altogether, not merely marked as ended, so leaving it again finds
  // nothing.
  EXPECT_EQ(alice.handle_command(cmd("leave_group", arg("group", g_hex))),
            R"({"ok":false,"error":"group error: no such group"})");
}

}  // namespace
}  // namespace orvalin::app

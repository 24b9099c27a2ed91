/*
 * Drives several app controllers over one fake relay through their JSON commands and checks how
 * groups are named, created, joined, written to, left and closed. The fixture publishes every
 * account's card and makes Bob and Carol mutual contacts of Alice, while Dave stays a stranger.
 * Membership moves on only as controllers poll, so tests call settle() when they need an exchange
 * finished and poll by hand when they need it stopped halfway. Results are read from the JSON
 * answers, the controllers' groups, contacts and log, and the relay's queues and submit counter.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app_test_support.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;

// The text is pasted in without JSON escaping, so it must hold no quote or backslash. Answers are
// compared as whole strings, key order included.
std::string group_error(const std::string& text) {
  return R"({"ok":false,"error":"group error: )" + text + "\"}";
}

// Built through the JSON library rather than by pasting, so a name with a tab in it reaches the
// controller properly escaped.
std::string create_request(const std::string& name, const std::vector<std::string>& members) {
  return platform::json::dump(Value{{"cmd", "create_group"}, {"name", name}, {"members", members}});
}
std::string group_send_request(const std::string& group, const std::string& text) {
  return platform::json::dump(Value{{"cmd", "group_send"}, {"group", group}, {"text", text}});
}
std::string leave_request(const std::string& group) {
  return platform::json::dump(Value{{"cmd", "leave_group"}, {"group", group}});
}

// Goes through the history command instead of reading the log, so it also shows that a group's hex
// id works as a peer. The answer must be a success; a group that was left gives an empty list.
std::vector<std::string> history(AppController& c, const std::string& peer) {
  std::vector<std::string> out;
  const Value v = answer(c, platform::json::dump(Value{{"cmd", "history"}, {"peer", peer}}));
  for (const Value& m : v["result"]["messages"])
    out.push_back(m["text"]);
  return out;
}

// The expected values fix the order of the steps: control characters go first, so the spaces
// around "\x01" meet and collapse into one; trimming comes before the cut. The limit counts code
// points: 47 x's and two "é" are 49 characters in 51 bytes and are cut to 48 characters in 49
// bytes.
TEST(GroupNames, AreCleanedToOneLineOfAtMost48Characters) {
  const std::string letters60(60, 'x');
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\x01b" would be
  // the single character 0x1b.
  const Case cases[] = {
      {"Team", "Team"},
      {"", "Group"},
      {" \t \t ", "Group"},
      {"\x01\x1f\x7f", "Group"},
      {"a\tb", "a b"},
      {"a\nb", "a b"},
      {"a\r\nb", "a b"},
      {"a    b", "a b"},
      {"  padded  ", "padded"},
      {"a\x01"
       "b",
       "ab"},
      {"a \x01 b", "a b"},
      // U+0085 is white space and a control character: a space, not dropped.
      {"a\u0085b", "a b"},
      {"a\u0080b", "ab"},
      {"a\u00a0b\u2003c\u3000d", "a b c d"},
      {letters60, std::string(48, 'x')},
      // Characters, not bytes.
      {std::string(30, 'x') + std::string(20, 'x') + "\u00e9", std::string(48, 'x')},
      {std::string(47, 'x') + "\u00e9\u00e9", std::string(47, 'x') + "\u00e9"},
      {std::string(47, 'x') + "\U0001F465", std::string(47, 'x') + "\U0001F465"},
      // A cut right after a space keeps the space.
      {std::string(47, 'x') + " yy", std::string(47, 'x') + " "},
      {"\xff"
       "a",
       "\uFFFD"
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_group_name(c.in), c.out);
  }
}

// A creator with two contacts on one relay; every card is in the directory.
class Groups : public TwoAccounts {
 protected:
  // Publishing comes first, so each card is in the directory before anyone is added. A fatal
  // failure during SetUp keeps the test body from running.
  void SetUp() override {
    for (AppController* c : {&alice, &bob, &carol, &dave})
      ASSERT_EQ(c->handle_command(R"({"cmd":"publish_self"})"), kUnit);
    for (AppController* c : {&bob, &carol}) {
      add(alice, *c);
      add(*c, alice);
    }
  }

  // Works in one direction only, so mutual contacts take two calls. A failed ASSERT returns from
  // this function alone; a test that must stop then wraps the call in ASSERT_NO_FATAL_FAILURE.
  static void add(AppController& who, AppController& whom) {
    ASSERT_EQ(who.handle_command(platform::json::dump(Value{
                  {"cmd", "add_contact"}, {"account_id", hex_encode(whom.client.account_id())}})),
              kUnit);
  }

  // Polls everyone until the relay holds nothing more.
  void settle() {
    // One controller's poll can queue an answer for another that has already polled in this round,
    // hence the repeats. The bound turns an exchange that never ends into a failure instead of a
    // hang.
    for (int round = 0; round < 8; ++round) {
      for (AppController* c : {&alice, &bob, &carol, &dave})
        EXPECT_EQ(answer(*c, R"({"cmd":"poll"})")["ok"], true);
      if (std::all_of(relay->queues.begin(), relay->queues.end(),
                      [](const auto& q) { return q.second.empty(); }))
        return;
    }
    ADD_FAILURE() << "the group never settled";
  }

  // Alice is always the creator. A refusal is recorded as a non-fatal failure and gives an empty
  // string, so the missing result is not read.
  std::string create(const std::vector<std::string>& members, const std::string& name = "Team") {
    const Value v = answer(alice, create_request(name, members));
    EXPECT_EQ(v["ok"], true) << v.dump();
    return v["ok"] == true ? v["result"]["group"].get<std::string>() : std::string();
  }

  // Members are initialised in declaration order after the base class, so the relay exists by now
  // and the ids below can be taken from finished controllers.
  AppController carol = AppController::create(fake_transport(relay));
  AppController dave = AppController::create(fake_transport(relay));
  Id carol_id = carol.client.account_id();
  Id dave_id = dave.client.account_id();
  std::string carol_hex = hex_encode(carol_id);
  std::string dave_hex = hex_encode(dave_id);
};

TEST_F(Groups, CreateGroupRefusalsCreateAndSendNothing) {
  // 14 + 1 + 1 = 16 entries but only two people besides Alice, so this list would pass if repeats
  // were removed before the count.
  std::vector<std::string> sixteen(14, bob_hex);
  sixteen.push_back(alice_hex);
  sixteen.push_back(carol_hex);
  // Used in upper case below: the error quotes the first ten characters as typed, not a normalised
  // form.
  const std::string stranger = hex_encode(id_of(0xd5));
  struct Case {
    std::vector<std::string> members;
    std::string answer;
  };
  const Case cases[] = {
      {{}, group_error("invite at least one contact")},
      {{alice_hex}, group_error("invite at least one contact")},
      {{upper(alice_hex), alice_hex}, group_error("invite at least one contact")},
      // The count is that of the list as given, repeats and the own id included.
      {sixteen, group_error("groups are capped at 16 members for now")},
      {{bob_hex, bob_hex.substr(1)}, kBadId},
      {{bob_hex, "not an id"}, kBadId},
      // The earlier, valid entry is not invited either.
      {{bob_hex, upper(stranger)},
       group_error(upper(stranger).substr(0, 10) + " is not a contact yet — add them first")},
      // Dave has a card in the directory but is no contact of Alice's.
      {{dave_hex, bob_hex},
       group_error(dave_hex.substr(0, 10) + " is not a contact yet — add them first")},
  };
  // Only the difference counts, whatever the fixture has already submitted.
  const int submits = relay->submit_calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.members));
    EXPECT_EQ(alice.handle_command(create_request("Team", c.members)), c.answer);
  }
  EXPECT_EQ(relay->submit_calls, submits);
  EXPECT_TRUE(alice.groups.empty());
  EXPECT_TRUE(alice.log.empty());
  // The MLS state is still unset, so a refusal is decided before any is created.
  EXPECT_FALSE(alice.mls);
  EXPECT_FALSE(alice.contacts.contains(dave_id));
}

TEST_F(Groups, CreateGroupInvitesEachContactOnceAndFilesTheNotice) {
  // Fifteen entries is the most a list may hold.
  std::vector<std::string> members{bob_hex, alice_hex, upper(bob_hex), bob_hex, carol_hex};
  // Five entries are there already, so ten more Carols make 15, one below the refused 16.
  while (members.size() < 15)
    members.push_back(carol_hex);
  const Value v = answer(alice, create_request("  Road\ttrip  ", members));
  ASSERT_EQ(v["ok"], true) << v.dump();
  const std::string g = v["result"]["group"];
  auto id = parse_id(g);
  ASSERT_TRUE(id);
  EXPECT_EQ(g, hex_encode(*id));
  // Only the creator is a member at first. The invitees wait in the pending list, once each and in
  // order of first appearance, and Alice's own entry is skipped.
  EXPECT_EQ(alice.groups.at(*id),
            (GroupMeta{"Road trip", alice_id, {alice_id}, {bob_id, carol_id}, false}));
  EXPECT_EQ(history(alice, g),
            std::vector<std::string>{"👥 Group “Road trip” created — invitations sent."});
  // A notice is stored as incoming but without a sender, which tells it apart from a member's
  // message.
  EXPECT_EQ(alice.log.back().direction, Direction::Incoming);
  EXPECT_FALSE(alice.log.back().from);
  // Bob is listed three times and Carol eleven, yet each has a single invitation waiting.
  EXPECT_EQ(relay->queues[bob_id].size(), 1u);
  EXPECT_EQ(relay->queues[carol_id].size(), 1u);
  EXPECT_EQ(alice.handle_command(R"({"cmd":"can_send","peer":")" + g + "\"}"),
            R"({"ok":true,"result":{"can_send":true}})");
}

TEST_F(Groups, EveryMemberSeesTheSameGroupAndTheMessagesOfTheOthers) {
  const std::string g = create({bob_hex, carol_hex});
  settle();
  const Id gid = *parse_id(g);
  // Vector equality includes order, so all three must agree on it: the creator first, then members
  // as they joined.
  const std::vector<Id> roster{alice_id, bob_id, carol_id};
  for (AppController* c : {&alice, &bob, &carol}) {
    ASSERT_TRUE(c->groups.contains(gid));
    EXPECT_EQ(c->groups.at(gid).members, roster);
    EXPECT_EQ(c->groups.at(gid).creator, alice_id);
    EXPECT_EQ(c->groups.at(gid).name, "Team");
    EXPECT_TRUE(c->groups.at(gid).pending.empty());
  }
  // Join notices for others appear at the creator only; Bob is told just of his own joining.
  EXPECT_EQ(history(bob, g), std::vector<std::string>{"👥 You joined “Team”."});
  EXPECT_EQ(history(alice, g),
            (std::vector<std::string>{"👥 Group “Team” created — invitations sent.",
                                      "👥 " + short_label(bob_id) + " joined.",
                                      "👥 " + short_label(carol_id) + " joined."}));
  // Bob and Carol were no contacts of each other; writing to the group makes them so.
  EXPECT_EQ(bob.handle_command(group_send_request(upper(g), "from bob")), kUnit);
  EXPECT_TRUE(bob.contacts.contains(carol_id));
  EXPECT_EQ(carol.handle_command(group_send_request(g, "from carol")), kUnit);
  EXPECT_EQ(alice.handle_command(group_send_request(g, "from alice")), kUnit);
  settle();

  struct Seen {
    AppController* who;
    std::vector<std::pair<std::string, std::string>> messages;  // text, from
  };
  // Each list leaves out the reader's own message and follows the order of sending. Notices are
  // filtered out below because they have no sender.
  const Seen seen[] = {
      {&alice, {{"from bob", bob_hex}, {"from carol", carol_hex}}},
      {&bob, {{"from carol", carol_hex}, {"from alice", alice_hex}}},
      {&carol, {{"from bob", bob_hex}, {"from alice", alice_hex}}},
  };
  for (const Seen& s : seen) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const ChatMessage& m : s.who->log)
      if (m.peer == g && m.direction == Direction::Incoming && m.from)
        got.emplace_back(m.text, *m.from);
    EXPECT_EQ(got, s.messages);
  }
  const ChatMessage& sent = *std::find_if(bob.log.begin(), bob.log.end(), [](const ChatMessage& m) {
    return m.direction == Direction::Outgoing;
  });
  EXPECT_EQ(sent.direction, Direction::Outgoing);
  EXPECT_EQ(sent.text, "from bob");
  // Nothing is pending since every member was reached. Even after all have polled, a group message
  // is not marked delivered and has no digest.
  EXPECT_FALSE(sent.pending);
  EXPECT_FALSE(sent.delivered);
  EXPECT_EQ(sent.digest, "");
}

TEST_F(Groups, AFanOutSavesOnceBeforeAnyMembersCopyLeaves) {
  const std::string g = create({bob_hex, carol_hex});
  settle();
  std::vector<std::string> events;
  // One save covers the whole fan-out. Were it to come after a submit, a crash in between could
  // leave a copy sent that the stored state knows nothing of.
  alice.set_durability_hook([&](const AppController&) -> Result<void, std::string> {
    events.push_back("save");
    return {};
  });
  // Returning nullopt reports no error, so the hook only records the order.
  relay->submit_hook = [&](const Id&,
                           const Blob&) -> std::optional<client::transport::TransportError> {
    events.push_back("submit");
    return std::nullopt;
  };
  EXPECT_EQ(alice.handle_command(group_send_request(g, "to all")), kUnit);
  EXPECT_EQ(events, (std::vector<std::string>{"save", "submit", "submit"}));
}

TEST_F(Groups, GroupSendRefusals) {
  const std::string g = create({bob_hex});
  settle();
  const Id gid = *parse_id(g);
  // Set by hand in Bob's copy alone; Alice's group stays open, so she can still send to him at the
  // end.
  bob.groups.at(gid).ended = true;
  const std::string unknown = hex_encode(id_of(0x44));
  // The longest text whose envelope still holds it.
  const std::string longest(580000, 'a');
  struct Case {
    AppController* who;
    std::string group;
    std::string answer;
    std::string text = "x";
  };
  // The cases separate a malformed id, a well-formed unknown one, a real group the sender is not
  // in, a closed group, and a text of 580001 bytes, one over the limit.
  const Case cases[] = {
      {&alice, g.substr(2), kBadId},
      {&alice, unknown, group_error("no such group")},
      {&carol, g, group_error("no such group")},
      {&bob, g, group_error("this group was closed")},
      {&alice, g,
       group_error("message text is longer than the 580000-byte limit of a group message"),
       longest + "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    // A full copy, so a refusal that changed an existing entry would show as well as one that
    // added a message.
    const auto log = c.who->log;
    const int submits = relay->submit_calls;
    EXPECT_EQ(c.who->handle_command(group_send_request(c.group, c.text)), c.answer);
    EXPECT_EQ(c.who->log, log);
    EXPECT_EQ(relay->submit_calls, submits);
  }
  EXPECT_FALSE(carol.mls);

  const int submits = relay->submit_calls;
  // Exactly 580000 bytes are accepted, and the single submit is Bob's copy.
  EXPECT_EQ(alice.handle_command(group_send_request(g, longest)), kUnit);
  EXPECT_EQ(relay->submit_calls, submits + 1);
  EXPECT_FALSE(alice.log.back().pending);
}

TEST_F(Groups, GroupSendMarksPendingOnlyWhenAMemberWasNotReached) {
  const std::string g = create({bob_hex});
  const Id gid = *parse_id(g);
  // Nobody joined yet: nothing to send, nothing pending.
  int submits = relay->submit_calls;
  // Bob is still only invited, so the member list holds Alice alone.
  EXPECT_EQ(alice.handle_command(group_send_request(g, "alone")), kUnit);
  EXPECT_EQ(relay->submit_calls, submits);
  EXPECT_FALSE(alice.log.back().pending);
  settle();

  // A member whose card cannot be fetched is missed; the others still get the message.
  alice.groups.at(gid).members.push_back(id_of(0x66));
  submits = relay->submit_calls;
  // The id added by hand has no published card. Bob's copy accounts for the one submit, and the
  // missed member makes the message pending.
  EXPECT_EQ(alice.handle_command(group_send_request(g, "partial")), kUnit);
  EXPECT_EQ(relay->submit_calls, submits + 1);
  EXPECT_TRUE(alice.log.back().pending);
  EXPECT_EQ(alice.log.back().text, "partial");
  settle();
  EXPECT_EQ(history(bob, g).back(), "partial");
}

TEST_F(Groups, CreatorLeavingEndsTheGroupForMembersButNotInvitees) {
  ASSERT_NO_FATAL_FAILURE(add(alice, dave));
  ASSERT_NO_FATAL_FAILURE(add(dave, alice));
  const std::string g = create({bob_hex, carol_hex, dave_hex});
  const Id gid = *parse_id(g);
  // Bob and Carol answer and join; Dave's answer waits at the relay.
  for (AppController* c : {&bob, &carol})
    (void)c->handle_command(R"({"cmd":"poll"})");
  (void)alice.handle_command(R"({"cmd":"poll"})");
  // Alice's poll took in Bob's and Carol's answers, and this second poll lets them finish joining.
  // Dave polls only after Alice has, so his answer stays queued and he remains pending.
  for (AppController* c : {&bob, &carol})
    (void)c->handle_command(R"({"cmd":"poll"})");
  (void)dave.handle_command(R"({"cmd":"poll"})");
  ASSERT_EQ(alice.groups.at(gid).pending, std::vector<Id>{dave_id});

  EXPECT_EQ(alice.handle_command(leave_request(upper(g))), kUnit);
  EXPECT_FALSE(alice.groups.contains(gid));
  // Leaving removes the group's messages as well as its entry, and the MLS group goes too, as the
  // next check shows.
  EXPECT_EQ(history(alice, g), std::vector<std::string>{});
  EXPECT_EQ(alice.mls->roster(gid).error(), mls::MlsError::GroupNotFound);
  // Dave had already fetched his invitation, so an empty queue means no closing message was sent
  // to him.
  EXPECT_EQ(relay->queues[dave_id].size(), 0u);
  // Dave's late key package finds no group.
  const int submits = relay->submit_calls;
  EXPECT_EQ(answer(alice, R"({"cmd":"poll"})")["result"]["messages"], Value::array());
  EXPECT_EQ(relay->submit_calls, submits);

  for (AppController* c : {&bob, &carol}) {
    const Value polled = answer(*c, R"({"cmd":"poll"})");
    ASSERT_EQ(polled["result"]["messages"].size(), 1u);
    EXPECT_EQ(polled["result"]["messages"][0]["text"], "👥 The group was closed by its creator.");
    EXPECT_TRUE(c->groups.at(gid).ended);
    EXPECT_EQ(c->handle_command(group_send_request(g, "x")), group_error("this group was closed"));
    EXPECT_EQ(c->handle_command(R"({"cmd":"can_send","peer":")" + g + "\"}"),
              R"({"ok":true,"result":{"can_send":false}})");
    // An ended group keeps its messages and can still be left.
    EXPECT_EQ(history(*c, g).back(), "👥 The group was closed by its creator.");
    EXPECT_EQ(c->handle_command(leave_request(g)), kUnit);
    EXPECT_FALSE(c->groups.contains(gid));
  }
  EXPECT_EQ(alice.handle_command(leave_request(g)), group_error("no such group"));
  EXPECT_EQ(alice.handle_command(leave_request("x")), kBadId);
}

TEST_F(Groups, AMemberLeavesAndTheRestGoOn) {
  const std::string g = create({bob_hex, carol_hex});
  settle();
  const Id gid = *parse_id(g);
  // A message under another peer, to show that leaving erases only the group's own history.
  bob.push_message(Direction::Incoming, id_of(0x31), "elsewhere", std::nullopt, std::nullopt);
  EXPECT_EQ(bob.handle_command(leave_request(g)), kUnit);
  EXPECT_FALSE(bob.groups.contains(gid));
  EXPECT_EQ(history(bob, g), std::vector<std::string>{});
  EXPECT_EQ(bob.log.back().text, "elsewhere");

  // Alice polls alone first so that the leave notice can be read from her answer; settle() then
  // carries the new roster on to Carol.
  const Value polled = answer(alice, R"({"cmd":"poll"})");
  ASSERT_EQ(polled["result"]["messages"].size(), 1u);
  EXPECT_EQ(polled["result"]["messages"][0]["text"], "👥 " + short_label(bob_id) + " left.");
  EXPECT_EQ(polled["result"]["updated"], Value::array({g}));
  EXPECT_EQ(alice.groups.at(gid).members, (std::vector<Id>{alice_id, carol_id}));
  settle();
  EXPECT_EQ(carol.groups.at(gid).members, (std::vector<Id>{alice_id, carol_id}));
  EXPECT_FALSE(carol.groups.at(gid).ended);

  EXPECT_EQ(carol.handle_command(group_send_request(g, "still here")), kUnit);
  EXPECT_EQ(alice.handle_command(group_send_request(g, "me too")), kUnit);
  settle();
  // Alice wrote "me too" before polling, so Carol's message was filed after it. Carol's log has
  // the two the other way round, and each history ends with the other's text.
  EXPECT_EQ(history(alice, g).back(), "still here");
  EXPECT_EQ(history(carol, g).back(), "me too");
  EXPECT_EQ(history(bob, g), std::vector<std::string>{});
}

// Erasing the account for everyone: the contacts are told first, then the own group is
// closed and the other one left, over the sessions that outlive the deleted cards.
TEST_F(Groups, ErasingTheAccountEndsOwnGroupsAndLeavesTheOthers) {
  const std::string own = create({bob_hex, carol_hex});
  settle();
  const Value theirs = answer(bob, create_request("Bob's", {alice_hex}));
  ASSERT_EQ(theirs["ok"], true) << theirs.dump();
  const std::string other = theirs["result"]["group"];
  settle();
  // Alice must have joined Bob's group by now, or erasing would have nothing to leave there.
  ASSERT_TRUE(alice.groups.contains(*parse_id(other)));

  // Both groups count as ended here, the one she closes and the one she only leaves. The two wiped
  // peers are Bob and Carol.
  EXPECT_EQ(alice.delete_for_everyone_all().dump(),
            R"({"failures":0,"groups_ended":2,"peers_wiped":2})");
  EXPECT_TRUE(alice.groups.empty());
  EXPECT_TRUE(alice.contacts.empty());
  settle();
  EXPECT_TRUE(bob.groups.at(*parse_id(own)).ended);
  EXPECT_TRUE(carol.groups.at(*parse_id(own)).ended);
  // Bob's group goes on with him as its last member.
  EXPECT_EQ(bob.groups.at(*parse_id(other)).members, std::vector<Id>{bob_id});
  EXPECT_EQ(history(bob, other).back(), "👥 " + short_label(alice_id) + " left.");
}

// Alice's invitation and Bob's own first message to her cross at the relay: each side
// then holds a session the other replaced, and still every group op gets through.
TEST_F(Groups, InvitationsThatCrossAFirstMessageStillJoin) {
  const std::string hers = create({bob_hex});
  // There is no settle() between the two creations, so both invitations are under way before
  // either side has polled.
  const Value theirs = answer(bob, create_request("Bob's", {alice_hex}));
  ASSERT_EQ(theirs["ok"], true) << theirs.dump();
  const std::string his = theirs["result"]["group"];
  settle();
  // Each roster starts with its own creator, so the same two people appear in opposite orders.
  EXPECT_EQ(bob.groups.at(*parse_id(hers)).members, (std::vector<Id>{alice_id, bob_id}));
  EXPECT_EQ(alice.groups.at(*parse_id(his)).members, (std::vector<Id>{bob_id, alice_id}));
  EXPECT_TRUE(alice.groups.at(*parse_id(hers)).pending.empty());
  EXPECT_TRUE(bob.groups.at(*parse_id(his)).pending.empty());
}

}  // namespace
}  // namespace orvalin::app

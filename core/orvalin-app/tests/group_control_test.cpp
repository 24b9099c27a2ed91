/*
 * Several controllers exchange group control messages over one in-memory relay, driven by JSON
 * commands, and their records, logs and MLS rosters are checked afterwards. An invitation (gkpr)
 * is answered with a key package (gkp); the creator then sends a Welcome (gwel) to the new member
 * and a commit (gcmt) to the members already in. Most tests break into that exchange by sealing a
 * control message in a real session and putting it straight into a queue. Nothing is delivered
 * until an account polls, so the order of the polls decides who has seen which commit.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app_test_support.hpp"
#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::crypto::from_base64;
using platform::crypto::to_base64;
using platform::json::Value;

// Works through what is queued for the account and gives back the result object, with new chat
// lines under "messages" and changed groups under "updated". A failed command is reported, but the
// test goes on.
Value poll(AppController& c) {
  Value v = answer(c, R"({"cmd":"poll"})");
  EXPECT_EQ(v["ok"], true) << v.dump();
  return v["result"];
}

ResultValue object(std::initializer_list<std::pair<const std::string, ResultValue>> members) {
  ResultValue out = ResultValue::object();
  for (const auto& [key, value] : members)
    out[key] = value;
  return out;
}

// What an account keeps about its groups, to tell that a message changed nothing.
struct GroupState {
  std::map<Id, GroupMeta> groups;
  std::vector<ChatMessage> log;
  std::map<std::pair<Id, Id>, AppController::Invitation> invitations;
  // Member ids from the engine, joined into one list in the order of the group ids. They are kept
  // beside the records so that a change in the engine alone is noticed too.
  std::vector<std::vector<std::uint8_t>> rosters;
  bool operator==(const GroupState&) const = default;
};

GroupState state_of(const AppController& c) {
  GroupState s{c.groups, c.log, c.invitations, {}};
  // An account may have no engine yet; its state is then the records alone.
  if (c.mls) {
    for (const auto& [id, meta] : c.groups) {
      auto roster = c.mls->roster(id);
      // A record can outlive its engine group, as it does after a group is closed, so a missing
      // roster is passed over.
      if (!roster) continue;
      for (auto& member : *roster)
        s.rosters.push_back(std::move(member));
    }
  }
  return s;
}

// Alice creates groups; Bob and Carol are her contacts and she theirs; Mallory holds
// everybody's card but nobody holds hers.
class GroupControl : public TwoAccounts {
 protected:
  void SetUp() override {
    // Cards are published before anyone is added, because an add names just an account id and the
    // card has to come from the relay.
    for (AppController* c : everyone())
      ASSERT_EQ(c->handle_command(R"({"cmd":"publish_self"})"), kUnit);
    // Bob, Carol and Dave each know Alice but not one another, which the tests of held cards and
    // held invitations rely on.
    for (AppController* c : {&bob, &carol, &dave}) {
      add(alice, *c);
      add(*c, alice);
    }
    for (AppController* c : {&alice, &bob, &carol, &dave})
      add(mallory, *c);
  }

  std::vector<AppController*> everyone() { return {&alice, &bob, &carol, &dave, &mallory}; }

  static void add(AppController& who, const AppController& whom) {
    ASSERT_EQ(who.handle_command(platform::json::dump(Value{
                  {"cmd", "add_contact"}, {"account_id", hex_encode(whom.client.account_id())}})),
              kUnit);
  }

  // Looks into each queue, since emptied queues stay in the map.
  bool quiet() const {
    return std::all_of(relay->queues.begin(), relay->queues.end(),
                       [](const auto& q) { return q.second.empty(); });
  }

  // Answering a message can queue another, so the accounts poll in rounds. For make_group, Bob and
  // Carol send key packages in the first round; in the second Alice adds them, and they join when
  // their turn comes after hers. The limit of eight turns an endless exchange into a failed check.
  void settle() {
    for (int round = 0; round < 8 && !quiet(); ++round)
      for (AppController* c : everyone())
        (void)poll(*c);
    EXPECT_TRUE(quiet());
  }

  // A group of Alice, Bob and Carol that everybody has joined.
  Id make_group() {
    const Value v = answer(
        alice, platform::json::dump(Value{
                   {"cmd", "create_group"}, {"name", "Team"}, {"members", {bob_hex, carol_hex}}}));
    EXPECT_EQ(v["ok"], true) << v.dump();
    settle();
    return *parse_id(v["result"]["group"].get<std::string>());
  }

  // A control message sealed by `from` for `to` and queued at the relay, as the receive
  // loop of `to` will see it.
  void forge(AppController& from, const AppController& to, const ResultValue& control) {
    forge_plaintext(from, to, detail::control_plaintext(control));
  }
  // Uses the sender's real session, so the receiver opens the message like any other and must
  // judge it by its content. A pair without a session, such as Mallory and Bob at first, starts
  // one from the card at the relay.
  void forge_plaintext(AppController& from, const AppController& to, const std::string& plaintext) {
    const Id peer = to.client.account_id();
    std::vector<std::uint8_t> sealed;
    if (from.client.has_session(peer)) {
      auto s = from.client.send(peer, detail::as_bytes(plaintext));
      ASSERT_TRUE(s);
      sealed = std::move(*s);
    } else {
      auto card = from.client.fetch_contact(*from.transport, peer);
      ASSERT_TRUE(card);
      auto s = from.client.initiate(*card, detail::as_bytes(plaintext));
      ASSERT_TRUE(s);
      sealed = std::move(s->sealed);
    }
    // Goes past submit, so neither submit_calls nor submit_hook takes notice of it.
    relay->queues[peer].push_back(std::move(sealed));
  }

  // The plaintexts waiting for `to`, opened and removed from its queue.
  std::vector<std::string> take_plaintexts(AppController& to) {
    std::vector<std::string> out;
    auto& queue = relay->queues[to.client.account_id()];
    // Opens with the client and not the controller: the session moves on, but the account's
    // groups, log and invitations do not, and no reply goes out.
    while (!queue.empty()) {
      auto opened = to.client.receive(*to.transport, queue.front());
      // Popped even if opening failed, so that the loop ends.
      queue.pop_front();
      EXPECT_TRUE(opened);
      if (opened) out.emplace_back(opened->plaintext.begin(), opened->plaintext.end());
    }
    return out;
  }

  // The account as a restart finds it: saved, then restored from the snapshot.
  AppController reopened(AppController& c) {
    const std::array<std::uint8_t, 32> key{7};
    auto saved = c.to_encrypted_snapshot(key);
    EXPECT_TRUE(saved);
    // The restored account reads the same relay queue as the one it was saved from. Let just one
    // of the two poll afterwards, or they take each other's messages.
    auto restored = AppController::from_encrypted_snapshot(fake_transport(relay), *saved, key);
    EXPECT_TRUE(restored);
    return std::move(*restored);
  }

  // Members are built in the order declared: the controllers need the base class's relay, and the
  // ids below need the controllers.
  AppController carol = AppController::create(fake_transport(relay));
  AppController dave = AppController::create(fake_transport(relay));
  AppController mallory = AppController::create(fake_transport(relay));
  Id carol_id = carol.client.account_id();
  Id dave_id = dave.client.account_id();
  Id mallory_id = mallory.client.account_id();
  std::string carol_hex = hex_encode(carol_id);
};

// A copy of an account's engine, to make messages it could make without changing it.
mls::MlsEngine engine_copy(const AppController& c) {
  // The state goes through export and import, so a commit made on the copy leaves the account's
  // own epoch where it was. The account must already have an engine.
  auto blob = c.mls->export_state();
  EXPECT_TRUE(blob);
  auto copy = mls::MlsEngine::import_state(*blob);
  EXPECT_TRUE(copy);
  return std::move(*copy);
}

// The cases run one after another on the same accounts, so each must leave no trace for the next
// to start from a sound state. The messages at the end show that the group's keys survived as
// well.
TEST_F(GroupControl, ForgedOpsChangeNothing) {
  const Id g = make_group();
  const std::string g_hex = hex_encode(g);
  // Bob answers an invitation to another group; with that key package Alice makes a
  // Welcome into a group she holds alone, which Bob never asked to join.
  const Id asked = id_of(0x0f);
  const Id other = id_of(0x0e);
  forge(alice, bob, object({{"gid", hex_encode(asked)}, {"name", "X"}, {"op", "gkpr"}}));
  (void)poll(bob);
  // Bob's answer is thrown away unseen by Alice's controller; his key package is read from his own
  // record instead.
  take_plaintexts(alice);
  const auto bob_kp = bob.invitations.at({alice_id, asked}).key_package;
  // Made in Alice's engine alone, with no entry in her groups, so her controller knows nothing of
  // it.
  ASSERT_TRUE(alice.mls->create_group(other));
  auto stray = alice.mls->add_member(other, bob_kp, bob_id);
  ASSERT_TRUE(stray);
  const std::string stray_welcome = to_base64(stray->welcome);
  // A commit that Carol, a member, can make: Alice removed.
  auto carol_commit = engine_copy(carol).remove_member(g, alice_id);
  ASSERT_TRUE(carol_commit);
  // Carol's group message, which Bob passes off as his own.
  auto carol_message = carol.mls->send(g, detail::as_bytes(std::string("carol's words")));
  ASSERT_TRUE(carol_message);

  struct Case {
    const char* what;
    AppController* from;
    AppController* to;
    ResultValue control;
  };
  // Apart from the malformed ones, these messages carry genuine key packages, Welcomes, commits or
  // group messages. What is wrong is the sender, the receiver or the group, so being able to open
  // the content is not enough to accept it.
  const Case cases[] = {
      {"gkpr for a group already held", &alice, &bob,
       object({{"gid", g_hex}, {"name", "Team"}, {"op", "gkpr"}})},
      {"gkp from a member, not pending", &carol, &alice,
       object({{"gid", g_hex}, {"kp", to_base64(bob_kp)}, {"op", "gkp"}})},
      {"gkp from a stranger", &mallory, &alice,
       object({{"gid", g_hex}, {"kp", to_base64(bob_kp)}, {"op", "gkp"}})},
      {"gkp at a member", &carol, &bob,
       object({{"gid", g_hex}, {"kp", to_base64(bob_kp)}, {"op", "gkp"}})},
      {"gkp with a gid of 63 digits", &bob, &alice,
       object({{"gid", g_hex.substr(1)}, {"kp", to_base64(bob_kp)}, {"op", "gkp"}})},
      {"gwel never asked for", &alice, &bob,
       object({{"gid", hex_encode(other)},
               {"name", "T"},
               {"op", "gwel"},
               {"welcome", stray_welcome}})},
      {"gwel from a non-contact", &mallory, &bob,
       object({{"gid", hex_encode(other)},
               {"name", "T"},
               {"op", "gwel"},
               {"welcome", stray_welcome}})},
      {"gwel for a group already held", &alice, &bob,
       object({{"gid", g_hex}, {"name", "T"}, {"op", "gwel"}, {"welcome", stray_welcome}})},
      // Asked for, but the Welcome leads into another group.
      {"gwel for another group id", &alice, &bob,
       object({{"gid", hex_encode(asked)},
               {"name", "T"},
               {"op", "gwel"},
               {"welcome", stray_welcome}})},
      {"gcmt from a member, not the creator", &carol, &bob,
       object({{"commit", to_base64(*carol_commit)}, {"gid", g_hex}, {"op", "gcmt"}})},
      {"gmsg relayed by another member", &bob, &alice,
       object({{"gid", g_hex}, {"mls", to_base64(*carol_message)}, {"op", "gmsg"}})},
      {"gmsg that is not base64", &carol, &alice,
       object({{"gid", g_hex}, {"mls", "not base64"}, {"op", "gmsg"}})},
      {"glve at a member", &carol, &bob, object({{"gid", g_hex}, {"op", "glve"}})},
      {"glve from a stranger", &mallory, &alice, object({{"gid", g_hex}, {"op", "glve"}})},
      {"gend from a member", &carol, &bob, object({{"gid", g_hex}, {"op", "gend"}})},
      {"gend at the creator", &bob, &alice, object({{"gid", g_hex}, {"op", "gend"}})},
      {"an unknown group op", &alice, &bob, object({{"gid", g_hex}, {"op", "gx"}})},
      {"no gid", &alice, &bob, object({{"op", "gend"}})},
      {"a gid that is a number", &alice, &bob, object({{"gid", 7}, {"op", "gend"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before forging, so the comparison covers all that receiving did.
    const GroupState before = state_of(*c.to);
    forge(*c.from, *c.to, c.control);
    const Value polled = poll(*c.to);
    EXPECT_EQ(polled["messages"], Value::array());
    EXPECT_EQ(polled["updated"], Value::array());
    EXPECT_EQ(state_of(*c.to), before);
    // The poll emptied the forged message from the queue, so anything left in a queue now is an
    // answer to it.
    EXPECT_TRUE(quiet()) << "something was sent";
  }
  // Nothing was joined behind the records' back.
  EXPECT_EQ(bob.mls->roster(other).error(), mls::MlsError::GroupNotFound);

  // The group still works for all three.
  ASSERT_EQ(carol.handle_command(platform::json::dump(
                Value{{"cmd", "group_send"}, {"group", g_hex}, {"text", "still fine"}})),
            kUnit);
  EXPECT_EQ(poll(alice)["messages"][0]["text"], "still fine");
  EXPECT_EQ(poll(bob)["messages"][0]["text"], "still fine");
  // A second poll brings nothing: the message was delivered once.
  EXPECT_EQ(poll(bob)["messages"], Value::array());
}

TEST_F(GroupControl, KeyPackagesThatCannotJoinLeaveTheInvitationOpen) {
  const Value v = answer(
      alice,
      platform::json::dump(Value{
          {"cmd", "create_group"}, {"name", "Team"}, {"members", {bob_hex, hex_encode(dave_id)}}}));
  ASSERT_EQ(v["ok"], true);
  const Id g = *parse_id(v["result"]["group"].get<std::string>());
  const std::string g_hex = hex_encode(g);
  (void)poll(bob);
  (void)poll(dave);
  // Bob's answer is let through; Dave's waits while forged ones arrive in his name.
  auto& alice_queue = relay->queues[alice_id];
  // Bob polled first, so his answer is at the front and Dave's at the back.
  ASSERT_EQ(alice_queue.size(), 2u);
  // Held back still sealed. Dave's session seals three more messages before it is delivered, so
  // Alice will open it out of order.
  const testing::Blob dave_gkp = alice_queue.back();
  alice_queue.pop_back();
  (void)poll(alice);
  (void)poll(bob);
  ASSERT_EQ(alice.groups.at(g).members, (std::vector<Id>{alice_id, bob_id}));
  // The table below takes key packages from Dave's engine, which exists because he has answered
  // the invitation.
  ASSERT_TRUE(dave.mls);

  struct Case {
    const char* what;
    // Changes Alice's record before the state is noted. The changes carry over to the next case,
    // which is why the last one clears `ended` again.
    std::function<void(GroupMeta&)> setup;
    std::vector<std::uint8_t> kp;
  };
  const Case cases[] = {
      {"a key package naming another account", [](GroupMeta&) {}, *bob.mls->fresh_key_package()},
      {"a group that has ended", [](GroupMeta& m) { m.ended = true; },
       *dave.mls->fresh_key_package()},
      {"a full group",
       [&](GroupMeta& m) {
         // From two members, fourteen made-up ids (i from 0 to 13) bring the list to 16. Just the
         // record is filled; the engine's roster still has two.
         m.ended = false;
         for (std::uint8_t i = 0; m.members.size() < 16; ++i)
           m.members.push_back(id_of(i));
       },
       *dave.mls->fresh_key_package()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup(alice.groups.at(g));
    // Noted after the setup, so that the setup's own change does not count as a difference.
    const GroupState before = state_of(alice);
    forge(dave, alice, object({{"gid", g_hex}, {"kp", to_base64(c.kp)}, {"op", "gkp"}}));
    EXPECT_EQ(poll(alice)["messages"], Value::array());
    EXPECT_EQ(state_of(alice), before);
    EXPECT_TRUE(quiet());
  }

  // With room again, Dave's own answer adds him, and the epoch had not moved for Bob.
  alice.groups.at(g).members.resize(2);
  // Cutting the list to two dropped the made-up ids. Dave is still pending, since the refused
  // answers did not use up his invitation.
  alice_queue.push_back(dave_gkp);
  const Value polled = poll(alice);
  ASSERT_EQ(polled["messages"].size(), 1u);
  EXPECT_EQ(polled["messages"][0]["text"], "👥 " + short_label(dave_id) + " joined.");
  // Carries the commit to Bob and the Welcome to Dave. Bob can apply the commit because he and
  // Alice are still at the same epoch; a commit made for a refused key package would have left him
  // behind.
  settle();
  for (AppController* c : {&alice, &bob, &dave})
    EXPECT_EQ(c->groups.at(g).members, (std::vector<Id>{alice_id, bob_id, dave_id}));
}

TEST_F(GroupControl, UpperCaseGidIsAcceptedAndEchoedAsReceived) {
  const Id g = make_group();
  const std::string g_upper = upper(hex_encode(g));
  // The forged invitation goes round Alice's controller, so Dave is marked as pending by hand.
  // Without that his key package would count as unasked for.
  alice.groups.at(g).pending.push_back(dave_id);
  forge(alice, dave, object({{"gid", g_upper}, {"name", "Team"}, {"op", "gkpr"}}));
  (void)poll(dave);
  // Reading the reply takes it out of Alice's queue, so the same answer is forged again below for
  // her controller to handle.
  const auto replies = take_plaintexts(alice);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("\"gid\":\"" + g_upper + "\""), std::string::npos);
  forge(dave, alice,
        object({{"gid", g_upper},
                {"kp", to_base64(dave.invitations.at({alice_id, g}).key_package)},
                {"op", "gkp"}}));
  const Value polled = poll(alice);
  ASSERT_EQ(polled["messages"].size(), 1u);
  // The conversation list names the group by its lower-case id.
  EXPECT_EQ(polled["updated"], Value::array({hex_encode(g)}));
  // Read before Bob and Carol poll, so they do not apply the commit in this test.
  for (AppController* c : {&bob, &carol}) {
    const auto commits = take_plaintexts(*c);
    ASSERT_EQ(commits.size(), 1u);
    // The match relies on "op" following "gid" directly, with "commit" ahead of both.
    EXPECT_NE(commits[0].find("\"gid\":\"" + g_upper + "\",\"op\":\"gcmt\""), std::string::npos);
  }
  // Dave joins from a Welcome whose gid is upper case.
  EXPECT_EQ(poll(dave)["messages"][0]["text"], "👥 You joined “Team”.");
  EXPECT_EQ(dave.groups.at(g).members, (std::vector<Id>{alice_id, bob_id, carol_id, dave_id}));
}

TEST_F(GroupControl, InvitationsAreOneKeyPackageEachCappedAndExpire) {
  const auto invite = [&](std::uint8_t gid) {
    forge(alice, bob, object({{"gid", hex_encode(id_of(gid))}, {"name", "G"}, {"op", "gkpr"}}));
  };
  // Asked twice, Bob answers twice with the same key package.
  invite(0x01);
  invite(0x01);
  EXPECT_EQ(poll(bob)["messages"], Value::array());
  // Invitations are kept by inviter and group, so the second request found the first one's entry.
  ASSERT_EQ(bob.invitations.size(), 1u);
  const auto replies = take_plaintexts(alice);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], replies[1]);
  const std::string kp = to_base64(bob.invitations.begin()->second.key_package);
  EXPECT_NE(replies[0].find("\"kp\":\"" + kp + "\""), std::string::npos);

  // The oldest gives way past the cap.
  for (std::uint8_t i = 2; i <= AppController::kMaxInvitations; ++i)
    invite(i);
  (void)poll(bob);
  take_plaintexts(alice);
  // Group 0x01 was there already and the loop added 0x02 up to the cap, so the store is exactly
  // full.
  ASSERT_EQ(bob.invitations.size(), AppController::kMaxInvitations);
  const std::int64_t now = now_unix_s();
  // The invitations were made within moments of each other, so their times are spread by hand.
  // Group 0x05 becomes the oldest although 0x01 comes first in the map, which tells eviction by
  // age from eviction by key order.
  for (auto& [key, invitation] : bob.invitations)
    invitation.made = now - 100 + key.second[0];
  bob.invitations.at({alice_id, id_of(0x05)}).made = now - 1000;
  invite(0x40);
  (void)poll(bob);
  take_plaintexts(alice);
  EXPECT_EQ(bob.invitations.size(), AppController::kMaxInvitations);
  EXPECT_FALSE(bob.invitations.contains({alice_id, id_of(0x05)}));
  EXPECT_TRUE(bob.invitations.contains({alice_id, id_of(0x40)}));

  // A Welcome from Alice into group `fill`, made with the key package Bob sent her.
  alice.mls.emplace(std::move(*mls::MlsEngine::create(alice_id)));
  // Alice has created no group in this test, so she was given an engine by hand. Bob must still
  // hold the invitation for `fill`, and each call needs a new `fill`, since the group is created
  // in her engine.
  const auto welcome = [&](std::uint8_t fill, bool named) {
    const Id h = id_of(fill);
    EXPECT_TRUE(alice.mls->create_group(h));
    auto added = alice.mls->add_member(h, bob.invitations.at({alice_id, h}).key_package, bob_id);
    EXPECT_TRUE(added);
    ResultValue control =
        object({{"gid", hex_encode(h)}, {"op", "gwel"}, {"welcome", to_base64(added->welcome)}});
    if (named) control["name"] = "Named";
    forge(alice, bob, control);
  };

  // An expired invitation joins nothing.
  bob.invitations.at({alice_id, id_of(0x01)}).made = now - AppController::kInvitationLifetimeS;
  // An age of exactly the lifetime already counts as expired.
  welcome(0x01, true);
  EXPECT_EQ(poll(bob)["messages"], Value::array());
  EXPECT_FALSE(bob.groups.contains(id_of(0x01)));

  // One just inside its lifetime joins, under "Group" when the Welcome names none.
  bob.invitations.at({alice_id, id_of(0x02)}).made = now - AppController::kInvitationLifetimeS + 60;
  // Sixty seconds inside the limit, so that a slow run does not cross it.
  welcome(0x02, false);
  EXPECT_EQ(poll(bob)["messages"][0]["text"], "👥 You joined “Group”.");
  EXPECT_EQ(bob.groups.at(id_of(0x02)),
            (GroupMeta{"Group", alice_id, {alice_id, bob_id}, {}, false}));
  // Joining uses up the invitation.
  EXPECT_FALSE(bob.invitations.contains({alice_id, id_of(0x02)}));
  EXPECT_TRUE(quiet());

  // The next invitation clears out the expired one.
  invite(0x41);
  (void)poll(bob);
  // The join left one place free, so the new invitation fits under the cap. The entry for 0x01
  // therefore went because of its age, not to make room.
  EXPECT_FALSE(bob.invitations.contains({alice_id, id_of(0x01)}));
  EXPECT_TRUE(bob.invitations.contains({alice_id, id_of(0x41)}));
}

TEST_F(GroupControl, AnInvitationFromSomeoneNotAddedWaitsUntilTheyAreAdded) {
  const auto invite = [&](std::uint8_t gid, const std::string& name) {
    forge(mallory, bob, object({{"gid", hex_encode(id_of(gid))}, {"name", name}, {"op", "gkpr"}}));
  };
  // The line Bob should see; quotation marks and dash have to match exactly.
  const auto line = [&](const std::string& name) {
    return "👥 " + short_label(mallory_id) + " invited you to “" + name + "” — add them to join.";
  };
  // A few per inviter, each said once in the inviter's conversation, the name cleaned.
  invite(0x01, "  Night\n\x01 shift  ");
  invite(0x01, "Night shift");
  invite(0x02, "Two");
  invite(0x03, "Three");
  invite(0x04, "One too many");
  const Value polled = poll(bob);
  // Five invitations give three lines: the second repeats group 0x01 under another spelling of the
  // name, and the fifth goes over the three held for one inviter.
  ASSERT_EQ(polled["messages"].size(), 3u);
  EXPECT_EQ(polled["messages"][0]["text"], line("Night shift"));
  EXPECT_EQ(polled["messages"][0]["peer"], hex_encode(mallory_id));
  EXPECT_EQ(polled["messages"][0]["notice"], "invitation");
  EXPECT_EQ(polled["messages"][2]["text"], line("Three"));
  EXPECT_EQ(bob.held_invitations.size(), 3u);
  EXPECT_TRUE(bob.invitations.empty());
  EXPECT_TRUE(quiet()) << "a key package went to someone not added";

  // An expired one gives its place to the next.
  const std::int64_t now = now_unix_s();
  // With 0x02 expired Mallory has two live invitations, so group 0x04, refused before, is now
  // taken.
  bob.held_invitations.at({mallory_id, id_of(0x02)}).received =
      now - AppController::kHeldInvitationLifetimeS;
  invite(0x04, "Four");
  EXPECT_EQ(poll(bob)["messages"][0]["text"], line("Four"));
  EXPECT_FALSE(bob.held_invitations.contains({mallory_id, id_of(0x02)}));

  // Full with other inviters' invitations, the oldest of all gives way.
  bob.held_invitations.erase({mallory_id, id_of(0x04)});
  // Mallory is cut back to 0x01 and 0x03, so the next invitation from her meets the total cap and
  // not her own limit of three. The filler entries come from different inviters.
  for (std::uint8_t i = 0x20; bob.held_invitations.size() < AppController::kMaxHeldInvitations; ++i)
    bob.held_invitations[{id_of(i), id_of(i)}] = {now - 100 + i, "G"};
  // Older than the fillers, so this is the entry that has to go.
  bob.held_invitations.at({mallory_id, id_of(0x01)}).received = now - 1000;
  invite(0x05, "Five");
  (void)poll(bob);
  EXPECT_EQ(bob.held_invitations.size(), AppController::kMaxHeldInvitations);
  EXPECT_FALSE(bob.held_invitations.contains({mallory_id, id_of(0x01)}));

  // Adding Mallory answers what is still held from her, each with its key package.
  bob.held_invitations.at({mallory_id, id_of(0x05)}).received = now - 10;
  // Expired by the time Mallory is added, so it gets no key package; the single reply below is for
  // 0x05.
  bob.held_invitations.at({mallory_id, id_of(0x03)}).received =
      now - AppController::kHeldInvitationLifetimeS;
  add(bob, mallory);
  const auto replies = take_plaintexts(mallory);
  ASSERT_EQ(replies.size(), 1u);
  const std::string kp = to_base64(bob.invitations.at({mallory_id, id_of(0x05)}).key_package);
  EXPECT_EQ(replies[0], detail::control_plaintext(
                            object({{"gid", hex_encode(id_of(0x05))}, {"kp", kp}, {"op", "gkp"}})));
  EXPECT_EQ(bob.invitations.size(), 1u);
  // Both of Mallory's entries are gone, the answered one and the expired one.
  EXPECT_EQ(bob.held_invitations.size(), AppController::kMaxHeldInvitations - 2);
  for (const auto& [key, held] : bob.held_invitations)
    EXPECT_NE(key.first, mallory_id);
}

// The same words written by the inviter are a text of theirs: no notice, nothing held.
TEST_F(GroupControl, ATextWithAnInvitationsWordsIsOnlyAText) {
  const std::string words =
      "👥 " + short_label(mallory_id) + " invited you to “Crew” — add them to join.";
  // Sent as plain text and not through control_plaintext, so just the words look like an
  // invitation.
  forge_plaintext(mallory, bob, words);
  const Value polled = poll(bob);
  ASSERT_EQ(polled["messages"].size(), 1u);
  EXPECT_EQ(polled["messages"][0]["text"], words);
  EXPECT_FALSE(polled["messages"][0].contains("notice"));
  EXPECT_EQ(bob.log.back().notice, Notice::None);
  EXPECT_TRUE(bob.held_invitations.empty());
}

TEST_F(GroupControl, ACardHeldForAGroupIsNoContactUntilAdded) {
  const Id g = make_group();
  // Counted as a difference, because the setup and make_group may have fetched cards already.
  const int fetched_before = relay->fetch_card_calls;
  ASSERT_EQ(carol.handle_command(platform::json::dump(
                Value{{"cmd", "group_send"}, {"group", hex_encode(g)}, {"text", "hi"}})),
            kUnit);
  // Bob's card, fetched for his first message, is not asked for twice.
  EXPECT_EQ(relay->fetch_card_calls - fetched_before, 1);
  settle();
  // Carol's store holds Bob's card so that she can write to him in the group, yet the command
  // lists Alice alone. Being in `contacts` does not by itself make someone a contact.
  ASSERT_TRUE(carol.contacts.contains(bob_id));
  const auto listed = [](AppController& c) { return answer(c, R"({"cmd":"contacts"})"); };
  EXPECT_EQ(listed(carol)["result"]["contacts"], Value::array({hex_encode(alice_id)}));

  // A fellow member's invitation waits like a stranger's until she is added.
  forge(bob, carol, object({{"gid", hex_encode(id_of(0x31))}, {"name", "Side"}, {"op", "gkpr"}}));
  // One line to tell her of the invitation, and no key package sent.
  EXPECT_EQ(poll(carol)["messages"].size(), 1u);
  EXPECT_TRUE(quiet());

  // A snapshot keeps the difference.
  AppController restored = reopened(carol);
  EXPECT_EQ(listed(restored)["result"]["contacts"], Value::array({hex_encode(alice_id)}));

  add(carol, bob);
  // Adding Bob answers the invitation that was held from him.
  EXPECT_EQ(take_plaintexts(bob).size(), 1u);
  const Value both = listed(carol)["result"]["contacts"];
  EXPECT_EQ(both.size(), 2u);
  EXPECT_NE(std::find(both.begin(), both.end(), Value(bob_hex)), both.end());
}

TEST_F(GroupControl, AnInvitationAnsweredBeforeARestartStillJoins) {
  const Value v =
      answer(alice, platform::json::dump(
                        Value{{"cmd", "create_group"}, {"name", "Team"}, {"members", {bob_hex}}}));
  const Id g = *parse_id(v["result"]["group"].get<std::string>());
  (void)poll(bob);
  // From here the restored account takes Bob's place and `bob` does not poll again. The Welcome
  // opens just if the snapshot kept the private part of the key package already sent to Alice.
  AppController bob2 = reopened(bob);
  EXPECT_EQ(bob2.invitations, bob.invitations);
  ASSERT_EQ(bob2.invitations.size(), 1u);

  (void)poll(alice);
  EXPECT_EQ(poll(bob2)["messages"][0]["text"], "👥 You joined “Team”.");
  // Writing back shows that the restored engine can send in the group, not merely that the record
  // says he joined.
  ASSERT_EQ(bob2.handle_command(platform::json::dump(
                Value{{"cmd", "group_send"}, {"group", hex_encode(g)}, {"text", "back"}})),
            kUnit);
  const Value got = poll(alice)["messages"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], "back");
  EXPECT_EQ(got[0]["from"], bob_hex);
}

TEST_F(GroupControl, AMessageSentWhileACommitTravelsStillOpens) {
  const Value v = answer(
      alice, platform::json::dump(Value{{"cmd", "create_group"},
                                        {"name", "Team"},
                                        {"members", {bob_hex, carol_hex, hex_encode(dave_id)}}}));
  const Id g = *parse_id(v["result"]["group"].get<std::string>());
  const std::string g_hex = hex_encode(g);
  // Dave is left out on purpose: his invitation stays queued while the other two join.
  for (AppController* c : {&bob, &carol})
    (void)poll(*c);
  (void)poll(alice);
  for (AppController* c : {&bob, &carol})
    (void)poll(*c);

  // Dave's late answer makes Alice commit; Bob writes before he has seen that commit.
  (void)poll(dave);
  (void)poll(alice);
  // Alice is now one epoch ahead of Bob and Carol, whose commits are still in their queues.
  ASSERT_EQ(alice.groups.at(g).members.size(), 4u);
  ASSERT_EQ(bob.handle_command(platform::json::dump(
                Value{{"cmd", "group_send"}, {"group", g_hex}, {"text", "sent mid-commit"}})),
            kUnit);
  // Carol applies the commit first, then opens Bob's message of the epoch before.
  const Value carol_got = poll(carol)["messages"];
  // The commit was queued before Bob's message, so this one poll handles both in that order. Carol
  // needs keys of the epoch she has just left to read the text.
  ASSERT_EQ(carol_got.size(), 1u);
  EXPECT_EQ(carol_got[0]["text"], "sent mid-commit");
  EXPECT_EQ(carol.groups.at(g).members.size(), 4u);
  // Alice moved on when she made the commit, so she too opens a message from the earlier epoch.
  const Value alice_got = poll(alice)["messages"];
  ASSERT_EQ(alice_got.size(), 1u);
  EXPECT_EQ(alice_got[0]["from"], bob_hex);
  // Brings Bob the commit and Dave his Welcome; without it Bob would go on writing at the old
  // epoch.
  settle();

  // Once Bob has the commit, everyone including Dave reads him again.
  ASSERT_EQ(bob.handle_command(platform::json::dump(
                Value{{"cmd", "group_send"}, {"group", g_hex}, {"text", "after"}})),
            kUnit);
  for (AppController* c : {&alice, &carol, &dave})
    EXPECT_EQ(poll(*c)["messages"][0]["text"], "after");
}

TEST_F(GroupControl, RemovalAndClosingEndTheGroupOnce) {
  const Id g = make_group();
  const std::string g_hex = hex_encode(g);
  // A commit of the creator's that removes Bob.
  auto removal = alice.mls->remove_member(g, bob_id);
  ASSERT_TRUE(removal);
  // The removal was made in the engine, past the controller, so Alice's record is brought into
  // line by hand.
  alice.groups.at(g).members = {alice_id, carol_id};
  const ResultValue commit =
      object({{"commit", to_base64(*removal)}, {"gid", g_hex}, {"op", "gcmt"}});
  forge(alice, bob, commit);
  const Value bob_got = poll(bob);
  ASSERT_EQ(bob_got["messages"].size(), 1u);
  EXPECT_EQ(bob_got["messages"][0]["text"], "👥 You were removed from this group.");
  // A notice of the group itself has no sender.
  EXPECT_TRUE(bob_got["messages"][0]["from"].is_null());
  EXPECT_EQ(bob_got["updated"], Value::array({g_hex}));
  EXPECT_TRUE(bob.groups.at(g).ended);
  // Refused on Bob's own side from the `ended` flag, with the exact error text a caller sees.
  EXPECT_EQ(bob.handle_command(platform::json::dump(
                Value{{"cmd", "group_send"}, {"group", g_hex}, {"text", "x"}})),
            R"({"ok":false,"error":"group error: this group was closed"})");
  // Carol applies the same commit and stays.
  forge(alice, carol, commit);
  EXPECT_EQ(poll(carol)["messages"], Value::array());
  EXPECT_EQ(carol.groups.at(g).members, (std::vector<Id>{alice_id, carol_id}));
  EXPECT_FALSE(carol.groups.at(g).ended);

  // Carol still writing in the group, invalid UTF-8 and all, reaches Alice but not Bob.
  auto bad_utf8 = carol.mls->send(g, std::vector<std::uint8_t>{'o', 0xff, 'k'});
  // The byte 0xff cannot occur in UTF-8. The message is still shown, with the replacement
  // character in that place.
  ASSERT_TRUE(bad_utf8);
  for (AppController* to : {&alice, &bob})
    forge(carol, *to, object({{"gid", g_hex}, {"mls", to_base64(*bad_utf8)}, {"op", "gmsg"}}));
  const Value alice_got = poll(alice)["messages"];
  ASSERT_EQ(alice_got.size(), 1u);
  EXPECT_EQ(alice_got[0]["text"], "o�k");
  EXPECT_EQ(alice_got[0]["from"], carol_hex);
  // Bob's record has ended, and the message belongs to an epoch after his removal.
  EXPECT_EQ(poll(bob)["messages"], Value::array());

  // The creator closes the group: one notice, however often it is said.
  ASSERT_EQ(
      alice.handle_command(platform::json::dump(Value{{"cmd", "leave_group"}, {"group", g_hex}})),
      kUnit);
  EXPECT_EQ(poll(carol)["messages"][0]["text"], "👥 The group was closed by its creator.");
  // The engine's group is deleted, while the record stays, marked as ended, so that the
  // conversation remains.
  EXPECT_EQ(carol.mls->roster(g).error(), mls::MlsError::GroupNotFound);
  forge(alice, carol, object({{"gid", g_hex}, {"op", "gend"}}));
  // Copied before the repeated gend is polled, so that a second notice would show as a difference.
  const auto log = carol.log;
  EXPECT_EQ(poll(carol)["messages"], Value::array());
  EXPECT_EQ(carol.log, log);
  EXPECT_TRUE(carol.groups.at(g).ended);
}

}  // namespace
}  // namespace orvalin::app

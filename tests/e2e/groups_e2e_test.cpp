// Groups between real controllers through the real relay: creation and joining, messages
// to every member, leaving, closing, the member cap, snapshots and forged group ops.

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller_fixture.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"

namespace orvalin::e2e {
namespace {

using platform::json::Value;

std::string create_group(const std::string& name, const std::vector<std::string>& members) {
  return request(Value{{"cmd", "create_group"}, {"name", name}, {"members", members}});
}
std::string group_send(const std::string& group, const std::string& text) {
  return request(Value{{"cmd", "group_send"}, {"group", group}, {"text", text}});
}
std::string leave_group(const std::string& group) {
  return request(Value{{"cmd", "leave_group"}, {"group", group}});
}
std::string last(const std::vector<std::string>& texts) {
  return texts.empty() ? std::string("(none)") : texts.back();
}

class GroupsE2e : public RelayE2e {
 protected:
  // Every party publishes from the one loopback address, where real people have one each:
  // seventeen of them replacing their cards outrun the relay's limit for one address.
  static void SetUpTestSuite() { relay_ = new RelayProcess({"--publish-per-min", "6000"}); }

  // A creator and `count` members, each introduced to the creator only.
  void make_parties(std::size_t count) {
    parties.reserve(count + 1);
    for (std::size_t i = 0; i <= count; ++i) {
      parties.push_back(std::make_unique<Party>(party()));
      ids.push_back(parties.back()->id());
    }
    for (std::size_t i = 1; i <= count; ++i)
      ASSERT_NO_FATAL_FAILURE(introduce(creator(), *parties[i]));
  }

  Party& creator() { return *parties[0]; }
  std::vector<std::string> member_ids() const { return {ids.begin() + 1, ids.end()}; }

  // Every party polls in turn, creator first. Three rounds carry an invitation through
  // (key package, then Welcome); an answer that files nothing (a key package) cannot tell
  // that more is on its way, so fewer rounds never count as settled.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      bool any = false;
      for (auto& p : parties) {
        const Value result = p->poll()["result"];
        any = any || !result["messages"].empty() || !result["updated"].empty();
      }
      if (!any && round >= 2) return;
    }
    ADD_FAILURE() << "the group never settled";
  }

  // The group's view in a party's conversation flags; null when the party lacks it.
  Value view(Party& p, const std::string& group) {
    const Value flags = p.ask_value(cmd("conversation_flags"));
    return flags["result"]["groups"].value(group, Value());
  }

  // A group of the creator and every other party, everybody joined.
  std::string make_group(const std::string& name = "Crew") {
    const Value created = creator().ask_value(create_group(name, member_ids()));
    EXPECT_EQ(created["ok"], true) << created.dump();
    const std::string group = created["result"]["group"];
    settle();
    return group;
  }

  // The group messages (with a sender) a party holds, as "from: text".
  std::vector<std::string> said(Party& p, const std::string& group) {
    const Value answer = p.ask_value(request(Value{{"cmd", "history"}, {"peer", group}}));
    std::vector<std::string> out;
    for (const Value& m : answer["result"]["messages"])
      if (m["from"].is_string())
        out.push_back(m["from"].get<std::string>() + ": " + m["text"].get<std::string>());
    return out;
  }

  // A control message sealed by `from` for the account `to` and handed to the relay as the
  // controller would, without any of its checks.
  static void forge(Party& from, const std::string& to, const Value& control) {
    const std::string text = std::string("\x1bORVALIN-CTRL\x1b") + request(control);
    const std::vector<std::uint8_t> plaintext(text.begin(), text.end());
    auto peer = app::parse_id(to);
    ASSERT_TRUE(peer);
    app::AppController& c = from.controller;
    std::vector<std::uint8_t> sealed;
    if (c.client.has_session(*peer)) {
      auto s = c.client.send(*peer, plaintext);
      ASSERT_TRUE(s);
      sealed = std::move(*s);
    } else {
      auto card = c.client.fetch_contact(*c.transport, *peer);
      ASSERT_TRUE(card);
      auto s = c.client.initiate(*card, plaintext);
      ASSERT_TRUE(s);
      sealed = std::move(s->sealed);
    }
    ASSERT_TRUE(c.transport->submit(*peer, sealed));
  }

  // The party's transport, wrapped so that the test can take the relay away from it.
  static RecordingTransport& wire(Party& p) {
    auto wrapped = std::make_unique<RecordingTransport>(std::move(p.controller.transport));
    RecordingTransport& out = *wrapped;
    p.controller.transport = std::move(wrapped);
    return out;
  }

  // A creator and two members, the holder holding the other's card, never added back, and
  // the group of the three; then the other replaces its card.
  std::string one_way_group(Party& holder, const std::string& other_id, Party& other) {
    EXPECT_EQ(holder.ask(add_contact(other_id)), kUnit);
    const std::string group = make_group();
    EXPECT_EQ(other.ask(cmd("publish_self")), kUnit);
    return group;
  }

  // Every member but the writer heard the one text from it, and the writer shows it sent.
  void heard_once(Party& writer, const std::string& writer_id, const std::string& group,
                  const std::string& text) {
    const std::vector<std::string> heard{writer_id + ": " + text};
    for (auto& p : parties) {
      if (p.get() != &writer && view(*p, group).is_object()) {
        EXPECT_EQ(said(*p, group), heard);
      }
    }
    const Value log = writer.ask_value(request(Value{{"cmd", "history"}, {"peer", group}}));
    for (const Value& m : log["result"]["messages"])
      EXPECT_EQ(m["pending"], false) << m.dump();
  }

  void survives(const std::function<app::AppController(app::AppController&)>& carry);

  std::vector<std::unique_ptr<Party>> parties;
  std::vector<std::string> ids;
};

TEST_F(GroupsE2e, AGroupOfThreeAgreesAndEveryMessageReachesTheOthers) {
  ASSERT_NO_FATAL_FAILURE(make_parties(2));
  const std::string group = make_group();
  const Value expected = view(creator(), group);
  EXPECT_EQ(expected["members"], Value(ids));
  EXPECT_EQ(expected["pending"], Value::array());
  EXPECT_EQ(expected["creator"], ids[0]);
  EXPECT_EQ(expected["name"], "Crew");
  EXPECT_EQ(expected["ended"], false);
  for (auto& p : parties)
    EXPECT_EQ(view(*p, group), expected) << p->id();
  EXPECT_EQ(parties[1]->history(group), std::vector<std::string>{"👥 You joined “Crew”."});

  for (std::size_t i = 0; i < parties.size(); ++i)
    ASSERT_EQ(parties[i]->ask(group_send(group, "hello from " + std::to_string(i))), kUnit);
  settle();
  for (std::size_t i = 0; i < parties.size(); ++i) {
    std::vector<std::string> expected_said;
    for (std::size_t j = 0; j < parties.size(); ++j)
      if (j != i) expected_said.push_back(ids[j] + ": hello from " + std::to_string(j));
    EXPECT_EQ(said(*parties[i], group), expected_said) << i;
  }
}

TEST_F(GroupsE2e, AMemberLeavesAndTheRestGoOn) {
  ASSERT_NO_FATAL_FAILURE(make_parties(3));
  const std::string group = make_group();
  Party& leaver = *parties[2];
  ASSERT_EQ(leaver.ask(leave_group(group)), kUnit);
  EXPECT_TRUE(view(leaver, group).is_null());
  EXPECT_EQ(leaver.history(group), std::vector<std::string>{});
  settle();

  const Value rest{ids[0], ids[1], ids[3]};
  for (std::size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(view(*parties[i], group)["members"], rest) << i;
    EXPECT_EQ(view(*parties[i], group)["ended"], false) << i;
  }
  EXPECT_EQ(last(creator().history(group)),
            "👥 " + app::short_label(*app::parse_id(ids[2])) + " left.");
  ASSERT_EQ(parties[3]->ask(group_send(group, "after the leave")), kUnit);
  settle();
  EXPECT_EQ(last(said(creator(), group)), ids[3] + ": after the leave");
  EXPECT_EQ(last(said(*parties[1], group)), ids[3] + ": after the leave");
  EXPECT_EQ(said(leaver, group), std::vector<std::string>{});
}

TEST_F(GroupsE2e, TheCreatorClosesTheGroupForEveryone) {
  ASSERT_NO_FATAL_FAILURE(make_parties(2));
  const std::string group = make_group();
  ASSERT_EQ(creator().ask(leave_group(group)), kUnit);
  EXPECT_TRUE(view(creator(), group).is_null());
  settle();
  for (std::size_t i = 1; i < parties.size(); ++i) {
    Party& p = *parties[i];
    EXPECT_EQ(view(p, group)["ended"], true);
    EXPECT_EQ(last(p.history(group)), "👥 The group was closed by its creator.");
    EXPECT_EQ(p.ask(group_send(group, "anyone?")),
              R"({"ok":false,"error":"group error: this group was closed"})");
  }
}

TEST_F(GroupsE2e, SixteenMembersAreTheCap) {
  ASSERT_NO_FATAL_FAILURE(make_parties(16));
  // The seventeenth account knows the creator too, and is kept out of the group.
  const std::string outsider = ids.back();
  std::unique_ptr<Party> seventeenth = std::move(parties.back());
  parties.pop_back();
  ids.pop_back();

  std::vector<std::string> too_many = member_ids();
  too_many.push_back(outsider);
  EXPECT_EQ(creator().ask(create_group("Big", too_many)),
            R"({"ok":false,"error":"group error: groups are capped at 16 members for now"})");
  const std::string group = make_group("Big");
  const Value expected = view(creator(), group);
  ASSERT_EQ(expected["members"].size(), 16u);
  for (auto& p : parties)
    EXPECT_EQ(view(*p, group), expected);

  // A key package offered to the full group is ignored.
  ASSERT_EQ(seventeenth->ask_value(cmd("account_id"))["ok"], true);
  auto& engine = seventeenth->controller.mls.emplace(
      std::move(*mls::MlsEngine::create(*app::parse_id(outsider))));
  auto kp = engine.fresh_key_package();
  ASSERT_TRUE(kp);
  forge(*seventeenth, ids[0],
        Value{{"gid", group}, {"kp", platform::crypto::to_base64(*kp)}, {"op", "gkp"}});
  EXPECT_EQ(creator().poll()["result"]["messages"], Value::array());
  EXPECT_EQ(view(creator(), group), expected);

  ASSERT_EQ(parties[15]->ask(group_send(group, "last in")), kUnit);
  settle();
  for (std::size_t i = 0; i < 15; ++i)
    EXPECT_EQ(last(said(*parties[i], group)), ids[15] + ": last in") << i;
}

TEST_F(GroupsE2e, SixteenWhoKnowOnlyTheCreatorHearEachOtherInEveryRound) {
  ASSERT_NO_FATAL_FAILURE(make_parties(15));
  const std::string group = make_group("Wide");
  const Value expected = view(creator(), group);
  ASSERT_EQ(expected["members"].size(), 16u);
  for (auto& p : parties)
    EXPECT_EQ(view(*p, group), expected) << p->id();

  // Everyone writes before anyone reads, so every member starts its sessions with the
  // others from the same cards at once.
  std::vector<std::vector<std::string>> heard(parties.size());
  for (const char* round : {"first", "second"}) {
    for (std::size_t i = 0; i < parties.size(); ++i) {
      const std::string text = std::string(round) + " from " + std::to_string(i);
      ASSERT_EQ(parties[i]->ask(group_send(group, text)), kUnit);
      for (std::size_t j = 0; j < parties.size(); ++j)
        if (j != i) heard[j].push_back(ids[i] + ": " + text);
    }
    settle();
    std::size_t lost = 0;
    for (std::size_t i = 0; i < parties.size(); ++i) {
      std::vector<std::string> got = said(*parties[i], group);
      std::ranges::sort(got);
      std::vector<std::string> want = heard[i];
      std::ranges::sort(want);
      if (got == want) continue;
      ADD_FAILURE() << round << " round: member " << i << " holds " << got.size() << " of "
                    << want.size() << " messages";
      ++lost;
    }
    ASSERT_EQ(lost, 0u) << "members with messages missing or repeated in the " << round << " round";
  }
  for (auto& p : parties)
    EXPECT_EQ(view(*p, group), expected) << p->id();
  // The cards the members fetched to reach each other make no contacts of them.
  for (std::size_t i = 1; i < parties.size(); ++i)
    EXPECT_EQ(parties[i]->ask_value(cmd("contacts"))["result"]["contacts"], Value::array({ids[0]}))
        << i;
}

// The creator adds invitees one commit each as their answers come in, and each writes the
// moment it has joined: by the time the creator reads a message, the group has moved on by
// the adds of everyone who answered meanwhile.
TEST_F(GroupsE2e, MembersWhoWriteAsSoonAsTheyJoinAreHeardWhileTheGroupForms) {
  ASSERT_NO_FATAL_FAILURE(make_parties(8));
  const Value created = creator().ask_value(create_group("Forming", member_ids()));
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string group = created["result"]["group"];

  // Members answer the invitation batch by batch; the creator adds a batch at its next poll.
  const std::vector<std::vector<std::size_t>> batches{{1}, {2, 3, 4}, {5, 6, 7, 8}};
  std::vector<std::size_t> batch_of(parties.size(), 0);
  for (std::size_t b = 0; b < batches.size(); ++b)
    for (const std::size_t m : batches[b])
      batch_of[m] = b;
  std::vector<std::vector<std::string>> heard(parties.size());
  for (std::size_t b = 0; b <= batches.size(); ++b) {
    if (b < batches.size())
      for (const std::size_t m : batches[b])
        (void)parties[m]->poll();
    if (b > 0)
      for (const std::size_t m : batches[b - 1]) {
        (void)parties[m]->poll();
        ASSERT_FALSE(view(*parties[m], group).is_null()) << m << " has not joined";
        const std::string text = "joined, says " + std::to_string(m);
        ASSERT_EQ(parties[m]->ask(group_send(group, text)), kUnit);
        // Everyone added by the writer's epoch: the creator, its own batch and the ones before.
        for (std::size_t i = 0; i < parties.size(); ++i)
          if (i != m && (i == 0 || batch_of[i] <= b - 1)) heard[i].push_back(ids[m] + ": " + text);
      }
    (void)creator().poll();
  }
  settle();
  ASSERT_EQ(view(creator(), group)["members"], Value(ids));
  for (std::size_t i = 0; i < parties.size(); ++i) {
    std::vector<std::string> got = said(*parties[i], group);
    std::ranges::sort(got);
    std::ranges::sort(heard[i]);
    EXPECT_EQ(got, heard[i]) << "party " << i;
  }
}

TEST_F(GroupsE2e, AnInvitationFromSomeoneNotAddedIsAnsweredOnceTheyAreAdded) {
  ASSERT_NO_FATAL_FAILURE(make_parties(1));
  // The invitee is known to the creator, who is not known to the invitee.
  parties.push_back(std::make_unique<Party>(party()));
  Party& invitee = *parties.back();
  ids.push_back(invitee.id());
  ASSERT_EQ(invitee.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(creator().ask(add_contact(ids[2])), kUnit);

  const std::string group = make_group();
  EXPECT_EQ(view(creator(), group)["pending"], Value::array({ids[2]}));
  EXPECT_TRUE(view(invitee, group).is_null());
  EXPECT_EQ(invitee.history(ids[0]),
            std::vector<std::string>{"👥 " + app::short_label(*app::parse_id(ids[0])) +
                                     " invited you to “Crew” — add them to join."});

  ASSERT_EQ(invitee.ask(add_contact(ids[0])), kUnit);
  settle();
  const Value expected = view(creator(), group);
  EXPECT_EQ(expected["members"], Value(ids));
  EXPECT_EQ(expected["pending"], Value::array());
  for (auto& p : parties)
    EXPECT_EQ(view(*p, group), expected) << p->id();

  // The two members who never added each other hear each other.
  ASSERT_EQ(invitee.ask(group_send(group, "glad to be here")), kUnit);
  ASSERT_EQ(parties[1]->ask(group_send(group, "welcome")), kUnit);
  settle();
  EXPECT_EQ(said(*parties[1], group), std::vector<std::string>{ids[2] + ": glad to be here"});
  EXPECT_EQ(said(invitee, group), std::vector<std::string>{ids[1] + ": welcome"});
  EXPECT_EQ(said(creator(), group),
            (std::vector<std::string>{ids[2] + ": glad to be here", ids[1] + ": welcome"}));
  for (std::size_t i = 1; i < parties.size(); ++i)
    EXPECT_EQ(parties[i]->ask_value(cmd("contacts"))["result"]["contacts"], Value::array({ids[0]}))
        << i;
}

// A member holds another's card from adding them, who never added the member back, and
// writes to the group for the first time a week after that card was replaced, with the
// relay out of reach: the copy sealed from the stored card cannot open, so it goes again
// over a fresh session once the relay is back, and reaches everyone once, whether or not
// the other holds the member.
TEST_F(GroupsE2e, AGroupMessageOverAWeekOldCardArrives) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the writer held" : "the writer not held");
    parties.clear();
    ids.clear();
    ASSERT_NO_FATAL_FAILURE(make_parties(2));
    Party& writer = *parties[1];
    Party& reader = *parties[2];
    ASSERT_EQ(writer.ask(add_contact(ids[2])), kUnit);
    if (held) {
      ASSERT_EQ(reader.ask(add_contact(ids[1])), kUnit);
    }
    const std::string group = make_group();
    auto wrapped = std::make_unique<RecordingTransport>(std::move(writer.controller.transport));
    RecordingTransport& wire = *wrapped;
    writer.controller.transport = std::move(wrapped);

    ASSERT_EQ(reader.ask(cmd("publish_self")), kUnit);
    ShiftedClock later(client::kKeptCardLifetimeS + 60);
    wire.relay_down = true;
    ASSERT_EQ(writer.ask(group_send(group, "a week later")), kUnit);
    wire.relay_down = false;
    settle();
    const std::vector<std::string> heard{ids[1] + ": a week later"};
    EXPECT_EQ(said(reader, group), heard);
    EXPECT_EQ(said(creator(), group), heard);
    const Value log = writer.ask_value(request(Value{{"cmd", "history"}, {"peer", group}}));
    for (const Value& m : log["result"]["messages"])
      EXPECT_EQ(m["pending"], false) << m.dump();
  }
}

// The member's copy sent again over a fresh session is lost the same way when the other
// replaces its card once more and a week passes before it polls: the other's request to
// send again finds the copy still kept, and the message arrives once.
TEST_F(GroupsE2e, AGroupCopySentAgainIsKeptUntilItsFreshSessionIsHeardFrom) {
  ASSERT_NO_FATAL_FAILURE(make_parties(2));
  Party& writer = *parties[1];
  Party& reader = *parties[2];
  const std::string group = one_way_group(writer, ids[2], reader);
  ShiftedClock week(client::kKeptCardLifetimeS + 60);
  RecordingTransport& writers_wire = wire(writer);
  writers_wire.relay_down = true;
  ASSERT_EQ(writer.ask(group_send(group, "a week later")), kUnit);
  writers_wire.relay_down = false;
  writer.poll();
  ASSERT_EQ(reader.ask(cmd("publish_self")), kUnit);
  ShiftedClock another_week(client::kKeptCardLifetimeS + 60);
  settle();
  heard_once(writer, ids[1], group, "a week later");
}

// A member that could not open a week-old card's texts from another, who holds it but
// whose card it does not hold, starts afresh with that one's next message; written to the
// group while the directory is out of reach, that member's copy waits for the card
// instead of being dropped, and the message is shown sent only once it has left. The card
// fetched for that start is not kept: the other is still no contact of the member.
TEST_F(GroupsE2e, AGroupCopyThatCannotStartAfreshYetWaitsForTheDirectory) {
  ASSERT_NO_FATAL_FAILURE(make_parties(2));
  Party& writer = *parties[1];
  Party& other = *parties[2];
  const std::string group = one_way_group(other, ids[1], writer);
  ShiftedClock later(client::kKeptCardLifetimeS + 60);
  RecordingTransport& others_wire = wire(other);
  others_wire.relay_down = true;
  ASSERT_EQ(other.ask(send(ids[1], "one")), kUnit);
  ASSERT_EQ(other.ask(send(ids[1], "two")), kUnit);
  others_wire.relay_down = false;
  other.poll();
  writer.poll();
  ASSERT_EQ(writer.history(ids[2]), (std::vector<std::string>{"one", "two"}));

  RecordingTransport& writers_wire = wire(writer);
  writers_wire.relay_down = true;
  ASSERT_EQ(writer.ask(group_send(group, "to all")), kUnit);
  writers_wire.relay_down = false;
  settle();
  heard_once(writer, ids[1], group, "to all");
  EXPECT_EQ(writer.ask_value(cmd("contacts"))["result"]["contacts"], Value::array({ids[0]}));
}

// The copies a member keeps of its group traffic for one member, on a session the other
// may not open, stay whole when what went to a third account is sent again first.
TEST_F(GroupsE2e, GroupCopiesKeptForOneMemberSurviveAResendToAnother) {
  ASSERT_NO_FATAL_FAILURE(make_parties(2));
  parties.push_back(std::make_unique<Party>(party()));
  Party& writer = *parties[1];
  Party& other = *parties[2];
  Party& third = *parties[3];
  ids.push_back(third.id());
  ASSERT_EQ(third.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(writer.ask(add_contact(ids[2])), kUnit);
  ASSERT_EQ(writer.ask(add_contact(ids[3])), kUnit);
  const Value created = creator().ask_value(create_group("Crew", {ids[1], ids[2]}));
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string group = created["result"]["group"];
  settle();
  ASSERT_EQ(other.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(third.ask(cmd("publish_self")), kUnit);
  ShiftedClock later(client::kKeptCardLifetimeS + 60);
  RecordingTransport& writers_wire = wire(writer);
  writers_wire.relay_down = true;
  ASSERT_EQ(writer.ask(send(ids[3], "hi")), kUnit);
  ASSERT_EQ(writer.ask(group_send(group, "to all")), kUnit);
  writers_wire.relay_down = false;
  // What went to the third account goes again before this text, and the group's copies
  // for the other member go again with the next poll.
  ASSERT_EQ(writer.ask(send(ids[3], "hi again")), kUnit);
  settle();
  heard_once(writer, ids[1], group, "to all");
  EXPECT_EQ(other.history(ids[1]), std::vector<std::string>{});
  EXPECT_EQ(third.history(ids[1]), (std::vector<std::string>{"hi", "hi again"}));
}

// Every party's state is carried over into a new controller on a new transport, then the
// group goes on.
void GroupsE2e::survives(const std::function<app::AppController(app::AppController&)>& carry) {
  ASSERT_NO_FATAL_FAILURE(make_parties(2));
  const std::string group = make_group();
  const Value expected = view(creator(), group);
  ASSERT_EQ(creator().ask(group_send(group, "before")), kUnit);
  for (auto& p : parties) {
    app::AppController carried = carry(p->controller);
    p = std::make_unique<Party>(Party{std::move(carried)});
  }
  for (auto& p : parties)
    EXPECT_EQ(view(*p, group), expected);
  for (std::size_t i = 0; i < parties.size(); ++i)
    ASSERT_EQ(parties[i]->ask(group_send(group, "after " + std::to_string(i))), kUnit);
  settle();
  EXPECT_EQ(
      said(*parties[1], group),
      (std::vector<std::string>{ids[0] + ": before", ids[0] + ": after 0", ids[2] + ": after 2"}));
  EXPECT_EQ(said(creator(), group),
            (std::vector<std::string>{ids[1] + ": after 1", ids[2] + ": after 2"}));
}

TEST_F(GroupsE2e, AGroupSurvivesASnapshotOnEveryMember) {
  survives([](app::AppController& c) {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x3c);
    auto saved = c.to_encrypted_snapshot(key);
    EXPECT_TRUE(saved);
    auto restored =
        app::AppController::from_encrypted_snapshot(relay_transport(*relay_), *saved, key);
    EXPECT_TRUE(restored);
    return std::move(*restored);
  });
}

TEST_F(GroupsE2e, AGroupSurvivesABackupOnEveryMember) {
  survives([](app::AppController& c) {
    const std::string passphrase = "group backup words";
    const Value exported = parsed(
        c.handle_command(request(Value{{"cmd", "backup_export"}, {"passphrase", passphrase}})));
    EXPECT_EQ(exported["ok"], true) << exported.dump();
    auto file = platform::crypto::from_base64(exported["result"]["data_b64"].get<std::string>());
    EXPECT_TRUE(file);
    auto restored = app::AppController::import_backup(relay_transport(*relay_), *file, passphrase);
    EXPECT_TRUE(restored);
    return std::move(*restored);
  });
}

TEST_F(GroupsE2e, ForgedGroupOpsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(make_parties(2));
  const std::string group = make_group();
  Party& bob = *parties[1];
  Party& carol = *parties[2];
  // Carol's own message, which Bob then passes off as his.
  auto own = carol.controller.mls->send(*app::parse_id(group),
                                        std::vector<std::uint8_t>{'m', 'i', 'n', 'e'});
  ASSERT_TRUE(own);
  const std::string carol_mls = platform::crypto::to_base64(*own);
  struct Case {
    const char* what;
    Party* from;
    Party* to;
    Value control;
  };
  const Case cases[] = {
      {"gmsg relayed by another member", &bob, &creator(),
       Value{{"gid", group}, {"mls", carol_mls}, {"op", "gmsg"}}},
      {"gend from a member", &carol, &bob, Value{{"gid", group}, {"op", "gend"}}},
      {"glve at a member", &carol, &bob, Value{{"gid", group}, {"op", "glve"}}},
      {"gcmt that is not a commit, from a member", &carol, &bob,
       Value{{"commit", carol_mls}, {"gid", group}, {"op", "gcmt"}}},
      {"gkp from a member", &bob, &creator(), Value{{"gid", group}, {"kp", "AAAA"}, {"op", "gkp"}}},
      {"an unknown group op", &creator(), &bob, Value{{"gid", group}, {"op", "gx"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value before = view(*c.to, group);
    const std::vector<std::string> history = c.to->history(group);
    ASSERT_NO_FATAL_FAILURE(forge(*c.from, c.to->id(), c.control));
    EXPECT_EQ(c.to->poll()["result"]["messages"], Value::array());
    EXPECT_EQ(view(*c.to, group), before);
    EXPECT_EQ(c.to->history(group), history);
  }
  // Nothing was answered or forwarded either.
  for (auto& p : parties)
    EXPECT_EQ(p->poll()["result"]["messages"], Value::array());
  ASSERT_EQ(carol.ask(group_send(group, "still here")), kUnit);
  settle();
  EXPECT_EQ(said(bob, group), std::vector<std::string>{ids[2] + ": still here"});
}

}  // namespace
}  // namespace orvalin::e2e

// Accounts the user never added, over the real relay: what they may keep, who stops being
// one, and what the user owes them.

#include <string>
#include <vector>

#include "controller_fixture.hpp"
#include "orvalin/app/helpers.hpp"

namespace orvalin::e2e {
namespace {

using platform::json::Value;

const std::string kNotKept =
    "\u26A0\uFE0F More from this sender was not kept. Add them as a contact to receive "
    "everything they send.";

std::string with_peer(const char* name, const std::string& peer) {
  return request(Value{{"cmd", name}, {"peer", peer}});
}

// A fresh account that published its card and holds the user's, so it can write first.
Party stranger_to(Party& user, Party fresh) {
  EXPECT_EQ(fresh.ask(cmd("publish_self")), kUnit);
  EXPECT_EQ(fresh.ask(add_contact(user.id())), kUnit);
  return fresh;
}

void send_many(Party& from, const std::string& to, int count) {
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(from.ask(send(to, "flood " + std::to_string(i))), kUnit);
}

class StrangersE2e : public RelayE2e {
 protected:
  void SetUp() override {
    RelayE2e::SetUp();
    ASSERT_EQ(user.ask(cmd("publish_self")), kUnit);
    user_id = user.id();
  }

  Party user = party();
  std::string user_id;
};

// A stranger who wrote first keeps that message when two fresh accounts flood the user:
// room comes from those holding the most, and the first writer sees it delivered, truly.
TEST_F(StrangersE2e, AQuietFirstWriterOutlastsTwoFloods) {
  Party first = stranger_to(user, party());
  Party flood_a = stranger_to(user, party());
  Party flood_b = stranger_to(user, party());
  ASSERT_EQ(first.ask(send(user_id, "hello, it's me")), kUnit);
  EXPECT_EQ(user.poll_texts(), std::vector<std::string>{"hello, it's me"});
  send_many(flood_a, user_id, 200);
  send_many(flood_b, user_id, 200);
  (void)user.poll();

  EXPECT_EQ(user.history(first.id()), std::vector<std::string>{"hello, it's me"});
  // The strangers together keep 400; the one arrival past it went, and was said.
  const std::vector<std::string> b_texts = user.history(flood_b.id());
  ASSERT_EQ(b_texts.size(), 200u);
  EXPECT_EQ(b_texts.back(), kNotKept);
  EXPECT_EQ(user.history(flood_a.id()).size(), 200u);
  (void)first.poll();
  const Value mine = first.ask_value(with_peer("history", user_id))["result"]["messages"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["delivered"], true);
}

// Someone the user answered without adding stays trusted once the answer is gone from the
// log: after a cleared history they still send more than a stranger may keep.
TEST_F(StrangersE2e, AClearedHistoryLeavesSomeoneAnsweredTrusted) {
  Party carol = stranger_to(user, party());
  const std::string carol_id = carol.id();
  ASSERT_EQ(carol.ask(send(user_id, "hi")), kUnit);
  EXPECT_EQ(user.poll_texts(), std::vector<std::string>{"hi"});
  ASSERT_EQ(user.ask(send(carol_id, "hello carol")), kUnit);
  ASSERT_EQ(user.ask(with_peer("clear_history", carol_id)), kUnit);
  EXPECT_EQ(user.history(carol_id), std::vector<std::string>{});

  send_many(carol, user_id, 201);
  (void)user.poll();
  const std::vector<std::string> kept = user.history(carol_id);
  ASSERT_EQ(kept.size(), 201u);
  EXPECT_EQ(kept.back(), "flood 200");
}

// Three strangers that never fetch their own queue: the receipts the user owes them stop
// at 32 each, and blocking or deleting one drops what is owed to it.
TEST(StrangersRelay, ReceiptsOwedToFullQueuesAreBounded) {
  RelayProcess relay({"--max-queue", "20"});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  Party user{app::AppController::create(relay_transport(relay))};
  ASSERT_EQ(user.ask(cmd("publish_self")), kUnit);
  const std::string user_id = user.id();
  std::vector<Party> strangers;
  for (int i = 0; i < 3; ++i)
    strangers.push_back(
        stranger_to(user, Party{app::AppController::create(relay_transport(relay))}));
  // Twenty at a time, the most the user's queue takes; the first twenty receipts fill each
  // stranger's queue, and the rest are owed.
  for (int round = 0; round < 3; ++round)
    for (Party& s : strangers) {
      send_many(s, user_id, 20);
      (void)user.poll();
    }
  const auto owed_to = [&](Party& s) {
    std::size_t n = 0;
    const std::string id = s.id();
    for (const app::OutboxEntry& r : user.controller.owed_receipts)
      n += app::hex_encode(r.peer) == id ? 1 : 0;
    return n;
  };
  for (Party& s : strangers)
    EXPECT_EQ(owed_to(s), 32u);
  ASSERT_EQ(user.ask(with_peer("block", strangers[0].id())), kUnit);
  ASSERT_EQ(user.ask(with_peer("delete_conversation", strangers[1].id())), kUnit);
  EXPECT_EQ(owed_to(strangers[0]), 0u);
  EXPECT_EQ(owed_to(strangers[1]), 0u);
  EXPECT_EQ(user.controller.owed_receipts.size(), 32u);
}

}  // namespace
}  // namespace orvalin::e2e

// Receipts, read markers, disappearing timers and deletion between two controllers over
// the real relay.

#include <algorithm>
#include <string>
#include <vector>

#include "controller_fixture.hpp"

namespace orvalin::e2e {
namespace {

using platform::json::Value;

const std::string kNotice =
    "\xF0\x9F\x97\x91\xEF\xB8\x8F The other person deleted this conversation.";

std::string with_peer(const char* name, const std::string& peer) {
  return request(Value{{"cmd", name}, {"peer", peer}});
}

// The one message of a "history" answer.
Value only_message(Party& p, const std::string& peer) {
  const Value answer = p.ask_value(with_peer("history", peer));
  EXPECT_EQ(answer["result"]["messages"].size(), 1u) << answer.dump();
  return answer["result"]["messages"].empty() ? Value() : answer["result"]["messages"][0];
}

bool lists(const Value& poll_answer, const std::string& id) {
  const Value& updated = poll_answer["result"]["updated"];
  return std::find(updated.begin(), updated.end(), Value(id)) != updated.end();
}

class ReceiptsE2e : public RelayE2e {
 protected:
  void SetUp() override {
    RelayE2e::SetUp();
    introduce(alice, bob);
    alice_id = alice.id();
    bob_id = bob.id();
  }

  Party alice = party();
  Party bob = party();
  std::string alice_id;
  std::string bob_id;
};

TEST_F(ReceiptsE2e, SenderSeesDeliveredThenRead) {
  ASSERT_EQ(alice.ask(send(bob_id, "hello")), kUnit);
  EXPECT_EQ(only_message(alice, bob_id)["delivered"], false);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"hello"});

  EXPECT_TRUE(lists(alice.poll(), bob_id));
  const Value delivered = only_message(alice, bob_id);
  EXPECT_EQ(delivered["delivered"], true);
  EXPECT_EQ(delivered["read"], false);

  ASSERT_EQ(bob.ask(with_peer("mark_read", alice_id)), kUnit);
  EXPECT_TRUE(lists(alice.poll(), bob_id));
  EXPECT_EQ(only_message(alice, bob_id)["read"], true);
  const Value log = alice.ask_value(cmd("log"));
  EXPECT_EQ(log["result"]["messages"][0]["read"], true);
  // The reader's copy is never marked.
  EXPECT_EQ(only_message(bob, alice_id)["read"], false);
}

// A timer covers what is written after it was set, on both sides; what came before stays.
TEST_F(ReceiptsE2e, TimerSetOnOneSideExpiresLaterMessagesOnBoth) {
  ASSERT_EQ(alice.ask(send(bob_id, "kept")), kUnit);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"kept"});
  ASSERT_EQ(alice.ask(request(Value{{"cmd", "set_disappearing"}, {"peer", bob_id}, {"secs", 60}})),
            kUnit);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{});
  EXPECT_EQ(bob.ask_value(cmd("conversation_flags"))["result"]["disappearing"][alice_id], 60);
  ASSERT_EQ(alice.ask(send(bob_id, "fleeting")), kUnit);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"fleeting"});

  // The messages were logged a minute and more ago.
  for (Party* p : {&alice, &bob})
    for (app::ChatMessage& m : p->controller.log.edit_all())
      m.ts -= 61;
  EXPECT_EQ(bob.history(alice_id), std::vector<std::string>{"kept"});
  EXPECT_TRUE(lists(alice.poll(), bob_id));
  EXPECT_TRUE(lists(bob.poll(), alice_id));
  EXPECT_EQ(alice.history(bob_id), std::vector<std::string>{"kept"});
  EXPECT_EQ(bob.history(alice_id), std::vector<std::string>{"kept"});
}

TEST_F(ReceiptsE2e, DeleteForEveryoneLeavesOnlyTheNotice) {
  ASSERT_EQ(alice.ask(send(bob_id, "one")), kUnit);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"one"});
  ASSERT_EQ(bob.ask(send(alice_id, "two")), kUnit);
  EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"two"});

  ASSERT_EQ(alice.ask(with_peer("delete_for_everyone", bob_id)), kUnit);
  EXPECT_EQ(alice.history(bob_id), std::vector<std::string>{});
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{kNotice});
  EXPECT_EQ(bob.history(alice_id), std::vector<std::string>{kNotice});
  // Bob still holds Alice's card and can write again; Alice sees it as a new conversation.
  ASSERT_EQ(bob.ask(send(alice_id, "three")), kUnit);
  EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"three"});
}

}  // namespace
}  // namespace orvalin::e2e

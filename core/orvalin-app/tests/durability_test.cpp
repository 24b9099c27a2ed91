// Durability before effect: what the controller sealed is saved before it leaves, what it
// filed is journaled or saved before the relay may drop it, a poll that failed is reported
// by the next, and a session that stopped opening is started afresh by the next own
// message.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/app/journal.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;
namespace tp = client::transport;

std::array<std::uint8_t, 32> snapshot_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return key;
}

std::vector<std::uint8_t> snapshot_of(AppController& c) {
  auto bytes = c.to_encrypted_snapshot(snapshot_key());
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>();
}

// Every save, journal record, submission and fetch, in the order they happened.
class Durability : public TwoAccounts {
 protected:
  void SetUp() override {
    introduce();
    relay->submit_hook = [this](const Id&, const Blob&) -> std::optional<tp::TransportError> {
      events.push_back("submit");
      if (fail_submits) return tp::TransportError::network("down");
      return std::nullopt;
    };
    relay->poll_hook = [this]() -> std::optional<tp::TransportError> {
      events.push_back("fetch");
      if (fail_fetch_at > 0 && ++fetches == fail_fetch_at)
        return tp::TransportError::network("down");
      return std::nullopt;
    };
  }
  void watch(AppController& c, bool journal) {
    c.set_durability_hook([this](const AppController&) -> Result<void, std::string> {
      events.push_back("save");
      if (fail_saves) return Err{std::string("disk full")};
      return {};
    });
    if (journal)
      c.set_journal_hook(
          [this](const AppController::JournalRecord& r) -> Result<void, std::string> {
            events.push_back(r.kind == AppController::JournalRecord::PollStart ? "mark"
                             : r.kind == AppController::JournalRecord::PollEnd ? "end"
                                                                               : "journal");
            if (r.kind == AppController::JournalRecord::Envelope)
              journaled.emplace_back(r.envelope.begin(), r.envelope.end());
            return {};
          });
  }
  int count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  // Sessions both ways, so that what follows is ratchet traffic.
  void talk() {
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "hello")), kUnit);
    ASSERT_EQ(answer(bob, cmd("poll"))["result"]["messages"].size(), 1u);
    ASSERT_EQ(bob.handle_command(send_request(alice_id, "hi")), kUnit);
    ASSERT_EQ(answer(alice, cmd("poll"))["result"]["messages"].size(), 1u);
    // Her receipt.
    ASSERT_TRUE(answer(bob, cmd("poll"))["result"]["messages"].empty());
  }

  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> journaled;
  bool fail_saves = false;
  bool fail_submits = false;
  int fail_fetch_at = 0;
  int fetches = 0;
};

TEST_F(Durability, EachSendSavesOnceBeforeItsSubmission) {
  watch(alice, false);
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "one")), kUnit);
  EXPECT_EQ(events, (std::vector<std::string>{"save", "submit"}));

  // A file in chunks: one save covers every chunk.
  events.clear();
  const std::string data = platform::crypto::to_base64(std::vector<std::uint8_t>(900'000, 7));
  const Value sent =
      answer(alice, R"({"cmd":"send_attachment","peer":")" + bob_hex +
                        R"(","name":"big.bin","mime":"","data_b64":")" + data + "\"}");
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(events, (std::vector<std::string>{"save", "submit", "submit", "submit"}));
  EXPECT_EQ(sent["result"]["pending"], false);
}

// A send tells the host whether its own save holds everything it changed: the relay's
// acceptance alone is redone by a restart from that save.
TEST_F(Durability, ASendSaysWhenItsOwnSaveHoldsWhatItChanged) {
  struct Case {
    const char* name;
    bool hooks;
    bool save_fails;
    std::optional<tp::TransportError> relay;
    bool host_saves;
  };
  const Case cases[] = {
      {"taken by the relay", true, false, std::nullopt, false},
      {"queued while the relay is down", true, false, tp::TransportError::network("down"), false},
      {"refused for good and removed", true, false, tp::TransportError::rejected("no"), true},
      {"the save failed", true, true, std::nullopt, true},
      {"no host that saves", false, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hooks) {
      watch(alice, false);
    } else {
      alice.set_durability_hook({});
    }
    fail_saves = c.save_fails;
    relay->submit_hook = [&](const Id&, const Blob&) { return c.relay; };
    (void)alice.handle_command(send_request(bob_id, c.name));
    EXPECT_EQ(!alice.saved_by_send(), c.host_saves);
    fail_saves = false;
    relay->submit_hook = nullptr;
    (void)answer(alice, cmd("poll"));
  }
  // Any other command, and a request that is no command, leaves the host to save by name.
  watch(alice, false);
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "sent")), kUnit);
  ASSERT_EQ(alice.handle_command(cmd("mute", arg("peer", bob_hex))), kUnit);
  EXPECT_FALSE(alice.saved_by_send());
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "sent")), kUnit);
  EXPECT_NE(alice.handle_command(R"({"cmd":"send"})"), kUnit);
  EXPECT_FALSE(alice.saved_by_send());
}

// A process killed after a send, before any later save, restarts from the send's own save:
// the entry goes out again and the peer files the message once.
TEST_F(Durability, ASendRestartedFromItsOwnSaveReachesThePeerOnce) {
  talk();
  std::vector<std::uint8_t> saved;
  alice.set_durability_hook([&](AppController& c) -> Result<void, std::string> {
    saved = snapshot_of(c);
    return {};
  });
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "once")), kUnit);
  ASSERT_TRUE(alice.saved_by_send());

  auto restored =
      AppController::from_encrypted_snapshot(fake_transport(relay), saved, snapshot_key());
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->outbox.size(), 1u);
  ASSERT_TRUE(restored->log.back().pending);
  (void)answer(*restored, cmd("poll"));
  EXPECT_TRUE(restored->outbox.empty());
  EXPECT_FALSE(restored->log.back().pending);

  const Value got = answer(bob, cmd("poll"));
  ASSERT_EQ(got["result"]["messages"].size(), 1u) << got.dump();
  EXPECT_EQ(got["result"]["messages"][0]["text"], "once");
  EXPECT_TRUE(answer(bob, cmd("poll"))["result"]["messages"].empty());
}

// Restarted from a send's own save after the peer fetched that message, the next send
// offers the kept entry again, which the relay takes as done, and then its own: neither
// waits for a poll, and the peer files each message once.
TEST_F(Durability, ASendAfterARestartFromAnEarlierSendsSaveLeavesAtOnce) {
  talk();
  std::vector<std::uint8_t> saved;
  alice.set_durability_hook([&](AppController& c) -> Result<void, std::string> {
    saved = snapshot_of(c);
    return {};
  });
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "one")), kUnit);
  const Value first = answer(bob, cmd("poll"));
  ASSERT_EQ(first["result"]["messages"].size(), 1u) << first.dump();

  auto restored =
      AppController::from_encrypted_snapshot(fake_transport(relay), saved, snapshot_key());
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->outbox.size(), 1u);
  ASSERT_EQ(restored->handle_command(send_request(bob_id, "two")), kUnit);
  EXPECT_TRUE(restored->outbox.empty());
  for (const ChatMessage& m : restored->log)
    EXPECT_FALSE(m.pending) << m.text;

  const Value got = answer(bob, cmd("poll"));
  ASSERT_EQ(got["result"]["messages"].size(), 1u) << got.dump();
  EXPECT_EQ(got["result"]["messages"][0]["text"], "two");
  EXPECT_TRUE(answer(bob, cmd("poll"))["result"]["messages"].empty());
}

TEST_F(Durability, AFailedSaveKeepsTheMessageQueuedUntilASaveWorks) {
  watch(alice, false);
  fail_saves = true;
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "held")), kUnit);
  EXPECT_EQ(count("submit"), 0);
  ASSERT_EQ(alice.log.size(), 1u);
  EXPECT_TRUE(alice.log[0].pending);
  EXPECT_EQ(alice.outbox.size(), 1u);
  // A poll offers nothing either while saving fails.
  (void)answer(alice, cmd("poll"));
  EXPECT_EQ(count("submit"), 0);

  fail_saves = false;
  events.clear();
  (void)answer(alice, cmd("poll"));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "save");
  EXPECT_EQ(events[1], "submit");
  EXPECT_FALSE(alice.log[0].pending);
  EXPECT_TRUE(alice.outbox.empty());

  // A timer that cannot be saved first is not sent either: it waits in the outbox.
  fail_saves = true;
  events.clear();
  EXPECT_EQ(answer(alice, R"({"cmd":"set_disappearing","peer":")" + bob_hex + R"(","secs":60})"),
            platform::json::parse(kUnit).value());
  EXPECT_EQ(count("submit"), 0);
  EXPECT_EQ(alice.outbox.size(), 1u);
}

TEST_F(Durability, PollJournalsEachEnvelopeBeforeTheNextFetchAndSavesOncePerBatch) {
  talk();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "m" + std::to_string(i))), kUnit);
  watch(bob, true);
  events.clear();
  const Value polled = answer(bob, cmd("poll"));
  ASSERT_EQ(polled["result"]["messages"].size(), 5u);
  // The relay drops an envelope when the next fetch asks: each is journaled before it.
  std::vector<std::string> expected = {"mark"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("fetch");
    expected.push_back("journal");
  }
  expected.push_back("fetch");
  expected.push_back("save");
  // The receipts leave only after the save, and then the poll's end is recorded.
  for (int i = 0; i < 5; ++i)
    expected.push_back("submit");
  expected.push_back("end");
  EXPECT_EQ(events, expected);
}

TEST_F(Durability, APollAsksTheHostForASaveOnlyWhenItsOwnSaveDoesNotHoldIt) {
  talk();
  struct Case {
    const char* name;
    bool hooks;
    bool save_fails;
    // Bob's own message waits in his outbox, and the relay takes it during the poll.
    bool flush_one;
    int from_alice;
    bool dirty;
  };
  const Case cases[] = {
      {"filed and saved, receipts sent after", true, false, false, 2, false},
      {"an entry flushed before what was filed and saved", true, false, true, 1, false},
      {"the save failed", true, true, false, 1, true},
      {"no host that saves", false, false, false, 1, true},
      {"an entry taken after the last save", true, false, true, 0, true},
      {"nothing at all", true, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flush_one) {
      fail_submits = true;
      ASSERT_EQ(bob.handle_command(send_request(alice_id, "queued")), kUnit);
      fail_submits = false;
      ASSERT_EQ(bob.outbox.size(), 1u);
    }
    for (int i = 0; i < c.from_alice; ++i)
      ASSERT_EQ(alice.handle_command(send_request(bob_id, "m" + std::to_string(i))), kUnit);
    if (c.hooks) {
      watch(bob, true);
    } else {
      bob.set_durability_hook({});
      bob.set_journal_hook({});
    }
    fail_saves = c.save_fails;
    bob.dirty = false;
    (void)answer(bob, cmd("poll"));
    EXPECT_EQ(bob.dirty, c.dirty);
    fail_saves = false;
    // Whatever the case left unsaved or unsent goes now.
    watch(bob, true);
    (void)answer(bob, cmd("poll"));
    ASSERT_TRUE(bob.outbox.empty());
    (void)answer(alice, cmd("poll"));
  }
}

TEST_F(Durability, WithoutAJournalEveryEnvelopeIsSavedBeforeTheNextFetch) {
  talk();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "m" + std::to_string(i))), kUnit);
  watch(bob, false);
  events.clear();
  ASSERT_EQ(answer(bob, cmd("poll"))["result"]["messages"].size(), 3u);
  std::vector<std::string> fetches_and_saves;
  for (const auto& e : events)
    if (e != "submit") fetches_and_saves.push_back(e);
  EXPECT_EQ(fetches_and_saves,
            (std::vector<std::string>{"fetch", "save", "fetch", "save", "fetch", "save", "fetch"}));
}

TEST_F(Durability, AReplayedJournalFilesOnceAndTheNextPollReportsIt) {
  talk();
  watch(bob, true);
  const auto before = snapshot_of(bob);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "m" + std::to_string(i))), kUnit);
  // The poll files three, and the process ends before its save.
  ASSERT_EQ(answer(bob, cmd("poll"))["result"]["messages"].size(), 3u);
  ASSERT_EQ(journaled.size(), 3u);

  auto restored =
      AppController::from_encrypted_snapshot(fake_transport(relay), before, snapshot_key());
  ASSERT_TRUE(restored);
  restored->replay_journal(journaled, 1'700'000'000);
  // A journal replayed twice (a crash between the save and the clearing) files nothing more,
  // and neither does an envelope the relay serves again.
  restored->replay_journal(journaled, 1'700'000'000);
  relay->queues[bob_id].push_back(journaled.back());
  const Value polled = answer(*restored, cmd("poll"));
  std::vector<std::string> texts;
  for (const Value& m : polled["result"]["messages"])
    texts.push_back(m["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"m0", "m1", "m2"}));
  std::size_t incoming = 0;
  for (const ChatMessage& m : restored->log)
    incoming += m.direction == Direction::Incoming ? 1 : 0;
  EXPECT_EQ(incoming, 4u);  // "hello" and the three
  // Their receipts, owed since the replay, went out after the poll's save (beside the three
  // the first poll sent here, where it did not really end).
  EXPECT_EQ(relay->queues[alice_id].size(), 6u);
}

// Receipts and read markers owed when the process ends are sent after the restart, from
// the save that holds what they acknowledge: every message that arrived ends delivered.
TEST_F(Durability, ReceiptsOwedAtAKillAreSentAfterTheRestart) {
  talk();
  std::vector<std::uint8_t> saved;
  bob.set_durability_hook([&](AppController& c) -> Result<void, std::string> {
    saved = snapshot_of(c);
    return {};
  });
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "m" + std::to_string(i))), kUnit);
  // The relay takes nothing from Bob: the receipts wait, and the process ends.
  fail_submits = true;
  ASSERT_EQ(answer(bob, cmd("poll"))["result"]["messages"].size(), 3u);
  ASSERT_EQ(bob.handle_command(cmd("mark_read", arg("peer", alice_hex))), kUnit);
  ASSERT_TRUE(relay->queues[alice_id].empty());
  fail_submits = false;

  auto restored =
      AppController::from_encrypted_snapshot(fake_transport(relay), saved, snapshot_key());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->owed_receipts.size(), 4u);
  (void)answer(*restored, cmd("poll"));
  EXPECT_TRUE(restored->owed_receipts.empty());
  EXPECT_TRUE(restored->dirty);
  (void)answer(alice, cmd("poll"));
  for (const ChatMessage& m : alice.log) {
    if (m.direction != Direction::Outgoing) continue;
    SCOPED_TRACE(m.text);
    EXPECT_TRUE(m.delivered);
    EXPECT_TRUE(m.read);
  }
}

TEST_F(Durability, MessagesFiledByAFailedPollAreReportedByTheNext) {
  talk();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "m" + std::to_string(i))), kUnit);
  fail_fetch_at = 3;
  const Value failed = answer(bob, cmd("poll"));
  EXPECT_EQ(failed["ok"], false);
  const Value next = answer(bob, cmd("poll"));
  std::vector<std::string> texts;
  for (const Value& m : next["result"]["messages"])
    texts.push_back(m["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_TRUE(answer(bob, cmd("poll"))["result"]["messages"].empty());
}

TEST_F(Durability, ARestoredOlderStateHealsAndSendsWhatDidNotOpenAgain) {
  talk();
  const auto old_bob = snapshot_of(bob);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "a" + std::to_string(i))), kUnit);
    ASSERT_EQ(answer(bob, cmd("poll"))["result"]["messages"].size(), 1u);
    ASSERT_EQ(bob.handle_command(send_request(alice_id, "b" + std::to_string(i))), kUnit);
    ASSERT_EQ(answer(alice, cmd("poll"))["result"]["messages"].size(), 1u);
  }
  auto restored =
      AppController::from_encrypted_snapshot(fake_transport(relay), old_bob, snapshot_key());
  ASSERT_TRUE(restored);
  AppController& bob2 = *restored;
  // What bounds asking and answering holds only the last hour, and only so many peers:
  // Bob's answers of long ago go, Alice's full record of others gives way to him.
  const std::int64_t now = now_unix_s();
  for (std::uint8_t i = 0; i < 200; ++i)
    bob2.answered_again[id_of(i)] = now - 2 * 3600;
  for (std::size_t i = 0; i < AppController::kMaxAgainPeers; ++i)
    alice.asked_again[id_of(static_cast<std::uint8_t>(i))] = now - static_cast<std::int64_t>(i);

  // The old state sends on a chain Alice has moved past: she cannot open it, deletes
  // nothing, and asks Bob over a new session from his card to send it again.
  ASSERT_EQ(bob2.handle_command(send_request(alice_id, "lost")), kUnit);
  EXPECT_TRUE(answer(alice, cmd("poll"))["result"]["messages"].empty());
  EXPECT_TRUE(alice.client.has_session(bob_id));
  EXPECT_EQ(alice.asked_again.size(), AppController::kMaxAgainPeers);
  EXPECT_TRUE(alice.asked_again.contains(bob_id));
  // Written under a timer that the copy, written before it, does not have.
  ASSERT_EQ(alice.handle_command(R"({"cmd":"set_disappearing","peer":")" + hex_encode(bob_id) +
                                 R"(","secs":3600})"),
            kUnit);
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "again")), kUnit);
  // The old state accepts that session and sends "lost" again, saying so.
  const Value got = answer(bob2, cmd("poll"));
  ASSERT_EQ(got["result"]["messages"].size(), 2u) << got.dump();
  EXPECT_EQ(got["result"]["messages"][1]["text"], "again");
  EXPECT_EQ(bob2.answered_again.size(), 1u);
  // Both records are saved, so a restart within the hour neither asks nor answers again.
  for (AppController* c : {&alice, &bob2}) {
    auto again = AppController::from_encrypted_snapshot(fake_transport(relay), snapshot_of(*c),
                                                        snapshot_key());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->asked_again, c->asked_again);
    EXPECT_EQ(again->answered_again, c->answered_again);
  }
  EXPECT_TRUE(bob2.answered_again.contains(alice_id));
  // And both ways work from there.
  ASSERT_EQ(bob2.handle_command(send_request(alice_id, "back")), kUnit);
  const Value back = answer(alice, cmd("poll"));
  std::vector<std::string> texts;
  for (const Value& m : back["result"]["messages"])
    texts.push_back(m["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"lost", "back"})) << back.dump();
  // Filed where it first came, before what Alice wrote after it.
  const auto at = [&](const std::string& text) {
    return std::ranges::find_if(alice.log, [&](const ChatMessage& m) { return m.text == text; });
  };
  EXPECT_LT(at("lost"), at("again"));
  EXPECT_EQ(at("lost")->timer, 0u);
  EXPECT_EQ(at("again")->timer, 3600u);
  EXPECT_TRUE(std::ranges::is_sorted(alice.log, {}, &ChatMessage::seq));
  // Nothing came twice.
  EXPECT_TRUE(answer(bob2, cmd("poll"))["result"]["messages"].empty());
  EXPECT_TRUE(answer(alice, cmd("poll"))["result"]["messages"].empty());
  for (auto* log : {&alice.log, &bob2.log})
    for (const ChatMessage& m : *log)
      EXPECT_EQ(std::count_if(log->begin(), log->end(),
                              [&](const ChatMessage& o) { return o.text == m.text; }),
                1)
          << m.text;
}

// A relay whose directory stops answering one account on a switch, as when it is offline.
class DirectoryOff final : public tp::ForwardingTransport {
 public:
  DirectoryOff(std::unique_ptr<tp::Transport> inner, const bool& off)
      : ForwardingTransport(std::move(inner)), off_(off) {}
  tp::TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_card(
      std::span<const std::uint8_t, 32> account_id) override {
    if (off_) return Err{tp::TransportError::network("offline")};
    return ForwardingTransport::fetch_card(account_id);
  }

 private:
  const bool& off_;
};

// First messages Bob cannot open, from senders he holds nothing of, each built offline
// from his card of a week before: he asks a few of them in a while to send again, however
// many there are, and says nothing; what they wrote still arrives, asked for or not, once
// each sender is back.
TEST_F(Durability, SendersNotHeldAreAskedAgainWithinABudget) {
  bool offline = false;
  std::vector<AppController> senders;
  for (int i = 0; i < 6; ++i) {
    senders.push_back(
        AppController::create(std::make_unique<DirectoryOff>(fake_transport(relay), offline)));
    ASSERT_EQ(senders.back().handle_command(cmd("publish_self")), kUnit);
    ASSERT_EQ(senders.back().handle_command(cmd("add_contact", arg("account_id", bob_hex))), kUnit);
  }
  ASSERT_EQ(bob.handle_command(cmd("publish_self")), kUnit);
  struct Later {
    Later() { client::shift_clock_for_tests(client::kKeptCardLifetimeS + 60); }
    ~Later() { client::shift_clock_for_tests(-(client::kKeptCardLifetimeS + 60)); }
  } later;
  offline = true;
  for (std::size_t i = 0; i < senders.size(); ++i)
    ASSERT_EQ(senders[i].handle_command(send_request(bob_id, "lost " + std::to_string(i))), kUnit);
  offline = false;
  EXPECT_TRUE(answer(bob, cmd("poll"))["result"]["messages"].empty());
  std::size_t asked = 0;
  for (const AppController& s : senders)
    asked += relay->queues[s.client.account_id()].size();
  EXPECT_EQ(asked, 4u);
  EXPECT_TRUE(bob.log.empty());

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    (void)answer(senders[i], cmd("poll"));
    expected.push_back("lost " + std::to_string(i));
  }
  std::vector<std::string> got;
  const Value bob_poll = answer(bob, cmd("poll"));
  for (const Value& m : bob_poll["result"]["messages"])
    got.push_back(m["text"]);
  std::ranges::sort(got);
  EXPECT_EQ(got, expected);
  for (AppController& s : senders) {
    (void)answer(s, cmd("poll"));
    for (const ChatMessage& m : s.log)
      if (m.direction == Direction::Outgoing) {
        EXPECT_TRUE(m.delivered) << m.text;
      }
  }
  EXPECT_TRUE(answer(bob, cmd("poll"))["result"]["messages"].empty());
}

// The relay refuses a proof older than one it took, naming that one's time: the poll
// proves again once, just past it, if that is inside the relay's window of the clock.
TEST_F(Durability, APollRefusedForAnOlderProofProvesAgainJustPastTheRelays) {
  const std::int64_t clock = 1'700'000'000;  // the fake relay's
  const struct {
    const char* name;
    std::int64_t newest;
    int refusals;
    std::vector<std::int64_t> times;  // of the fetches
    bool delivered;
  } rows[] = {
      {"newest 20 s ahead", clock + 20, 1, {clock, clock + 21, clock + 21}, true},
      {"newest just inside the window", clock + 299, 1, {clock, clock + 300, clock + 300}, true},
      {"newest at the window's edge", clock + 300, 1, {clock}, false},
      {"newest older than the proof", clock - 1, 1, {clock}, false},
      {"refused again after moving on", clock + 20, 2, {clock, clock + 21}, false},
  };
  talk();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "m")), kUnit);
    int refused = 0;
    relay->poll_hook = [&]() -> std::optional<tp::TransportError> {
      if (refused++ >= row.refusals) return std::nullopt;
      auto error = tp::TransportError::rejected("route_proof_superseded");
      error.newest_proof = row.newest;
      return error;
    };
    relay->poll_times.clear();
    const Value polled = answer(bob, cmd("poll"));
    EXPECT_EQ(relay->poll_times, row.times);
    if (row.delivered) {
      ASSERT_EQ(polled["ok"], true) << polled.dump();
      EXPECT_EQ(polled["result"]["messages"].size(), 1u);
    } else {
      EXPECT_EQ(polled["error"],
                "transport failed: relay rejected the request: route_proof_superseded");
      relay->poll_hook = nullptr;
      EXPECT_EQ(answer(bob, cmd("poll"))["result"]["messages"].size(), 1u);
    }
    // A fresh controller for the next row, whose floor starts at the clock again.
    auto saved = bob.to_encrypted_snapshot(snapshot_key());
    ASSERT_TRUE(saved);
    auto restored =
        AppController::from_encrypted_snapshot(fake_transport(relay), *saved, snapshot_key());
    ASSERT_TRUE(restored);
    bob = std::move(*restored);
  }
}

// What a restart may prove with: the journal's last time again only when that poll ended
// with all it fetched saved, one past it otherwise; and after a fetch that failed, one
// past its time unless the request never reached the relay.
TEST_F(Durability, TheNextProofTimeReusesOnlyATimeNothingUnsavedWasServedUnder) {
  constexpr std::int64_t t = 1'700'000'050;  // ahead of the fake relay's clock
  const struct {
    const char* name;
    bool ended;
    bool unsent;
    std::vector<std::int64_t> times;  // the failed fetch, then the next poll's
  } rows[] = {
      {"ended, answer lost", true, false, {t, t + 1}},
      {"under way, answer lost", false, false, {t + 1, t + 2}},
      {"ended, no connection", true, true, {t, t}},
  };
  talk();
  const auto saved = snapshot_of(bob);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto restored =
        AppController::from_encrypted_snapshot(fake_transport(relay), saved, snapshot_key());
    ASSERT_TRUE(restored);
    restored->replay_journal({}, t, row.ended);
    relay->poll_times.clear();
    bool failed = false;
    relay->poll_hook = [&]() -> std::optional<tp::TransportError> {
      if (std::exchange(failed, true)) return std::nullopt;
      return tp::TransportError::network("down", row.unsent);
    };
    EXPECT_EQ(answer(*restored, cmd("poll"))["ok"], false);
    ASSERT_EQ(answer(*restored, cmd("poll"))["ok"], true);
    EXPECT_EQ(relay->poll_times, row.times);
  }
}

TEST(EnvelopeJournal, KeepsRecordsAcrossOpensAndDropsACutRecord) {
  char tmpl[] = "/tmp/orvalin-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto path = dir / "journal";
  const std::vector<std::uint8_t> one = {1, 2, 3}, two(5000, 9);
  using Record = AppController::JournalRecord;
  {
    auto journal = EnvelopeJournal::open(path);
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_TRUE(journal->kept().empty());
    EXPECT_FALSE(journal->proof_time());
    ASSERT_TRUE(journal->append({Record::PollStart, 1'700'000'123, {}}));
    ASSERT_TRUE(journal->append({Record::Envelope, 0, one}));
    ASSERT_TRUE(journal->append({Record::Envelope, 0, two}));
  }
  {
    auto journal = EnvelopeJournal::open(path);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->kept(), (std::vector<std::vector<std::uint8_t>>{one, two}));
    EXPECT_EQ(journal->proof_time(), 1'700'000'123);
    // A save covered them: the envelopes go, the last proof time stays.
    ASSERT_TRUE(journal->clear());
    ASSERT_TRUE(journal->append({Record::Envelope, 0, one}));
  }
  // A crash in the middle of a record leaves part of it.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  {
    auto journal = EnvelopeJournal::open(path);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->kept().empty());
    EXPECT_EQ(journal->proof_time(), 1'700'000'123);
    ASSERT_TRUE(journal->append({Record::Envelope, 0, two}));
  }
  {
    auto journal = EnvelopeJournal::open(path);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->kept(), (std::vector<std::vector<std::uint8_t>>{two}));
  }
  std::filesystem::remove_all(dir);
}

// Whether the last poll ended is read back from the file, whatever point a kill stopped
// it at: a record cut short is dropped, and a file is only ever replaced whole.
TEST(EnvelopeJournal, ReadsBackTheLastTimeAndWhetherItsPollEnded) {
  char tmpl[] = "/tmp/orvalin-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  using Record = AppController::JournalRecord;
  const std::vector<std::uint8_t> envelope = {7, 7, 7};
  constexpr std::int64_t t = 1'700'000'000;
  const Record start{Record::PollStart, t, {}}, end{Record::PollEnd, t, {}},
      next{Record::PollStart, t + 1, {}}, held{Record::Envelope, t, envelope};
  constexpr int kClear = -1;  // a save covered the envelopes
  constexpr int kCut = -2;    // a kill in the middle of the next record: its first byte only
  const struct {
    const char* name;
    std::vector<const Record*> records;
    std::vector<int> steps;  // after which record: kClear or kCut
    std::optional<std::int64_t> time;
    bool ended;
    std::size_t kept;
  } rows[] = {
      {"started", {&start}, {}, t, false, 0},
      {"ended", {&start, &end}, {}, t, true, 0},
      {"started again with the same time", {&start, &end, &start}, {}, t, false, 0},
      {"started again, twice", {&start, &end, &start, &start}, {}, t, false, 0},
      {"ended twice", {&start, &end, &start, &end}, {}, t, true, 0},
      {"the next time", {&start, &end, &next}, {}, t + 1, false, 0},
      {"an end with an envelope unsaved", {&start, &held, &end}, {}, t, false, 1},
      {"an end after the save", {&start, &held, &end}, {0, 0, kClear}, t, true, 0},
      {"the end cut short", {&start, &end}, {0, kCut}, t, false, 0},
      {"the next start cut short", {&start, &end, &next}, {0, 0, kCut}, t, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir / row.name;
    {
      auto journal = EnvelopeJournal::open(path);
      ASSERT_TRUE(journal) << journal.error();
      for (std::size_t i = 0; i < row.records.size(); ++i) {
        const int step = i < row.steps.size() ? row.steps[i] : 0;
        if (step == kClear) {
          ASSERT_TRUE(journal->clear());
        }
        if (step == kCut) {
          // What a kill leaves of the record it interrupted.
          std::ofstream(path, std::ios::binary | std::ios::app).put('\0');
          break;
        }
        ASSERT_TRUE(journal->append(*row.records[i]));
      }
    }
    auto journal = EnvelopeJournal::open(path);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->proof_time(), row.time);
    EXPECT_EQ(journal->poll_ended(), row.ended);
    EXPECT_EQ(journal->kept().size(), row.kept);
  }

  // Many polls with nothing fetched: the file does not grow with them.
  const auto path = dir / "many";
  {
    auto journal = EnvelopeJournal::open(path);
    ASSERT_TRUE(journal);
    for (std::int64_t i = 0; i < 200; ++i) {
      ASSERT_TRUE(journal->append({Record::PollStart, t + i, {}}));
      ASSERT_TRUE(journal->append({Record::PollEnd, t + i, {}}));
    }
  }
  EXPECT_LT(std::filesystem::file_size(path), 8192u);
  auto journal = EnvelopeJournal::open(path);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->proof_time(), t + 199);
  EXPECT_TRUE(journal->poll_ended());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvalin::app

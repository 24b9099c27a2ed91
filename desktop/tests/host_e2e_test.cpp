// The native command bodies of two hosts against the real relay over HTTPS: messages both
// ways with their saves, a kill between a fetch and its save, the delivery wait, a restore
// while commands run, and erasure.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands.hpp"
#include "controller_fixture.hpp"
#include "host_test_support.hpp"
#include "orvalin/platform/json/json.hpp"
#include "persistence.hpp"

namespace orvalin::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::json::Value;

// The relay holds a long poll for two seconds, so a wait that nothing wakes ends soon.
class HostE2e : public ::testing::Test {
 protected:
  // One relay process serves the whole suite. Tests stay apart because each host() starts from its
  // own scratch folder, not because the relay is fresh.
  static void SetUpTestSuite() { relay_ = new e2e::RelayProcess({"--long-poll-max-s", "2"}); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so a relay that did not start is reported
  // once with its own reason.
  void SetUp() override { ASSERT_TRUE(relay_->ok()) << relay_->failure(); }

  // Members are destroyed in reverse order, so this struct lets go of state while lines and dir
  // still exist.
  struct Host {
    ScratchDir dir;
    Lines lines;
    std::shared_ptr<AppState> state;

    // Goes through the same JSON text in and out as a native command. A failed answer fails the
    // test and is then read as "null", so the caller gets a null Value instead of touching a
    // missing result.
    Value ask(const Value& body) {
      auto answer = command_body(*state, platform::json::dump(body));
      EXPECT_TRUE(answer.ok());
      auto parsed = platform::json::parse(answer.ok() ? *answer : std::string("null"));
      return parsed ? *parsed : Value();
    }
    Value ask(const char* name) { return ask(Value{{"cmd", name}}); }
    std::string id() { return ask("account_id")["result"]["account_id"]; }
    // The account as it would start again from its files.
    std::shared_ptr<AppState> restarted() {
      Lines again;
      // Starts on the same folder with the same arguments as host(), so the new state can know
      // about earlier commands only what they left in the files.
      auto state = start(dir.path(), 1, again, true, config());
      EXPECT_TRUE(state.ok());
      return state.ok() ? *state : nullptr;
    }
  };

  static RelayConfig config() { return {relay_->base_url(), relay_->ca_file()}; }
  static std::unique_ptr<Host> host() {
    auto out = std::make_unique<Host>();
    auto started = start(out->dir.path(), 1, out->lines, true, config());
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (started.ok()) out->state = *started;
    return out;
  }
  // Both cards are published before either side adds the other, since adding an account looks for
  // its card at the relay. A failed ASSERT leaves only this helper, not the test that called it.
  static void introduce(Host& a, Host& b) {
    ASSERT_EQ(a.ask("publish_self")["ok"], true);
    ASSERT_EQ(b.ask("publish_self")["ok"], true);
    ASSERT_EQ(a.ask(Value{{"cmd", "add_contact"}, {"account_id", b.id()}})["ok"], true);
    ASSERT_EQ(b.ask(Value{{"cmd", "add_contact"}, {"account_id", a.id()}})["ok"], true);
  }
  static Value send(const std::string& peer, const std::string& text) {
    return Value{{"cmd", "send"}, {"peer", peer}, {"text", text}};
  }
  // Takes the state rather than a Host, so that a restarted one can be read the same way.
  static std::vector<std::string> history(AppState& state, const std::string& peer) {
    auto answer =
        command_body(state, platform::json::dump(Value{{"cmd", "history"}, {"peer", peer}}));
    return e2e::texts(e2e::parsed(*answer)["result"]["messages"]);
  }

  static e2e::RelayProcess* relay_;
};

e2e::RelayProcess* HostE2e::relay_ = nullptr;

TEST_F(HostE2e, MessagesBothWaysSurviveARestartFromTheFiles) {
  auto alice = host();
  auto bob = host();
  introduce(*alice, *bob);
  ASSERT_EQ(alice->ask(send(bob->id(), "hello bob"))["ok"], true);
  const Value polled = bob->ask("poll");
  EXPECT_EQ(e2e::texts(polled["result"]["messages"]), std::vector<std::string>{"hello bob"});
  ASSERT_EQ(bob->ask(send(alice->id(), "hello alice"))["ok"], true);
  EXPECT_EQ(e2e::texts(alice->ask("poll")["result"]["messages"]),
            std::vector<std::string>{"hello alice"});

  // Each side saved what it sent and what it received.
  auto alice_again = alice->restarted();
  auto bob_again = bob->restarted();
  ASSERT_TRUE(alice_again && bob_again);
  // Both sides hold the same order although each one sent one message and received the other.
  EXPECT_EQ(history(*alice_again, bob->id()),
            (std::vector<std::string>{"hello bob", "hello alice"}));
  EXPECT_EQ(history(*bob_again, alice->id()),
            (std::vector<std::string>{"hello bob", "hello alice"}));
}

TEST_F(HostE2e, AKillBetweenAFetchAndItsSaveLosesNothingFetched) {
  auto alice = host();
  auto bob = host();
  introduce(*alice, *bob);
  ASSERT_EQ(alice->ask(send(bob->id(), "one"))["ok"], true);
  ASSERT_EQ(alice->ask(send(bob->id(), "two"))["ok"], true);

  // Bob's files as they are when each envelope has just been journaled, before the save
  // that covers it: what a kill -9 at that moment leaves behind.
  AppState& state = *bob->state;
  const std::vector<std::filesystem::path> files = {
      state.snapshot_path, *state.mirror_path, state.snapshot_path.parent_path() / kJournalFile};
  const std::filesystem::path crash = bob->dir.path() / "at-the-kill";
  std::filesystem::create_directories(crash);
  // Each call overwrites the last copy, so after "one" and "two" the folder holds the files as
  // they were at the second envelope.
  const auto keep = [&] {
    for (const auto& f : files)
      std::filesystem::copy_file(f, crash / f.filename(),
                                 std::filesystem::copy_options::overwrite_existing);
  };
  {
    // The guard lives only in this block: the controller's lock is released before the poll below
    // needs it.
    auto guard = state.controller->lock();
    ASSERT_TRUE(guard.ok());
    (**guard).set_journal_hook(
        [keep, inner = app::journal_hook(*state.journal)](const auto& record) {
          // The real journal hook runs first, so the copy already contains the record. Its result
          // is handed back unchanged, and the poll goes on as it would without the copying.
          auto kept = inner(record);
          if (record.kind == app::AppController::JournalRecord::Envelope) keep();
          return kept;
        });
  }
  EXPECT_EQ(e2e::texts(bob->ask("poll")["result"]["messages"]),
            (std::vector<std::string>{"one", "two"}));
  // The relay has let both go.
  EXPECT_TRUE(e2e::texts(bob->ask("poll")["result"]["messages"]).empty());

  // The poll above ran to its end and saved, so its files are replaced by the copies before the
  // restart. The relay no longer has either message, which leaves these files as the only source
  // for both.
  for (const auto& f : files)
    std::filesystem::copy_file(crash / f.filename(), f,
                               std::filesystem::copy_options::overwrite_existing);
  auto bob_again = bob->restarted();
  ASSERT_TRUE(bob_again);
  EXPECT_EQ(history(*bob_again, alice->id()), (std::vector<std::string>{"one", "two"}));
  // The replay was saved and the journal emptied: a second start has the same.
  auto third = bob->restarted();
  ASSERT_TRUE(third);
  EXPECT_EQ(history(*third, alice->id()), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(third->journal->kept().empty());
}

TEST_F(HostE2e, DeliveryWaitWakesOnAMessageAndNeverHoldsTheLock) {
  auto alice = host();
  auto bob = host();
  introduce(*alice, *bob);
  (void)bob->ask("poll");

  // Nothing arrives: the relay's hold ends and the answer is false, while commands of the
  // same host run meanwhile.
  auto idle = std::async(std::launch::async, [&] { return wait_for_delivery_body(*bob->state); });
  // If the wait held the controller's lock, these commands would be stuck until the relay's hold
  // ended, and the check after them would find the wait finished.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bob->ask("conversation_flags")["ok"], true);
  // A zero timeout only looks at the future without blocking; "timeout" here means the wait is
  // still running.
  EXPECT_EQ(idle.wait_for(0s), std::future_status::timeout) << "the wait is still open";
  const auto idle_answer = idle.get();
  ASSERT_TRUE(idle_answer.ok());
  EXPECT_FALSE(*idle_answer);

  auto woken = std::async(std::launch::async, [&] { return wait_for_delivery_body(*bob->state); });
  // Gives the second wait time to open, and shows that nothing left over ends it before the
  // message is sent.
  ASSERT_EQ(woken.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(alice->ask(send(bob->id(), "wake up"))["ok"], true);
  const auto woken_answer = woken.get();
  ASSERT_TRUE(woken_answer.ok());
  EXPECT_TRUE(*woken_answer);
  // The wait only reports that something is there; the message itself is still fetched by a poll.
  EXPECT_EQ(e2e::texts(bob->ask("poll")["result"]["messages"]),
            std::vector<std::string>{"wake up"});
}

TEST_F(HostE2e, RestoreUnderLoadEndsWithTheRestoredAccount) {
  auto running = host();
  auto other = host();
  const std::string other_id = other->id();
  const Value exported =
      other->ask(Value{{"cmd", "backup_export"}, {"passphrase", "a long passphrase"}});
  const std::string data = exported["result"]["data_b64"];
  // 64 hex digits, the form of an account id, though no host here has it.
  const std::string peer(64, 'd');

  std::atomic<bool> stop{false};
  std::thread load([&] {
    // Alternating mute and unmute makes successive commands ask for opposite changes, so the
    // account is being altered when the restore comes in.
    for (bool on = true; !stop.load(); on = !on)
      (void)command_body(*running->state, platform::json::dump(Value{
                                              {"cmd", on ? "mute" : "unmute"}, {"peer", peer}}));
  });
  auto restored = restore_backup_body(*running->state, data, "a long passphrase");
  // The thread is stopped and joined before the ASSERT below, which may return early: destroying a
  // thread that is still joinable would end the whole test program.
  stop.store(true);
  load.join();
  ASSERT_TRUE(restored.ok()) << restored.error();
  // Checks the account in memory; the restart below checks the one in the files.
  EXPECT_EQ(running->id(), other_id);
  // The last save of any kind is of the restored account.
  auto again = running->restarted();
  ASSERT_TRUE(again);
  auto id = command_body(*again, R"({"cmd":"account_id"})");
  EXPECT_EQ(e2e::parsed(*id)["result"]["account_id"], other_id);
}

TEST_F(HostE2e, EraseForEveryoneWipesThePeersConversation) {
  for (const char* scope : {"everyone", "local"}) {
    SCOPED_TRACE(scope);
    auto alice = host();
    auto bob = host();
    introduce(*alice, *bob);
    ASSERT_EQ(alice->ask(send(bob->id(), "soon gone"))["ok"], true);
    (void)bob->ask("poll");
    ASSERT_EQ(history(*bob->state, alice->id()), std::vector<std::string>{"soon gone"});

    const auto keychain = store::OrvalinKeychainAdapter::in_memory(test_key(1));
    ASSERT_TRUE(delete_account_body(*alice->state, scope, keychain).ok());
    // Both scopes remove the local snapshot; they differ in what happens to the peer's copy.
    EXPECT_FALSE(fs::exists(alice->state->snapshot_path));
    (void)bob->ask("poll");
    const bool wiped = std::string_view(scope) == "everyone";
    const auto left = history(*bob->state, alice->id());
    // For "everyone", Bob keeps one entry whose text is no longer "soon gone", so the left side is
    // true, as wiped is. For "local", the entry still reads "soon gone", and both are false. The
    // size is tested first so that left[0] is not read from an empty list.
    EXPECT_EQ(left.size() == 1 && left[0] != "soon gone", wiped) << (left.empty() ? "" : left[0]);
  }
}

}  // namespace
}  // namespace orvalin::desktop

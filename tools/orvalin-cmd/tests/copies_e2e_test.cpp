// Messages that used to be lost without a word, each by its shortest sequence through the
// real relay, with orvalin-cmd processes for the accounts that stop and start: a third
// session between two people, and two copies of one account one after the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/test_support/files.hpp"
#include "processes.hpp"
#include "relay_process.hpp"

namespace orvalin::tools {
namespace {

using e2e::add_contact;
using e2e::cmd;
using e2e::kUnit;
using e2e::parsed;
using e2e::Party;
using e2e::request;
using e2e::send;
using e2e::texts;
using platform::json::Value;
namespace fs = std::filesystem;

const std::string kReplaced = app::display_text(app::AppError(app::AppError::Replaced));
const std::string kPassphrase = "a long enough passphrase";

// One orvalin-cmd process on a state folder.
class Tool {
 public:
  Tool(const e2e::RelayProcess& relay, const fs::path& state, const std::string& name)
      : process_(
            {"--relay", relay.base_url(), "--state", state.string(), "--ca-file", relay.ca_file()},
            state.parent_path() / (name + ".err")) {}

  Value ask(const std::string& text) {
    const auto answer = process_.ask(text);
    EXPECT_TRUE(answer) << text;
    return parsed(answer.value_or("null"));
  }
  std::string id() { return ask(cmd("account_id"))["result"]["account_id"]; }
  // The texts a poll brought; a test failure when it failed.
  std::vector<std::string> poll_texts() {
    const Value answer = ask(cmd("poll"));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return texts(answer["result"]["messages"]);
  }
  Value history(const std::string& peer) {
    return ask(request(Value{{"cmd", "history"}, {"peer", peer}}))["result"]["messages"];
  }
  int finish() { return process_.finish(); }

 private:
  testing::CmdProcess process_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every outgoing message of a history has left and was acknowledged.
void all_delivered(const Value& history) {
  for (const Value& m : history) {
    if (m["direction"] != "outgoing") continue;
    EXPECT_EQ(m["pending"], false) << m.dump();
    EXPECT_EQ(m["delivered"], true) << m.dump();
  }
}

// A starts a session offline from B's older card and writes; once the relay is back A's
// next message starts again from the directory's card, while B starts one of its own.
// Every text and receipt on any of the three arrives, and the two then talk on one.
TEST(LostMessages, AThirdSessionBetweenTwoPeople) {
  e2e::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.failure();
  test_support::TempDir dir;
  Tool a(relay, dir.path() / "a", "a"), b(relay, dir.path() / "b", "b");
  ASSERT_EQ(a.ask(cmd("publish_self")).dump(), kUnit);
  ASSERT_EQ(b.ask(cmd("publish_self")).dump(), kUnit);
  const std::string a_id = a.id(), b_id = b.id();
  ASSERT_EQ(a.ask(add_contact(b_id)).dump(), kUnit);
  ASSERT_EQ(b.ask(add_contact(a_id)).dump(), kUnit);
  // A holds B's card from before this one.
  ASSERT_EQ(b.ask(cmd("publish_self")).dump(), kUnit);

  relay.stop();
  ASSERT_EQ(a.ask(send(b_id, "a1")).dump(), kUnit);
  ASSERT_TRUE(relay.restart()) << relay.failure();
  ASSERT_EQ(a.ask(send(b_id, "a2")).dump(), kUnit);
  ASSERT_EQ(b.ask(send(a_id, "b1")).dump(), kUnit);
  EXPECT_EQ(a.poll_texts(), std::vector<std::string>{"b1"});
  EXPECT_EQ(sorted(b.poll_texts()), sorted({"a1", "a2"}));
  ASSERT_EQ(a.ask(send(b_id, "a3")).dump(), kUnit);
  EXPECT_EQ(b.poll_texts(), std::vector<std::string>{"a3"});
  // Receipts both ways, then one more message each way on whatever session they chose.
  EXPECT_TRUE(a.poll_texts().empty());
  ASSERT_EQ(b.ask(send(a_id, "b2")).dump(), kUnit);
  EXPECT_EQ(a.poll_texts(), std::vector<std::string>{"b2"});
  ASSERT_EQ(a.ask(send(b_id, "a4")).dump(), kUnit);
  EXPECT_EQ(b.poll_texts(), std::vector<std::string>{"a4"});
  EXPECT_TRUE(a.poll_texts().empty());
  EXPECT_TRUE(b.poll_texts().empty());

  const Value at_a = a.history(b_id), at_b = b.history(a_id);
  EXPECT_EQ(sorted(texts(at_a)), sorted({"a1", "a2", "a3", "a4", "b1", "b2"}));
  EXPECT_EQ(sorted(texts(at_b)), sorted({"a1", "a2", "a3", "a4", "b1", "b2"}));
  all_delivered(at_a);
  all_delivered(at_b);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

// A writes offline from B's stored card, which B no longer has the keys of by then, and
// once the relay is back writes again on the session B has started meanwhile. B asks A to
// send again what did not open, and acknowledges the message that did: the receipt, sealed
// on the session the request starts, must not reach A before the request does, or A cannot
// open it and sends that message again too. A text A writes after B asked arrives once as
// well, also when it reads like the one that did not open (which must still arrive), and
// also when A answers before B's receipt for it came, so that it goes again although it
// arrived; the same text written again later under a timer then ends with it on both sides.
// Which side follows the other's session depends on the ids, so both orders are run.
TEST(LostMessages, WhatArrivedIsNotSentAgainIntoASecondCopy) {
  e2e::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.failure();
  for (const bool asker_follows : {false, true}) {
    struct Later {
      std::string text;
      bool answered_first;  // A takes the request before B takes the text
    };
    for (const Later& written :
         {Later{"", false}, Later{"a3", false}, Later{"a1", false}, Later{"a3", true}}) {
      const std::string& later = written.text;
      SCOPED_TRACE(asker_follows ? "the asking side follows" : "the writing side follows");
      SCOPED_TRACE("written after the request: " + later +
                   (written.answered_first ? ", the request answered first" : ""));
      Party one{app::AppController::create(e2e::relay_transport(relay))};
      Party two{app::AppController::create(e2e::relay_transport(relay))};
      for (Party* p : {&one, &two}) {
        // As a host does: a poll then files everything it fetched before it saves once.
        p->controller.set_durability_hook(
            [](const app::AppController&) -> Result<void, std::string> { return {}; });
        p->controller.set_journal_hook(
            [](const app::AppController::JournalRecord&) -> Result<void, std::string> {
              return {};
            });
      }
      e2e::introduce(one, two);
      const bool one_greater = one.id() > two.id();
      Party& a = one_greater == asker_follows ? two : one;
      Party& b = one_greater == asker_follows ? one : two;
      const std::string a_id = a.id(), b_id = b.id();
      // A writes offline from B's card, still the directory's when A is back, so nothing goes
      // again unasked; B replaces it and drops its keys a week later.
      relay.stop();
      ASSERT_EQ(a.ask(send(b_id, "a1")), kUnit);
      ASSERT_TRUE(relay.restart()) << relay.failure();
      a.poll();
      ASSERT_EQ(b.ask(cmd("publish_self")), kUnit);
      const e2e::ShiftedClock later_clock(8 * 24 * 3600);
      ASSERT_EQ(b.ask(send(a_id, "b1")), kUnit);
      EXPECT_EQ(a.poll_texts(), std::vector<std::string>{"b1"});
      ASSERT_EQ(a.ask(send(b_id, "a2")), kUnit);
      std::vector<std::string> expected{"a1", "a2", "b1"};
      if (!later.empty()) {
        EXPECT_EQ(b.poll_texts(), std::vector<std::string>{"a2"});  // and asks for a1
        ASSERT_EQ(a.ask(send(b_id, later)), kUnit);
        expected.push_back(later);
        if (written.answered_first) a.poll();
      }
      // B asks, A answers, B takes what was sent again and acknowledges it.
      for (int round = 0; round < 3; ++round) {
        b.poll();
        a.poll();
      }
      EXPECT_EQ(sorted(b.history(a_id)), sorted(expected));
      for (auto [party, peer] : {std::pair{&a, b_id}, std::pair{&b, a_id}})
        all_delivered(party->ask_value(
            request(Value{{"cmd", "history"}, {"peer", peer}}))["result"]["messages"]);
      if (!written.answered_first) continue;
      // Written again under a timer, the same text ends with it on both sides: the timer
      // said ahead of the copy that was dropped is not its own.
      ASSERT_EQ(a.ask(request(Value{{"cmd", "set_disappearing"}, {"peer", b_id}, {"secs", 3600}})),
                kUnit);
      b.poll();
      a.poll();
      const std::vector<std::string> at_a = a.history(b_id), at_b = b.history(a_id);
      ASSERT_EQ(a.ask(send(b_id, later)), kUnit);
      EXPECT_EQ(b.poll_texts(), std::vector<std::string>{later});
      for (Party* p : {&a, &b}) {
        for (app::ChatMessage& m : p->controller.log.edit_all())
          m.ts -= 2 * 3600;
        p->poll();
      }
      EXPECT_EQ(a.history(b_id), at_a);
      EXPECT_EQ(b.history(a_id), at_b);
    }
  }
}

// A writes offline from B's stored card, whose keys B has dropped by then; B cannot open it
// and asks. A's poll that takes the request ends before its save, the next start files it
// again from the journal and A quits before polling: the request still gets its answer.
TEST(LostMessages, ARequestToSendAgainOutlivesARestart) {
  e2e::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.failure();
  test_support::TempDir dir;
  const fs::path a_state = dir.path() / "a";
  Party b{app::AppController::create(e2e::relay_transport(relay))};
  ASSERT_EQ(b.ask(cmd("publish_self")), kUnit);
  const std::string b_id = b.id();
  std::string a_id;
  {
    Tool a(relay, a_state, "a1");
    ASSERT_EQ(a.ask(cmd("publish_self")).dump(), kUnit);
    a_id = a.id();
    ASSERT_EQ(a.ask(add_contact(b_id)).dump(), kUnit);
    ASSERT_EQ(b.ask(add_contact(a_id)), kUnit);
    // A writes offline from B's card, still the directory's when A is back, so nothing goes
    // again unasked; B replaces it and drops its keys a week later.
    relay.stop();
    ASSERT_EQ(a.ask(send(b_id, "a1")).dump(), kUnit);
    ASSERT_TRUE(relay.restart()) << relay.failure();
    EXPECT_TRUE(a.poll_texts().empty());
    ASSERT_EQ(b.ask(cmd("publish_self")), kUnit);
    EXPECT_EQ(a.finish(), 0);
  }
  const e2e::ShiftedClock later(8 * 24 * 3600);
  EXPECT_TRUE(b.poll_texts().empty());  // and asks
  {
    // Ends after the fetch that lets the relay drop the request, before anything is saved.
    ::setenv("ORVALIN_CMD_FAULT", "poll:2", 1);
    testing::CmdProcess cut(
        {"--relay", relay.base_url(), "--state", a_state.string(), "--ca-file", relay.ca_file()},
        dir.path() / "a2.err");
    ::unsetenv("ORVALIN_CMD_FAULT");
    EXPECT_FALSE(cut.ask(cmd("poll")));
    EXPECT_EQ(cut.finish(), 70);
  }
  {
    Tool a(relay, a_state, "a3");
    EXPECT_EQ(a.id(), a_id);
    EXPECT_EQ(a.finish(), 0);
  }
  Tool a(relay, a_state, "a4");
  a.poll_texts();
  EXPECT_EQ(b.poll_texts(), std::vector<std::string>{"a1"});
  a.poll_texts();
  all_delivered(a.history(b_id));
  EXPECT_EQ(a.finish(), 0);
}

// A's backup restored on a second machine B, which runs; A started once later (as
// autostart does). A learns at that start that B runs the account: it takes nothing and
// says so, also after another start, and B has everything the contact writes.
TEST(LostMessages, TwoCopiesOfOneAccountOneAfterTheOther) {
  e2e::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.failure();
  test_support::TempDir dir;
  const fs::path a_state = dir.path() / "a";
  Party contact{app::AppController::create(e2e::relay_transport(relay))};
  ASSERT_EQ(contact.ask(cmd("publish_self")), kUnit);
  const std::string contact_id = contact.id();
  std::string a_id;
  std::vector<std::uint8_t> backup;
  {
    Tool a(relay, a_state, "a1");
    ASSERT_EQ(a.ask(cmd("publish_self")).dump(), kUnit);
    a_id = a.id();
    ASSERT_EQ(a.ask(add_contact(contact_id)).dump(), kUnit);
    ASSERT_EQ(a.ask(send(contact_id, "before the backup")).dump(), kUnit);
    EXPECT_EQ(contact.poll_texts(), std::vector<std::string>{"before the backup"});
    ASSERT_EQ(contact.ask(send(a_id, "reply")), kUnit);
    EXPECT_EQ(a.poll_texts(), std::vector<std::string>{"reply"});
    const Value exported =
        a.ask(request(Value{{"cmd", "backup_export"}, {"passphrase", kPassphrase}}));
    ASSERT_EQ(exported["ok"], true) << exported.dump();
    backup =
        platform::crypto::from_base64(exported["result"]["data_b64"].get<std::string>()).value();
    EXPECT_EQ(a.finish(), 0);
  }
  auto imported =
      app::AppController::import_backup(e2e::relay_transport(relay), backup, kPassphrase);
  ASSERT_TRUE(imported) << app::display_text(imported.error());
  Party b{std::move(*imported)};
  EXPECT_TRUE(b.poll_texts().empty());

  std::vector<std::string> written;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start" : "a later start");
    Tool a(relay, a_state, "a" + std::to_string(start + 2));
    // The window's start-up publishes the card first; that would replace the copy in use.
    const Value refused = a.ask(cmd("publish_self"));
    EXPECT_EQ(refused.dump(), R"({"ok":false,"error":")" + kReplaced + R"("})");
    EXPECT_EQ(a.ask(cmd("poll")).dump(), refused.dump());
    for (int i = 0; i < 2; ++i) {
      written.push_back("written " + std::to_string(written.size()));
      ASSERT_EQ(contact.ask(send(a_id, written.back())), kUnit);
    }
    EXPECT_EQ(a.ask(cmd("poll")).dump(), refused.dump());
    // What the old copy writes stays with it.
    EXPECT_EQ(a.ask(send(contact_id, "from the old copy")).dump(), kUnit);
    EXPECT_EQ(a.ask(cmd("publish_self")).dump(), refused.dump());
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.poll_texts(), std::vector<std::string>(written.end() - 2, written.end()));
  }
  EXPECT_TRUE(contact.poll_texts().empty());
  EXPECT_EQ(contact.history(a_id).size(), 2 + written.size());
  ASSERT_EQ(b.ask(send(contact_id, "from the copy in use")), kUnit);
  EXPECT_EQ(contact.poll_texts(), std::vector<std::string>{"from the copy in use"});
  const Value at_contact = contact.ask_value(request(Value{{"cmd", "history"}, {"peer", a_id}}));
  all_delivered(at_contact["result"]["messages"]);
}

// The old copy still runs when the backup is restored and takes one message before it
// learns; the contact's next messages, on sessions that went on past the backup, do not
// open on the restored copy. It asks once (however many fail) over a fresh session, and the
// contact sends again what nobody acknowledged and says so.
// A's backup restored as B while A still runs and takes one message past the backup, so
// that the contact's sessions went on where B cannot follow.
struct RestoredBehind {
  e2e::RelayProcess relay;
  Party a{app::AppController::create(e2e::relay_transport(relay))};
  Party contact{app::AppController::create(e2e::relay_transport(relay))};
  std::optional<Party> b;
  std::string a_id, contact_id;

  void restore() {
    ASSERT_TRUE(relay.ok()) << relay.failure();
    e2e::introduce(a, contact);
    a_id = a.id();
    contact_id = contact.id();
    ASSERT_EQ(a.ask(send(contact_id, "hello")), kUnit);
    EXPECT_EQ(contact.poll_texts(), std::vector<std::string>{"hello"});
    const Value exported =
        a.ask_value(request(Value{{"cmd", "backup_export"}, {"passphrase", kPassphrase}}));
    ASSERT_EQ(exported["ok"], true) << exported.dump();
    const auto backup =
        platform::crypto::from_base64(exported["result"]["data_b64"].get<std::string>()).value();
    // Past the backup, both sides' sessions move on.
    ASSERT_EQ(contact.ask(send(a_id, "taken by the old copy")), kUnit);
    EXPECT_EQ(a.poll_texts(), std::vector<std::string>{"taken by the old copy"});
    ASSERT_EQ(a.ask(send(contact_id, "from the old copy")), kUnit);
    EXPECT_EQ(contact.poll_texts(), std::vector<std::string>{"from the old copy"});
    EXPECT_TRUE(a.poll_texts().empty());  // the receipt

    auto imported =
        app::AppController::import_backup(e2e::relay_transport(relay), backup, kPassphrase);
    ASSERT_TRUE(imported) << app::display_text(imported.error());
    b.emplace(Party{std::move(*imported)});
    EXPECT_TRUE(b->poll_texts().empty());
  }
};

TEST(LostMessages, WhatDidNotOpenIsAskedForAgain) {
  RestoredBehind copies;
  ASSERT_NO_FATAL_FAILURE(copies.restore());
  auto& [relay, a, contact, b_slot, a_id, contact_id] = copies;
  Party& b = *b_slot;
  ASSERT_EQ(contact.ask(send(a_id, "m1")), kUnit);
  ASSERT_EQ(contact.ask(send(a_id, "m2")), kUnit);
  // Asked without a word here: the contact's side tells.
  EXPECT_TRUE(b.poll_texts().empty());
  const std::vector<std::string> answered = contact.poll_texts();
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_NE(answered[0].find("This contact could not open a message from you. What they had not "
                             "received was sent again."),
            std::string::npos)
      << answered[0];
  EXPECT_EQ(b.poll_texts(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(contact.poll_texts().empty());
  all_delivered(
      contact.ask_value(request(Value{{"cmd", "history"}, {"peer", a_id}}))["result"]["messages"]);
  // The conversation goes on, and the old copy learns it was replaced before it takes
  // anything.
  ASSERT_EQ(b.ask(send(contact_id, "from the copy in use")), kUnit);
  EXPECT_EQ(contact.poll_texts(), std::vector<std::string>{"from the copy in use"});
  ASSERT_EQ(contact.ask(send(a_id, "m3")), kUnit);
  EXPECT_EQ(a.ask(cmd("poll")), R"({"ok":false,"error":")" + kReplaced + R"("})");
  EXPECT_EQ(b.poll_texts(), std::vector<std::string>{"m3"});
  EXPECT_EQ(a.ask(cmd("poll")), R"({"ok":false,"error":")" + kReplaced + R"("})");
}

// A file cannot be sent again: both sides say that a message was not delivered, and the
// texts beside it still arrive.
TEST(LostMessages, WhatCannotBeSentAgainIsSaidOnBothSides) {
  RestoredBehind copies;
  ASSERT_NO_FATAL_FAILURE(copies.restore());
  auto& [relay, a, contact, b_slot, a_id, contact_id] = copies;
  Party& b = *b_slot;
  const Value file = contact.ask_value(request(Value{{"cmd", "send_attachment"},
                                                     {"peer", a_id},
                                                     {"name", "f.bin"},
                                                     {"mime", "application/octet-stream"},
                                                     {"data_b64", "AAEC"}}));
  ASSERT_EQ(file["ok"], true) << file.dump();
  ASSERT_EQ(contact.ask(send(a_id, "m1")), kUnit);
  EXPECT_TRUE(b.poll_texts().empty());
  const std::vector<std::string> answered = contact.poll_texts();
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_NE(answered[0].find("This contact could not open a message from you, and it could not "
                             "be sent again: a message was not delivered."),
            std::string::npos)
      << answered[0];
  const std::vector<std::string> got = b.poll_texts();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], "m1");
  EXPECT_NE(got[1].find("A message from this contact could not be opened here and was not "
                        "delivered."),
            std::string::npos)
      << got[1];
  // Said once: the next answers bring nothing more.
  EXPECT_TRUE(contact.poll_texts().empty());
  EXPECT_TRUE(b.poll_texts().empty());
}

}  // namespace
}  // namespace orvalin::tools

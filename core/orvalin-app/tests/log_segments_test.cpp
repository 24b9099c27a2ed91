// The log's older messages in sealed segments of the content room: written once, rewritten
// only when a message they hold changes or goes, named by the snapshot, read back at the
// next start, inlined in backups, and a missing or damaged one failing alone.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "orvalin/app/content_store.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;
using Key = std::array<std::uint8_t, 32>;

// Enough to fill a few segments and leave a tail inline.
constexpr std::size_t kPadding = 2600;

std::vector<std::string> segment_names(const AppController& c) {
  std::vector<std::string> out;
  for (const LogSegment& segment : c.content_room().segments())
    out.push_back(segment.file.name);
  return out;
}

// Alice wrote to Bob before a long history with someone else, so her first messages to
// Bob sit in her oldest segment; Bob has not polled yet.
class SegmentedLog : public TwoAccounts {
 public:
  using TwoAccounts::alice;
  using TwoAccounts::alice_hex;
  using TwoAccounts::bob;
  using TwoAccounts::bob_hex;
  using TwoAccounts::bob_id;
  using TwoAccounts::relay;

  void SetUp() override {
    alice.set_content_store(room);
    bob.set_content_store(std::make_shared<MemoryContentStore>());
    introduce();
  }

  // A new pair in a new room, for a case that must not meet what another left.
  void fresh_pair() {
    TearDown();
    relay = std::make_shared<FakeRelay>();
    alice = AppController::create(fake_transport(relay));
    bob = AppController::create(fake_transport(relay));
    alice_id = alice.client.account_id();
    bob_id = bob.client.account_id();
    alice_hex = hex_encode(alice_id);
    bob_hex = hex_encode(bob_id);
    room = std::make_shared<MemoryContentStore>();
    SetUp();
  }
  void write_old_then_pad(std::size_t padding = kPadding) {
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "old one")), kUnit);
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "old two")), kUnit);
    pad(padding);
  }
  void pad(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      (void)alice.push_message(Direction::Outgoing, id_of(9), "line " + std::to_string(i),
                               std::nullopt, std::nullopt);
  }
  std::vector<std::uint8_t> save(AppController& c) {
    auto sealed = c.to_encrypted_snapshot(key);
    EXPECT_TRUE(sealed);
    return sealed ? std::move(*sealed) : std::vector<std::uint8_t>{};
  }
  // Opened as a host opens it; `whole`: with every segment read, as a test compares it.
  AppController restore(std::span<const std::uint8_t> sealed, bool whole = true) {
    auto back = AppController::from_encrypted_snapshot(fake_transport(relay), sealed, key);
    EXPECT_TRUE(back);
    back->set_content_store(room);
    if (whole) back->make_all_available();
    return std::move(*back);
  }
  static void poll(AppController& c) { EXPECT_EQ(answer(c, cmd("poll"))["ok"], true); }
  const ChatMessage* find(const AppController& c, const std::string& text) {
    for (const ChatMessage& m : c.log)
      if (m.text == text) return &m;
    return nullptr;
  }

  std::shared_ptr<MemoryContentStore> room = std::make_shared<MemoryContentStore>();
  const Key key{9};
};

// The snapshot holds only the newest messages and names segments for the rest; the next
// start reads them all back, and ordinary sends and polls afterwards (a timer running, so
// polls look at what may expire) write no file at all.
TEST_F(SegmentedLog, OlderMessagesLiveInSegmentsAndSendsTouchNone) {
  ASSERT_EQ(alice.handle_command(R"({"cmd":"set_disappearing","peer":")" + bob_hex +
                                 R"(","secs":86400})"),
            kUnit);
  write_old_then_pad();
  const auto sealed = save(alice);
  const std::string text = plaintext_of(sealed, key);
  EXPECT_NE(text.find("\"log_segments\""), std::string::npos);
  // The recent messages go under a name of their own: a build that knows no segments finds
  // no log and refuses the snapshot rather than open it without them and sweep their files.
  EXPECT_NE(text.find("\"log_tail\""), std::string::npos);
  EXPECT_EQ(text.find("\"log\""), std::string::npos);
  EXPECT_EQ(text.find("old one"), std::string::npos);
  EXPECT_EQ(text.find("\"line 10\""), std::string::npos);
  EXPECT_NE(text.find("\"line " + std::to_string(kPadding - 1) + "\""), std::string::npos);
  ASSERT_GE(alice.content_room().segments().size(), 3u);

  AppController back = restore(sealed);
  EXPECT_EQ(back.log, alice.log);

  // Only the shelf of Bob's session is written again.
  alice.sweep_content();
  const auto files = files_but_shelves(room->files, text);
  std::string last = text;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "new " + std::to_string(i))), kUnit);
    poll(alice);
    last = plaintext_of(save(alice), key);
    alice.sweep_content();
  }
  EXPECT_EQ(files_but_shelves(room->files, last), files);
  EXPECT_EQ(shelf_files(last).size(), shelf_files(text).size());
  EXPECT_EQ(restore(save(alice)).log, alice.log);
}

// Each way an old message changes or goes is saved: only its segment is written again, and
// a restart shows the log exactly as it was.
TEST_F(SegmentedLog, EveryChangeToAnOldMessageSurvivesARestart) {
  struct Case {
    const char* name;
    std::function<void(SegmentedLog&)> prepare;
    std::function<void(SegmentedLog&)> change;
    std::function<bool(SegmentedLog&)> changed;
  };
  const auto none = [](SegmentedLog&) {};
  const Case cases[] = {
      {"delivery receipt", none,
       [](SegmentedLog& t) {
         poll(t.bob);
         poll(t.alice);
       },
       [](SegmentedLog& t) { return t.find(t.alice, "old one")->delivered; }},
      {"read marker", none,
       [](SegmentedLog& t) {
         poll(t.bob);
         EXPECT_EQ(t.bob.handle_command(cmd("mark_read", arg("peer", t.alice_hex))), kUnit);
         poll(t.alice);
       },
       [](SegmentedLog& t) { return t.find(t.alice, "old two")->read; }},
      {"clearing the conversation", none,
       [](SegmentedLog& t) {
         EXPECT_EQ(t.alice.handle_command(cmd("clear_history", arg("peer", t.bob_hex))), kUnit);
       },
       [](SegmentedLog& t) { return t.find(t.alice, "old one") == nullptr; }},
      {"deleting the conversation", none,
       [](SegmentedLog& t) {
         EXPECT_EQ(answer(t.alice, cmd("delete_conversation", arg("peer", t.bob_hex)))["ok"], true);
       },
       [](SegmentedLog& t) { return t.find(t.alice, "old two") == nullptr; }},
      {"timer expiry",
       [](SegmentedLog& t) {
         // Covered by a timer and written long ago.
         EXPECT_EQ(t.alice.handle_command(R"({"cmd":"set_disappearing","peer":")" + t.bob_hex +
                                          R"(","secs":60})"),
                   kUnit);
         EXPECT_EQ(t.alice.handle_command(send_request(t.bob_id, "doomed")), kUnit);
         t.pad(kPadding);
         for (std::size_t i = 0; i < t.alice.log.size(); ++i)
           if (std::as_const(t.alice.log)[i].text == "doomed") t.alice.log[i].ts = 1;
       },
       [](SegmentedLog& t) { poll(t.alice); },
       [](SegmentedLog& t) { return t.find(t.alice, "doomed") == nullptr; }},
      {"a direct edit", none, [](SegmentedLog& t) { t.alice.log[1].text = "old two, edited"; },
       [](SegmentedLog& t) { return t.find(t.alice, "old two, edited") != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pair();
    write_old_then_pad();
    c.prepare(*this);
    (void)save(alice);
    const auto before = segment_names(alice);
    c.change(*this);
    ASSERT_TRUE(c.changed(*this));
    AppController back = restore(save(alice));
    EXPECT_EQ(back.log, alice.log);
    EXPECT_TRUE(c.changed(*this));
    // The segment that holds the message was written again; every other one stays the
    // file it was.
    const auto after = segment_names(alice);
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::string> replaced;
    for (std::size_t i = 0; i < after.size(); ++i)
      if (after[i] != before[i]) replaced.push_back(before[i]);
    EXPECT_EQ(replaced.size(), 1u);
    alice.sweep_content();
    for (const std::string& name : replaced)
      EXPECT_FALSE(room->files.contains(name));
  }
}

// A snapshot that holds the whole log inline, as every earlier version wrote it, opens;
// its first save moves the older messages into segments.
TEST_F(SegmentedLog, AnInlineLogMovesIntoSegmentsAtTheFirstSave) {
  AppController plain = AppController::create(fake_transport(relay));
  for (std::size_t i = 0; i < kPadding; ++i)
    (void)plain.push_message(Direction::Incoming, id_of(4), "kept " + std::to_string(i),
                             std::nullopt, std::nullopt);
  const auto old = save(plain);
  EXPECT_EQ(plaintext_of(old, key).find("log_segments"), std::string::npos);

  AppController opened = restore(old);
  EXPECT_EQ(opened.log, plain.log);
  EXPECT_TRUE(opened.content_room().segments().empty());
  const auto sealed = save(opened);
  EXPECT_FALSE(opened.content_room().segments().empty());
  EXPECT_LT(sealed.size(), old.size() / 2);
  EXPECT_EQ(restore(sealed).log, plain.log);
}

// A segment's file gone or damaged: the account opens with the other messages, the save
// keeps naming the file and nothing removes it, and once it is back its messages are too.
TEST_F(SegmentedLog, AMissingOrDamagedSegmentFailsAlone) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "missing");
    room->files.clear();
    alice.log.clear();
    write_old_then_pad();
    const auto sealed = save(alice);
    const LogSegment lost = alice.content_room().segments()[1];
    const auto original = room->files.at(lost.file.name);
    if (damaged) {
      room->files.at(lost.file.name)[40] ^= 1;
    } else {
      room->files.erase(lost.file.name);
    }

    AppController back = restore(sealed);
    EXPECT_EQ(back.log.size(), alice.log.size() - lost.count);
    EXPECT_NE(find(back, "old one"), nullptr);
    for (const ChatMessage& m : back.log)
      EXPECT_TRUE(m.seq < lost.first || m.seq > lost.last);
    ASSERT_EQ(back.handle_command(send_request(bob_id, "still works")), kUnit);
    const auto again = save(back);
    EXPECT_NE(plaintext_of(again, key).find(lost.file.name), std::string::npos);
    back.sweep_content();
    if (damaged) {
      EXPECT_NE(room->files.at(lost.file.name), original);
    }
    EXPECT_EQ(room->files.contains(lost.file.name), damaged);

    room->files.insert_or_assign(lost.file.name, original);
    AppController healed = restore(again);
    EXPECT_EQ(healed.log.size(), alice.log.size() + 1);
  }
}

// A save whose segments were written but whose snapshot never was (the process ended in
// between): the earlier snapshot opens with every message it had, and the sweep takes the
// files nothing names.
TEST_F(SegmentedLog, ASegmentWrittenWithoutItsSnapshotIsSwept) {
  write_old_then_pad();
  const auto saved = save(alice);
  const auto files = room->files;
  const auto log = alice.log;
  poll(bob);
  poll(alice);
  pad(kPadding);
  (void)save(alice);
  ASSERT_GT(room->files.size(), files.size());

  AppController back = restore(saved);
  EXPECT_EQ(back.log, log);
  back.sweep_content();
  EXPECT_EQ(room->files, files);
}

// A backup carries every message in its one file, as earlier versions wrote it, and its
// import saves them into segments of its own room.
TEST_F(SegmentedLog, ABackupCarriesTheWholeLog) {
  write_old_then_pad();
  (void)save(alice);
  const Value exported = answer(
      alice, platform::json::dump(Value{{"cmd", "backup_export"}, {"passphrase", "long words"}}));
  ASSERT_EQ(exported["ok"], true);
  auto file = platform::crypto::from_base64(exported["result"]["data_b64"].get<std::string>());
  ASSERT_TRUE(file);
  room->files.clear();
  auto imported = AppController::import_backup(fake_transport(relay), *file, "long words");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->log, alice.log);
  EXPECT_TRUE(imported->content_room().segments().empty());
  imported->set_content_store(room);
  EXPECT_EQ(restore(save(*imported)).log, alice.log);
}

std::size_t loaded_count(const AppController& c) {
  std::size_t n = 0;
  for (const LogSegment& segment : c.content_room().segments())
    n += segment.loaded ? 1 : 0;
  return n;
}

// A start reads the inline messages and the newest segment of each conversation they do not
// show; older segments are read when asked for: a history answers whole, an expiry, a
// receipt and a deletion that reach one read it, and a backup carries it.
TEST_F(SegmentedLog, OlderSegmentsAreReadWhenAskedFor) {
  write_old_then_pad();
  const auto sealed = save(alice);
  const std::size_t total = alice.content_room().segments().size();
  ASSERT_GE(total, 4u);
  const std::string padded = hex_encode(id_of(9));

  struct Case {
    const char* name;
    std::function<void(AppController&)> ask;
    // Every segment is read, or only the one the start read.
    bool reads_all;
  };
  const Case cases[] = {
      {"history",
       [&](AppController& c) {
         EXPECT_EQ(answer(c, cmd("history", arg("peer", padded)))["result"]["messages"].size(),
                   kPadding);
       },
       true},
      {"log", [&](AppController& c) { (void)answer(c, cmd("log")); }, true},
      {"a poll with nothing expiring", [&](AppController& c) { poll(c); }, false},
      {"clearing",
       [&](AppController& c) {
         EXPECT_EQ(c.handle_command(cmd("clear_history", arg("peer", padded))), kUnit);
         EXPECT_EQ(answer(c, cmd("history", arg("peer", padded)))["result"]["messages"].size(), 0u);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppController back = restore(sealed, false);
    // The oldest holds the only messages to Bob.
    EXPECT_EQ(loaded_count(back), 1u);
    EXPECT_NE(find(back, "old one"), nullptr);
    EXPECT_LT(back.log.size(), alice.log.size());
    c.ask(back);
    EXPECT_EQ(loaded_count(back), c.reads_all ? total : 1u);
  }

  // A backup of an account that read only the start carries every message.
  AppController back = restore(sealed, false);
  const Value exported = answer(
      back, platform::json::dump(Value{{"cmd", "backup_export"}, {"passphrase", "long words"}}));
  ASSERT_EQ(exported["ok"], true);
  auto file = platform::crypto::from_base64(exported["result"]["data_b64"].get<std::string>());
  ASSERT_TRUE(file);
  auto imported = AppController::import_backup(fake_transport(relay), *file, "long words");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->log, alice.log);
}

// The index of the segments is used only when it matches them, wherever the snapshot puts
// it: written before the segments it is used all the same, listing one segment fewer it is
// not (every segment is then read at start), and either way every message is there.
TEST_F(SegmentedLog, AnIndexIsUsedOnlyWhenItMatchesItsSegments) {
  write_old_then_pad();
  auto parsed = platform::json::parse(plaintext_of(save(alice), key));
  ASSERT_TRUE(parsed);
  const std::size_t total = (*parsed)["log_segments"].size();
  ASSERT_GE(total, 2u);
  Value fewer = *parsed;
  fewer["log_segment_index"].erase(total - 1);
  struct Case {
    const char* name;
    // Written with its members in name order, which puts the index before the segments.
    Value plain;
    std::size_t read_at_start;
  } cases[] = {{"before the segments", *parsed, 1}, {"one entry fewer", fewer, total}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.plain.dump();
    auto back = AppController::from_encrypted_snapshot(
        fake_transport(relay), client::seal_blob(key, platform::crypto::as_bytes(text)), key);
    ASSERT_TRUE(back);
    back->set_content_store(room);
    EXPECT_EQ(loaded_count(*back), c.read_at_start);
    back->make_all_available();
    EXPECT_EQ(back->log, alice.log);
  }
}

// Read on demand, a start reads no segment until a command may show or change messages:
// the account's id is answered first, the conversation list then reads what a start
// reads and answers as it would have, and a save made before any command keeps every
// message.
TEST_F(SegmentedLog, OnDemandTheStartWaitsForACommandThatShowsMessages) {
  write_old_then_pad();
  const auto sealed = save(alice);
  const auto on_demand = [&] {
    auto back = AppController::from_encrypted_snapshot(fake_transport(relay), sealed, key);
    EXPECT_TRUE(back);
    back->set_content_store(room, AppController::Reading::OnDemand);
    return std::move(*back);
  };
  AppController at_start = restore(sealed, false);
  AppController back = on_demand();
  EXPECT_EQ(answer(back, cmd("account_id"))["ok"], true);
  EXPECT_EQ(loaded_count(back), 0u);
  EXPECT_EQ(back.handle_command(cmd("conversations")),
            at_start.handle_command(cmd("conversations")));
  EXPECT_EQ(loaded_count(back), loaded_count(at_start));

  AppController saved_first = on_demand();
  EXPECT_EQ(restore(save(saved_first)).log, alice.log);
}

// An expiry and a receipt that reach a segment not read take effect, and hold after a
// restart.
TEST_F(SegmentedLog, AnExpiryAndAReceiptReachSegmentsNotRead) {
  write_old_then_pad();
  ASSERT_EQ(alice.handle_command(R"({"cmd":"set_disappearing","peer":")" + hex_encode(id_of(9)) +
                                 R"(","secs":60})"),
            kUnit);
  const std::size_t from = alice.log.size();
  pad(10);
  // Written long ago, so past its timer.
  for (std::size_t i = from; i < alice.log.size(); ++i)
    alice.log[i].ts = 1;
  const std::size_t doomed = alice.log.size() - from;
  ASSERT_EQ(alice.handle_command(
                cmd("set_disappearing", arg("peer", hex_encode(id_of(9))) + R"(,"secs":0)")),
            kUnit);
  pad(kPadding);
  const auto sealed = save(alice);
  AppController back = restore(sealed, false);
  const std::size_t read_at_start = loaded_count(back);
  poll(back);
  EXPECT_EQ(loaded_count(back), read_at_start + 1);
  for (const ChatMessage& m : back.log)
    EXPECT_NE(m.ts, 1);
  AppController again = restore(save(back), true);
  EXPECT_EQ(again.log.size(), alice.log.size() - doomed);

  // Bob's receipts for the old messages reach Alice's oldest segment, which a start does not
  // read while newer messages show the conversation.
  ASSERT_EQ(alice.handle_command(send_request(bob_id, "recent")), kUnit);
  AppController fresh = restore(save(alice), false);
  EXPECT_FALSE(fresh.content_room().segments()[0].loaded);
  poll(bob);
  poll(fresh);
  ASSERT_NE(find(fresh, "old one"), nullptr);
  EXPECT_TRUE(find(fresh, "old one")->delivered);
  AppController after = restore(save(fresh), true);
  EXPECT_TRUE(find(after, "old two")->delivered);
}

// What can happen to the segment that holds two conversations' old messages and a file each
// sent, against what the user does while the segment cannot be read, each looked at once the
// file is back, in this process and after a restart: nothing erased comes back and nothing
// else is lost; a file the segment names is kept while it cannot be read and goes once the
// segment is read without its message; a backup refuses rather than leave the segment out;
// and once all is saved and swept the room holds only what the snapshot names.
TEST_F(SegmentedLog, WhatTheUserDoesWhileASegmentIsAwayHolds) {
  struct Damage {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, const std::vector<std::uint8_t>& other)> apply;
  };
  const Damage damages[] = {
      {"missing", nullptr},
      {"truncated", [](auto& bytes, const auto&) { bytes.resize(bytes.size() / 2); }},
      {"a flipped byte", [](auto& bytes, const auto&) { bytes[bytes.size() / 2] ^= 0x20; }},
      {"another segment's file", [](auto& bytes, const auto& other) { bytes = other; }},
      {"another account's file",
       [](auto& bytes, const auto&) {
         const Key other{3};
         const std::string text = "[]";
         bytes = client::seal_blob(
             other, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
       }},
  };
  // What one row started from.
  struct Row {
    std::string group;
    std::vector<std::uint8_t> backup;
  };
  enum class Erases : std::uint8_t { Bob, Group, Nothing };
  struct Action {
    const char* name;
    Erases erases;
    std::function<void(SegmentedLog&, AppController&, const Row&)> act;
    // Once the file is back, in the process that acted and after a restart.
    std::function<void(SegmentedLog&, AppController&)> check;
  };
  const auto export_backup = [](AppController& c) {
    return answer(
        c, platform::json::dump(Value{{"cmd", "backup_export"}, {"passphrase", "long words"}}));
  };
  const auto no_check = [](SegmentedLog&, AppController&) {};
  const Action actions[] = {
      {"delete", Erases::Bob,
       [](SegmentedLog& t, AppController& c, const Row&) {
         EXPECT_EQ(answer(c, cmd("delete_conversation", arg("peer", t.bob_hex)))["ok"], true);
       },
       no_check},
      {"clear", Erases::Bob,
       [](SegmentedLog& t, AppController& c, const Row&) {
         EXPECT_EQ(c.handle_command(cmd("clear_history", arg("peer", t.bob_hex))), kUnit);
       },
       no_check},
      {"timer", Erases::Bob, [](SegmentedLog&, AppController& c, const Row&) { poll(c); },
       no_check},
      {"leave", Erases::Group,
       [](SegmentedLog&, AppController& c, const Row& row) {
         EXPECT_EQ(c.handle_command(
                       platform::json::dump(Value{{"cmd", "leave_group"}, {"group", row.group}})),
                   kUnit);
       },
       no_check},
      {"send files", Erases::Nothing,
       [](SegmentedLog& t, AppController& c, const Row&) {
         for (const char* data : {"AAAA", "BBBB"})
           EXPECT_EQ(answer(c, platform::json::dump(Value{{"cmd", "send_attachment"},
                                                          {"peer", t.bob_hex},
                                                          {"name", "new.bin"},
                                                          {"mime", "application/octet-stream"},
                                                          {"data_b64", data}}))["ok"],
                     true);
       },
       [](SegmentedLog& t, AppController& c) {
         std::vector<std::string> sent;
         const Value shown = answer(c, cmd("history", arg("peer", t.bob_hex)));
         for (const Value& m : shown["result"]["messages"])
           if (m["att"].is_object() && m["att"]["name"] == "new.bin")
             sent.push_back(m["att"]["data_b64"].get<std::string>());
         EXPECT_EQ(sent, (std::vector<std::string>{"AAAA", "BBBB"}));
       }},
      {"backup", Erases::Nothing,
       [&](SegmentedLog&, AppController& c, const Row&) {
         const Value refused = export_backup(c);
         EXPECT_EQ(refused["ok"], false);
         EXPECT_NE(refused["error"].get<std::string>().find("part of the account cannot be read"),
                   std::string::npos);
       },
       [&](SegmentedLog&, AppController& c) {
         const Value exported = export_backup(c);
         ASSERT_EQ(exported["ok"], true) << exported.dump();
         EXPECT_FALSE(exported["result"].contains("left_out"));
       }},
      // The backup, made before the file went, takes the account's place in the same room.
      {"restore", Erases::Nothing,
       [&](SegmentedLog& t, AppController& c, const Row& row) {
         auto file =
             platform::crypto::from_base64(std::string(row.backup.begin(), row.backup.end()));
         ASSERT_TRUE(file);
         auto restored = AppController::import_backup(fake_transport(t.relay), *file, "long words");
         ASSERT_TRUE(restored);
         restored->set_content_store(t.room);
         (void)t.save(*restored);
         restored->sweep_content();
         c = std::move(*restored);
       },
       no_check},
  };
  for (const Damage& damage : damages) {
    for (const Action& action : actions) {
      SCOPED_TRACE(std::string(damage.name) + " / " + action.name);
      fresh_pair();
      Row row;
      const Value created = answer(
          alice, platform::json::dump(Value{{"cmd", "create_group"},
                                            {"name", "Old friends"},
                                            {"members", std::vector<std::string>{bob_hex}}}));
      ASSERT_EQ(created["ok"], true) << created.dump();
      row.group = created["result"]["group"].get<std::string>();
      const Id group = parse_id(row.group).value();
      (void)alice.push_message(Direction::Outgoing, bob_id, "sent file",
                               Attachment{"a.bin", "application/octet-stream", "AAECAwQ="},
                               std::nullopt);
      (void)alice.push_message(Direction::Outgoing, group, "group file",
                               Attachment{"g.bin", "application/octet-stream", "BQYHCAk="},
                               std::nullopt);
      (void)alice.push_message(Direction::Outgoing, group, "group old", std::nullopt, std::nullopt);
      // Two segments and a tail.
      write_old_then_pad(1600);
      if (action.name == std::string_view("timer"))
        for (std::size_t i = 0; i < alice.log.size(); ++i)
          if (std::as_const(alice.log)[i].peer == bob_hex) {
            alice.log[i].ts = 1;
            alice.log[i].timer = 60;
          }
      const auto sealed = save(alice);
      const bool restored = action.name == std::string_view("restore");
      if (restored) {
        const Value exported = export_backup(alice);
        ASSERT_EQ(exported["ok"], true);
        const std::string backup = exported["result"]["data_b64"].get<std::string>();
        row.backup.assign(backup.begin(), backup.end());
      }
      const std::string file_of[] = {find(alice, "sent file")->att->file.name,
                                     find(alice, "group file")->att->file.name};
      const auto segments = alice.content_room().segments();
      const std::string name = segments[0].file.name;
      const auto original = room->files.at(name);
      if (damage.apply) {
        damage.apply(room->files.at(name), room->files.at(segments[1].file.name));
      } else {
        room->files.erase(name);
      }

      AppController away = restore(sealed, false);
      EXPECT_EQ(find(away, "old one"), nullptr);
      action.act(*this, away, row);
      const auto saved = save(away);
      away.sweep_content();
      // Named by a segment that cannot be read: kept, unless a restore put an account that
      // knows nothing of them in its place.
      for (const std::string& file : file_of)
        EXPECT_EQ(room->files.contains(file), !restored);

      room->files.insert_or_assign(name, original);
      // What the account shows of its two conversations once the file is back.
      const auto expect_shown = [&](AppController& c) {
        c.make_all_available();
        for (const char* text : {"old one", "old two", "sent file"})
          EXPECT_EQ(find(c, text) != nullptr, action.erases != Erases::Bob) << text;
        for (const char* text : {"group old", "group file"})
          EXPECT_EQ(find(c, text) != nullptr, action.erases != Erases::Group) << text;
        EXPECT_NE(find(c, "line 3"), nullptr);
        action.check(*this, c);
      };
      {
        SCOPED_TRACE("back");
        expect_shown(away);
      }
      AppController back = restore(saved, true);
      {
        SCOPED_TRACE("after a restart");
        expect_shown(back);
      }
      // Read without what was erased, the segment is written again and the erased files go.
      const auto resaved = save(back);
      back.sweep_content();
      EXPECT_EQ(room->files.contains(file_of[0]), action.erases != Erases::Bob && !restored);
      EXPECT_EQ(room->files.contains(file_of[1]), action.erases != Erases::Group && !restored);
      AppController last = restore(resaved, true);
      EXPECT_TRUE(last.log == back.log);
      // Swept after a start, the room holds what the snapshot names and nothing else.
      last.sweep_content();
      const std::string text = plaintext_of(resaved, key);
      for (const auto& [file, bytes] : room->files)
        EXPECT_NE(text.find(file), std::string::npos) << file;
    }
  }
}

// The snapshot an older copy of the folder holds, opened beside the room as it is now: the
// segment it names was written again since and swept, so its messages cannot be read. The
// account opens with the rest, a page says where the missing ones lie, a backup refuses
// rather than leave them out, and its saves keep naming the segment and keep opening.
TEST_F(SegmentedLog, AnOlderSnapshotBesideTheRoomAsItIsNow) {
  write_old_then_pad();
  const auto older = save(alice);
  const LogSegment first = alice.content_room().segments()[0];
  ASSERT_EQ(alice.handle_command(cmd("clear_history", arg("peer", bob_hex))), kUnit);
  (void)save(alice);
  alice.sweep_content();
  ASSERT_FALSE(room->files.contains(first.file.name));

  AppController back = restore(older, false);
  const Value page = answer(
      back, platform::json::dump(Value{{"cmd", "history_page"}, {"peer", bob_hex}, {"limit", 50}}));
  EXPECT_EQ(page["result"]["messages"].size(), 0u);
  EXPECT_EQ(page["result"]["unreadable"],
            Value::parse(R"([{"first":)" + std::to_string(first.first) + R"(,"last":)" +
                         std::to_string(first.last) + "}]"));
  const Value exported = answer(
      back, platform::json::dump(Value{{"cmd", "backup_export"}, {"passphrase", "long words"}}));
  EXPECT_EQ(exported["ok"], false);
  ASSERT_EQ(back.handle_command(send_request(bob_id, "after the copy")), kUnit);
  // Read again from its first message, the window has nothing older left to read.
  const Value window =
      answer(back, platform::json::dump(Value{{"cmd", "history_page"},
                                              {"peer", bob_hex},
                                              {"from", find(back, "after the copy")->seq}}));
  EXPECT_EQ(window["result"]["messages"].size(), 1u);
  EXPECT_EQ(window["result"]["more"], false);
  EXPECT_EQ(window["result"]["unreadable"], page["result"]["unreadable"]);
  const auto again = save(back);
  back.sweep_content();
  EXPECT_NE(plaintext_of(again, key).find(first.file.name), std::string::npos);
  AppController reopened = restore(again, true);
  EXPECT_EQ(reopened.log.size(), kPadding + 2 - first.count + 1);
  EXPECT_NE(find(reopened, "after the copy"), nullptr);
}

// A snapshot whose inline messages fall inside a segment's range (a numbering slip) opens,
// and its saves keep opening with every message once.
TEST_F(SegmentedLog, AnInlineMessageInsideASegmentIsMendedNotLost) {
  write_old_then_pad();
  (void)save(alice);
  // The seq of a message of the oldest segment, inline as well, as a slip would save it.
  ChatMessage twin = std::as_const(alice.log)[1];
  twin.text = "the inline copy";
  const LogSegment first = alice.content_room().segments()[0];
  alice.log.push_back(twin);
  const auto sealed = save(alice);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    AppController back = restore(sealed, round == 0);
    AppController again = restore(save(back), true);
    std::set<std::uint64_t> seqs;
    for (const ChatMessage& m : again.log)
      EXPECT_TRUE(seqs.insert(m.seq).second);
    EXPECT_EQ(again.log.size(), alice.log.size() - 1);
    EXPECT_NE(find(again, "the inline copy"), nullptr);
    EXPECT_GE(again.content_room().segments().size(), 1u);
    EXPECT_EQ(again.content_room().segments()[0].first, first.first);
  }
}

// Large texts leave the snapshot: segments are cut by bytes as well as by count.
TEST_F(SegmentedLog, LargeTextsAreCutIntoSegments) {
  const std::string big(500'000, 'x');
  for (int i = 0; i < 20; ++i)
    (void)alice.push_message(Direction::Outgoing, bob_id, big + std::to_string(i), std::nullopt,
                             std::nullopt);
  const auto sealed = save(alice);
  EXPECT_LT(sealed.size(), std::size_t{2} * big.size());
  EXPECT_EQ(restore(sealed, true).log, alice.log);
}

}  // namespace
}  // namespace orvalin::app

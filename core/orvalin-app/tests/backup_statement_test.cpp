// A backup while part of the account cannot be read: refused with what it would leave out,
// made only when the user asks for it without them, and then saying so; what it holds
// restores. And a backup of a later format is told apart from a damaged one.

#include <gtest/gtest.h>

#include <functional>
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
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPassphrase = "long enough words";
// Enough to cut segments and leave a tail inline.
constexpr std::size_t kPadding = 2600;

std::string attachment_request(const std::string& peer, const std::string& data_b64) {
  return platform::json::dump(Value{{"cmd", "send_attachment"},
                                    {"peer", peer},
                                    {"name", "photo.jpg"},
                                    {"mime", "image/jpeg"},
                                    {"data_b64", data_b64}});
}

std::string export_request(bool leave_out) {
  Value request{{"cmd", "backup_export"}, {"passphrase", kPassphrase}};
  if (leave_out) request["leave_out_unreadable"] = true;
  return platform::json::dump(request);
}

// Alice wrote to Bob, then a long history with someone else, then sent Bob a file, and
// saved: her first messages sit in her oldest segment, the file's message in the tail; a
// file still arriving from Bob keeps one chunk in the room.
class BackupWhileUnreadable : public TwoAccounts {
 protected:
  void SetUp() override {
    alice.set_content_store(room);
    introduce();
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "old one")), kUnit);
    for (std::size_t i = 0; i < kPadding; ++i)
      (void)alice.push_message(Direction::Outgoing, id_of(9), "line " + std::to_string(i),
                               std::nullopt, std::nullopt);
    ASSERT_EQ(answer(alice, attachment_request(bob_hex, photo))["ok"], true);
    PartialAttachment arriving{"big.bin", "application/octet-stream", {{0, "AAAA"}}, 3, 0, 2};
    alice.partial_attachments[{bob_id, "arriving"}] = arriving;
    sealed = alice.to_encrypted_snapshot(key).value();
    ASSERT_FALSE(alice.content_room().segments().empty());
    ASSERT_EQ(alice.partial_attachments.begin()->second.chunk_files.size(), 1u);
  }

  AppController restore() {
    auto back = AppController::from_encrypted_snapshot(fake_transport(relay), sealed, key);
    EXPECT_TRUE(back);
    back->set_content_store(room);
    return std::move(*back);
  }
  const std::string& first_segment() const {
    return alice.content_room().segments().front().file.name;
  }
  const std::string& photo_file() const { return alice.log.back().att->file.name; }
  const std::string& chunk_file() const {
    return alice.partial_attachments.begin()->second.chunk_files.begin()->second.name;
  }

  std::shared_ptr<MemoryContentStore> room = std::make_shared<MemoryContentStore>();
  const Key key{5};
  const std::string photo = platform::crypto::to_base64(Bytes(3000, 0x5a));
  Bytes sealed;
};

// Each file that cannot be read is counted as what a backup leaves out, and what it does
// hold restores whole, into a room of its own, and survives its first save there.
TEST_F(BackupWhileUnreadable, CountsWhatCannotBeReadAndKeepsTheRest) {
  const std::size_t in_segment = alice.content_room().segments().front().count;
  const struct {
    const char* name;
    std::function<void()> harm;
    AppController::LeftOut left_out;
  } rows[] = {
      {"nothing", [] {}, {}},
      {"a segment missing", [&] { room->files.erase(first_segment()); }, {in_segment, 0, 0}},
      {"a segment damaged", [&] { room->files.at(first_segment())[30] ^= 1; }, {in_segment, 0, 0}},
      {"an attachment missing", [&] { room->files.erase(photo_file()); }, {0, 1, 0}},
      {"an attachment damaged", [&] { room->files.at(photo_file())[30] ^= 1; }, {0, 1, 0}},
      {"a chunk missing", [&] { room->files.erase(chunk_file()); }, {0, 0, 1}},
      // Bob's card and his session: what they lack, a backup must not hide either.
      {"the shelves damaged",
       [&] {
         for (const std::string& shelf : shelf_files(plaintext_of(sealed, key)))
           room->files.at(shelf)[30] ^= 1;
       },
       {0, 0, 0, 2}},
  };
  const auto files = room->files;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    room->files = files;
    row.harm();
    AppController back = restore();
    AppController::LeftOut left_out;
    const Bytes whole =
        back.to_encrypted_snapshot(key, AppController::Content::Inline, &left_out).value();
    EXPECT_EQ(left_out.messages, row.left_out.messages);
    EXPECT_EQ(left_out.attachments, row.left_out.attachments);
    EXPECT_EQ(left_out.unfinished_files, row.left_out.unfinished_files);
    EXPECT_EQ(left_out.shelves, row.left_out.shelves);

    auto opened = AppController::from_encrypted_snapshot(fake_transport(relay), whole, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->log.size(), alice.log.size() - row.left_out.messages);
    EXPECT_EQ(opened->partial_attachments.size(), 1u - row.left_out.unfinished_files);
    const ChatMessage& last = std::as_const(opened->log).back();
    EXPECT_EQ(last.att.has_value(), row.left_out.attachments == 0);
    if (last.att) {
      EXPECT_EQ(last.att->data_b64, photo);
    }
    auto other_room = std::make_shared<MemoryContentStore>();
    opened->set_content_store(other_room);
    const Bytes resaved = opened->to_encrypted_snapshot(key).value();
    auto again = AppController::from_encrypted_snapshot(fake_transport(relay), resaved, key);
    ASSERT_TRUE(again);
    again->set_content_store(other_room);
    again->make_all_available();
    EXPECT_EQ(again->log, opened->log);
  }
}

// The plain export refuses and says what it would leave out, changing nothing; asked to
// leave it out, it answers the same statement beside the file, which imports.
TEST_F(BackupWhileUnreadable, RefusesThenSaysWhatItLeftOut) {
  const std::string lost =
      std::to_string(alice.content_room().segments().front().count) +
      " messages, 1 attachment, 1 unfinished file and 2 files of contacts and sessions";
  room->files.erase(first_segment());
  room->files.erase(photo_file());
  room->files.erase(chunk_file());
  for (const std::string& shelf : shelf_files(plaintext_of(sealed, key)))
    room->files.erase(shelf);
  AppController back = restore();
  // What can be read, as the export reads it.
  back.make_all_available();
  const auto log = back.log;

  EXPECT_EQ(
      back.handle_command(export_request(false)),
      platform::json::dump(Value{
          {"ok", false},
          {"error",
           "backup not made: part of the account cannot be read now: a backup would leave "
           "out " +
               lost + ". Try again once the account's files are back, or export without them."}}));
  EXPECT_FALSE(back.dirty);
  EXPECT_EQ(back.log, log);

  const Value made = answer(back, export_request(true));
  ASSERT_EQ(made["ok"], true);
  EXPECT_EQ(made["result"]["left_out"]["messages"], alice.content_room().segments().front().count);
  EXPECT_EQ(made["result"]["left_out"]["attachments"], 1);
  EXPECT_EQ(made["result"]["left_out"]["unfinished_files"], 1);
  EXPECT_EQ(made["result"]["left_out"]["contact_and_session_files"], 2);
  EXPECT_EQ(made["result"]["left_out_text"],
            "This backup leaves out " + lost + ", which could not be read.");
  auto file = platform::crypto::from_base64(made["result"]["data_b64"].get<std::string>());
  ASSERT_TRUE(file);
  auto imported = AppController::import_backup(fake_transport(relay), *file, kPassphrase);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->log.size(), log.size());
  EXPECT_FALSE(std::as_const(imported->log).back().att);
}

// The sealed snapshot of a backup says its format first; one of a later format is refused
// as newer, before any member it may have changed is read, and the running account is not
// touched; the same file of this format opens.
TEST_F(BackupWhileUnreadable, ALaterFormatIsSaidToBeNewer) {
  const std::array<std::uint8_t, 16> salt{3};
  auto backup_key =
      derive_backup_key_argon2(platform::crypto::as_bytes(kPassphrase), salt, 8, 1, 1);
  ASSERT_TRUE(backup_key);
  const Bytes inner =
      alice.to_encrypted_snapshot(backup_key->span(), AppController::Content::Inline).value();
  auto plain = client::open_blob(backup_key->span(), inner);
  ASSERT_TRUE(plain);
  const std::string text(plain->begin(), plain->end());
  ASSERT_EQ(text.rfind(R"({"format":1,"client_pickle":)", 0), 0u);
  const auto file_of = [&](const std::string& t) {
    Bytes out{'O', 'R', 'V', 'L', 'B', 'A', 'K', '2', 1, 8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    out.insert(out.end(), salt.begin(), salt.end());
    const Bytes sealed = client::seal_blob(backup_key->span(), Bytes(t.begin(), t.end()));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  };
  const struct {
    const char* name;
    std::string text;
    std::string refusal;
  } rows[] = {
      {"this format", text, ""},
      {"a later format", R"({"format":2,"client_pickle":7})",
       "backup was made by a newer version of Orvalin; update Orvalin to restore it"},
      {"this format, damaged", R"({"format":1,"client_pickle":7})",
       "backup could not be opened (wrong passphrase or damaged file)"},
  };
  const auto log = alice.log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened =
        AppController::import_backup(fake_transport(relay), file_of(row.text), kPassphrase);
    EXPECT_EQ(opened.ok(), row.refusal.empty());
    if (!opened) {
      EXPECT_EQ(display_text(opened.error()), row.refusal);
    } else {
      EXPECT_EQ(opened->log.size(), alice.log.size());
    }
  }
  EXPECT_EQ(alice.log, log);
}

}  // namespace
}  // namespace orvalin::app

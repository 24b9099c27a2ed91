// Attachments and chunks kept in sealed files of the content room: written once, named by
// the snapshot, read back for answers and backups, swept when nothing names them, and a
// damaged or missing one failing alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "orvalin/app/content_store.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::crypto::to_base64;
using platform::json::Value;
using Key = std::array<std::uint8_t, 32>;

std::vector<std::uint8_t> file_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

std::string attachment_request(const std::string& peer, const std::string& name,
                               const std::string& data_b64) {
  return platform::json::dump(Value{{"cmd", "send_attachment"},
                                    {"peer", peer},
                                    {"name", name},
                                    {"mime", "image/jpeg"},
                                    {"data_b64", data_b64}});
}

std::vector<std::uint8_t> read_vector(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "run from the package folder";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Alice and Bob, each with a room in memory and a session open both ways.
class ContentRoom : public TwoAccounts {
 protected:
  void SetUp() override {
    alice.set_content_store(alice_room);
    bob.set_content_store(bob_room);
    introduce();
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "hi")), kUnit);
    ASSERT_EQ(poll(bob).size(), 1u);
    (void)poll(alice);
  }

  static Value poll(AppController& c) {
    auto answer = platform::json::parse(c.handle_command(R"({"cmd":"poll"})"));
    EXPECT_TRUE(answer && (*answer)["ok"] == true);
    return answer ? (*answer)["result"]["messages"] : Value();
  }
  static Value history(AppController& c, const std::string& peer) {
    return answer(c, cmd("history", arg("peer", peer)))["result"]["messages"];
  }
  // Alice sends the file and Bob receives it; both answers carry its data.
  void send_file(const std::string& name, const std::string& b64) {
    ASSERT_EQ(answer(alice, attachment_request(bob_hex, name, b64))["ok"], true);
    const Value got = poll(bob);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0]["att"]["data_b64"], b64);
  }
  Result<AppController, AppError> restore(std::span<const std::uint8_t> sealed, const Key& key) {
    return AppController::from_encrypted_snapshot(fake_transport(relay), sealed, key);
  }

  std::shared_ptr<MemoryContentStore> alice_room = std::make_shared<MemoryContentStore>();
  std::shared_ptr<MemoryContentStore> bob_room = std::make_shared<MemoryContentStore>();
  const Key key{7};
};

// A file of four chunks and a small one: each side keeps one file per attachment, the
// snapshot names them and stays small, and a restored account reads them back.
TEST_F(ContentRoom, FilesLiveApartAndTheSnapshotOnlyNamesThem) {
  const std::string big = to_base64(file_of(1'500'000, 1));
  const std::string small = to_base64(file_of(3000, 2));
  send_file("big.jpg", big);
  send_file("small.jpg", small);
  for (AppController* c : {&alice, &bob}) {
    auto sealed = c->to_encrypted_snapshot(key);
    ASSERT_TRUE(sealed);
    c->sweep_content();
    EXPECT_LT(sealed->size(), 400'000u);
    const std::string text = plaintext_of(*sealed, key);
    EXPECT_EQ(text.find(small.substr(0, 64)), std::string::npos);
    // Bob's four chunk files went once the joined file was saved.
    EXPECT_EQ(files_but_shelves((c == &alice ? alice_room : bob_room)->files, text).size(), 2u);
    auto back = restore(*sealed, key);
    ASSERT_TRUE(back);
    back->set_content_store(c == &alice ? alice_room : bob_room);
    const Value shown = history(*back, c == &alice ? bob_hex : alice_hex);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1]["att"]["data_b64"], big);
    EXPECT_EQ(shown[2]["att"]["data_b64"], small);
  }
}

// Chunks wait in the room across a restart; the file completes from them.
TEST_F(ContentRoom, ChunksWaitInTheRoomAcrossARestart) {
  const std::string b64 = to_base64(file_of(1'500'000, 3));
  ASSERT_EQ(answer(alice, attachment_request(bob_hex, "photo.jpg", b64))["ok"], true);
  auto& queue = relay->queues[bob_id];
  ASSERT_EQ(queue.size(), 4u);
  const std::deque<testing::Blob> later(queue.begin() + 2, queue.end());
  queue.erase(queue.begin() + 2, queue.end());
  EXPECT_TRUE(poll(bob).empty());
  ASSERT_EQ(bob.partial_attachments.size(), 1u);
  EXPECT_EQ(bob.partial_attachments.begin()->second.chunk_files.size(), 2u);
  EXPECT_TRUE(bob.partial_attachments.begin()->second.chunks.empty());

  auto sealed = bob.to_encrypted_snapshot(key);
  ASSERT_TRUE(sealed);
  EXPECT_LT(sealed->size(), 400'000u);
  auto restored = restore(*sealed, key);
  ASSERT_TRUE(restored);
  restored->set_content_store(bob_room);
  EXPECT_EQ(restored->partial_attachments, bob.partial_attachments);
  queue.insert(queue.end(), later.begin(), later.end());
  const Value messages = poll(*restored);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["att"]["data_b64"], b64);
  auto again = restored->to_encrypted_snapshot(key);
  ASSERT_TRUE(again);
  restored->sweep_content();
  EXPECT_EQ(files_but_shelves(bob_room->files, plaintext_of(*again, key)).size(), 1u);
}

// Each way a file can go bad shows that one message's file as unavailable; the other file,
// the rest of the history and the account's next start are untouched.
TEST_F(ContentRoom, ADamagedOrMissingFileFailsAlone) {
  const std::string first = to_base64(file_of(2000, 4));
  const std::string second = to_base64(file_of(2000, 5));
  send_file("a.jpg", first);
  send_file("b.jpg", second);
  const std::string name = bob.log[1].att->file.name;
  const std::string other = bob.log[2].att->file.name;
  const auto original = bob_room->files;
  struct Case {
    const char* what;
    void (*damage)(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& other);
  } cases[] = {
      {"missing", nullptr},
      {"empty", [](auto& b, const auto&) { b.clear(); }},
      {"one byte short", [](auto& b, const auto&) { b.pop_back(); }},
      {"one byte extra", [](auto& b, const auto&) { b.push_back(0); }},
      {"one bit flipped", [](auto& b, const auto&) { b[b.size() / 2] ^= 0x10; }},
      {"another file's bytes", [](auto& b, const auto& o) { b = o; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What the saves wrote of the sessions stays: only the file goes bad.
    bob_room->files.insert_or_assign(name, original.at(name));
    if (c.damage == nullptr)
      bob_room->files.erase(name);
    else
      c.damage(bob_room->files.at(name), original.at(other));
    const Value shown = history(bob, alice_hex);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["text"], "hi");
    EXPECT_TRUE(shown[1]["att"].is_null());
    EXPECT_EQ(shown[1]["text"], "\U0001F4CE a.jpg (file unavailable)");
    EXPECT_EQ(shown[2]["att"]["data_b64"], second);
    EXPECT_EQ(answer(bob, cmd("log"))["result"]["messages"][1]["att"], nullptr);

    auto sealed = bob.to_encrypted_snapshot(key);
    ASSERT_TRUE(sealed);
    auto back = restore(*sealed, key);
    ASSERT_TRUE(back);
    back->set_content_store(bob_room);
    EXPECT_EQ(history(*back, alice_hex)[2]["att"]["data_b64"], second);
    EXPECT_EQ(answer(*back, send_request(alice_id, "still here"))["ok"], true);
  }
}

// The folder room, counting the files it reads.
class CountingRoom final : public ContentStore {
 public:
  explicit CountingRoom(std::filesystem::path dir) : inner_(folder_content_store(std::move(dir))) {}
  Result<void, std::string> put(std::string_view name,
                                std::span<const std::uint8_t> bytes) override {
    return inner_->put(name, bytes);
  }
  Result<std::optional<std::vector<std::uint8_t>>, std::string> get(
      std::string_view name) const override {
    ++reads;
    return inner_->get(name);
  }
  void remove(std::string_view name) override { inner_->remove(name); }
  std::vector<std::string> list() const override { return inner_->list(); }
  std::optional<std::string> stamp(std::string_view name) const override {
    return inner_->stamp(name);
  }

  mutable int reads = 0;

 private:
  std::unique_ptr<ContentStore> inner_;
};

// A history read again after every change reads no file again while the files stay as they
// were on disk; one replaced, cut short or removed since shows unavailable at once, and the
// other file still shows.
TEST_F(ContentRoom, AnswersReadAFileAgainOnlyOnceItChanged) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("orvalin-shown-" + hex_encode_vec(platform::crypto::random_array<8>()));
  std::filesystem::create_directory(base);
  auto room = std::make_shared<CountingRoom>(base / "files");
  bob.set_content_store(room);
  const std::string first = to_base64(file_of(3000, 10));
  const std::string second = to_base64(file_of(3000, 11));
  send_file("a.jpg", first);
  send_file("b.jpg", second);
  const std::filesystem::path path = base / "files" / bob.log[1].att->file.name;
  const std::filesystem::path other = base / "files" / bob.log[2].att->file.name;
  const auto original = read_vector(path.c_str());
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"replaced by another file's bytes",
       [&] {
         std::filesystem::copy_file(other, base / "next");
         std::filesystem::rename(base / "next", path);
       }},
      {"cut short", [&] { std::filesystem::resize_file(path, original.size() - 1); }},
      {"removed", [&] { std::filesystem::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(room->put(path.filename().string(), original));
    ASSERT_EQ(history(bob, alice_hex)[1]["att"]["data_b64"], first);
    room->reads = 0;
    for (int i = 0; i < 2; ++i) {
      const Value shown = history(bob, alice_hex);
      EXPECT_EQ(shown[1]["att"]["data_b64"], first);
      EXPECT_EQ(shown[2]["att"]["data_b64"], second);
    }
    EXPECT_EQ(answer(bob, cmd("log"))["result"]["messages"][1]["att"]["data_b64"], first);
    EXPECT_EQ(room->reads, 0);
    c.damage();
    const Value shown = history(bob, alice_hex);
    EXPECT_TRUE(shown[1]["att"].is_null());
    EXPECT_EQ(shown[1]["text"], "\U0001F4CE a.jpg (file unavailable)");
    EXPECT_EQ(shown[2]["att"]["data_b64"], second);
  }
  std::filesystem::remove_all(base);
}

// Every way a message leaves the log takes its file with it at the next sweep, and only
// its file; a sweep never removes what the state names.
TEST_F(ContentRoom, AFileGoesWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void()> remove;
  } cases[] = {
      {"clear history",
       [&] { EXPECT_EQ(bob.handle_command(cmd("clear_history", arg("peer", alice_hex))), kUnit); }},
      {"delete conversation",
       [&] {
         EXPECT_EQ(bob.handle_command(cmd("delete_conversation", arg("peer", alice_hex))), kUnit);
       }},
      {"delete for everyone",
       [&] {
         EXPECT_EQ(alice.handle_command(cmd("delete_for_everyone", arg("peer", bob_hex))), kUnit);
         (void)poll(bob);
       }},
      {"timer",
       [&] {
         bob.disappearing[alice_id] = 60;
         for (ChatMessage& m : bob.log.edit_all()) {
           m.ts -= 3600;
           m.timer = 60;
         }
         (void)poll(bob);
       }},
  };
  const auto contacts = bob.contacts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    send_file("x.jpg", to_base64(file_of(2000, 6)));
    bob.sweep_content();
    ASSERT_EQ(bob_room->files.size(), 1u);
    // Left by an interrupted save of an earlier process, named by nothing: found when the
    // room is set at the next start.
    ASSERT_TRUE(bob_room->put("0123abcd", file_of(10, 1)));
    bob.set_content_store(bob_room);
    c.remove();
    EXPECT_EQ(bob_room->files.size(), 2u) << "removed before the save that drops it";
    bob.sweep_content();
    EXPECT_TRUE(bob_room->files.empty());
    bob.disappearing.clear();
    bob.contacts = contacts;
  }
}

// A file given up, by time or by a chunk that does not fit, leaves nothing in the room.
TEST_F(ContentRoom, AFileGivenUpLeavesNothing) {
  const std::string b64 = to_base64(file_of(1'500'000, 7));
  ASSERT_EQ(answer(alice, attachment_request(bob_hex, "late.jpg", b64))["ok"], true);
  auto& queue = relay->queues[bob_id];
  queue.erase(queue.begin() + 1, queue.end());
  EXPECT_TRUE(poll(bob).empty());
  ASSERT_EQ(bob_room->files.size(), 1u);
  for (auto& [key, file] : bob.partial_attachments)
    file.started = file.latest = now_unix_s() - 31 * 24 * 3600;
  ASSERT_EQ(poll(bob).size(), 1u);
  bob.sweep_content();
  EXPECT_TRUE(bob_room->files.empty());
}

// A room that cannot take a file leaves it inline, where the snapshot keeps it as before;
// the first save once a room takes files moves it out, in this process or the next.
TEST_F(ContentRoom, ARefusingRoomKeepsTheFileInline) {
  bob_room->refuse_puts = true;
  const std::string b64 = to_base64(file_of(2000, 8));
  send_file("kept.jpg", b64);
  EXPECT_EQ(bob.log.back().att->data_b64, b64);
  auto sealed = bob.to_encrypted_snapshot(key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(bob.log.back().att->data_b64, b64);
  bob_room->refuse_puts = false;
  auto back = restore(*sealed, key);
  ASSERT_TRUE(back);
  back->set_content_store(bob_room);
  EXPECT_EQ(history(*back, alice_hex)[1]["att"]["data_b64"], b64);
  std::set<std::string> shelves;
  for (AppController* c : {&*back, &bob}) {
    auto saved = c->to_encrypted_snapshot(key);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(c->log.back().att->data_b64.empty());
    EXPECT_EQ(history(*c, alice_hex)[1]["att"]["data_b64"], b64);
    shelves.merge(shelf_files(plaintext_of(*saved, key)));
  }
  // Each moved the file out once, beside shelves of its own.
  EXPECT_EQ(bob_room->files.size() - shelves.size(), 2u);
}

// A backup carries every file inline, in the form earlier versions read; restored here it
// moves them out again.
TEST_F(ContentRoom, ABackupCarriesTheFilesInlineAndRestoresThemOut) {
  const std::string b64 = to_base64(file_of(1'500'000, 9));
  send_file("photo.jpg", b64);
  bob.sweep_content();
  auto sealed = bob.to_encrypted_snapshot(key, AppController::Content::Inline);
  ASSERT_TRUE(sealed);
  const std::string text = plaintext_of(*sealed, key);
  EXPECT_NE(text.find(b64), std::string::npos);
  EXPECT_EQ(text.find("\"file\""), std::string::npos);

  auto fresh_room = std::make_shared<MemoryContentStore>();
  auto back = restore(*sealed, key);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->log.back().att->data_b64, b64);
  back->set_content_store(fresh_room);
  EXPECT_EQ(history(*back, alice_hex)[1]["att"]["data_b64"], b64);
  auto saved = back->to_encrypted_snapshot(key);
  ASSERT_TRUE(saved);
  EXPECT_EQ(files_but_shelves(fresh_room->files, plaintext_of(*saved, key)).size(), 1u);
  EXPECT_EQ(history(*back, alice_hex)[1]["att"]["data_b64"], b64);
}

TEST(ContentVectors, InlineSnapshotAndBackupOpenAndMoveOut) {
  const std::string small = "AAE=";
  std::vector<std::uint8_t> big(4000);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 7);
  const std::string half = to_base64(std::vector<std::uint8_t>(1000, 9));
  const Key key{0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
  auto relay = std::make_shared<FakeRelay>();
  auto from_snapshot = AppController::from_encrypted_snapshot(
      fake_transport(relay), read_vector("tests/vectors/snapshot_inline_v2.bin"), key);
  ASSERT_TRUE(from_snapshot);
  auto from_backup = AppController::import_backup(fake_transport(relay),
                                                  read_vector("tests/vectors/backup_inline_v2.bin"),
                                                  "correct horse battery");
  ASSERT_TRUE(from_backup);
  for (AppController* c : {&*from_snapshot, &*from_backup}) {
    ASSERT_EQ(c->log.size(), 3u);
    EXPECT_EQ(c->log[0].att->data_b64, small);
    ASSERT_EQ(c->partial_attachments.size(), 1u);
    EXPECT_EQ(c->partial_attachments.begin()->second.chunks.at(1), half);

    // Opened and read without a save, it writes nothing: a copy made now would be made
    // again at every such start. The save writes the files before it names them.
    auto room = std::make_shared<MemoryContentStore>();
    c->set_content_store(room);
    EXPECT_EQ(
        answer(*c,
               cmd("history",
                   arg("peer", hex_encode(id_of(5)))))["result"]["messages"][1]["att"]["data_b64"],
        to_base64(big));
    EXPECT_TRUE(room->files.empty());
    auto sealed = c->to_encrypted_snapshot(key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(room->files.size(), 3u);
    const std::string text = plaintext_of(*sealed, key);
    EXPECT_EQ(text.find(to_base64(big).substr(0, 64)), std::string::npos);
    EXPECT_EQ(text.find(half.substr(0, 64)), std::string::npos);

    auto back = AppController::from_encrypted_snapshot(fake_transport(relay), *sealed, key);
    ASSERT_TRUE(back);
    back->set_content_store(room);
    back->sweep_content();
    EXPECT_EQ(room->files.size(), 3u);
    const Value shown = answer(*back, cmd("history", arg("peer", hex_encode(id_of(5)))));
    ASSERT_EQ(shown["result"]["messages"].size(), 3u);
    EXPECT_EQ(shown["result"]["messages"][0]["att"]["data_b64"], small);
    EXPECT_EQ(shown["result"]["messages"][1]["att"]["data_b64"], to_base64(big));
    EXPECT_EQ(shown["result"]["messages"][2]["text"], "after");
  }
}

// The first snapshot that names its files, with the room's files beside it: it keeps
// opening, and its files keep reading back.
TEST(ContentVectors, SnapshotNamingItsFilesStillOpens) {
  Key key;
  key.fill(0x5a);
  auto relay = std::make_shared<FakeRelay>();
  auto opened = AppController::from_encrypted_snapshot(
      fake_transport(relay), read_vector("tests/vectors/snapshot_files_v3.bin"), key);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->log.size(), 3u);
  EXPECT_TRUE(opened->log[0].att->data_b64.empty());
  EXPECT_FALSE(opened->log[0].att->file.empty());
  ASSERT_EQ(opened->partial_attachments.size(), 1u);
  EXPECT_EQ(opened->partial_attachments.begin()->second.chunk_files.size(), 1u);
  opened->set_content_store(folder_content_store("tests/vectors/files_v3"));
  std::vector<std::uint8_t> big(4000);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 7);
  const Value shown = answer(*opened, cmd("history", arg("peer", hex_encode(id_of(5)))));
  ASSERT_EQ(shown["result"]["messages"].size(), 3u);
  EXPECT_EQ(shown["result"]["messages"][0]["att"]["data_b64"], "AAE=");
  EXPECT_EQ(shown["result"]["messages"][1]["att"]["data_b64"], to_base64(big));
}

// A snapshot of segments it describes, a conversation erased while one could not be read:
// it opens reading only what the start needs, answers every message once asked, and the
// erased conversation stays erased.
TEST(ContentVectors, SnapshotOfDescribedSegmentsOpens) {
  Key key;
  key.fill(0x5b);
  auto relay = std::make_shared<FakeRelay>();
  auto opened = AppController::from_encrypted_snapshot(
      fake_transport(relay), read_vector("tests/vectors/snapshot_segments_v4.bin"), key);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->content_room().segments().size(), 2u);
  EXPECT_EQ(opened->content_room().erased().size(), 1u);
  opened->set_content_store(folder_content_store("tests/vectors/files_v4_segments"));
  EXPECT_FALSE(opened->content_room().segments()[1].loaded);
  const Value shown = answer(*opened, cmd("history", arg("peer", hex_encode(id_of(5)))));
  ASSERT_EQ(shown["result"]["messages"].size(), 1540u);
  EXPECT_EQ(shown["result"]["messages"][3]["att"]["data_b64"], "AAECAw==");
  EXPECT_EQ(answer(*opened, cmd("history", arg("peer", hex_encode(id_of(6)))))["result"]["messages"]
                .size(),
            0u);
  EXPECT_TRUE(opened->content_room().erased().empty());
}

// An account of the build that cut segments without describing them in the snapshot: two
// segments of 512 messages (the first holding an attachment) and 576 inline, over two
// conversations, written by that build (the writer was a disabled test of its own). It
// opens whole with every message's marks, and its first save describes the segments, so
// that the next start reads only what it needs and still answers every message.
TEST(ContentVectors, SnapshotOfUndescribedSegmentsOpensAndItsSaveDescribesThem) {
  Key key;
  key.fill(0x5c);
  const auto base = std::filesystem::temp_directory_path() /
                    ("orvalin-segments-" + hex_encode_vec(platform::crypto::random_array<8>()));
  std::filesystem::create_directories(base);
  std::filesystem::copy("tests/vectors/files_v3_segments", base / "files");
  auto relay = std::make_shared<FakeRelay>();
  const auto check = [&](AppController& c) {
    c.set_content_store(folder_content_store(base / "files"));
    c.sweep_content();
    const Value five = answer(c, cmd("history", arg("peer", hex_encode(id_of(5)))));
    const Value six = answer(c, cmd("history", arg("peer", hex_encode(id_of(6)))));
    ASSERT_EQ(five["result"]["messages"].size(), 1280u);
    ASSERT_EQ(six["result"]["messages"].size(), 320u);
    EXPECT_EQ(five["result"]["messages"][5]["att"]["data_b64"], "AAECAwQF");
    ASSERT_EQ(c.log.size(), 1600u);
    for (std::size_t i = 0; i < c.log.size(); ++i) {
      SCOPED_TRACE(i);
      const ChatMessage& m = c.log[i];
      const bool outgoing = i % 2 == 1;
      EXPECT_EQ(m.text, "t" + std::to_string(i));
      EXPECT_EQ(m.peer, hex_encode(id_of(i % 5 == 0 ? 6 : 5)));
      EXPECT_EQ(m.direction, outgoing ? Direction::Outgoing : Direction::Incoming);
      EXPECT_EQ(m.delivered, outgoing && i != 11);
      EXPECT_EQ(m.read, i < 1500);
      EXPECT_EQ(m.timer, i == 20 ? 86400ull * 365 * 50 : 0u);
      if (i > 0) {
        EXPECT_LT(c.log[i - 1].seq, m.seq);
      }
    }
  };
  auto opened = AppController::from_encrypted_snapshot(
      fake_transport(relay), read_vector("tests/vectors/snapshot_segments_v3.bin"), key);
  ASSERT_TRUE(opened);
  check(*opened);
  auto saved = opened->to_encrypted_snapshot(key);
  ASSERT_TRUE(saved);
  opened->sweep_content();
  auto again = AppController::from_encrypted_snapshot(fake_transport(relay), *saved, key);
  ASSERT_TRUE(again);
  again->set_content_store(folder_content_store(base / "files"));
  ASSERT_FALSE(again->content_room().segments().empty());
  EXPECT_FALSE(again->content_room().segments().front().loaded);
  check(*again);
  std::filesystem::remove_all(base);
}

// The folder room: files of mode 0600 in a folder of mode 0700, read back as written, listed
// with what an interrupted write left, and removed.
TEST(FolderContentStore, KeepsPrivateFilesAndListsLeftovers) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("orvalin-content-" + hex_encode_vec(platform::crypto::random_array<8>()));
  std::filesystem::create_directory(base);
  auto room = folder_content_store(base / "files");
  ASSERT_TRUE(room->put("abc", file_of(100, 1)));
  ASSERT_TRUE(room->put("def", file_of(10, 2)));
  struct stat st {};
  ASSERT_EQ(::stat((base / "files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((base / "files" / "abc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = room->get("abc");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, file_of(100, 1));
  auto none = room->get("nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(room->put("../escape", file_of(1, 1)));
  EXPECT_FALSE(room->put(".hidden", file_of(1, 1)));
  std::ofstream(base / "files" / "def.tmp") << "torn";
  auto listed = room->list();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"abc", "def", "def.tmp"}));
  room->remove("def.tmp");
  room->remove("abc");
  EXPECT_EQ(room->list(), std::vector<std::string>{"def"});
  std::filesystem::remove_all(base);
}

// A folder found already there (made by a process that ended before its parent was
// synced) is made durable before its first file is: a failed sync of its parent fails the
// put, and the next put syncs it again.
TEST(FolderContentStore, AFolderFoundThereIsSyncedIntoItsParent) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("orvalin-content-" + hex_encode_vec(platform::crypto::random_array<8>()));
  std::filesystem::create_directories(base / "files");
  auto room = folder_content_store(base / "files");
  platform::files::testing::fail_next_directory_sync(EIO);
  auto refused = room->put("abc", file_of(10, 1));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(base.string() + ":"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find(base.string() + "/files"), std::string::npos) << refused.error();
  EXPECT_TRUE(room->put("abc", file_of(10, 1)));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace orvalin::app

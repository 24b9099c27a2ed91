// Writes tests/vectors/snapshot_v1.bin and its plaintext as a seed of the snapshot fuzzer,
// and the backup files of both versions around the same account. Run once per format
// version, by hand, from the package folder:
//   orvalin_app_tests --gtest_also_run_disabled_tests --gtest_filter='*Write*V1*'
// and never again for the same version: the checked-in blob is what older builds wrote.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "orvalin/app/content_store.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "snapshot_input.hpp"

namespace orvalin::app {
namespace {

using namespace testing;

bool write_vector(const char* path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

TEST(SnapshotVectors, DISABLED_WriteSnapshotV1) {
  platform::crypto::SeededRandom seeded(1);
  platform::crypto::ScopedRandomSource scope(seeded);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  AppController peer = AppController::create(testing::fake_transport(relay));
  c.contacts.emplace(peer.client.account_id(), peer.client.publish_card());
  c.push_message(Direction::Outgoing, id_of(5), "hello", std::nullopt, std::nullopt);
  c.log[0].delivered = true;
  c.push_message(Direction::Incoming, id_of(7), "\xF0\x9F\x93\x8E f.bin",
                 Attachment{"f.bin", "application/octet-stream", "AAE="}, std::string(64, 'b'));
  c.last_receive_ok = false;
  c.muted = {id_of(1)};
  c.blocked = {id_of(2)};
  c.disappearing = {{id_of(3), 3600}};
  c.kt_vrf_pin = std::vector<std::uint8_t>{1, 2, 3};
  c.kt_log_pin = id_of(4);
  c.verified = {id_of(5)};
  c.aliases = {{id_of(5), "alice"}};
  c.my_username = "me";
  c.outbox = {{id_of(5), {1, 2}, 0}};
  c.send_read_receipts = false;
  c.pinned = {id_of(6)};
  c.groups = {{id_of(7), GroupMeta{"team", id_of(5), {id_of(5)}, {id_of(8)}, false}}};
  std::array<std::uint8_t, 32> key;
  key.fill(0x5a);
  auto bytes = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_vector("tests/vectors/snapshot_v1.bin", *bytes));

  auto plaintext = client::open_blob(key, *bytes);
  ASSERT_TRUE(plaintext);
  std::ofstream seed("fuzz/corpus/snapshot/v1.json", std::ios::binary);
  seed.write(reinterpret_cast<const char*>(plaintext->data()),
             static_cast<std::streamsize>(plaintext->size()));
  ASSERT_TRUE(seed);
}

// A snapshot of the first format with the fields added later that a poll fills (owed
// receipts, a file being reassembled), written before the account kept who the user has
// written to: that is read from the log it holds, a reply to an account never added.
//   orvalin_app_tests --gtest_also_run_disabled_tests --gtest_filter='*WriteLaterFields*'
TEST(SnapshotVectors, DISABLED_WriteLaterFieldsV1) {
  platform::crypto::SeededRandom seeded(2);
  platform::crypto::ScopedRandomSource scope(seeded);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  c.push_message(Direction::Incoming, id_of(0x21), "hello?", std::nullopt, std::nullopt);
  c.push_message(Direction::Outgoing, id_of(0x21), "hi", std::nullopt, std::nullopt);
  c.log[0].ts = 1700000000;
  c.log[1].ts = 1700000001;
  c.log[1].delivered = true;
  c.owed_receipts = {{id_of(0x22), {1, 2, 3}, 0}};
  PartialAttachment file;
  file.name = "a.bin";
  file.mime = "application/octet-stream";
  file.total = 11;
  file.started = file.latest = 1700000000;
  file.chunks[0] = "AQIDBA==";
  file.received = 4;
  c.partial_attachments[{id_of(0x23), "f1"}] = file;
  std::array<std::uint8_t, 32> key;
  key.fill(0x5b);
  auto bytes = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  std::ofstream out("tests/vectors/snapshot_v1_later_fields.bin", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  ASSERT_TRUE(out);
}

// A snapshot as the build before timers waited for the peer wrote it: a timer running
// with what it covers, a message waiting in the outbox and a group. Written once, by hand,
// like the one above.
TEST(SnapshotVectors, DISABLED_WriteSnapshotTimerV1) {
  platform::crypto::SeededRandom seeded(2);
  platform::crypto::ScopedRandomSource scope(seeded);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  AppController peer = AppController::create(testing::fake_transport(relay));
  c.contacts.emplace(peer.client.account_id(), peer.client.publish_card());
  c.push_message(Direction::Incoming, peer.client.account_id(), "before", std::nullopt,
                 std::nullopt);
  c.disappearing = {{peer.client.account_id(), 3600}};
  c.disappearing_from = {{peer.client.account_id(), c.seq}};
  c.push_message(Direction::Outgoing, peer.client.account_id(), "after", std::nullopt,
                 std::nullopt);
  c.log.back().pending = true;
  c.outbox = {{peer.client.account_id(), {1, 2}, 1}};
  c.groups = {{id_of(7), GroupMeta{"team", id_of(5), {id_of(5)}, {id_of(8)}, false}}};
  c.group_cards = {id_of(5)};
  std::array<std::uint8_t, 32> key;
  key.fill(0x5b);
  auto bytes = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_vector("tests/vectors/snapshot_timer_v1.bin", *bytes));
}

// A snapshot as the build before messages kept their own expiry wrote it: two timers,
// one waiting for the peer's answer, each covering some of the messages. Written once, by
// hand, like the ones above.
TEST(SnapshotVectors, DISABLED_WriteSnapshotTimerV2) {
  platform::crypto::SeededRandom seeded(3);
  platform::crypto::ScopedRandomSource scope(seeded);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  AppController waiting = AppController::create(testing::fake_transport(relay));
  AppController answered = AppController::create(testing::fake_transport(relay));
  const Id w = waiting.client.account_id();
  const Id a = answered.client.account_id();
  c.contacts.emplace(w, waiting.client.publish_card());
  c.contacts.emplace(a, answered.client.publish_card());
  c.push_message(Direction::Incoming, w, "w before", std::nullopt, std::nullopt);
  c.push_message(Direction::Incoming, a, "a before", std::nullopt, std::nullopt);
  c.disappearing = {{w, 3600}, {a, 3600}};
  c.disappearing_from = {{w, c.seq}, {a, c.seq}};
  c.disappearing_from_peer = {{w, kTimerAwaitsPeer}, {a, c.seq + 2}};
  c.push_message(Direction::Outgoing, w, "w mine", std::nullopt, std::nullopt);
  c.push_message(Direction::Outgoing, a, "a mine", std::nullopt, std::nullopt);
  c.push_message(Direction::Incoming, w, "w theirs", std::nullopt, std::nullopt);
  c.push_message(Direction::Incoming, a, "a theirs", std::nullopt, std::nullopt);
  std::array<std::uint8_t, 32> key;
  key.fill(0x5b);
  auto bytes = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_vector("tests/vectors/snapshot_timer_v2.bin", *bytes));
}

// A snapshot as the build before kept envelopes noted their sender's timer wrote it: a first
// message from someone not added, kept until the directory gives the sender's card, in a
// conversation with a timer; the sender's card beside it. Written once, by hand, like the
// ones above.
TEST(SnapshotVectors, DISABLED_WriteSnapshotSetAsideV1) {
  platform::crypto::SeededRandom seeded(4);
  platform::crypto::ScopedRandomSource scope(seeded);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  AppController writer = AppController::create(testing::fake_transport(relay));
  ASSERT_EQ(c.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(writer.handle_command(cmd("publish_self")), kUnit);
  const Id w = writer.client.account_id();
  ASSERT_EQ(writer.handle_command(
                cmd("add_contact", arg("account_id", hex_encode(c.client.account_id())))),
            kUnit);
  ASSERT_EQ(writer.handle_command(send_request(c.client.account_id(), "kept")), kUnit);
  auto& queue = relay->queues[c.client.account_id()];
  ASSERT_EQ(queue.size(), 1u);
  c.awaiting_sender_card = {{w, queue.front(), 0}};
  queue.clear();
  c.disappearing = {{w, 3600}};
  std::array<std::uint8_t, 32> key;
  key.fill(0x5b);
  auto bytes = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_vector("tests/vectors/snapshot_set_aside_v1.bin", *bytes));
  ASSERT_TRUE(write_vector("tests/vectors/snapshot_set_aside_v1.card", relay->cards.at(w)));
}

// A version 1 snapshot of an account in live conversations, written once by the build whose
// snapshot wrote every byte string as an array of numbers: Alice after a message each way
// with Bob, in a group with him, with an outbox entry and an owed receipt of real sizes.
// Run as the one above, writing tests/vectors/snapshot_v1_sessions.bin.
TEST(SnapshotVectors, DISABLED_WriteSnapshotV1Sessions) {
  platform::crypto::SeededRandom seeded(2);
  platform::crypto::ScopedRandomSource scope(seeded);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController alice = AppController::create(testing::fake_transport(relay));
  AppController bob = AppController::create(testing::fake_transport(relay));
  const std::string alice_hex = hex_encode(alice.client.account_id());
  const std::string bob_hex = hex_encode(bob.client.account_id());
  ASSERT_EQ(alice.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(bob.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", bob_hex))), kUnit);
  ASSERT_EQ(bob.handle_command(cmd("add_contact", arg("account_id", alice_hex))), kUnit);
  ASSERT_EQ(answer(alice, send_request(bob.client.account_id(), "hello bob"))["ok"], true);
  ASSERT_EQ(answer(bob, cmd("poll"))["ok"], true);
  ASSERT_EQ(answer(bob, send_request(alice.client.account_id(), "hello alice"))["ok"], true);
  ASSERT_EQ(answer(alice, cmd("poll"))["ok"], true);
  ASSERT_EQ(
      answer(alice, R"({"cmd":"create_group","name":"pair","members":[")" + bob_hex + "\"]}")["ok"],
      true);
  ASSERT_TRUE(alice.client.has_session(bob.client.account_id()));
  ASSERT_TRUE(alice.mls);
  std::vector<std::uint8_t> ciphertext(2400);
  for (std::size_t i = 0; i < ciphertext.size(); ++i)
    ciphertext[i] = static_cast<std::uint8_t>(i * 7);
  alice.outbox.push_back({bob.client.account_id(), ciphertext, alice.seq});
  alice.owed_receipts.push_back({bob.client.account_id(), ciphertext, 0});
  std::array<std::uint8_t, 32> key;
  key.fill(0x5b);
  auto bytes = alice.to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_vector("tests/vectors/snapshot_v1_sessions.bin", *bytes));
}

// Group traffic kept for a member whose session was started offline, as the build before
// the sessions started from the directory's card were marked too wrote it. Written once,
// by hand, like the ones above, to tests/vectors/snapshot_copies_v3.bin.
TEST(SnapshotVectors, DISABLED_WriteSnapshotCopiesV3) {
  platform::crypto::SeededRandom seeded(4);
  platform::crypto::ScopedRandomSource scope(seeded);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  AppController member = AppController::create(testing::fake_transport(relay));
  const Id m = member.client.account_id();
  c.contacts.emplace(m, member.client.publish_card());
  c.started_offline = {{m, id_of(9)}};
  c.offline_copies = {{m, {1, 2, 3}, 4}};
  std::array<std::uint8_t, 32> key;
  key.fill(0x5b);
  auto bytes = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_vector("tests/vectors/snapshot_copies_v3.bin", *bytes));
}

// Both backup versions around the account of snapshot_v1.bin, under the passphrase
// "correct horse battery"; the version 2 file asks for cheap Argon2 parameters so that
// opening it in every test run costs nothing.
TEST(SnapshotVectors, DISABLED_WriteBackupV1AndV2) {
  std::ifstream in("tests/vectors/snapshot_v1.bin", std::ios::binary);
  ASSERT_TRUE(in);
  const std::vector<std::uint8_t> snapshot((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
  std::array<std::uint8_t, 32> snapshot_key;
  snapshot_key.fill(0x5a);
  auto relay = std::make_shared<testing::FakeRelay>();
  auto account = AppController::from_encrypted_snapshot(testing::fake_transport(relay), snapshot,
                                                        snapshot_key);
  ASSERT_TRUE(account);
  const std::string_view passphrase = "correct horse battery";
  const auto pass = platform::crypto::as_bytes(passphrase);
  std::array<std::uint8_t, 16> salt;
  for (std::size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<std::uint8_t>(0xa0 + i);

  const auto write = [](const char* path, std::string_view magic,
                        std::span<const std::uint8_t> header,
                        std::span<const std::uint8_t> sealed) {
    std::ofstream out(path, std::ios::binary);
    out.write(magic.data(), static_cast<std::streamsize>(magic.size()));
    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(sealed.data()),
              static_cast<std::streamsize>(sealed.size()));
    ASSERT_TRUE(out);
  };

  const auto v1_key = derive_backup_key(pass, salt);
  auto v1 = account->to_encrypted_snapshot(v1_key.span());
  ASSERT_TRUE(v1);
  write("tests/vectors/backup_v1.bin", "ORVLBAK1", salt, *v1);

  // format 1, m = 64 KiB, t = 1, p = 1, then the salt.
  std::vector<std::uint8_t> header{1, 64, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  header.insert(header.end(), salt.begin(), salt.end());
  auto v2_key = derive_backup_key_argon2(pass, salt, 64, 1, 1);
  ASSERT_TRUE(v2_key);
  auto v2 = account->to_encrypted_snapshot(v2_key->span());
  ASSERT_TRUE(v2);
  write("tests/vectors/backup_v2.bin", "ORVLBAK2", header, *v2);
}

// An account written before attachments and file chunks moved into files of their own:
// two files in the log, whole and inline, and a file being
// reassembled with one of its two chunks held. Written as a snapshot under the key of
// snapshot_v1.bin and as a version 2 backup under its passphrase and cheap parameters.
TEST(SnapshotVectors, DISABLED_WriteInlineContentV2) {
  platform::crypto::SeededRandom seeded(2);
  platform::crypto::ScopedRandomSource scope(seeded);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  std::vector<std::uint8_t> big(4000);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 7);
  c.push_message(Direction::Incoming, id_of(5), "\xF0\x9F\x93\x8E small.bin",
                 Attachment{"small.bin", "application/octet-stream", "AAE="}, std::nullopt);
  c.push_message(
      Direction::Outgoing, id_of(5), "\xF0\x9F\x93\x8E big.bin",
      Attachment{"big.bin", "application/octet-stream", platform::crypto::to_base64(big)},
      std::nullopt);
  c.push_message(Direction::Incoming, id_of(5), "after", std::nullopt, std::nullopt);
  PartialAttachment partial;
  partial.name = "half.png";
  partial.mime = "image/png";
  partial.chunks.emplace(1, platform::crypto::to_base64(std::vector<std::uint8_t>(1000, 9)));
  partial.received = 1000;
  partial.started = 1'700'000'000;
  partial.latest = 1'700'000'010;
  partial.total = 2;
  c.partial_attachments.emplace(std::make_pair(id_of(5), std::string("0123456789abcdef")),
                                std::move(partial));
  std::array<std::uint8_t, 32> key;
  key.fill(0x5a);
  auto bytes = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  std::ofstream out("tests/vectors/snapshot_inline_v2.bin", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  ASSERT_TRUE(out);

  const auto pass = platform::crypto::as_bytes(std::string_view("correct horse battery"));
  std::array<std::uint8_t, 16> salt;
  for (std::size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<std::uint8_t>(0xb0 + i);
  std::vector<std::uint8_t> file{'O', 'R', 'V', 'L', 'B', 'A', 'K', '2', 1, 64, 0,
                                 0,   0,   1,   0,   0,   0,   1,   0,   0, 0};
  file.insert(file.end(), salt.begin(), salt.end());
  auto backup_key = derive_backup_key_argon2(pass, salt, 64, 1, 1);
  ASSERT_TRUE(backup_key);
  auto sealed = c.to_encrypted_snapshot(backup_key->span());
  ASSERT_TRUE(sealed);
  file.insert(file.end(), sealed->begin(), sealed->end());
  std::ofstream backup("tests/vectors/backup_inline_v2.bin", std::ios::binary);
  backup.write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  ASSERT_TRUE(backup);
}

// The account of snapshot_inline_v2.bin once its files moved out: the snapshot that names
// them, and the room's files beside it in tests/vectors/files_v3/.
TEST(SnapshotVectors, DISABLED_WriteContentFilesV3) {
  platform::crypto::SeededRandom seeded(3);
  platform::crypto::ScopedRandomSource scope(seeded);
  std::ifstream in("tests/vectors/snapshot_inline_v2.bin", std::ios::binary);
  ASSERT_TRUE(in);
  const std::vector<std::uint8_t> inline_blob((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
  std::array<std::uint8_t, 32> key;
  key.fill(0x5a);
  auto relay = std::make_shared<testing::FakeRelay>();
  auto c = AppController::from_encrypted_snapshot(testing::fake_transport(relay), inline_blob, key);
  ASSERT_TRUE(c);
  std::filesystem::create_directories("tests/vectors/files_v3");
  c->set_content_store(folder_content_store("tests/vectors/files_v3"));
  auto bytes = c->to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  std::ofstream out("tests/vectors/snapshot_files_v3.bin", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  ASSERT_TRUE(out);
}

// Seeds of the snapshot fuzzer in the current form: the client pickle as text with a
// session in it, and a log cut into segments beside a sent file and a file still arriving,
// the room's files carried in the seed. Written again whenever the form changes:
//   orvalin_app_tests --gtest_also_run_disabled_tests --gtest_filter='*WriteSnapshotFuzzSeeds*'
TEST(SnapshotVectors, DISABLED_WriteSnapshotFuzzSeeds) {
  platform::crypto::SeededRandom seeded(6);
  platform::crypto::ScopedRandomSource scope(seeded);
  std::array<std::uint8_t, 32> key;
  key.fill(0x5a);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  AppController peer = AppController::create(testing::fake_transport(relay));
  const std::string peer_hex = hex_encode(peer.client.account_id());
  ASSERT_EQ(c.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(peer.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(c.handle_command(cmd("add_contact", arg("account_id", peer_hex))), kUnit);
  ASSERT_EQ(c.handle_command(send_request(peer.client.account_id(), "first")), kUnit);

  const auto write_seed = [&](const char* path, AppController& from,
                              const std::shared_ptr<MemoryContentStore>& room) {
    auto bytes = from.to_encrypted_snapshot(key);
    ASSERT_TRUE(bytes);
    auto plaintext = client::open_blob(key, *bytes);
    ASSERT_TRUE(plaintext);
    const auto seed =
        fuzzing::join_snapshot_input(*plaintext, room ? room->files : decltype(room->files){});
    ASSERT_TRUE(write_vector(path, seed));
  };
  write_seed("fuzz/corpus/snapshot/current_pickle.json", c, nullptr);

  // Enough to cut a segment; most of it goes again with its conversation, so that the seed
  // stays small and its segment holds a few messages over a wide range.
  for (std::size_t i = 0; i < 1100; ++i)
    (void)c.push_message(i % 3 == 0 ? Direction::Incoming : Direction::Outgoing,
                         i % 100 == 0 ? peer.client.account_id() : id_of(9),
                         "m" + std::to_string(i), std::nullopt, std::nullopt);
  (void)c.push_message(Direction::Outgoing, peer.client.account_id(), "\xF0\x9F\x93\x8E a.bin",
                       Attachment{"a.bin", "application/octet-stream", "AAECAwQ="}, std::nullopt);
  PartialAttachment arriving{"b.bin", "application/octet-stream", {{0, "BQYH"}}, 3, 1, 2};
  arriving.latest = 1;
  c.partial_attachments[{peer.client.account_id(), "b"}] = arriving;
  auto room = std::make_shared<MemoryContentStore>();
  c.set_content_store(room);
  ASSERT_TRUE(c.to_encrypted_snapshot(key));
  ASSERT_EQ(c.handle_command(cmd("delete_conversation", arg("peer", hex_encode(id_of(9))))), kUnit);
  ASSERT_TRUE(c.to_encrypted_snapshot(key));
  c.sweep_content();
  ASSERT_FALSE(c.content_room().segments().empty());
  write_seed("fuzz/corpus/snapshot/segmented.bin", c, room);
}

// The account of snapshot_v3_sessions.bin as the first build with shelves saves it: the
// snapshot that names the shelves of its sessions and contacts, under the same key, and the
// room's files beside it in tests/vectors/files_v4/.
TEST(SnapshotVectors, DISABLED_WriteShelvesV4) {
  platform::crypto::SeededRandom seeded(4);
  platform::crypto::ScopedRandomSource scope(seeded);
  std::ifstream in("tests/vectors/snapshot_v3_sessions.bin", std::ios::binary);
  std::ifstream key_in("tests/vectors/snapshot_v3_sessions.key", std::ios::binary);
  ASSERT_TRUE(in && key_in);
  const std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  const std::vector<std::uint8_t> key_bytes((std::istreambuf_iterator<char>(key_in)),
                                            std::istreambuf_iterator<char>());
  ASSERT_EQ(key_bytes.size(), 32u);
  std::array<std::uint8_t, 32> key;
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  auto relay = std::make_shared<testing::FakeRelay>();
  auto c = AppController::from_encrypted_snapshot(testing::fake_transport(relay), blob, key);
  ASSERT_TRUE(c);
  std::filesystem::create_directories("tests/vectors/files_v4");
  c->set_content_store(folder_content_store("tests/vectors/files_v4"));
  auto bytes = c->to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_vector("tests/vectors/snapshot_shelves_v4.bin", *bytes));
}

// An account whose older messages lie in two segments that the snapshot describes, with a
// conversation cleared while the oldest segment could not be read: the snapshot, and the
// room's files beside it in tests/vectors/files_v4_segments/.
TEST(SnapshotVectors, DISABLED_WriteSegmentsV4) {
  platform::crypto::SeededRandom seeded(4);
  platform::crypto::ScopedRandomSource scope(seeded);
  std::array<std::uint8_t, 32> key;
  key.fill(0x5b);
  const std::filesystem::path dir = "tests/vectors/files_v4_segments";
  std::filesystem::remove_all(dir);
  auto relay = std::make_shared<testing::FakeRelay>();
  AppController c = AppController::create(testing::fake_transport(relay));
  c.set_content_store(folder_content_store(dir));
  (void)c.push_message(Direction::Incoming, testing::id_of(6), "cleared", std::nullopt,
                       std::nullopt);
  for (int i = 0; i < 1540; ++i)
    (void)c.push_message(
        Direction::Incoming, testing::id_of(5), "m" + std::to_string(i),
        i == 3 ? std::optional<Attachment>(Attachment{"a.bin", "x/y", "AAECAw=="}) : std::nullopt,
        std::nullopt);
  auto first = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(first);
  const std::string away = c.content_room().segments()[0].file.name;
  std::filesystem::rename(dir / away, "segment.away");
  auto back = AppController::from_encrypted_snapshot(testing::fake_transport(relay), *first, key);
  ASSERT_TRUE(back);
  back->set_content_store(folder_content_store(dir));
  back->erase_conversation(hex_encode(testing::id_of(6)));
  auto bytes = back->to_encrypted_snapshot(key);
  ASSERT_TRUE(bytes);
  std::filesystem::rename("segment.away", dir / away);
  std::ofstream out("tests/vectors/snapshot_segments_v4.bin", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  ASSERT_TRUE(out);
}

}  // namespace
}  // namespace orvalin::app

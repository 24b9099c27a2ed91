// Writes tests/vectors/snapshot_v1.bin and its plaintext as a seed of the snapshot fuzzer,
// and the backup files of both versions around the same account. Run once per format
// version, by hand, from the package folder:
//   orvalin_app_tests --gtest_also_run_disabled_tests --gtest_filter='*Write*V1*'
// and never again for the same version: the checked-in blob is what older builds wrote.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"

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

}  // namespace
}  // namespace orvalin::app

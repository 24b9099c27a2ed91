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

void write_vector(const char* path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out) << path;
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
  write_vector("tests/vectors/snapshot_v1.bin", *bytes);

  auto plaintext = client::open_blob(key, *bytes);
  ASSERT_TRUE(plaintext);
  std::ofstream seed("fuzz/corpus/snapshot/v1.json", std::ios::binary);
  seed.write(reinterpret_cast<const char*>(plaintext->data()),
             static_cast<std::streamsize>(plaintext->size()));
  ASSERT_TRUE(seed);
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
  write_vector("tests/vectors/snapshot_v1_sessions.bin", *bytes);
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

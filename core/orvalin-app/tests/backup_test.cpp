/*
 * Checks the passphrase-sealed backup file from both ends: what "backup_export" writes, what
 * AppController::import_backup accepts, and which refusal a bad file gets. A fixture fills one
 * account with state and either exports it through the command or assembles a file by hand with
 * cheap Argon2 costs, then imports it and compares the result field by field. Hand-built files let
 * a test set each header field apart from the key that seals the snapshot, so refusals made from
 * the header can be told from failed decryption. The last tests need no such account: one opens
 * stored files of both versions, the other checks the limits of the key derivation itself.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::crypto::as_bytes;
using Bytes = std::vector<std::uint8_t>;

// The refusals are compared whole with display_text, so rewording one in the program fails these
// tests until the string here follows.
const std::string kOpenFailed = R"(backup could not be opened (wrong passphrase or damaged file))";
const std::string kNewer =
    "backup was made by a newer version of Orvalin; update Orvalin to restore it";
// Differs from kOpenFailed so that a test can tell a header turned down for its cost from a
// snapshot that did not decrypt.
const std::string kTooCostly =
    "backup asks for more key-derivation memory or work than this program allows";
// The stored files in tests/vectors open with this passphrase too, so changing it means making
// those files again.
constexpr const char* kPassphrase = "correct horse battery";

// Bytes 0 to 15, the same salt as bytes(range(16)) in the Python line that gave the expected
// version 1 key. Being fixed, it makes the derived keys repeatable.
std::array<std::uint8_t, 16> salt_bytes() {
  std::array<std::uint8_t, 16> salt;
  for (std::size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

// Lowest byte first, whatever the machine's own order: 65,536 (0x00010000) is appended as 0, 0, 1,
// 0.
void put_u32_le(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Copies the characters without a terminating zero, so a magic of eight letters takes exactly
// eight bytes. With no second argument the result is the text alone.
Bytes concat(std::string_view text, std::span<const std::uint8_t> rest = {}) {
  Bytes out(text.begin(), text.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Memory in KiB, passes and lanes, in the order the key derivation takes them and the header
// stores them.
struct Argon2Cost {
  std::uint32_t m, t, p;
};
// Cheap parameters, so that most files here cost next to nothing to open.
constexpr Argon2Cost kCheap{8, 1, 1};

// An account with something in every part of the state a backup carries.
class Backup : public ::testing::Test {
 protected:
  // Pairs with expect_same_account: a field filled here and compared there shows when a backup
  // loses it. State added to the account later needs a line in both, or its loss goes unnoticed.
  void SetUp() override {
    const Id peer_id = peer.client.account_id();
    account.contacts.emplace(peer_id, peer.client.publish_card());
    account.push_message(Direction::Outgoing, peer_id, "hello", std::nullopt, std::nullopt);
    account.push_message(Direction::Incoming, peer_id, "hi",
                         Attachment{"a.txt", "text/plain", "YQ=="}, std::nullopt);
    account.muted = {id_of(1)};
    account.blocked = {id_of(2)};
    account.disappearing = {{peer_id, 3600}};
    account.verified = {peer_id};
    account.aliases = {{peer_id, "Bob"}};
    account.pinned = {peer_id};
    account.my_username = "alice";
    account.send_read_receipts = false;
    account.groups = {{id_of(9), GroupMeta{"team",
                                           account.client.account_id(),
                                           {account.client.account_id(), peer_id},
                                           {},
                                           false}}};
  }

  Result<AppController, AppError> import(std::span<const std::uint8_t> file,
                                         std::string_view passphrase = kPassphrase) {
    return AppController::import_backup(testing::fake_transport(relay), file, passphrase);
  }

  // Goes through the command as a caller would, so the passphrase rule and the JSON of the answer
  // are tested along with the export.
  std::string export_answer(std::string_view passphrase) {
    return account.handle_command(platform::json::dump(
        platform::json::Value{{"cmd", "backup_export"}, {"passphrase", std::string(passphrase)}}));
  }
  // The file of a successful "backup_export".
  Bytes export_file(std::string_view passphrase) {
    auto answer = platform::json::parse(export_answer(passphrase));
    EXPECT_TRUE(answer);
    // A refused export has no "result" to read, so it is reported here with its full answer and an
    // empty file is returned. Callers have to check the size before they index into it.
    if (!answer || (*answer)["ok"] != true) {
      ADD_FAILURE() << "export refused: " << (answer ? answer->dump() : "");
      return {};
    }
    auto file = platform::crypto::from_base64((*answer)["result"]["data_b64"].get<std::string>());
    EXPECT_TRUE(file);
    return file.value_or(Bytes{});
  }

  // A version 2 file whose header says `header` and whose snapshot is sealed under the key
  // of `sealed_with`, as export would build it with those parameters.
  Bytes v2_file(Argon2Cost header, Argon2Cost sealed_with,
                std::string_view passphrase = kPassphrase, std::uint8_t format = 1,
                std::string_view magic = "ORVLBAK2") {
    // The key comes from sealed_with, never from the header. A header asking for 1 GiB can thus be
    // built at the price of 8 KiB, but sealed_with itself must be valid or the file comes back
    // empty.
    auto key = derive_backup_key_argon2(as_bytes(passphrase), salt_bytes(), sealed_with.m,
                                        sealed_with.t, sealed_with.p);
    EXPECT_TRUE(key);
    if (!key) return {};
    auto sealed = account.to_encrypted_snapshot(key->span());
    EXPECT_TRUE(sealed);
    // Layout by offset: magic at 0, format at 8, memory at 9, passes at 13, lanes at 17, salt at
    // 21, sealed snapshot from 37.
    Bytes file = concat(magic);
    file.push_back(format);
    put_u32_le(file, header.m);
    put_u32_le(file, header.t);
    put_u32_le(file, header.p);
    // Must be the salt used for the key above, since an importer has only the one in the header to
    // derive from.
    const auto salt = salt_bytes();
    file.insert(file.end(), salt.begin(), salt.end());
    file.insert(file.end(), sealed->begin(), sealed->end());
    return file;
  }
  // An honest file, its header matching its key. The type of the second argument picks the
  // overload: a cost selects the one above, a passphrase this one.
  Bytes v2_file(Argon2Cost cost = kCheap, std::string_view passphrase = kPassphrase) {
    return v2_file(cost, cost, passphrase);
  }

  void expect_same_account(const AppController& restored) {
    EXPECT_EQ(restored.client.account_id(), account.client.account_id());
    EXPECT_EQ(restored.contacts, account.contacts);
    EXPECT_EQ(restored.log, account.log);
    EXPECT_EQ(restored.seq, account.seq);
    EXPECT_EQ(restored.groups, account.groups);
    EXPECT_EQ(restored.muted, account.muted);
    EXPECT_EQ(restored.blocked, account.blocked);
    EXPECT_EQ(restored.disappearing, account.disappearing);
    EXPECT_EQ(restored.verified, account.verified);
    EXPECT_EQ(restored.aliases, account.aliases);
    EXPECT_EQ(restored.pinned, account.pinned);
    EXPECT_EQ(restored.my_username, account.my_username);
    EXPECT_EQ(restored.send_read_receipts, account.send_read_receipts);
    // Not compared with the source account: these two must come back clear even when the exported
    // account had dirty_peers set, as the export test arranges.
    EXPECT_FALSE(restored.dirty);
    EXPECT_TRUE(restored.dirty_peers.empty());
    EXPECT_EQ(restored.partial_attachments, account.partial_attachments);
  }

  // Declared before the accounts because members are initialised in this order and both accounts
  // are created on this relay.
  std::shared_ptr<testing::FakeRelay> relay = std::make_shared<testing::FakeRelay>();
  AppController account = AppController::create(testing::fake_transport(relay));
  AppController peer = AppController::create(testing::fake_transport(relay));
};

TEST_F(Backup, PassphrasesUnderNineCodePointsAreRefused) {
  const std::string refused =
      R"({"ok":false,"error":"backup passphrase must be at least 9 characters"})";
  EXPECT_EQ(export_answer(""), refused);
  // Eight characters, one short of the limit; nine are accepted in the export test.
  EXPECT_EQ(export_answer("12345678"), refused);
  // Five two-byte characters are ten bytes but five characters.
  EXPECT_EQ(export_answer("\u00e9\u00e9\u00e9\u00e9\u00e9"), refused);
  EXPECT_FALSE(account.dirty);
}

// The only test that pays for real exports: two of them, 64 MiB of Argon2id each.
TEST_F(Backup, ExportWritesVersion2FilesThatImport) {
  // Set so that the restored account can be seen to drop dirty_peers and to keep the unfinished
  // attachment.
  account.dirty_peers = {"changed"};
  account.partial_attachments[{id_of(3), "att"}] = PartialAttachment{"f", "m", {}, 0, 0, 2};
  const std::string nine_ascii = "123456789";
  const std::string nine_two_byte = "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00ee\u00ef";
  // Guards the test's own data: nine characters in 18 bytes, the smallest count that passes when
  // characters are counted.
  ASSERT_EQ(nine_two_byte.size(), 18u);
  const Bytes first = export_file(nine_ascii);
  const Bytes second = export_file(nine_two_byte);
  EXPECT_FALSE(account.dirty);

  for (const Bytes* file : {&first, &second}) {
    // Stops the test on an empty or short file before the iterators below reach into its first 37
    // bytes.
    ASSERT_GT(file->size(), 37u + 40u);
    // 8 bytes of magic, 1 of format and three 4-byte costs make 21. The costs read 65,536 KiB, 3
    // passes and 1 lane.
    const Bytes header(file->begin(), file->begin() + 21);
    EXPECT_EQ(header, concat("ORVLBAK2", std::vector<std::uint8_t>{1, 0x00, 0x00, 0x01, 0x00, 3, 0,
                                                                   0, 0, 1, 0, 0, 0}));
  }
  // New salt, new nonce.
  EXPECT_FALSE(std::equal(first.begin() + 21, first.begin() + 37, second.begin() + 21));
  EXPECT_NE(first, second);

  // Opening a file proves everything after the 37-byte header is the sealed snapshot.
  auto from_first = import(first, nine_ascii);
  ASSERT_TRUE(from_first);
  expect_same_account(*from_first);
  auto from_second = import(second, nine_two_byte);
  ASSERT_TRUE(from_second);
  EXPECT_EQ(from_second->client.account_id(), account.client.account_id());
}

TEST_F(Backup, MalformedFilesAreRefused) {
  const Bytes good = v2_file();
  // Shows that the unaltered file opens, so a refusal below comes from what its row changed.
  ASSERT_TRUE(import(good));
  // One byte short of the 37-byte header, so the salt is cut.
  const Bytes short_v2(good.begin(), good.begin() + 36);
  const Bytes seven = concat("ORVLBAK");
  const Bytes v1_header_only = concat("ORVLBAK1", salt_bytes());
  ASSERT_EQ(v1_header_only.size(), 24u);

  // An empty refusal marks a row that must import. Those rows seal with the cost their header
  // states; a mismatched key could not open them.
  const std::string opens;
  const struct {
    const char* name;
    Bytes file;
    std::string refusal;
  } rows[] = {
      {"empty", {}, kOpenFailed},
      {"7 bytes", seven, kOpenFailed},
      {"ORVLBAK2 and 36 bytes", short_v2, kOpenFailed},
      // Later header formats and file versions are told apart, before any key is derived.
      {"format byte 2", v2_file(kCheap, kCheap, kPassphrase, 2), kNewer},
      {"format byte 255", v2_file(kCheap, kCheap, kPassphrase, 255), kNewer},
      {"format byte 0", v2_file(kCheap, kCheap, kPassphrase, 0), kOpenFailed},
      {"a later version", v2_file(kCheap, kCheap, kPassphrase, 1, "ORVLBAK3"), kNewer},
      {"version 9", v2_file(kCheap, kCheap, kPassphrase, 1, "ORVLBAK9"), kNewer},
      {"version 0", v2_file(kCheap, kCheap, kPassphrase, 1, "ORVLBAK0"), kOpenFailed},
      {"unknown magic", v2_file(kCheap, kCheap, kPassphrase, 1, "ORVLBAKX"), kOpenFailed},
      {"version 1 of exactly 24 bytes", v1_header_only, kOpenFailed},
      {"t = 0", v2_file({8, 0, 1}, kCheap), kOpenFailed},
      {"p = 0", v2_file({8, 1, 0}, kCheap), kOpenFailed},
      {"m = 64 with p = 16", v2_file({64, 1, 16}, kCheap), kOpenFailed},
      // The import's own bounds, from what export writes (64 MiB, 3 passes): four times
      // its memory and its work. Past them a file is refused before any key is derived,
      // although it would open.
      {"m = 256 MiB + 1 KiB", v2_file({262'145, 1, 1}, kCheap), kTooCostly},
      {"65 passes over 8 KiB", v2_file({8, 65, 1}), opens},
      {"work of 98,305 passes over 8 KiB", v2_file({8, 98'305, 1}, kCheap), kTooCostly},
      {"13 passes over 64 MiB", v2_file({65'536, 13, 1}, kCheap), kTooCostly},
      {"p = 16", v2_file({128, 1, 16}), opens},
      {"p = 17", v2_file({136, 1, 17}, kCheap), kTooCostly},
      {"1 GiB, 64 passes, 16 lanes", v2_file({1'048'576, 64, 16}, kCheap), kTooCostly},
      {"m = 2^32 - 1", v2_file({0xFFFF'FFFF, 1, 1}, kCheap), kTooCostly},
  };
  // Argon2 needs 8 KiB per lane, so 16 lanes need 128 and a header with 64 is invalid, not costly.
  // Work is memory times passes, with a bound of 4 × 65,536 × 3 = 786,432: 8 × 98,305 = 786,440 is
  // just over it, and 13 × 65,536 = 851,968 is too.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = import(row.file);
    EXPECT_EQ(opened.ok(), row.refusal.empty());
    if (!opened) {
      EXPECT_EQ(display_text(opened.error()), row.refusal);
    }
  }
}

TEST_F(Backup, WrongPassphraseAndDamageGiveTheSameError) {
  Bytes file = v2_file();
  ASSERT_TRUE(import(file));
  // Differs from the right passphrase in the case of its last letter.
  auto wrong = import(file, "correct horse batterY");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(display_text(wrong.error()), kOpenFailed);
  // One byte of the salt, of the nonce, of the ciphertext and of the tag.
  for (std::size_t at : {std::size_t{21}, std::size_t{37}, file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE(at);
    file[at] ^= 0x01;
    auto damaged = import(file);
    // Undone before the assertions, so each round damages a single byte. A changed salt byte
    // yields another key, the later ones break the sealed data, and the message must not reveal
    // which.
    file[at] ^= 0x01;
    ASSERT_FALSE(damaged);
    EXPECT_EQ(display_text(damaged.error()), kOpenFailed);
  }
}

TEST_F(Backup, Version1FilesImport) {
  // Python: hashlib.pbkdf2_hmac('sha512', b'correct horse battery staple', bytes(range(16)),
  //                             210000, 32).hex()
  const auto key = derive_backup_key(as_bytes("correct horse battery staple"), salt_bytes());
  // Pins the derivation to a value computed outside this program. Without it, a change to both
  // sealing and opening would still round-trip here while old files stopped opening.
  EXPECT_EQ(platform::crypto::to_hex(key.span()),
            "b5f3fa7459cc14b9bce1eac5142fe1583cdbe9f02300f080b3446f24b8aee716");

  auto sealed = account.to_encrypted_snapshot(key.span());
  ASSERT_TRUE(sealed);
  // Version 1 stores no format byte or costs: the snapshot follows the magic and salt directly, at
  // offset 24.
  Bytes file = concat("ORVLBAK1", salt_bytes());
  file.insert(file.end(), sealed->begin(), sealed->end());
  auto opened = import(file, "correct horse battery staple");
  ASSERT_TRUE(opened);
  expect_same_account(*opened);
}

// The nine-character minimum belongs to export. A file sealed with a shorter passphrase must still
// open, or its owner would lose the backup.
TEST_F(Backup, ImportAppliesNoPassphraseRule) {
  auto opened = import(v2_file(kCheap, "abc"), "abc");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->client.account_id(), account.client.account_id());
}

// The parameter checks Argon2 itself defines; the import's bounds stay inside them.
TEST(BackupFiles, CheckedInFilesOfBothVersionsStillImport) {
  // Files fixed on disk catch a format change that files built by the current code would follow
  // unnoticed. The paths are relative, so the working folder matters.
  for (const char* path : {"tests/vectors/backup_v1.bin", "tests/vectors/backup_v2.bin"}) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "run from the package folder";
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto relay = std::make_shared<testing::FakeRelay>();
    auto restored = AppController::import_backup(testing::fake_transport(relay), file, kPassphrase);
    ASSERT_TRUE(restored);
    // Must stop the test on a wrong size, as log[0] is read next.
    ASSERT_EQ(restored->log.size(), 2u);
    EXPECT_EQ(restored->log[0].text, "hello");
    EXPECT_EQ(restored->contacts.size(), 1u);
    EXPECT_EQ(restored->my_username, "me");
    EXPECT_EQ(restored->groups.at(id_of(7)).name, "team");
    EXPECT_FALSE(AppController::import_backup(testing::fake_transport(relay), file, "wrong words"));
  }
}

// Both sides of the 8 KiB per lane minimum are tried: 64 passes for 8 lanes and 63 does not. In
// the last row memory is ample, but 2^24 lanes is one more than Argon2 allows.
TEST(BackupKeyArgon2, ParametersOutsideArgon2AreRefused) {
  const auto salt = salt_bytes();
  const struct {
    std::uint32_t m, t, p;
    bool derives;
  } rows[] = {
      {8, 1, 1, true},
      {64, 1, 8, true},
      {7, 1, 1, false},
      {63, 1, 8, false},
      {8, 0, 1, false},
      {8, 1, 0, false},
      {0xFFFF'FFFF, 1, 0x100'0000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.m) + "/" + std::to_string(row.t) + "/" + std::to_string(row.p));
    auto key = derive_backup_key_argon2(as_bytes(kPassphrase), salt, row.m, row.t, row.p);
    EXPECT_EQ(key.ok(), row.derives);
    if (!key) {
      EXPECT_EQ(key.error(), AppError(AppError::BackupOpen));
    }
  }
}

}  // namespace
}  // namespace orvalin::app

#include "orvalin/relay/sqlite_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "key_file.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/files/files.hpp"
#include "sqlite_schema.hpp"
#include "sqlite_store_impl.hpp"

namespace orvalin::relay {
namespace detail {

auto SqliteStore::prepare() -> bool {
  for (auto& [stmt, sql] : statement_table()) {
    if (!stmt->prepare(db_, sql)) return false;
  }
  for (auto& reader : readers_) {
    for (auto& [stmt, sql] : reader_statement_table(*reader)) {
      if (!stmt->prepare(reader->db, sql)) return false;
    }
  }
  return recount_stored_bytes() && load_newest_proofs();
}

auto SqliteStore::statement_table() -> std::vector<std::pair<Stmt*, const char*>> {
  return {
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
      {&card_was_replaced_, "SELECT 1 FROM replaced_cards WHERE account = ?1 AND digest = ?2"},
      {&remember_replaced_, "INSERT OR IGNORE INTO replaced_cards(account, digest) VALUES(?1, ?2)"},
      {&put_card_,
       "INSERT INTO cards(account, card, updated_at) VALUES(?1, ?2, ?3) "
       "ON CONFLICT(account) DO UPDATE SET card = excluded.card, updated_at = "
       "excluded.updated_at"},
      {&get_card_, kGetCard},
      {&drop_expired_code_, "DELETE FROM pairings WHERE code = ?1 AND expires_at <= ?2"},
      {&insert_pairing_,
       "INSERT OR IGNORE INTO pairings(code, owner, card, created_at, expires_at) "
       "VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&get_pairing_, "SELECT card, expires_at FROM pairings WHERE code = ?1"},
      {&delete_pairing_, "DELETE FROM pairings WHERE code = ?1"},
      {&username_owner_, kUsernameOwner},
      {&username_of_account_, "SELECT name FROM usernames WHERE account = ?1"},
      {&insert_username_, "INSERT INTO usernames(name, account, created_at) VALUES(?1, ?2, ?3)"},
      {&find_digest_, "SELECT expires_at FROM messages WHERE route = ?1 AND digest = ?2"},
      {&drop_expired_digest_,
       "DELETE FROM messages WHERE route = ?1 AND digest = ?2 AND expires_at <= ?3"},
      {&count_queue_,
       "SELECT COUNT(*), COALESCE(SUM(LENGTH(ciphertext)), 0) FROM messages WHERE route = ?1 "
       "AND ciphertext IS NOT NULL AND expires_at > ?2"},
      {&insert_message_,
       "INSERT INTO messages(route, digest, ciphertext, created_at, expires_at) "
       "VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&queue_head_,
       "SELECT id, served_ts, ciphertext, served_at, digest, expires_at FROM messages "
       "WHERE route = ?1 AND ciphertext IS NOT NULL AND expires_at > ?2 ORDER BY id LIMIT 1"},
      {&mark_served_, "UPDATE messages SET served_ts = ?2, served_at = ?3 WHERE id = ?1"},
      {&delete_message_, "DELETE FROM messages WHERE id = ?1"},
      {&find_delivered_, "SELECT 1 FROM delivered WHERE marker = ?1 AND expires_at > ?2"},
      {&insert_delivered_,
       "INSERT INTO delivered(marker, expires_at) VALUES(?1, ?2) "
       "ON CONFLICT(marker) DO UPDATE SET expires_at = MAX(expires_at, excluded.expires_at)"},
      {&stored_bytes_query_,
       "SELECT COALESCE(SUM(LENGTH(ciphertext)), 0) FROM messages WHERE ciphertext IS NOT NULL"},
      {&purge_messages_, "DELETE FROM messages WHERE expires_at <= ?1"},
      {&purge_delivered_, "DELETE FROM delivered WHERE expires_at <= ?1"},
      {&purge_pairings_, "DELETE FROM pairings WHERE expires_at <= ?1"},
      {&put_newest_proof_,
       "INSERT INTO route_proof_keys(route_key, newest) VALUES(?1, ?2) "
       "ON CONFLICT(route_key) DO UPDATE SET newest = MAX(newest, excluded.newest)"},
      {&delete_newest_proof_, "DELETE FROM route_proof_keys WHERE route_key = ?1"},
      {&all_newest_proofs_, "SELECT route_key, newest FROM route_proof_keys"},
      {&purge_newest_proofs_, "DELETE FROM route_proof_keys WHERE newest < ?1"},
  };
}

auto SqliteStore::reader_statement_table(Reader& reader)
    -> std::vector<std::pair<Stmt*, const char*>> {
  return {
      {&reader.card, kGetCard},
      {&reader.username_owner, kUsernameOwner},
      {&reader.all_usernames, "SELECT name, account FROM usernames ORDER BY seq"},
      {&reader.has_head,
       "SELECT 1 FROM messages WHERE route = ?1 AND ciphertext IS NOT NULL AND expires_at > ?2 "
       "LIMIT 1"},
  };
}

}  // namespace detail

namespace {

using detail::format_in_header;
using detail::kFormatVersion;
using detail::kSchema;
using detail::newer_format_text;
using detail::pragma_int;
using detail::pragma_text;
using detail::SqliteStore;
using detail::upgrade_schema;

// The disk itself.
class DiskEnv final : public StorageEnv {
 public:
  int sync_data(int fd) override { return ::fdatasync(fd) == 0 ? 0 : errno; }
};

}  // namespace

// The key of de-duplication. OpenSSL's SHA-256 uses the processor's SHA instructions,
// several times faster on the large messages than the portable one.
MessageDigest message_digest(ByteView ciphertext) {
  MessageDigest out{};
  unsigned int size = 0;
  static const std::uint8_t kEmpty = 0;
  const bool done = EVP_Digest(ciphertext.empty() ? &kEmpty : ciphertext.data(), ciphertext.size(),
                               out.data(), &size, EVP_sha256(), nullptr) == 1;
  if (!done || size != out.size()) return platform::crypto::sha256(ciphertext);
  return out;
}

Result<std::unique_ptr<Store>, std::string> open_sqlite_store(const std::string& path,
                                                              const SqliteStoreOptions& options) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  // A newer build's file is refused before anything beside it is made or changed.
  auto header_format = format_in_header(path);
  if (!header_format.ok()) return Err{std::move(header_format).error()};
  if (*header_format > kFormatVersion) return Err{newer_format_text(path, *header_format)};
  auto proof_secret = load_or_create_key(folder, kRouteProofKeyFile);
  if (!proof_secret.ok()) return Err{std::move(proof_secret).error()};
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return Err{std::move(msg)};
  }
  std::vector<sqlite3*> readers;
  sqlite3* checkpointer = nullptr;
  auto fail = [&](std::string what) -> Result<std::unique_ptr<Store>, std::string> {
    sqlite3* culprit = checkpointer != nullptr ? checkpointer
                       : !readers.empty()      ? readers.back()
                                               : db;
    std::string msg = path + ": " + what + ": " + sqlite3_errmsg(culprit);
    sqlite3_close_v2(db);
    for (sqlite3* reader : readers)
      sqlite3_close_v2(reader);
    sqlite3_close_v2(checkpointer);
    return Err{std::move(msg)};
  };
  sqlite3_busy_timeout(db, 5000);
  // Also what a journal holds that the header does not have yet.
  const auto stored_format = pragma_int(db, "PRAGMA user_version");
  if (!stored_format) return fail("cannot read the format");
  if (*stored_format > kFormatVersion) {
    std::string msg = newer_format_text(path, *stored_format);
    sqlite3_close_v2(db);
    return Err{std::move(msg)};
  }
  if (pragma_text(db, "PRAGMA journal_mode=WAL") != "wal") return fail("cannot enable WAL");
  // The commit itself does not wait for the disk: the store makes the journal durable after
  // it, outside its locks, before anything in it is answered. Checkpoints and the start of
  // a fresh journal still sync as SQLite does.
  if (sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      pragma_text(db, "PRAGMA synchronous") != "1")
    return fail("cannot set synchronous=NORMAL");
  // Queue heads, duplicate markers and the pages being appended to stay in memory; the
  // default of 2 MB makes submits read pages back from the file. Much more only costs
  // fresh memory for every page of a large message.
  if (sqlite3_exec(db, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("cannot size the page cache");
  // Freed pages are zeroed, so a delivered message does not stay in the file.
  if (sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("cannot enable secure_delete");
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("cannot create the schema");
  if (!upgrade_schema(db)) return fail("cannot upgrade the schema");
  // Copied into the database at once, so that an older build reading the header alone
  // already sees it.
  const std::string set_format = "PRAGMA user_version = " + std::to_string(kFormatVersion);
  if (*stored_format != kFormatVersion &&
      (sqlite3_exec(db, set_format.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
       sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr) !=
           SQLITE_OK))
    return fail("cannot write the format");
  // Reads beside the writer: WAL lets them see the last commit while the next one is
  // being made durable, and lets several run at once, so that polls do not queue for one.
  for (std::size_t i = 0; i < SqliteStore::kReaders; ++i) {
    sqlite3* reader = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &reader,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (reader != nullptr) readers.push_back(reader);
    if (opened != SQLITE_OK) return fail("cannot open a read connection");
    sqlite3_busy_timeout(reader, 5000);
    if (sqlite3_exec(reader, "PRAGMA query_only=ON", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(reader, "PRAGMA cache_size=-2048", nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("cannot set up the read connection");
  }
  // Copies the journal into the database beside the writer; it syncs as the writer would.
  if (sqlite3_open_v2(path.c_str(), &checkpointer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(checkpointer, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) !=
          SQLITE_OK)
    return fail("cannot open a connection for checkpoints");
  // The journal stays while a connection is open; the folder is synced once so that its
  // name is on disk too.
  // One descriptor for each sync that may run at once.
  constexpr int kWalDescriptors = 4;
  std::vector<int> wal_fds;
  auto close_fds = [&] {
    for (const int fd : wal_fds)
      ::close(fd);
  };
  for (int i = 0; i < kWalDescriptors; ++i) {
    const int fd = ::open((path + "-wal").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      close_fds();
      return fail(std::string("cannot open the journal: ") + std::strerror(error));
    }
    wal_fds.push_back(fd);
  }
  const int wal_fd = wal_fds.front();
  // What opening wrote (the schema, an upgrade) is made durable before anything else.
  SqliteStoreOptions with_env = options;
  if (!with_env.env) with_env.env = std::make_shared<DiskEnv>();
  if (with_env.env->sync_data(wal_fd) != 0 || !platform::files::sync_directory(folder).ok()) {
    close_fds();
    return fail("cannot sync the journal or its folder");
  }
  auto store = std::make_unique<SqliteStore>(db, readers, checkpointer, std::move(wal_fds),
                                             std::move(proof_secret).value(), with_env);
  if (!store->prepare()) {
    std::string msg = path + ": cannot prepare statements: " + sqlite3_errmsg(db) + " / " +
                      sqlite3_errmsg(readers.front());
    return Err{std::move(msg)};
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace orvalin::relay

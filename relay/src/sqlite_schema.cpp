/*
 * Defines the relay's tables, brings older files to that layout and reads the format number
 * straight from a file's header. The header check works on the bare path, while everything else
 * needs an open connection. kSchema has to run before upgrade_schema, which writes into the
 * delivered and route_proof_keys tables and expects messages to exist. The upgrade decides what to
 * do from the tables, columns and rows it finds, so running it on a converted file changes
 * nothing.
 */
#include "sqlite_schema.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "sqlite_rows.hpp"

namespace orvalin::relay::detail {

// Creates only what is missing; a table that exists keeps its old columns, which is why
// upgrade_schema adds served_at itself. The UNIQUE columns of usernames allow one name per account
// and one account per name. UNIQUE(route, digest) keeps a ciphertext from being queued twice on a
// route, and AUTOINCREMENT never reuses an id, so the id gives the order of arrival. The
// messages_queue index covers only rows that still hold a ciphertext.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS cards(
  account BLOB PRIMARY KEY NOT NULL,
  card BLOB NOT NULL,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS pairings(
  code TEXT PRIMARY KEY NOT NULL,
  owner BLOB NOT NULL,
  card BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS usernames(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  account BLOB NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  route BLOB NOT NULL,
  digest BLOB NOT NULL,
  ciphertext BLOB,
  served_ts INTEGER,
  served_at INTEGER,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  UNIQUE(route, digest)
);
CREATE TABLE IF NOT EXISTS delivered(
  marker BLOB PRIMARY KEY NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS replaced_cards(
  account BLOB NOT NULL,
  digest BLOB NOT NULL,
  PRIMARY KEY(account, digest)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS route_proof_keys(
  route_key BLOB PRIMARY KEY NOT NULL,
  newest INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS delivered_expiry ON delivered(expires_at);
CREATE INDEX IF NOT EXISTS messages_queue ON messages(route, id) WHERE ciphertext IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_expiry ON messages(expires_at);
CREATE INDEX IF NOT EXISTS pairings_expiry ON pairings(expires_at);
)sql";

namespace {

bool has_column(sqlite3* db, const char* table, std::string_view column) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = std::string("PRAGMA table_info(") + table + ")";
  bool found = false;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Column 1 of a table_info row is the column's name.
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (name != nullptr && column == name) found = true;
    }
  }
  sqlite3_finalize(stmt);
  return found;
}

// Proof rows of earlier versions were not keyed under the relay's secret and cannot be
// carried over one by one; the newest of them becomes the floor, so that no proof older than
// one they held is taken again while it is still within its window.
constexpr const char* kDropUnkeyedProofs = R"sql(
BEGIN IMMEDIATE;
INSERT INTO route_proof_keys(route_key, newest)
  SELECT zeroblob(32), MAX(newest) FROM route_proofs WHERE true HAVING MAX(newest) IS NOT NULL
  ON CONFLICT(route_key) DO UPDATE SET newest = MAX(newest, excluded.newest);
DROP TABLE route_proofs;
COMMIT;
)sql";

bool has_table(sqlite3* db, const char* table) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                         &stmt, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC) == SQLITE_OK)
    found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found;
}

}  // namespace

// Gives the first column of the first row. An error, no row and a NULL all come back as an empty
// string, so a caller cannot tell them apart.
std::string pragma_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // Copied here because the text belongs to the statement and is gone once it is finalized.
    if (p != nullptr) out = p;
  }
  sqlite3_finalize(stmt);
  return out;
}

std::optional<std::int64_t> pragma_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::int64_t> out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    out = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return out;
}

// Files of earlier versions: the serve time was not kept, and a delivered message kept
// its row (route, digest, times) instead of a bare marker.
bool upgrade_schema(sqlite3* db) {
  // The old table is dropped in the same transaction that carries its maximum over, so its
  // presence alone shows that this step is still due. sqlite3_exec stops at the first error and
  // can leave the transaction open, hence the ROLLBACK.
  if (has_table(db, "route_proofs") &&
      sqlite3_exec(db, kDropUnkeyedProofs, nullptr, nullptr, nullptr) != SQLITE_OK) {
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  // Existing rows get NULL here. poll_in_batch takes a NULL served_at as not in time, so a message
  // served before the upgrade is served again rather than acknowledged.
  if (!has_column(db, "messages", "served_at") &&
      sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN served_at INTEGER", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return false;
  // Markers and the deletion of their rows share one transaction, so a crash between them cannot
  // lose the record of a delivery.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* mark = nullptr;
  // If the first prepare fails the second is skipped and its pointer stays null, which
  // sqlite3_finalize accepts.
  ok = sqlite3_prepare_v2(db,
                          "SELECT route, digest, expires_at FROM messages WHERE ciphertext IS NULL",
                          -1, &rows, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO delivered(marker, expires_at) VALUES(?1, ?2)",
                          -1, &mark, nullptr) == SQLITE_OK;
  while (ok) {
    const int rc = sqlite3_step(rows);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ok = false;
      break;
    }
    AccountId route{};
    platform::crypto::Sha256Digest digest{};
    const auto* r = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows, 0));
    const auto* d = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows, 1));
    // The copies below read exactly 32 bytes from each column, so other lengths must not reach
    // them. Such a row gets no marker but is still deleted afterwards.
    if (r == nullptr || d == nullptr || sqlite3_column_bytes(rows, 0) != 32 ||
        sqlite3_column_bytes(rows, 1) != 32)
      continue;
    std::copy(r, r + 32, route.begin());
    std::copy(d, d + 32, digest.begin());
    const auto marker = delivered_marker(route, digest);
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    sqlite3_reset(mark);
    sqlite3_bind_blob(mark, 1, marker.data(), static_cast<int>(marker.size()), SQLITE_TRANSIENT);
    // Rounded down to a day: an expiry of 200000 is kept as 172800.
    sqlite3_bind_int64(mark, 2, day_of(sqlite3_column_int64(rows, 2)));
    ok = sqlite3_step(mark) == SQLITE_DONE;
  }
  sqlite3_finalize(rows);
  sqlite3_finalize(mark);
  ok = ok && sqlite3_exec(db, "DELETE FROM messages WHERE ciphertext IS NULL", nullptr, nullptr,
                          nullptr) == SQLITE_OK;
  // A successful ROLLBACK must still report failure, hence the final test of ok.
  return sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

std::string newer_format_text(const std::string& path, std::int64_t version) {
  return path + " was made by a newer version of Orvalin (relay database format " +
         std::to_string(version) + ", this relay reads up to " + std::to_string(kFormatVersion) +
         "); refusing to start, nothing was changed";
}

// The format written in the file's header, read without SQLite, which would make a journal
// beside it: 0 for a file that is not there yet or too short to say.
Result<std::int64_t, std::string> format_in_header(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::int64_t{0};
    return Err{"cannot read " + path + ": " + std::strerror(errno)};
  }
  std::array<std::uint8_t, 64> header{};
  const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  // A failed read (-1) lands here too and counts as format 0.
  if (got != static_cast<ssize_t>(header.size())) return std::int64_t{0};
  // SQLite's header keeps user_version big-endian at offset 60.
  const std::uint32_t raw = (std::uint32_t{header[60]} << 24) | (std::uint32_t{header[61]} << 16) |
                            (std::uint32_t{header[62]} << 8) | std::uint32_t{header[63]};
  // Passed through int32 to keep the sign: bytes 00 00 00 05 give 5, and FF FF FF FF give -1
  // instead of 4294967295.
  return static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
}

}  // namespace orvalin::relay::detail

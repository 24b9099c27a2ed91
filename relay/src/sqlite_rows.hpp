#pragma once

// What the store's files share: prepared statements and the forms of its rows.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/relay/store.hpp"

namespace orvalin::relay::detail {

// A prepared statement that is reset and unbound whenever a use of it ends, so every
// call starts clean even after an early return.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  bool prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK;
  }
  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Use {
 public:
  explicit Use(const Stmt& stmt) noexcept : s_(stmt.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& blob(int i, ByteView bytes) {
    // An empty span may have a null data pointer, which SQLite would bind as NULL.
    static const std::uint8_t kEmpty = 0;
    ok_ = ok_ && sqlite3_bind_blob(s_, i, bytes.empty() ? &kEmpty : bytes.data(),
                                   static_cast<int>(bytes.size()), SQLITE_STATIC) == SQLITE_OK;
    return *this;
  }
  Use& text(int i, std::string_view text) {
    ok_ = ok_ && sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()),
                                   SQLITE_STATIC) == SQLITE_OK;
    return *this;
  }
  Use& integer(int i, std::int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(s_, i, v) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok_ ? sqlite3_step(s_) : SQLITE_MISUSE; }
  bool run() { return step() == SQLITE_DONE; }

  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::int64_t int_at(int col) const { return sqlite3_column_int64(s_, col); }
  std::int64_t bytes_at(int col) const { return sqlite3_column_bytes(s_, col); }
  Blob blob_at(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p == nullptr ? Blob{} : Blob(p, p + n);
  }
  std::string text_at(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p == nullptr ? std::string{} : std::string(p, static_cast<std::size_t>(n));
  }

 private:
  sqlite3_stmt* s_;
  bool ok_ = true;
};

inline bool to_account(const Blob& blob, AccountId& out) {
  if (blob.size() != out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = blob[i];
  return true;
}

// The marker a delivered message leaves for de-duplication: it names neither the route
// nor the ciphertext, only their pair, and expires on a day boundary so that it does not
// keep the time of arrival either.
inline std::array<std::uint8_t, 32> delivered_marker(const AccountId& route,
                                                     const platform::crypto::Sha256Digest& digest) {
  return platform::crypto::sha256({ByteView(route), ByteView(digest)});
}

// Down, so that a marker never outlives the retention time it stands for.
inline std::int64_t day_of(std::int64_t t) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t q = t / kDay - (t % kDay < 0 ? 1 : 0);
  return q * kDay;
}

}  // namespace orvalin::relay::detail

#include "orvalin/relay/sqlite_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <openssl/evp.h>

#include "orvalin/platform/crypto/hash.hpp"

namespace orvalin::relay {
namespace {

constexpr const char* kSchema = R"sql(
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
CREATE TABLE IF NOT EXISTS route_proofs(
  route_key BLOB PRIMARY KEY NOT NULL,
  newest INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS delivered_expiry ON delivered(expires_at);
CREATE INDEX IF NOT EXISTS messages_queue ON messages(route, id) WHERE ciphertext IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_expiry ON messages(expires_at);
CREATE INDEX IF NOT EXISTS pairings_expiry ON pairings(expires_at);
)sql";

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

bool to_account(const Blob& blob, AccountId& out) {
  if (blob.size() != out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = blob[i];
  return true;
}

// The marker a delivered message leaves for de-duplication: it names neither the route
// nor the ciphertext, only their pair, and expires on a day boundary so that it does not
// keep the time of arrival either.
std::array<std::uint8_t, 32> delivered_marker(const AccountId& route,
                                              const platform::crypto::Sha256Digest& digest) {
  return platform::crypto::sha256({ByteView(route), ByteView(digest)});
}

// The key a route's newest proof is kept under: the file does not name the route, so once
// its messages are delivered and the row is forgotten (minutes later), nothing there does.
AccountId proof_key(const AccountId& route) {
  static constexpr std::string_view kLabel = "newest proof of a route";
  return platform::crypto::sha256(
      {ByteView(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()),
       ByteView(route)});
}

// Down, so that a marker never outlives the retention time it stands for.
std::int64_t day_of(std::int64_t t) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t q = t / kDay - (t % kDay < 0 ? 1 : 0);
  return q * kDay;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  // close_v2 defers the close until the members' statements are finalised.
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  bool prepare() {
    for (auto& [stmt, sql] : statement_table()) {
      if (!stmt->prepare(db_, sql)) return false;
    }
    return recount_stored_bytes() && load_newest_proofs();
  }

  Result<CardOutcome, StoreError> put_card(const AccountId& account, ByteView card,
                                           std::int64_t now) override {
    const auto digest = platform::crypto::sha256(card);
    std::lock_guard lock(mu_);
    Tx tx(*this);
    if (!tx.begun()) return fail();
    std::optional<platform::crypto::Sha256Digest> current;
    {
      Use u(get_card_);
      const int rc = u.blob(1, account).step();
      if (rc == SQLITE_ROW) {
        const Blob old = u.blob_at(0);
        current = platform::crypto::sha256(ByteView(old));
      } else if (rc != SQLITE_DONE) {
        return fail();
      }
    }
    if (current != digest) {
      {
        Use u(card_was_replaced_);
        const int rc = u.blob(1, account).blob(2, digest).step();
        if (rc == SQLITE_ROW) return CardOutcome::Replaced;
        if (rc != SQLITE_DONE) return fail();
      }
      if (current) {
        // The card being replaced may never come back.
        Use u(remember_replaced_);
        if (!u.blob(1, account).blob(2, *current).run()) return fail();
      }
    }
    {
      Use u(put_card_);
      if (!u.blob(1, account).blob(2, card).integer(3, now).run()) return fail();
    }
    if (!tx.commit()) return fail();
    return CardOutcome::Stored;
  }

  Result<std::optional<Blob>, StoreError> get_card(const AccountId& account) override {
    std::lock_guard lock(mu_);
    Use u(get_card_);
    const int rc = u.blob(1, account).step();
    if (rc == SQLITE_DONE) return std::optional<Blob>{};
    if (rc != SQLITE_ROW) return fail();
    return std::optional<Blob>{u.blob_at(0)};
  }

  Result<bool, StoreError> put_pairing(std::string_view code, const AccountId& owner, ByteView card,
                                       std::int64_t now, std::int64_t expires_at) override {
    std::lock_guard lock(mu_);
    Tx tx(*this);
    if (!tx.begun()) return fail();
    {
      Use u(drop_expired_code_);
      if (!u.text(1, code).integer(2, now).run()) return fail();
    }
    {
      Use u(insert_pairing_);
      if (!u.text(1, code)
               .blob(2, owner)
               .blob(3, card)
               .integer(4, now)
               .integer(5, expires_at)
               .run())
        return fail();
    }
    const bool inserted = sqlite3_changes(db_) == 1;
    if (!tx.commit()) return fail();
    return inserted;
  }

  Result<std::optional<Blob>, StoreError> take_pairing(std::string_view code,
                                                       std::int64_t now) override {
    std::lock_guard lock(mu_);
    Tx tx(*this);
    if (!tx.begun()) return fail();
    std::optional<Blob> card;
    {
      Use u(get_pairing_);
      const int rc = u.text(1, code).step();
      if (rc == SQLITE_DONE) return std::optional<Blob>{};
      if (rc != SQLITE_ROW) return fail();
      if (u.int_at(1) > now) card = u.blob_at(0);
    }
    {
      Use u(delete_pairing_);
      if (!u.text(1, code).run()) return fail();
    }
    if (!tx.commit()) return fail();
    return card;
  }

  Result<ClaimOutcome, StoreError> claim_username(std::string_view name, const AccountId& account,
                                                  std::int64_t now) override {
    std::lock_guard lock(mu_);
    Tx tx(*this);
    if (!tx.begun()) return fail();
    {
      Use u(username_owner_);
      const int rc = u.text(1, name).step();
      if (rc == SQLITE_ROW) {
        AccountId owner{};
        if (!to_account(u.blob_at(0), owner)) return fail();
        return owner == account ? ClaimOutcome::AlreadyOwned : ClaimOutcome::Taken;
      }
      if (rc != SQLITE_DONE) return fail();
    }
    {
      Use u(username_of_account_);
      const int rc = u.blob(1, account).step();
      if (rc == SQLITE_ROW) return ClaimOutcome::AccountHasOther;
      if (rc != SQLITE_DONE) return fail();
    }
    {
      Use u(insert_username_);
      if (!u.text(1, name).blob(2, account).integer(3, now).run()) return fail();
    }
    if (!tx.commit()) return fail();
    return ClaimOutcome::Created;
  }

  Result<std::optional<UsernameRecord>, StoreError> find_username(std::string_view name) override {
    std::lock_guard lock(mu_);
    Use u(username_owner_);
    const int rc = u.text(1, name).step();
    if (rc == SQLITE_DONE) return std::optional<UsernameRecord>{};
    if (rc != SQLITE_ROW) return fail();
    UsernameRecord rec{std::string(name), {}};
    if (!to_account(u.blob_at(0), rec.account)) return fail();
    return std::optional<UsernameRecord>{std::move(rec)};
  }

  Result<std::vector<UsernameRecord>, StoreError> usernames() override {
    std::lock_guard lock(mu_);
    std::vector<UsernameRecord> out;
    Use u(all_usernames_);
    for (;;) {
      const int rc = u.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail();
      UsernameRecord rec{u.text_at(0), {}};
      if (!to_account(u.blob_at(1), rec.account)) return fail();
      out.push_back(std::move(rec));
    }
    return out;
  }

  Result<EnqueueOutcome, StoreError> enqueue_digested(const AccountId& route, ByteView ciphertext,
                                                      const MessageDigest& digest, std::int64_t now,
                                                      std::int64_t expires_at,
                                                      const QueueLimits& limits) override {
    Pending me{route, ciphertext, digest, now, expires_at, limits};
    std::unique_lock batch_lock(batch_mu_);
    waiting_.push_back(&me);
    // One writer at a time makes a batch durable; whoever arrives meanwhile waits for the
    // next batch, so many messages share one commit (and one fsync).
    batch_cv_.wait(batch_lock, [&] { return me.done || !writing_; });
    if (me.done) return me.result;
    writing_ = true;
    std::vector<Pending*> batch;
    batch.swap(waiting_);
    batch_lock.unlock();
    write_batch(batch);
    batch_lock.lock();
    writing_ = false;
    batch_lock.unlock();
    batch_cv_.notify_all();
    return me.result;
  }

  Result<std::optional<Blob>, StoreError> poll(const AccountId& route, std::int64_t proof_timestamp,
                                               std::int64_t now,
                                               std::int64_t ack_window_s) override {
    const AccountId key = proof_key(route);
    std::lock_guard lock(mu_);
    const auto newest = newest_proof_.find(key);
    if (newest != newest_proof_.end() && proof_timestamp < newest->second)
      return std::optional<Blob>{};
    Tx tx(*this);
    if (!tx.begun()) return fail();
    std::uint64_t acked_bytes = 0;
    std::size_t acked = 0;
    std::optional<Blob> served;
    std::optional<MessageDigest> delivered;
    for (int pass = 0; pass < 2; ++pass) {
      std::int64_t id = 0;
      {
        Use u(queue_head_);
        const int rc = u.blob(1, route).integer(2, now).step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail();
        id = u.int_at(0);
        const bool same_loop = !u.is_null(1) && u.int_at(1) == proof_timestamp;
        const bool in_time =
            !u.is_null(3) && now >= u.int_at(3) && now - u.int_at(3) <= ack_window_s;
        if (pass == 0 && same_loop && in_time) {
          const Blob digest_blob = u.blob_at(4);
          MessageDigest digest{};
          if (digest_blob.size() != digest.size()) return fail();
          std::copy(digest_blob.begin(), digest_blob.end(), digest.begin());
          acked_bytes += static_cast<std::uint64_t>(u.bytes_at(2));
          if (!acknowledge(id, route, digest, u.int_at(5))) return fail();
          delivered = digest;
          ++acked;
          continue;
        }
        served = u.blob_at(2);
      }
      {
        Use u(mark_served_);
        if (!u.integer(1, id).integer(2, proof_timestamp).integer(3, now).run()) return fail();
      }
      break;
    }
    // Kept in the file, so that a restart does not give a replayed older proof the queue.
    if (newest == newest_proof_.end() || proof_timestamp > newest->second) {
      Use u(put_newest_proof_);
      if (!u.blob(1, key).integer(2, proof_timestamp).run()) return fail();
    }
    if (!tx.commit()) return fail();
    newest_proof_[key] = proof_timestamp;
    if (acked > 0) {
      auto use = queue_counts_.find(route);
      if (use != queue_counts_.end()) {
        use->second.count -= std::min(use->second.count, acked);
        use->second.bytes -= std::min(use->second.bytes, acked_bytes);
      }
    }
    if (acked_bytes > 0) {
      stored_bytes_.fetch_sub(acked_bytes);
      deleted_since_checkpoint_ = true;
    }
    if (delivered && on_delivered_) on_delivered_(route, *delivered);
    return served;
  }

  Result<bool, StoreError> has_pending(const AccountId& route, std::int64_t now) override {
    std::lock_guard lock(mu_);
    Use u(queue_head_);
    const int rc = u.blob(1, route).integer(2, now).step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail();
  }

  Result<std::optional<std::int64_t>, StoreError> newest_proof(const AccountId& route) override {
    const AccountId key = proof_key(route);
    std::lock_guard lock(mu_);
    const auto newest = newest_proof_.find(key);
    if (newest == newest_proof_.end()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{newest->second};
  }

  Result<void, StoreError> purge(std::int64_t now) override {
    std::lock_guard lock(mu_);
    Tx tx(*this);
    if (!tx.begun()) return fail();
    for (Stmt* stmt : {&purge_messages_, &purge_delivered_, &purge_pairings_}) {
      Use u(*stmt);
      if (!u.integer(1, now).run()) return fail();
    }
    {
      Use u(purge_newest_proofs_);
      if (!u.integer(1, now - kForgetProofAfterS).run()) return fail();
    }
    if (!tx.commit()) return fail();
    deleted_since_checkpoint_ = true;
    queue_counts_.clear();
    std::erase_if(newest_proof_,
                  [&](const auto& kv) { return kv.second < now - kForgetProofAfterS; });
    if (!recount_stored_bytes()) return fail();
    return {};
  }

  Result<void, StoreError> checkpoint() override {
    std::lock_guard lock(mu_);
    if (!deleted_since_checkpoint_) return {};
    // TRUNCATE empties the journal, so the frames that held deleted messages are gone;
    // secure_delete already zeroed them in the database pages.
    int log_frames = 0;
    int done_frames = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                             &done_frames);
    if (rc != SQLITE_OK) return fail();
    deleted_since_checkpoint_ = false;
    return {};
  }

 private:
  // A proof is accepted within 300 s of the clock, so once the newest accepted timestamp
  // is this far behind it, every older one is refused as stale anyway.
  static constexpr std::int64_t kForgetProofAfterS = 600;

  struct Pending {
    const AccountId& route;
    ByteView ciphertext;
    platform::crypto::Sha256Digest digest;
    std::int64_t now;
    std::int64_t expires_at;
    QueueLimits limits;
    Result<EnqueueOutcome, StoreError> result = Err{StoreError::Unavailable};
    bool done = false;
  };

  // What one route's queue holds.
  struct QueueUse {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  using QueueCounts = std::unordered_map<AccountId, QueueUse, AccountHash>;

  // One transaction for the whole batch; a failure fails every message of it, so none is
  // reported stored unless the commit made it durable.
  void write_batch(const std::vector<Pending*>& batch) {
    std::unique_lock lock(mu_);
    std::uint64_t added = 0;
    QueueCounts batch_counts;
    bool ok = false;
    {
      Tx tx(*this);
      if (tx.begun()) {
        ok = true;
        for (Pending* p : batch) {
          auto outcome = enqueue_one(*p, added, batch_counts);
          if (!outcome.ok()) {
            ok = false;
            break;
          }
          p->result = *outcome;
        }
        ok = ok && tx.commit();
      }
    }
    if (ok) {
      stored_bytes_.fetch_add(added);
      for (const auto& [route, use] : batch_counts) {
        QueueUse& known = queue_counts_[route];
        known.count += use.count;
        known.bytes += use.bytes;
      }
    } else {
      // Counts taken inside the failed transaction may include its rows.
      queue_counts_.clear();
      (void)log_failure();
      for (Pending* p : batch)
        p->result = Err{StoreError::Unavailable};
    }
    lock.unlock();
    std::lock_guard batch_lock(batch_mu_);
    for (Pending* p : batch)
      p->done = true;
  }

  Result<EnqueueOutcome, StoreError> enqueue_one(const Pending& p, std::uint64_t& added,
                                                 QueueCounts& batch_counts) {
    bool expired_copy = false;
    {
      Use u(find_digest_);
      const int rc = u.blob(1, p.route).blob(2, p.digest).step();
      if (rc == SQLITE_ROW) {
        if (u.int_at(0) > p.now) return EnqueueOutcome::Duplicate;
        expired_copy = true;
      } else if (rc != SQLITE_DONE) {
        return Err{StoreError::Unavailable};
      }
    }
    {
      Use u(find_delivered_);
      const int rc = u.blob(1, delivered_marker(p.route, p.digest)).integer(2, p.now).step();
      if (rc == SQLITE_ROW) return EnqueueOutcome::Duplicate;
      if (rc != SQLITE_DONE) return Err{StoreError::Unavailable};
    }
    if (expired_copy) {
      Use u(drop_expired_digest_);
      if (!u.blob(1, p.route).blob(2, p.digest).integer(3, p.now).run())
        return Err{StoreError::Unavailable};
      // The count of the route is taken afresh below.
      queue_counts_.erase(p.route);
      batch_counts.erase(p.route);
    }
    auto use = queue_use(p.route, p.now, batch_counts);
    if (!use.ok()) return Err{StoreError::Unavailable};
    if (use->count >= p.limits.max_queue || use->bytes > p.limits.max_queue_bytes ||
        p.ciphertext.size() > p.limits.max_queue_bytes - use->bytes)
      return EnqueueOutcome::QueueFull;
    const std::uint64_t held = stored_bytes_.load() + added;
    if (held > p.limits.max_stored_bytes || p.ciphertext.size() > p.limits.max_stored_bytes - held)
      return EnqueueOutcome::StorageFull;
    {
      Use u(insert_message_);
      if (!u.blob(1, p.route)
               .blob(2, p.digest)
               .blob(3, p.ciphertext)
               .integer(4, p.now)
               .integer(5, p.expires_at)
               .run())
        return Err{StoreError::Unavailable};
    }
    added += p.ciphertext.size();
    QueueUse& batch_use = batch_counts[p.route];
    ++batch_use.count;
    batch_use.bytes += p.ciphertext.size();
    return EnqueueOutcome::Stored;
  }

  // Messages and bytes queued on the route, counting this batch's. Counting rows on every
  // submit costs a look at every queued message, so the use is kept once taken; messages
  // that expired meanwhile count until the next purge.
  Result<QueueUse, StoreError> queue_use(const AccountId& route, std::int64_t now,
                                         QueueCounts& batch_counts) {
    auto known = queue_counts_.find(route);
    if (known == queue_counts_.end()) {
      Use u(count_queue_);
      if (u.blob(1, route).integer(2, now).step() != SQLITE_ROW)
        return Err{StoreError::Unavailable};
      const QueueUse counted{static_cast<std::size_t>(u.int_at(0)),
                             static_cast<std::uint64_t>(u.int_at(1))};
      known = queue_counts_.emplace(route, counted).first;
    }
    QueueUse use = known->second;
    if (const auto pending = batch_counts.find(route); pending != batch_counts.end()) {
      use.count += pending->second.count;
      use.bytes += pending->second.bytes;
    }
    return use;
  }

  // The row goes; what stays is only the marker that keeps a late retry of the same
  // ciphertext from being queued a second time.
  bool acknowledge(std::int64_t id, const AccountId& route, const MessageDigest& digest,
                   std::int64_t expires_at) {
    {
      Use u(insert_delivered_);
      if (!u.blob(1, delivered_marker(route, digest)).integer(2, day_of(expires_at)).run())
        return false;
    }
    Use u(delete_message_);
    return u.integer(1, id).run();
  }

  bool load_newest_proofs() {
    Use u(all_newest_proofs_);
    for (;;) {
      const int rc = u.step();
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return false;
      AccountId key{};
      if (to_account(u.blob_at(0), key)) newest_proof_[key] = u.int_at(1);
    }
  }

  bool recount_stored_bytes() {
    Use u(stored_bytes_query_);
    if (u.step() != SQLITE_ROW) return false;
    stored_bytes_.store(static_cast<std::uint64_t>(u.int_at(0)));
    return true;
  }

  // Runs under mu_; rolls back unless committed.
  class Tx {
   public:
    explicit Tx(SqliteStore& s) : s_(s) {
      Use u(s_.begin_);
      begun_ = u.run();
    }
    ~Tx() {
      if (begun_ && !done_) {
        Use u(s_.rollback_);
        (void)u.run();
      }
    }
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    bool begun() const noexcept { return begun_; }
    bool commit() {
      Use u(s_.commit_);
      done_ = u.run();
      return done_;
    }

   private:
    SqliteStore& s_;
    bool begun_ = false;
    bool done_ = false;
  };

  std::vector<std::pair<Stmt*, const char*>> statement_table() {
    return {
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&card_was_replaced_, "SELECT 1 FROM replaced_cards WHERE account = ?1 AND digest = ?2"},
        {&remember_replaced_,
         "INSERT OR IGNORE INTO replaced_cards(account, digest) VALUES(?1, ?2)"},
        {&put_card_,
         "INSERT INTO cards(account, card, updated_at) VALUES(?1, ?2, ?3) "
         "ON CONFLICT(account) DO UPDATE SET card = excluded.card, updated_at = "
         "excluded.updated_at"},
        {&get_card_, "SELECT card FROM cards WHERE account = ?1"},
        {&drop_expired_code_, "DELETE FROM pairings WHERE code = ?1 AND expires_at <= ?2"},
        {&insert_pairing_,
         "INSERT OR IGNORE INTO pairings(code, owner, card, created_at, expires_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&get_pairing_, "SELECT card, expires_at FROM pairings WHERE code = ?1"},
        {&delete_pairing_, "DELETE FROM pairings WHERE code = ?1"},
        {&username_owner_, "SELECT account FROM usernames WHERE name = ?1"},
        {&username_of_account_, "SELECT name FROM usernames WHERE account = ?1"},
        {&insert_username_, "INSERT INTO usernames(name, account, created_at) VALUES(?1, ?2, ?3)"},
        {&all_usernames_, "SELECT name, account FROM usernames ORDER BY seq"},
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
         "INSERT INTO route_proofs(route_key, newest) VALUES(?1, ?2) "
         "ON CONFLICT(route_key) DO UPDATE SET newest = MAX(newest, excluded.newest)"},
        {&all_newest_proofs_, "SELECT route_key, newest FROM route_proofs"},
        {&purge_newest_proofs_, "DELETE FROM route_proofs WHERE newest < ?1"},
    };
  }

  StoreError log_failure() {
    std::string line = "orvalin-relay: storage error: ";
    line += sqlite3_errmsg(db_);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return StoreError::Unavailable;
  }
  Err<StoreError> fail() { return Err{log_failure()}; }

  sqlite3* db_;
  std::mutex mu_;
  std::mutex batch_mu_;
  std::condition_variable batch_cv_;
  std::vector<Pending*> waiting_;
  bool writing_ = false;
  std::atomic<std::uint64_t> stored_bytes_{0};
  bool deleted_since_checkpoint_ = false;
  // The rows of route_proofs by proof_key, read once at the start.
  std::unordered_map<AccountId, std::int64_t, AccountHash> newest_proof_;
  QueueCounts queue_counts_;
  Stmt begin_, commit_, rollback_, card_was_replaced_, remember_replaced_, put_card_, get_card_,
      drop_expired_code_, insert_pairing_, get_pairing_, delete_pairing_, username_owner_,
      username_of_account_, insert_username_, all_usernames_, find_digest_, drop_expired_digest_,
      count_queue_, insert_message_, queue_head_, mark_served_, delete_message_, find_delivered_,
      insert_delivered_, stored_bytes_query_, purge_messages_, purge_delivered_, purge_pairings_,
      put_newest_proof_, all_newest_proofs_, purge_newest_proofs_;
};

std::string pragma_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (p != nullptr) out = p;
  }
  sqlite3_finalize(stmt);
  return out;
}

bool has_column(sqlite3* db, const char* table, std::string_view column) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = std::string("PRAGMA table_info(") + table + ")";
  bool found = false;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (name != nullptr && column == name) found = true;
    }
  }
  sqlite3_finalize(stmt);
  return found;
}

// Files of earlier versions: the serve time was not kept, and a delivered message kept
// its row (route, digest, times) instead of a bare marker.
bool upgrade_schema(sqlite3* db) {
  if (!has_column(db, "messages", "served_at") &&
      sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN served_at INTEGER", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return false;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* mark = nullptr;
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
    if (r == nullptr || d == nullptr || sqlite3_column_bytes(rows, 0) != 32 ||
        sqlite3_column_bytes(rows, 1) != 32)
      continue;
    std::copy(r, r + 32, route.begin());
    std::copy(d, d + 32, digest.begin());
    const auto marker = delivered_marker(route, digest);
    sqlite3_reset(mark);
    sqlite3_bind_blob(mark, 1, marker.data(), static_cast<int>(marker.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(mark, 2, day_of(sqlite3_column_int64(rows, 2)));
    ok = sqlite3_step(mark) == SQLITE_DONE;
  }
  sqlite3_finalize(rows);
  sqlite3_finalize(mark);
  ok = ok && sqlite3_exec(db, "DELETE FROM messages WHERE ciphertext IS NULL", nullptr, nullptr,
                          nullptr) == SQLITE_OK;
  return sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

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

Result<std::unique_ptr<Store>, std::string> open_sqlite_store(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return Err{std::move(msg)};
  }
  auto fail = [&](std::string what) -> Result<std::unique_ptr<Store>, std::string> {
    std::string msg = path + ": " + what + ": " + sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return Err{std::move(msg)};
  };
  sqlite3_busy_timeout(db, 5000);
  if (pragma_text(db, "PRAGMA journal_mode=WAL") != "wal") return fail("cannot enable WAL");
  if (sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      pragma_text(db, "PRAGMA synchronous") != "2")
    return fail("cannot set synchronous=FULL");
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
  auto store = std::make_unique<SqliteStore>(db);
  if (!store->prepare()) {
    std::string msg = path + ": cannot prepare statements: " + sqlite3_errmsg(db);
    return Err{std::move(msg)};
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace orvalin::relay

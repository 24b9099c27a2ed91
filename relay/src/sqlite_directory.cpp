/*
 * Keeps contact cards, one-time pairing codes and usernames in SQLite. Each change runs as a
 * lambda inside write(): returning false there ends in Unavailable, while outcomes leave through
 * captured locals that are returned only once write() has succeeded. Plain lookups go through
 * durable_read() with the Reader's own statements. A missing row is an ordinary answer, kept apart
 * from SQLite errors at each step.
 */
#include "sqlite_store_impl.hpp"

namespace orvalin::relay::detail {

// Cards are compared by SHA-256 digest. If an account stores A, then B, the second call remembers
// A's digest; sending A again then answers Replaced and leaves B in place.
auto SqliteStore::put_card(const AccountId& account, ByteView card, std::int64_t now)
    -> Result<CardOutcome, StoreError> {
  const auto digest = platform::crypto::sha256(card);
  CardOutcome outcome = CardOutcome::Stored;
  const bool ok = write([&] {
    std::optional<platform::crypto::Sha256Digest> current;
    {
      // Scoped so that the statement is reset before the writes below run.
      Use u(get_card_);
      const int rc = u.blob(1, account).step();
      if (rc == SQLITE_ROW) {
        const Blob old = u.blob_at(0);
        current = platform::crypto::sha256(ByteView(old));
      } else if (rc != SQLITE_DONE) {
        return false;
      }
    }
    // With no row yet, current is empty and differs from any digest, so even a first card is
    // checked against the replaced ones. Sending the current card again skips the check and goes
    // straight to the write.
    if (current != digest) {
      {
        Use u(card_was_replaced_);
        const int rc = u.blob(1, account).blob(2, digest).step();
        if (rc == SQLITE_ROW) {
          outcome = CardOutcome::Replaced;
          return true;
        }
        if (rc != SQLITE_DONE) return false;
      }
      if (current) {
        // The card being replaced may never come back.
        Use u(remember_replaced_);
        if (!u.blob(1, account).blob(2, *current).run()) return false;
      }
    }
    Use u(put_card_);
    return u.blob(1, account).blob(2, card).integer(3, now).run();
  });
  if (!ok) return Err{StoreError::Unavailable};
  return outcome;
}

auto SqliteStore::get_card(const AccountId& account) -> Result<std::optional<Blob>, StoreError> {
  return durable_read([&](Reader& r) -> Result<std::optional<Blob>, StoreError> {
    Use u(r.card);
    const int rc = u.blob(1, account).step();
    if (rc == SQLITE_DONE) return std::optional<Blob>{};
    if (rc != SQLITE_ROW) return read_fail(r);
    return std::optional<Blob>{u.blob_at(0)};
  });
}

auto SqliteStore::put_pairing(std::string_view code, const AccountId& owner, ByteView card,
                              std::int64_t now, std::int64_t expires_at)
    -> Result<bool, StoreError> {
  bool inserted = false;
  const bool ok = write([&] {
    {
      // The code is the table's primary key, so an expired row left under it would stand in the
      // way of the new pairing.
      Use u(drop_expired_code_);
      if (!u.text(1, code).integer(2, now).run()) return false;
    }
    Use u(insert_pairing_);
    if (!u.text(1, code).blob(2, owner).blob(3, card).integer(4, now).integer(5, expires_at).run())
      return false;
    // Read right after the insert, before another statement changes the count. Zero rows means the
    // code is still in use, which the caller sees as false and not as an error.
    inserted = sqlite3_changes(db_) == 1;
    return true;
  });
  if (!ok) return Err{StoreError::Unavailable};
  return inserted;
}

auto SqliteStore::take_pairing(std::string_view code, std::int64_t now)
    -> Result<std::optional<Blob>, StoreError> {
  std::optional<Blob> card;
  const bool ok = write([&] {
    {
      Use u(get_pairing_);
      const int rc = u.text(1, code).step();
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return false;
      // The expiry is exclusive: with expires_at 100 the card is given at 99 but not at 100. An
      // expired row still falls through to the delete.
      if (u.int_at(1) > now) card = u.blob_at(0);
    }
    Use u(delete_pairing_);
    if (u.text(1, code).run()) return true;
    card.reset();
    return false;
  });
  if (!ok) return Err{StoreError::Unavailable};
  return card;
}

// The name is looked up before the account, so a repeated claim answers AlreadyOwned; the other
// order would report AccountHasOther for it.
auto SqliteStore::claim_username(std::string_view name, const AccountId& account, std::int64_t now)
    -> Result<ClaimOutcome, StoreError> {
  ClaimOutcome outcome = ClaimOutcome::Created;
  const bool ok = write([&] {
    {
      Use u(username_owner_);
      const int rc = u.text(1, name).step();
      if (rc == SQLITE_ROW) {
        AccountId owner{};
        // An owner of the wrong length fails the claim instead of passing for another account.
        if (!to_account(u.blob_at(0), owner)) return false;
        outcome = owner == account ? ClaimOutcome::AlreadyOwned : ClaimOutcome::Taken;
        return true;
      }
      if (rc != SQLITE_DONE) return false;
    }
    {
      Use u(username_of_account_);
      const int rc = u.blob(1, account).step();
      if (rc == SQLITE_ROW) {
        outcome = ClaimOutcome::AccountHasOther;
        return true;
      }
      if (rc != SQLITE_DONE) return false;
    }
    Use u(insert_username_);
    return u.text(1, name).blob(2, account).integer(3, now).run();
  });
  if (!ok) return Err{StoreError::Unavailable};
  return outcome;
}

auto SqliteStore::find_username(std::string_view name)
    -> Result<std::optional<UsernameRecord>, StoreError> {
  return durable_read([&](Reader& r) -> Result<std::optional<UsernameRecord>, StoreError> {
    Use u(r.username_owner);
    const int rc = u.text(1, name).step();
    if (rc == SQLITE_DONE) return std::optional<UsernameRecord>{};
    if (rc != SQLITE_ROW) return read_fail(r);
    UsernameRecord rec{std::string(name), {}};
    if (!to_account(u.blob_at(0), rec.account)) return read_fail(r);
    return std::optional<UsernameRecord>{std::move(rec)};
  });
}

auto SqliteStore::usernames() -> Result<std::vector<UsernameRecord>, StoreError> {
  return durable_read([&](Reader& r) -> Result<std::vector<UsernameRecord>, StoreError> {
    std::vector<UsernameRecord> out;
    Use u(r.all_usernames);
    for (;;) {
      const int rc = u.step();
      if (rc == SQLITE_DONE) break;
      // An error midway drops the rows gathered so far, so a partial list is not returned as
      // complete.
      if (rc != SQLITE_ROW) return read_fail(r);
      UsernameRecord rec{u.text_at(0), {}};
      if (!to_account(u.blob_at(1), rec.account)) return read_fail(r);
      out.push_back(std::move(rec));
    }
    return out;
  });
}

}  // namespace orvalin::relay::detail

#include "sqlite_store_impl.hpp"

#include <string_view>

#include "orvalin/platform/crypto/mac.hpp"

namespace orvalin::relay::detail {

auto SqliteStore::newest_proof(const AccountId& route)
    -> Result<std::optional<std::int64_t>, StoreError> {
  return newest_of(proof_key(route));
}

// The key a route's newest proof is kept under: keyed by a secret of the relay's, so the
// file alone does not tell when a given account last polled.
auto SqliteStore::proof_key(const AccountId& route) const -> AccountId {
  static constexpr std::string_view kLabel = "newest proof of a route";
  const auto mac = platform::crypto::hmac_sha256(
      proof_secret_.span(),
      {ByteView(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()),
       ByteView(route)});
  AccountId out{};
  std::copy(mac.data(), mac.data() + out.size(), out.begin());
  return out;
}

// The newest proof taken for the key, or the floor that routes not kept one by one
// must prove past.
auto SqliteStore::newest_of(const AccountId& key) -> std::optional<std::int64_t> {
  std::lock_guard lock(proof_mu_);
  if (const auto it = newest_proof_.find(key); it != newest_proof_.end())
    return std::max(it->second, proof_floor_.value_or(it->second));
  return proof_floor_;
}

// Taken at once in memory, so the next poll sees it. Past the cap the oldest route gives
// way and the floor rises to its time, so a replay on it is still refused.
auto SqliteStore::note_newest(const AccountId& key, std::int64_t ts) -> void {
  std::lock_guard lock(proof_mu_);
  if (const auto it = newest_proof_.find(key); it != newest_proof_.end() && it->second >= ts)
    return;
  set_newest(key, ts);
  unsaved_.changed.insert(key);
  for (const AccountId& gone : trim_proofs()) {
    unsaved_.changed.erase(gone);
    unsaved_.gone.insert(gone);
    unsaved_.floor = true;
  }
}

auto SqliteStore::take_unsaved_proofs() -> UnsavedProofs {
  std::lock_guard lock(proof_mu_);
  return std::exchange(unsaved_, UnsavedProofs{});
}

// After a failed commit: what it held is still to be saved.
auto SqliteStore::give_back_unsaved_proofs(UnsavedProofs proofs) -> void {
  std::lock_guard lock(proof_mu_);
  for (const AccountId& key : proofs.gone)
    if (!unsaved_.changed.contains(key)) unsaved_.gone.insert(key);
  for (const AccountId& key : proofs.changed)
    if (!unsaved_.gone.contains(key)) unsaved_.changed.insert(key);
  unsaved_.floor = unsaved_.floor || proofs.floor;
}

// In the writer's transaction, with the times as memory has them now.
auto SqliteStore::save_proofs(const UnsavedProofs& proofs) -> bool {
  if (proofs.empty()) return true;
  for (const AccountId& gone : proofs.gone) {
    Use u(delete_newest_proof_);
    if (!u.blob(1, gone).run()) return false;
  }
  std::vector<std::pair<AccountId, std::int64_t>> rows;
  {
    std::lock_guard lock(proof_mu_);
    for (const AccountId& key : proofs.changed)
      if (const auto it = newest_proof_.find(key); it != newest_proof_.end())
        rows.emplace_back(key, it->second);
    if (proofs.floor && proof_floor_) rows.emplace_back(kFloorKey, *proof_floor_);
  }
  for (const auto& [key, ts] : rows) {
    Use u(put_newest_proof_);
    if (!u.blob(1, key).integer(2, ts).run()) return false;
  }
  return true;
}

// Before a proof is kept in memory only, the file holds a mark past it: a store that did
// not close takes the mark as its floor when it opens again, so a replay of a proof that
// was lost is still refused, and a client whose proof falls below it is told the mark and
// proves past it. The mark is set by the relay's clock, never by a proof's time, so that
// no one proving far ahead can raise everyone's floor past what a client may prove.
// False when the proof is too far ahead to be kept in memory only.
auto SqliteStore::raise_mark_past(std::int64_t ts, std::int64_t now) -> bool {
  const std::int64_t mark = now + kMarkAheadS;
  if (ts > mark) return false;
  {
    std::lock_guard lock(proof_mu_);
    if (mark_ && *mark_ >= ts) return true;
  }
  const bool ok = write([&] {
    Use u(put_newest_proof_);
    return u.blob(1, kMarkKey).integer(2, mark).run();
  });
  if (!ok) return false;
  std::lock_guard lock(proof_mu_);
  mark_ = std::max(mark_.value_or(mark), mark);
  return true;
}

// On closing, every proof goes to the file and the mark is no longer needed.
auto SqliteStore::close_proofs() -> void {
  const bool ok = write([&] {
    Use u(delete_newest_proof_);
    return u.blob(1, kMarkKey).run();
  });
  if (ok) mark_.reset();
}

// A commit of its own for proofs that no other commit took along.
auto SqliteStore::save_unsaved_proofs() -> bool {
  {
    std::lock_guard lock(proof_mu_);
    if (unsaved_.empty()) return true;
  }
  return write([] { return true; });
}

// Under proof_mu_.
auto SqliteStore::set_newest(const AccountId& key, std::int64_t ts) -> void {
  const auto [it, fresh] = newest_proof_.try_emplace(key, ts);
  if (!fresh) {
    proofs_by_time_.erase({it->second, key});
    it->second = ts;
  }
  proofs_by_time_.emplace(ts, key);
}

// Under proof_mu_: the keys that gave way.
auto SqliteStore::trim_proofs() -> std::vector<AccountId> {
  std::vector<AccountId> evicted;
  while (newest_proof_.size() > max_route_proofs_) {
    const auto oldest = proofs_by_time_.begin();
    proof_floor_ = std::max(proof_floor_.value_or(oldest->first), oldest->first);
    evicted.push_back(oldest->second);
    newest_proof_.erase(oldest->second);
    proofs_by_time_.erase(oldest);
  }
  return evicted;
}

auto SqliteStore::load_newest_proofs() -> bool {
  Use u(all_newest_proofs_);
  for (;;) {
    const int rc = u.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return false;
    AccountId key{};
    if (!to_account(u.blob_at(0), key)) continue;
    if (key == kMarkKey) {
      mark_ = u.int_at(1);
    } else if (key == kFloorKey) {
      proof_floor_ = std::max(proof_floor_.value_or(u.int_at(1)), u.int_at(1));
    } else {
      set_newest(key, u.int_at(1));
    }
  }
  // A smaller cap than the file was written under: the rows beyond it go at the next
  // purge, the floor already covers them.
  (void)trim_proofs();
  // The mark stays in the file only when the store did not close: proofs of polls that
  // found nothing may be lost, and none of them was past it.
  if (mark_) {
    proof_floor_ = std::max(proof_floor_.value_or(*mark_), *mark_);
    unsaved_.floor = true;
  }
  return true;
}

}  // namespace orvalin::relay::detail

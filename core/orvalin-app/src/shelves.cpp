// What grows with the account's peers, kept apart from the snapshot: what the client keeps
// of each peer (its sessions and keys) and the contacts' cards, in sealed files of the room,
// one per shelf of ids. A save writes again only the shelves whose parts changed, each
// durable before the snapshot that names it, so that a change costs its shelf and the
// snapshot grows by a name per shelf, not by what every peer holds.

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "card_codec.hpp"
#include "json_writer.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "record_io.hpp"

namespace orvalin::app {
namespace {

using detail::Shelf;
using detail::Shelves;
using platform::crypto::SecretBytes;

// Enough that a shelf holds a few peers at a thousand, few enough that the names of all of
// them stay a small part of the snapshot.
constexpr std::uint32_t kShelves = 128;

std::uint32_t shelf_of(const Id& id) {
  return (static_cast<std::uint32_t>(id[0]) | static_cast<std::uint32_t>(id[1]) << 8) % kShelves;
}

// By shelf: its ids in order, and its stamp, each id with its parts' stamp.
struct Tally {
  std::vector<Id> ids;
  std::vector<std::uint8_t> stamp;
};
using Tallies = std::map<std::uint32_t, Tally>;

void tally(Tallies& tallies, const Id& id, std::span<const std::uint8_t> stamp) {
  Tally& t = tallies[shelf_of(id)];
  t.ids.push_back(id);
  t.stamp.insert(t.stamp.end(), id.begin(), id.end());
  const auto size = static_cast<std::uint32_t>(stamp.size());
  for (int i = 0; i < 4; ++i)
    t.stamp.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  t.stamp.insert(t.stamp.end(), stamp.begin(), stamp.end());
}

Tallies peer_tallies(const client::OrvalinClient& client) {
  Tallies out;
  client.peer_stamps(
      [&](const Id& peer, std::span<const std::uint8_t> stamp) { tally(out, peer, stamp); });
  return out;
}

// Another value, collisions aside, whenever a card changes: a card is public, and one
// crafted to collide with its own earlier form only keeps that form.
std::uint64_t card_hash(const client::ContactCard& card) {
  std::uint64_t h = 0;
  const auto mix = [&](const auto& bytes) {
    const std::string_view view(reinterpret_cast<const char*>(std::data(bytes)), std::size(bytes));
    h = (h ^ std::hash<std::string_view>{}(view)) * 0x100000001b3ULL + std::size(bytes);
  };
  const auto& b = card.bundle;
  mix(b.account_id);
  mix(b.identity_ed25519);
  mix(b.curve25519);
  mix(b.ed25519);
  mix(b.one_time_key);
  if (b.fallback) {
    mix(*b.fallback);
  } else {
    h = h * 0x100000001b3ULL + 1;
  }
  mix(b.pq_kem);
  mix(b.signature);
  mix(card.device_pub);
  return h;
}

Tallies contact_tallies(const std::map<Id, client::ContactCard>& contacts) {
  Tallies out;
  for (const auto& [id, card] : contacts) {
    const std::uint64_t h = card_hash(card);
    std::array<std::uint8_t, 8> stamp{};
    for (std::size_t i = 0; i < stamp.size(); ++i)
      stamp[i] = static_cast<std::uint8_t>(h >> (8 * i));
    tally(out, id, stamp);
  }
  return out;
}

// Each shelf whose stamp moved gets a new file from `write`; a shelf left with nothing goes,
// and its file with the sweep once a saved snapshot no longer names it. A shelf whose file
// was not read keeps it named while nothing falls on that shelf.
template <class Write, class Keep>
bool keep(Shelves& shelves, const Tallies& tallies, const Write& write, const Keep& keep_file) {
  for (const auto& [index, t] : tallies) {
    const auto it = shelves.find(index);
    if (it != shelves.end() && it->second.stamp == t.stamp) continue;
    auto file = keep_file(write(t.ids));
    if (!file) return false;
    // What a file that could not be read holds is not in the new one: it stays named
    // beside it, so that it is read again once it can be and nothing it held is lost.
    std::vector<ContentRef> held;
    if (it != shelves.end()) {
      held = std::move(it->second.held);
      if (it->second.unreadable) held.push_back(std::move(it->second.file));
    }
    shelves.insert_or_assign(index, Shelf{std::move(*file), t.stamp, false, std::move(held)});
  }
  for (auto it = shelves.begin(); it != shelves.end();) {
    if (!tallies.contains(it->first) && !it->second.stamp.empty() && it->second.held.empty()) {
      it = shelves.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

// After a read: each shelf read gets the stamp of what it now holds.
// Reads what the shelf's held files hold; each that reads is no longer held. Whether one
// did: the shelf then holds more than its own file and is written again.
template <class Take>
bool take_held(Shelf& shelf, bool newest_first, const Take& take) {
  std::vector<ContentRef> still;
  const auto n = shelf.held.size();
  for (std::size_t k = 0; k < n; ++k) {
    ContentRef& file = shelf.held[newest_first ? n - 1 - k : k];
    if (!take(file)) still.push_back(std::move(file));
  }
  if (newest_first) std::reverse(still.begin(), still.end());
  shelf.held = std::move(still);
  return shelf.held.size() != n;
}

void stamp_read(Shelves& shelves, const std::set<std::uint32_t>& read, const Tallies& tallies) {
  for (const std::uint32_t index : read) {
    const auto t = tallies.find(index);
    if (t != tallies.end()) shelves.at(index).stamp = t->second.stamp;
  }
}

}  // namespace

bool AppController::keep_shelves(SnapshotKey key) {
  Tallies peers = peer_tallies(client);
  Tallies cards = contact_tallies(contacts);
  // A shelf not read yet that something of the account now falls on is read first, so
  // that writing it again keeps what it held of the others on it.
  if (unread_shelves_key_) {
    std::set<std::uint32_t> due;
    for (const Tallies* tallies : {&peers, &cards})
      for (const auto& [index, t] : *tallies)
        if (unread_shelves_.contains(index)) due.insert(index);
    if (!due.empty()) {
      read_shelves(due);
      peers = peer_tallies(client);
      cards = contact_tallies(contacts);
    }
  }
  const auto keep_file = [&](const SecretBytes& text) { return room_.put(text); };
  const bool peers_kept = keep(
      peer_shelves_, peers,
      [&](const std::vector<Id>& ids) {
        SecretBytes text;
        client.write_peer_parts(key, ids, [&](std::span<const std::uint8_t> piece) {
          text.insert(text.end(), piece.begin(), piece.end());
        });
        return text;
      },
      keep_file);
  return peers_kept && keep(
                           contact_shelves_, cards,
                           [&](const std::vector<Id>& ids) {
                             detail::JsonWriter w;
                             w.begin_array();
                             for (const Id& id : ids) {
                               w.begin_array();
                               w.bytes(id);
                               detail::CardCodec::write(w, contacts.at(id));
                               w.end_array();
                             }
                             w.end_array();
                             const auto bytes = w.buffer();
                             return SecretBytes(bytes.begin(), bytes.end());
                           },
                           keep_file);
}

void AppController::read_shelves(const std::set<std::uint32_t>& which) {
  if (!unread_shelves_key_ || !room_.has_store() || which.empty()) return;
  const platform::crypto::SecretArray<32>& key = *unread_shelves_key_;
  // A shelf that something was set on before it was read holds less than the account now
  // keeps there: it gets no stamp, so the next save writes it again.
  const Tallies peers_before = peer_tallies(client);
  const Tallies contacts_before = contact_tallies(contacts);
  std::set<std::uint32_t> read;
  for (const std::uint32_t index : which) {
    const auto shelf = peer_shelves_.find(index);
    if (!unread_shelves_.contains(index) || shelf == peer_shelves_.end()) continue;
    // What was set on the shelf before it was read is newer than what the file holds of
    // the same peers, and is taken back over it.
    const auto set_before = peers_before.find(index);
    SecretBytes newer;
    if (set_before != peers_before.end())
      client.write_peer_parts(key.span(), set_before->second.ids,
                              [&](std::span<const std::uint8_t> piece) {
                                newer.insert(newer.end(), piece.begin(), piece.end());
                              });
    // The sessions keep views of the text until first used.
    const auto take = [&](const ContentRef& file) {
      auto bytes = room_.read(file);
      if (!bytes) return false;
      auto owner = std::make_shared<SecretBytes>(std::move(*bytes));
      const std::string_view text(reinterpret_cast<const char*>(owner->data()), owner->size());
      return client.read_peer_parts(text, key.span(), owner).ok();
    };
    // Held files are older than the shelf's own: read first, so that it is taken over them.
    const bool held_taken = take_held(shelf->second, false, take);
    const bool taken = take(shelf->second.file);
    shelf->second.unreadable = !taken;
    if (set_before == peers_before.end()) {
      if (taken && !held_taken) read.insert(index);
      continue;
    }
    auto again = std::make_shared<SecretBytes>(std::move(newer));
    (void)client.read_peer_parts(
        std::string_view(reinterpret_cast<const char*>(again->data()), again->size()), key.span(),
        again);
  }
  if (!read.empty()) stamp_read(peer_shelves_, read, peer_tallies(client));
  read.clear();
  for (const std::uint32_t index : which) {
    const auto shelf = contact_shelves_.find(index);
    if (!unread_shelves_.contains(index) || shelf == contact_shelves_.end()) continue;
    // A card set since, by a path that did not read its shelf first, is the newer one; so
    // is the shelf's own file against those it holds.
    const auto take = [&](const ContentRef& file) {
      auto bytes = room_.read(file);
      if (!bytes) return false;
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      std::map<Id, client::ContactCard> cards;
      platform::json::Reader r(text);
      if (!detail::PairsCodec<Id, client::ContactCard, detail::CardCodec>::read(r, cards) ||
          !r.finish())
        return false;
      for (auto& [id, card] : cards)
        contacts.try_emplace(id, std::move(card));
      return true;
    };
    const bool taken = take(shelf->second.file);
    shelf->second.unreadable = !taken;
    const bool held_taken = take_held(shelf->second, true, take);
    if (taken && !held_taken && !contacts_before.contains(index)) read.insert(index);
  }
  if (!read.empty()) stamp_read(contact_shelves_, read, contact_tallies(contacts));
  // Read or not, each is tried once: one that cannot be read costs what it held.
  for (const std::uint32_t index : which)
    unread_shelves_.erase(index);
  if (unread_shelves_.empty()) unread_shelves_key_.reset();
}

void AppController::need_parts(const Id& id) {
  if (unread_shelves_key_) read_shelves({shelf_of(id)});
}

void AppController::read_all_parts() {
  if (unread_shelves_key_) read_shelves(std::set<std::uint32_t>(unread_shelves_));
}

void AppController::name_shelves(std::set<std::string, std::less<>>& named) const {
  for (const Shelves* shelves : {&peer_shelves_, &contact_shelves_})
    for (const auto& [index, shelf] : *shelves) {
      named.insert(shelf.file.name);
      for (const ContentRef& held : shelf.held)
        named.insert(held.name);
    }
}

}  // namespace orvalin::app

// The sessions, peers' keys and contacts on shelves of the room beside the snapshot: a
// change writes its shelf again and nothing else, a shelf that cannot be read costs only its
// peers, nothing is saved that leaves shelves out, and a backup still holds everything.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;
using Key = std::array<std::uint8_t, 32>;

constexpr std::size_t kPeers = 3;

std::set<std::string> names(
    const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& f) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : f)
    out.insert(name);
  return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::ranges::set_difference(a, b, std::inserter(out, out.end()));
  return out;
}

// Alice in a room in memory, with a session both ways to each of three peers. The ids are
// seeded, so that the peers fall on shelves of their own the same way every run.
class Shelved : public ::testing::Test {
 protected:
  void SetUp() override {
    alice.set_content_store(room);
    ASSERT_EQ(alice.handle_command(cmd("publish_self")), kUnit);
    for (auto& peer : peers) {
      ASSERT_EQ(peer.handle_command(cmd("publish_self")), kUnit);
      ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", id_of(peer)))), kUnit);
      ASSERT_EQ(peer.handle_command(cmd("add_contact", arg("account_id", id_of(alice)))), kUnit);
      ASSERT_EQ(alice.handle_command(send_request(peer.client.account_id(), "hi")), kUnit);
      ASSERT_EQ(texts(peer), std::vector<std::string>{"hi"});
      ASSERT_EQ(peer.handle_command(send_request(alice.client.account_id(), "hello")), kUnit);
    }
    ASSERT_EQ(texts(alice).size(), kPeers);
  }

  static std::string id_of(const AppController& c) { return hex_encode(c.client.account_id()); }
  static std::vector<std::string> texts(AppController& c) {
    std::vector<std::string> out;
    const Value polled = answer(c, cmd("poll"));
    EXPECT_EQ(polled["ok"], true) << polled.dump().substr(0, 300);
    if (polled["ok"] != true) return out;
    for (const Value& m : polled["result"]["messages"])
      out.push_back(m["text"].get<std::string>());
    return out;
  }
  // Whether `text`, sent to `at` by `from`, arrives: a copy that cannot open it asks for it
  // again, and the sender's next poll sends it again.
  static bool hears(AppController& at, AppController& from, const std::string& text) {
    for (int round = 0; round < 4; ++round) {
      const auto got = texts(at);
      if (std::find(got.begin(), got.end(), text) != got.end()) return true;
      (void)texts(from);
    }
    return false;
  }
  std::vector<std::uint8_t> save(AppController& c) {
    auto sealed = c.to_encrypted_snapshot(key);
    EXPECT_TRUE(sealed);
    return sealed ? std::move(*sealed) : std::vector<std::uint8_t>{};
  }
  AppController restore(std::span<const std::uint8_t> sealed) {
    auto back = AppController::from_encrypted_snapshot(fake_transport(relay), sealed, key);
    EXPECT_TRUE(back);
    back->set_content_store(room);
    return std::move(*back);
  }
  // Each peer with a session hears from the account; the others hear nothing.
  void expect_heard(AppController& from, const std::vector<bool>& with_session) {
    for (std::size_t i = 0; i < kPeers; ++i) {
      SCOPED_TRACE(i);
      const Id peer = peers[i].client.account_id();
      ASSERT_EQ(from.client.has_session(peer), with_session[i]);
      if (!with_session[i]) continue;
      ASSERT_EQ(from.handle_command(send_request(peer, "again")), kUnit);
      EXPECT_EQ(texts(peers[i]), std::vector<std::string>{"again"});
    }
  }

  platform::crypto::SeededRandom seeded{7};
  platform::crypto::ScopedRandomSource scope{seeded};
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::shared_ptr<MemoryContentStore> room = std::make_shared<MemoryContentStore>();
  AppController alice = AppController::create(fake_transport(relay));
  std::array<AppController, kPeers> peers{AppController::create(fake_transport(relay)),
                                          AppController::create(fake_transport(relay)),
                                          AppController::create(fake_transport(relay))};
  const Key key{9};
};

// The snapshot holds no session and no card, and names the shelves that do; a send writes
// one new file, its peer's shelf, and lets one go, whatever the number of peers. A restart
// reads the account back whole, each session going on where it was.
TEST_F(Shelved, ASendWritesItsPeersShelfAlone) {
  const auto first = save(alice);
  alice.sweep_content();
  const std::string text = plaintext_of(first, key);
  EXPECT_EQ(text.find("\"olm\""), std::string::npos);
  EXPECT_EQ(text.find("pq_kem"), std::string::npos);
  // Under a name of its own: a build that knows no shelves refuses the snapshot.
  EXPECT_EQ(text.find("\"client_pickle\""), std::string::npos);
  EXPECT_NE(text.find("\"client\""), std::string::npos);
  EXPECT_EQ(names(room->files), shelf_files(text));
  EXPECT_EQ(shelf_files(text).size(), 2 * kPeers);

  const auto before = names(room->files);
  ASSERT_EQ(alice.handle_command(send_request(peers[1].client.account_id(), "one")), kUnit);
  const auto second = save(alice);
  alice.sweep_content();
  EXPECT_EQ(minus(names(room->files), before).size(), 1u);
  EXPECT_EQ(minus(before, names(room->files)).size(), 1u);
  // Saved again with nothing changed, nothing is written.
  const auto after = names(room->files);
  (void)save(alice);
  EXPECT_EQ(names(room->files), after);

  EXPECT_EQ(texts(peers[1]), std::vector<std::string>{"one"});
  AppController back = restore(second);
  EXPECT_EQ(back.contacts, alice.contacts);
  expect_heard(back, {true, true, true});
}

// Each way a shelf can go bad, an older copy of it included, costs the peers on it their
// session, and nothing else: the account opens, the other peers hear from it, the file stays
// named until its shelf is written again, what the lost peer writes is asked for again, and
// a message to the lost peer starts a fresh session, which lets the file go.
TEST_F(Shelved, AShelfThatCannotBeReadCostsOnlyItsPeers) {
  (void)save(alice);
  alice.sweep_content();
  const auto before = names(room->files);
  const auto then = room->files;
  ASSERT_EQ(alice.handle_command(send_request(peers[0].client.account_id(), "one")), kUnit);
  ASSERT_EQ(texts(peers[0]), std::vector<std::string>{"one"});
  const auto sealed = save(alice);
  alice.sweep_content();
  const auto fresh = minus(names(room->files), before);
  ASSERT_EQ(fresh.size(), 1u);
  const std::string shelf = *fresh.begin();
  // The same shelf as the save before wrote it, before the send moved its session on.
  const auto replaced = minus(before, names(room->files));
  ASSERT_EQ(replaced.size(), 1u);
  const std::vector<std::uint8_t> older = then.at(*replaced.begin());
  const std::string other = *minus(names(room->files), fresh).begin();
  const auto original = room->files;
  // The peers as they were then, so that each case's messages follow on from the same place.
  std::vector<std::vector<std::uint8_t>> peers_then;
  for (auto& peer : peers)
    peers_then.push_back(save(peer));
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& other)>
        damage;
  } cases[] = {
      {"missing", nullptr},
      {"one byte short", [](auto& b, const auto&) { b.pop_back(); }},
      {"one bit flipped", [](auto& b, const auto&) { b[b.size() / 2] ^= 0x10; }},
      {"another shelf's bytes", [](auto& b, const auto& o) { b = o; }},
      // A session older than the snapshot names: refused like any other file that is not
      // the one named, never used to send with keys already used.
      {"an older copy of it", [&](auto& b, const auto&) { b = older; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    room->files = original;
    for (std::size_t i = 0; i < kPeers; ++i) {
      auto peer = AppController::from_encrypted_snapshot(fake_transport(relay), peers_then[i], key);
      ASSERT_TRUE(peer);
      peers[i] = std::move(*peer);
    }
    if (c.damage == nullptr)
      room->files.erase(shelf);
    else
      c.damage(room->files.at(shelf), original.at(other));
    AppController back = restore(sealed);
    EXPECT_EQ(back.contacts, alice.contacts);
    const auto again = save(back);
    back.sweep_content();
    EXPECT_NE(plaintext_of(again, key).find(shelf), std::string::npos);
    EXPECT_EQ(room->files.contains(shelf), c.damage != nullptr);
    expect_heard(back, {false, true, true});
    (void)save(back);
    back.sweep_content();
    // Hearing from the others wrote their shelves again: this one is still named.
    EXPECT_EQ(room->files.contains(shelf), c.damage != nullptr);

    // Once, at the end: the fresh session uses the lost peer's card, which it then replaces
    // in the directory, so an earlier state of that peer would take itself for a copy.
    if (&c != &cases[std::size(cases) - 1]) continue;
    // What the lost peer writes meanwhile is asked for again, never dropped without a word.
    ASSERT_EQ(peers[0].handle_command(send_request(alice.client.account_id(), "meanwhile")), kUnit);
    EXPECT_TRUE(hears(back, peers[0], "meanwhile"));
    ASSERT_EQ(back.handle_command(send_request(peers[0].client.account_id(), "anew")), kUnit);
    EXPECT_EQ(texts(peers[0]), std::vector<std::string>{"anew"});
    // The fresh session wrote the shelf again; the file that cannot be read stays named
    // beside it, for what it holds of any other peer on that shelf.
    const auto later = save(back);
    back.sweep_content();
    EXPECT_TRUE(room->files.contains(shelf));
    EXPECT_NE(plaintext_of(later, key).find(shelf), std::string::npos);
  }
}

// A change that falls on a shelf whose file cannot be read now writes the shelf again with
// what the account holds and keeps the unread file named beside it: once the file is back,
// a restart holds what it held and what came since, and the next save folds them into one.
TEST_F(Shelved, AShelfWrittenAgainWhileItsFileIsAwayLosesNothingOnceItIsBack) {
  const auto sealed = save(alice);
  alice.sweep_content();
  const Id first = peers[0].client.account_id();
  const auto contact_file = [&](std::span<const std::uint8_t> snapshot) {
    std::vector<std::string> files;
    auto v = platform::json::parse(plaintext_of(snapshot, key));
    for (const Value& shelf : (*v)["contact_shelves"])
      if (shelf[0].get<std::uint64_t>() == first[0] % 128u)
        for (std::size_t i = 1; i < shelf.size(); ++i)
          files.push_back(shelf[i][0].get<std::string>());
    return files;
  };
  const auto named = contact_file(sealed);
  ASSERT_EQ(named.size(), 1u);
  const std::string file = named[0];
  const auto bytes = room->files.at(file);
  room->files.erase(file);

  AppController away = restore(sealed);
  ASSERT_FALSE(away.contacts.contains(first));
  // A contact added meanwhile whose id falls on the same shelf.
  Id other = first;
  other[31] ^= 1;
  away.contacts.emplace(other, alice.contacts.at(first));
  const auto saved = save(away);
  away.sweep_content();
  const auto written = contact_file(saved);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], file);

  room->files.emplace(file, bytes);
  AppController back = restore(saved);
  EXPECT_EQ(back.contacts.at(first), alice.contacts.at(first));
  EXPECT_TRUE(back.contacts.contains(other));
  const auto folded = save(back);
  back.sweep_content();
  EXPECT_EQ(contact_file(folded).size(), 1u);
  EXPECT_FALSE(room->files.contains(file));
  AppController last = restore(folded);
  EXPECT_TRUE(last.contacts.contains(first));
  EXPECT_TRUE(last.contacts.contains(other));
}

// The snapshot an older copy of the folder holds, opened beside the room as it is now: the
// shelf it names for a peer the account wrote to since was swept, so that peer's session is
// gone and the others' are as they were. Nothing fails: the peer's texts to the account are
// asked for again and arrive, the account's reach the peer over a fresh session, and the
// save and sweep that follow keep what the snapshot names.
TEST_F(Shelved, AnOlderSnapshotOpensAndNoTextIsLostSilently) {
  const auto older = save(alice);
  alice.sweep_content();
  ASSERT_EQ(alice.handle_command(send_request(peers[0].client.account_id(), "one")), kUnit);
  ASSERT_EQ(texts(peers[0]), std::vector<std::string>{"one"});
  ASSERT_EQ(peers[0].handle_command(send_request(alice.client.account_id(), "heard")), kUnit);
  ASSERT_EQ(texts(alice), std::vector<std::string>{"heard"});
  (void)save(alice);
  alice.sweep_content();

  AppController back = restore(older);
  EXPECT_EQ(back.contacts, alice.contacts);
  EXPECT_FALSE(back.client.has_session(peers[0].client.account_id()));
  ASSERT_EQ(peers[0].handle_command(send_request(alice.client.account_id(), "to the old copy")),
            kUnit);
  EXPECT_TRUE(hears(back, peers[0], "to the old copy"));
  expect_heard(back, {true, true, true});
  const auto again = save(back);
  back.sweep_content();
  for (const std::string& shelf : shelf_files(plaintext_of(again, key)))
    EXPECT_TRUE(room->files.contains(shelf));
}

// Opened but not yet given its room, the account has not read its shelves: no save and no
// backup is made, which would leave them out. Given the room, a backup holds the whole
// account in one file, in the form earlier builds read.
TEST_F(Shelved, NothingIsSavedBeforeTheShelvesAreRead) {
  const auto sealed = save(alice);
  auto opened = AppController::from_encrypted_snapshot(fake_transport(relay), sealed, key);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->to_encrypted_snapshot(key));
  EXPECT_FALSE(opened->to_encrypted_snapshot(key, AppController::Content::Inline));
  EXPECT_FALSE(opened->client.has_session(peers[0].client.account_id()));

  opened->set_content_store(room);
  auto whole = opened->to_encrypted_snapshot(key, AppController::Content::Inline);
  ASSERT_TRUE(whole);
  const std::string text = plaintext_of(*whole, key);
  EXPECT_TRUE(text.starts_with("{\"format\":1,\"client_pickle\":{"));
  EXPECT_NE(text.find("pq_kem"), std::string::npos);
  EXPECT_TRUE(shelf_files(text).empty());
  auto alone = AppController::from_encrypted_snapshot(fake_transport(relay), *whole, key);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->contacts, alice.contacts);
  expect_heard(*alone, {true, true, true});
}

// A save whose shelves were written but whose snapshot never was (a kill in between): the
// earlier snapshot opens with every session it had, and the sweep takes the new files.
TEST_F(Shelved, ShelvesWrittenWithoutTheirSnapshotAreSwept) {
  const auto first = save(alice);
  alice.sweep_content();
  const auto files = room->files;
  ASSERT_EQ(alice.handle_command(send_request(peers[2].client.account_id(), "lost")), kUnit);
  (void)save(alice);
  ASSERT_GT(room->files.size(), files.size());

  AppController back = restore(first);
  back.sweep_content();
  EXPECT_EQ(room->files, files);
  for (const auto& peer : peers)
    EXPECT_TRUE(back.client.has_session(peer.client.account_id()));
}

// Read on demand, a restart reads no shelf until a command reaches a peer on it: a send
// reads its peer's shelf alone, and its save writes that shelf again and keeps the others'
// files as they were. A card set without reading its shelf first keeps the shelf's others,
// and anything that may reach anyone (a poll, a backup) reads them all. Across each step
// a restart finds every session, and the last one sends on them.
TEST_F(Shelved, PartsAreReadWhenACommandReachesThem) {
  const auto first = save(alice);
  alice.sweep_content();
  const auto on_demand = [&](std::span<const std::uint8_t> sealed) {
    auto back = AppController::from_encrypted_snapshot(fake_transport(relay), sealed, key);
    EXPECT_TRUE(back);
    back->set_content_store(room, AppController::Reading::OnDemand);
    return std::move(*back);
  };
  const auto sessions = [](const AppController& c, const std::array<AppController, kPeers>& of) {
    std::vector<bool> out;
    for (const auto& peer : of)
      out.push_back(c.client.has_session(peer.client.account_id()));
    return out;
  };
  AppController back = on_demand(first);
  // What the first screens ask for reaches nobody's session or card.
  for (const std::string& request :
       {cmd("account_id"), cmd("conversations"), cmd("history", arg("peer", id_of(peers[0])))})
    EXPECT_EQ(answer(back, request)["ok"], true) << request;
  EXPECT_EQ(sessions(back, peers), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(back.contacts.empty());

  const auto files = names(room->files);
  ASSERT_EQ(back.handle_command(send_request(peers[1].client.account_id(), "one")), kUnit);
  EXPECT_EQ(sessions(back, peers), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(texts(peers[1]), std::vector<std::string>{"one"});
  const auto second = save(back);
  back.sweep_content();
  EXPECT_EQ(minus(files, names(room->files)).size(), 1u);
  EXPECT_EQ(minus(names(room->files), files).size(), 1u);
  EXPECT_EQ(shelf_files(plaintext_of(second, key)), names(room->files));
  // Each restart below comes from the same sessions, so only the last one sends on them.
  EXPECT_EQ(sessions(restore(second), peers), (std::vector<bool>{true, true, true}));

  // As a host or tool writing the state directly might: a card lands on a shelf not read,
  // beside peer 0's (shelves go by the id's first bytes).
  AppController direct = on_demand(second);
  Id beside = peers[2].client.account_id();
  beside[0] = peers[0].client.account_id()[0];
  beside[1] = peers[0].client.account_id()[1];
  auto contacts = alice.contacts;
  contacts.emplace(beside, alice.contacts.at(peers[2].client.account_id()));
  direct.contacts.insert_or_assign(beside, contacts.at(beside));
  const auto third = save(direct);
  direct.sweep_content();
  AppController after_card = restore(third);
  EXPECT_EQ(sessions(after_card, peers), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(after_card.contacts, contacts);

  // The same for a session: the one set before its shelf was read is the one kept.
  const auto parts_of = [&](const AppController& c, const Id& peer) {
    std::vector<std::uint8_t> out;
    c.client.write_peer_parts(key, std::vector<Id>{peer}, [&](std::span<const std::uint8_t> piece) {
      out.insert(out.end(), piece.begin(), piece.end());
    });
    return out;
  };
  const Id first_peer = peers[0].client.account_id();
  AppController fresh = on_demand(third);
  ASSERT_TRUE(
      fresh.client.initiate(alice.contacts.at(first_peer), platform::crypto::as_bytes("x")));
  const auto started = parts_of(fresh, first_peer);
  const auto fourth = save(fresh);
  EXPECT_EQ(parts_of(restore(fourth), first_peer), started);
  EXPECT_NE(parts_of(restore(third), first_peer), started);

  AppController polled = on_demand(third);
  EXPECT_EQ(answer(polled, cmd("poll"))["ok"], true);
  EXPECT_EQ(sessions(polled, peers), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(polled.contacts, contacts);
  AppController backed = on_demand(third);
  auto whole = backed.to_encrypted_snapshot(key, AppController::Content::Inline);
  ASSERT_TRUE(whole);
  auto alone = AppController::from_encrypted_snapshot(fake_transport(relay), *whole, key);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->contacts, contacts);
  expect_heard(*alone, {true, true, true});
}

// What only this form may hold is refused where it does not belong: both forms of the
// client, shelves beside the whole client, shelves out of order or named twice.
TEST_F(Shelved, MisplacedShelvesAreRefused) {
  const std::string text = plaintext_of(save(alice), key);
  const std::string whole =
      plaintext_of(*alice.to_encrypted_snapshot(key, AppController::Content::Inline), key);
  auto parsed = platform::json::parse(text);
  ASSERT_TRUE(parsed);
  ASSERT_GE((*parsed)["peer_shelves"].size(), 2u);
  const auto opens = [&](const std::string& plain) {
    return AppController::from_encrypted_snapshot(
               fake_transport(relay), client::seal_blob(key, platform::crypto::as_bytes(plain)),
               key)
        .ok();
  };
  ASSERT_TRUE(opens(text));
  ASSERT_TRUE(opens(whole));
  Value reversed = *parsed;
  std::reverse(reversed["peer_shelves"].begin(), reversed["peer_shelves"].end());
  Value twice = *parsed;
  twice["peer_shelves"][1][0] = twice["peer_shelves"][0][0];
  const std::string shelves = ",\"peer_shelves\":" + (*parsed)["peer_shelves"].dump() + "}";
  const std::string cases[] = {
      "{\"client_pickle\":\"AAAA\"," + text.substr(1),
      whole.substr(0, whole.size() - 1) + shelves,
      reversed.dump(),
      twice.dump(),
  };
  for (const std::string& c : cases)
    EXPECT_FALSE(opens(c)) << c.substr(0, 80);
}

std::vector<std::uint8_t> vector_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "run from the package folder";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The account in two conversations of snapshot_v3_sessions.bin as the first build with
// shelves saved it, its room's files beside it: it keeps opening, sends on both sessions and
// keeps them through a save.
TEST(ShelvesVectors, CheckedInSnapshotWithShelvesStillOpens) {
  const auto bytes = vector_bytes("tests/vectors/snapshot_shelves_v4.bin");
  const auto key_bytes = vector_bytes("tests/vectors/snapshot_v3_sessions.key");
  ASSERT_EQ(key_bytes.size(), 32u);
  Key key;
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  // A copy of the room: the save below writes into it.
  const auto base = std::filesystem::temp_directory_path() /
                    ("orvalin-shelves-" + hex_encode_vec(platform::crypto::random_array<8>()));
  std::filesystem::create_directory(base);
  std::filesystem::copy("tests/vectors/files_v4", base / "files");
  auto relay = std::make_shared<FakeRelay>();
  auto opened = AppController::from_encrypted_snapshot(fake_transport(relay), bytes, key);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->contacts.empty());
  opened->set_content_store(folder_content_store(base / "files"));
  ASSERT_EQ(opened->contacts.size(), 2u);
  EXPECT_GE(opened->log.size(), 4u);
  for (const auto& [peer, card] : opened->contacts) {
    EXPECT_TRUE(opened->client.has_session(peer));
    EXPECT_TRUE(opened->client.send(peer, platform::crypto::as_bytes("after the restore")).ok());
  }
  auto sealed = opened->to_encrypted_snapshot(key);
  ASSERT_TRUE(sealed);
  auto again = AppController::from_encrypted_snapshot(fake_transport(relay), *sealed, key);
  ASSERT_TRUE(again);
  again->set_content_store(folder_content_store(base / "files"));
  EXPECT_EQ(again->contacts, opened->contacts);
  for (const auto& [peer, card] : again->contacts)
    EXPECT_TRUE(again->client.send(peer, platform::crypto::as_bytes("after a save")).ok());
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace orvalin::app

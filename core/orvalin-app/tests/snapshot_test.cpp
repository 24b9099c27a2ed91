#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "strangers.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;
using Key = std::array<std::uint8_t, 32>;

Key test_key(std::uint8_t fill = 0x42) {
  Key k;
  k.fill(fill);
  return k;
}

class Snapshot : public ::testing::Test {
 protected:
  AppController fresh() { return AppController::create(testing::fake_transport(relay)); }

  Result<AppController, AppError> restore(std::span<const std::uint8_t> bytes,
                                          const Key& key = test_key()) {
    return AppController::from_encrypted_snapshot(testing::fake_transport(relay), bytes, key);
  }

  std::vector<std::uint8_t> save(AppController& c, const Key& key = test_key()) {
    auto bytes = c.to_encrypted_snapshot(key);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>();
  }

  // The snapshot's JSON, for tests that inspect or rewrite it.
  Value open(std::span<const std::uint8_t> bytes) {
    auto plain = client::open_blob(test_key(), bytes);
    EXPECT_TRUE(plain);
    auto v = platform::json::parse(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    EXPECT_TRUE(v);
    return *v;
  }
  std::vector<std::uint8_t> seal_text(const std::string& text) {
    return client::seal_blob(test_key(),
                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  std::vector<std::uint8_t> seal(const Value& v) { return seal_text(platform::json::dump(v)); }

  std::shared_ptr<testing::FakeRelay> relay = std::make_shared<testing::FakeRelay>();
};

TEST_F(Snapshot, NewControllerWritesEveryFieldInOrder) {
  AppController c = fresh();
  const Value v = open(save(c));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"client_pickle", "contacts", "log", "seq", "last_receive_ok",
                                      "muted", "blocked", "disappearing", "kt_vrf_pin",
                                      "kt_log_pin", "verified", "aliases", "my_username", "outbox",
                                      "send_read_receipts", "pinned", "mls_state", "groups"}));
  // The client's pickle text, which the snapshot's seal protects.
  ASSERT_TRUE(v["client_pickle"].is_object());
  EXPECT_EQ(v["client_pickle"].begin().key(), "identity");
  for (const char* key : {"contacts", "log", "muted", "blocked", "disappearing", "verified",
                          "aliases", "outbox", "pinned", "groups"})
    EXPECT_EQ(v[key], Value::array()) << key;
  EXPECT_EQ(v["seq"], 0);
  EXPECT_EQ(v["last_receive_ok"], true);
  EXPECT_EQ(v["send_read_receipts"], true);
  for (const char* key : {"kt_vrf_pin", "kt_log_pin", "my_username", "mls_state"})
    EXPECT_TRUE(v[key].is_null()) << key;

  auto back = restore(save(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client.account_id(), c.client.account_id());
  // Earlier versions held the client's own sealed blob there, as a byte string.
  Value earlier = v;
  earlier["client_pickle"] = platform::crypto::to_base64(c.client.to_encrypted_pickle(test_key()));
  auto opened = restore(seal(earlier));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->client.account_id(), c.client.account_id());
}

TEST_F(Snapshot, RoundTripKeepsEveryPersistedField) {
  AppController c = fresh();
  AppController peer = fresh();
  const Id peer_id = peer.client.account_id();
  c.contacts.emplace(peer_id, peer.client.publish_card());
  c.push_message(Direction::Outgoing, peer_id, "hello\n\"x\"", std::nullopt, std::nullopt);
  c.push_message(Direction::Incoming, id_of(5), "g", Attachment{"f.bin", "a/b", "AAE="}, "from");
  c.log[0].delivered = c.log[0].read = true;
  c.log[0].digest = body_digest({});
  c.log[0].timer = 3600;
  c.log[1].text = std::string("bad \xFF utf8 stays readable");
  c.last_receive_ok = false;
  c.muted = {id_of(1), id_of(2)};
  c.blocked = {id_of(3)};
  c.disappearing = {{id_of(1), 60}, {id_of(4), std::numeric_limits<std::uint64_t>::max()}};
  c.disappearing_peer = {{id_of(1), 0}};
  c.kt_vrf_pin = std::vector<std::uint8_t>{1, 2, 3};
  c.kt_log_pin = id_of(7);
  c.verified = {peer_id};
  c.aliases = {{peer_id, "alice"}};
  c.my_username = "me";
  c.outbox = {{peer_id, {9, 8, 7}, 1}, {id_of(2), {}, 2}};
  c.send_read_receipts = false;
  c.pinned = {id_of(6)};
  GroupMeta g{"team", peer_id, {peer_id, c.client.account_id()}, {id_of(8)}, true};
  c.groups = {{id_of(9), g}};
  c.group_cards = {id_of(10)};
  c.held_invitations = {{{id_of(11), id_of(12)}, {1700000000, "crew"}}};
  c.started_offline = {{peer_id, id_of(13)}};
  c.awaiting_sender_card = {{id_of(14), {1, 2, 3}, 0}};
  const Id envelope = id_of(15);
  c.sent_texts = {{peer_id, {envelope.begin(), envelope.end()}, 1}};
  c.unopened_envelopes = {id_of(16)};
  c.written_under = {{peer_id, {'a', 'b'}, 3600}};
  c.started_unheard = {peer_id};
  c.again_due = {peer_id};
  c.again_named = {peer_id};
  c.dirty = true;
  c.dirty_peers = {"x"};
  c.read_upto_sent = {{peer_id, 5}};

  auto back = restore(save(c));
  ASSERT_TRUE(back);
  AppController& r = *back;
  EXPECT_EQ(r.client.account_id(), c.client.account_id());
  EXPECT_EQ(r.contacts, c.contacts);
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.log[0], c.log[0]);
  EXPECT_EQ(r.log[1].text, "bad \xEF\xBF\xBD utf8 stays readable");
  EXPECT_EQ(r.log[1].att, c.log[1].att);
  EXPECT_EQ(r.log[1].from, "from");
  EXPECT_EQ(r.seq, 2u);
  EXPECT_FALSE(r.last_receive_ok);
  EXPECT_EQ(r.muted, c.muted);
  EXPECT_EQ(r.blocked, c.blocked);
  EXPECT_EQ(r.disappearing, c.disappearing);
  EXPECT_EQ(r.disappearing_peer, c.disappearing_peer);
  EXPECT_EQ(r.kt_vrf_pin, c.kt_vrf_pin);
  EXPECT_EQ(r.kt_log_pin, c.kt_log_pin);
  EXPECT_EQ(r.verified, c.verified);
  EXPECT_EQ(r.aliases, c.aliases);
  EXPECT_EQ(r.my_username, c.my_username);
  EXPECT_EQ(r.outbox, c.outbox);
  EXPECT_FALSE(r.send_read_receipts);
  EXPECT_EQ(r.pinned, c.pinned);
  EXPECT_EQ(r.groups, c.groups);
  EXPECT_EQ(r.group_cards, c.group_cards);
  EXPECT_EQ(r.held_invitations, c.held_invitations);
  EXPECT_EQ(r.started_offline, c.started_offline);
  EXPECT_EQ(r.awaiting_sender_card, c.awaiting_sender_card);
  EXPECT_EQ(r.sent_texts, c.sent_texts);
  EXPECT_EQ(r.unopened_envelopes, c.unopened_envelopes);
  EXPECT_EQ(r.written_under, c.written_under);
  EXPECT_EQ(r.started_unheard, c.started_unheard);
  EXPECT_EQ(r.again_due, c.again_due);
  EXPECT_EQ(r.again_named, c.again_named);
  EXPECT_EQ(r.written_to, (std::map<Id, std::uint64_t>{{peer_id, 0}}));
  // Runtime-only state never survives.
  EXPECT_FALSE(r.dirty);
  EXPECT_TRUE(r.dirty_peers.empty());
  EXPECT_TRUE(r.read_upto_sent.empty());
  // The restored counter continues the numbering.
  EXPECT_EQ(r.push_message(Direction::Incoming, id_of(1), "", std::nullopt, std::nullopt).seq, 2u);
}

TEST_F(Snapshot, FieldsOneToFiveAloneRestoreWithDefaults) {
  AppController c = fresh();
  Value full = open(save(c));
  Value minimal = Value::object();
  for (const char* key : {"client_pickle", "contacts", "log", "seq", "last_receive_ok"})
    minimal[key] = full[key];
  minimal["unknown_future_field"] = Value::array({1, Value::object({{"a", nullptr}})});
  auto back = restore(seal(minimal));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->muted.empty() && back->blocked.empty() && back->disappearing.empty() &&
              back->verified.empty() && back->aliases.empty() && back->pinned.empty() &&
              back->groups.empty() && back->outbox.empty());
  EXPECT_FALSE(back->kt_vrf_pin || back->kt_log_pin || back->my_username);
  EXPECT_TRUE(back->send_read_receipts);
}

TEST_F(Snapshot, MalformedContentIsRefused) {
  AppController c = fresh();
  const Value full = open(save(c));
  const auto without = [&](const char* key) {
    Value v = full;
    v.erase(key);
    return platform::json::dump(v);
  };
  const auto with = [&](const char* key, const std::string& value) {
    Value v = full;
    v[key] = Value::parse(value);
    return platform::json::dump(v);
  };
  std::string pickle_twice = platform::json::dump(full);
  pickle_twice.insert(1, R"("client_pickle":[1],)");
  std::string seq_twice = platform::json::dump(full);
  seq_twice.insert(1, R"("seq":0,)");
  Value id32 = platform::json::from_bytes(id_of(1));
  const std::string refused[] = {
      without("client_pickle"),
      without("contacts"),
      without("log"),
      without("seq"),
      without("last_receive_ok"),
      pickle_twice,
      seq_twice,
      with("seq", "-1"),
      with("seq", "1.0"),
      with("last_receive_ok", "null"),
      with("client_pickle", "[1,2,3]"),
      with("contacts", "{}"),
      with("contacts", "[[" + id32.dump() + "]]"),
      with("contacts", "[[" + id32.dump() + ",{}]]"),
      with("muted", "[[1,2]]"),
      with("muted", "null"),
      with("disappearing", "[[" + id32.dump() + ",-1]]"),
      with("kt_log_pin", "[1,2]"),
      with("aliases", "[[" + id32.dump() + ",5]]"),
      with("my_username", "7"),
      with("outbox", "[[1]]"),
      with("send_read_receipts", "null"),
      with("groups", "[[" + id32.dump() + ",{\"name\":\"n\"}]]"),
      with("group_cards", "[[1,2]]"),
      with("held_invitations", "[[" + id32.dump() + "," + id32.dump() + ",1]]"),
      with("held_invitations", "[[" + id32.dump() + "," + id32.dump() + ",1,2]]"),
      with("started_offline", "[[" + id32.dump() + ",[1,2]]]"),
      // Not a state blob the group engine can import.
      with("mls_state", "[1,2,3]"),
      "[]",
      "",
      platform::json::dump(full) + "x",
      platform::json::dump(full) + std::string("\0x", 2),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 120));
    auto back = restore(seal_text(text));
    ASSERT_FALSE(back);
    EXPECT_EQ(display_text(back.error()), "encrypted snapshot could not be restored");
  }
}

TEST_F(Snapshot, GroupEngineStateTravelsInMlsState) {
  AppController c = fresh();
  const auto account = c.client.account_id();
  auto engine = mls::MlsEngine::create(account);
  ASSERT_TRUE(engine);
  const mls::GroupId group = id_of(0x77);
  ASSERT_TRUE(engine->create_group(group));
  c.mls.emplace(std::move(*engine));

  const auto bytes = save(c);
  EXPECT_TRUE(open(bytes)["mls_state"].is_string());
  auto back = restore(bytes);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->mls.has_value());
  auto roster = back->mls->roster(group);
  ASSERT_TRUE(roster);
  ASSERT_EQ(roster->size(), 1u);
  EXPECT_TRUE(std::equal(account.begin(), account.end(), (*roster)[0].begin(), (*roster)[0].end()));
  // Saving the restored controller writes the same group state again.
  EXPECT_EQ(open(save(*back))["mls_state"], open(bytes)["mls_state"]);
}

TEST_F(Snapshot, LaterEntryOfARepeatedIdWins) {
  AppController c = fresh();
  AppController a = fresh();
  AppController b = fresh();
  Value v = open(save(c));
  const Value id = platform::json::from_bytes(id_of(1));
  const auto card_json = [](AppController& x) {
    const auto bytes = x.client.publish_card().to_json();
    return *platform::json::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  const Value first = card_json(a);
  const Value second = card_json(b);
  v["contacts"] = Value::array({Value::array({id, first}), Value::array({id, second})});
  v["muted"] = Value::array({id, id});
  v["aliases"] = Value::array({Value::array({id, "one"}), Value::array({id, "two"})});
  auto back = restore(seal(v));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->contacts.size(), 1u);
  EXPECT_EQ(back->contacts.begin()->second.bundle.account_id, b.client.account_id());
  EXPECT_EQ(back->muted.size(), 1u);
  EXPECT_EQ(back->aliases.at(id_of(1)), "two");
}

TEST_F(Snapshot, SealedBytesResistTampering) {
  AppController c = fresh();
  const auto bytes = save(c);
  const auto again = save(c);
  EXPECT_NE(bytes, again);
  EXPECT_TRUE(restore(again));

  Key wrong = test_key();
  wrong[31] ^= 1;
  EXPECT_FALSE(restore(bytes, wrong));
  for (std::size_t i :
       {std::size_t{0}, std::size_t{23}, std::size_t{24}, bytes.size() / 2, bytes.size() - 1}) {
    auto flipped = bytes;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(restore(flipped)) << i;
  }
  EXPECT_FALSE(restore(std::span(bytes).first(bytes.size() - 1)));
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(restore(longer));
  EXPECT_FALSE(restore({}));
  EXPECT_FALSE(restore(std::span(bytes).first(39)));
}

TEST_F(Snapshot, SaveChangesNothing) {
  AppController c = fresh();
  c.dirty = false;
  c.dirty_peers = {"p"};
  (void)save(c);
  EXPECT_FALSE(c.dirty);
  EXPECT_EQ(c.dirty_peers.size(), 1u);
}

// A checked-in vector's bytes; empty when it cannot be read.
std::vector<std::uint8_t> vector_file(const std::string& name) {
  std::ifstream in("tests/vectors/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A snapshot of format version 1 with every field set, written once by an earlier build; it
// must keep loading.
TEST_F(Snapshot, CheckedInVersion1BlobStillLoads) {
  const std::vector<std::uint8_t> bytes = vector_file("snapshot_v1.bin");
  ASSERT_FALSE(bytes.empty()) << "run from the package folder";
  auto back = restore(bytes, test_key(0x5a));
  ASSERT_TRUE(back);
  // Its one card is a contact the user added.
  EXPECT_EQ(answer(*back, R"({"cmd":"contacts"})")["result"]["contacts"].size(), 1u);
  const AppController& r = *back;
  EXPECT_EQ(hex_encode(r.client.account_id()).size(), 64u);
  EXPECT_EQ(r.contacts.size(), 1u);
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.log[0].text, "hello");
  EXPECT_TRUE(r.log[0].delivered);
  EXPECT_EQ(r.log[1].att, (Attachment{"f.bin", "application/octet-stream", "AAE="}));
  EXPECT_EQ(r.log[1].from, std::string(64, 'b'));
  EXPECT_EQ(r.seq, 2u);
  EXPECT_FALSE(r.last_receive_ok);
  EXPECT_EQ(r.muted, (std::set<Id>{id_of(1)}));
  EXPECT_EQ(r.blocked, (std::set<Id>{id_of(2)}));
  EXPECT_EQ(r.disappearing.at(id_of(3)), 3600u);
  EXPECT_EQ(r.kt_vrf_pin, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(r.kt_log_pin, id_of(4));
  EXPECT_EQ(r.verified, (std::set<Id>{id_of(5)}));
  EXPECT_EQ(r.aliases.at(id_of(5)), "alice");
  EXPECT_EQ(r.my_username, "me");
  ASSERT_EQ(r.outbox.size(), 1u);
  EXPECT_EQ(r.outbox[0], (OutboxEntry{id_of(5), {1, 2}, 0}));
  EXPECT_FALSE(r.send_read_receipts);
  EXPECT_EQ(r.pinned, (std::set<Id>{id_of(6)}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups.at(id_of(7)).name, "team");
  EXPECT_EQ(r.groups.at(id_of(7)).pending, (std::vector<Id>{id_of(8)}));
  // Its one message out was to an account it never added.
  EXPECT_EQ(r.written_to, (std::map<Id, std::uint64_t>{{id_of(5), 0}}));
}

// A snapshot with the later fields a poll fills, written before the account kept who the
// user has written to; it must keep loading.
TEST_F(Snapshot, CheckedInLaterFieldsBlobStillLoads) {
  std::ifstream in("tests/vectors/snapshot_v1_later_fields.bin", std::ios::binary);
  ASSERT_TRUE(in) << "run from the package folder";
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  auto back = restore(bytes, test_key(0x5b));
  ASSERT_TRUE(back);
  const AppController& r = *back;
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.log[1].text, "hi");
  ASSERT_EQ(r.owed_receipts.size(), 1u);
  EXPECT_EQ(r.owed_receipts[0].peer, id_of(0x22));
  ASSERT_EQ(r.partial_attachments.size(), 1u);
  EXPECT_EQ(r.partial_attachments.begin()->second.received, 4u);
  // Who it wrote to comes from its log, once; then the record stands apart from the log.
  EXPECT_EQ(r.written_to, (std::map<Id, std::uint64_t>{{id_of(0x21), 1}}));
  auto& opened = *back;
  EXPECT_EQ(opened.handle_command(cmd("clear_history", arg("peer", hex_encode(id_of(0x21))))),
            kUnit);
  auto again = restore(save(opened));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->written_to, r.written_to);
  EXPECT_FALSE(detail::is_stranger(*again, id_of(0x21)));
}

// A snapshot written before timers waited for the peer's answer: its timer keeps covering
// the peer's messages from where it covers the own ones, and what waits still waits.
TEST_F(Snapshot, CheckedInTimerBlobStillLoads) {
  const std::vector<std::uint8_t> bytes = vector_file("snapshot_timer_v1.bin");
  ASSERT_FALSE(bytes.empty()) << "run from the package folder";
  auto back = restore(bytes, test_key(0x5b));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->contacts.size(), 1u);
  const Id peer = back->contacts.begin()->first;
  EXPECT_EQ(back->disappearing.at(peer), 3600u);
  EXPECT_TRUE(back->disappearing_from.empty());
  EXPECT_TRUE(back->disappearing_peer.empty());
  ASSERT_EQ(back->log.size(), 2u);
  EXPECT_EQ(back->log[0].timer, 0u);
  EXPECT_EQ(back->log[1].timer, 3600u);
  EXPECT_TRUE(back->log[1].pending);
  ASSERT_EQ(back->outbox.size(), 1u);
  EXPECT_EQ(back->groups.size(), 1u);
  for (ChatMessage& m : back->log.edit_all())
    m.ts -= 7200;
  (void)answer(*back, R"({"cmd":"poll"})");
  ASSERT_EQ(back->log.size(), 1u);
  EXPECT_EQ(back->log[0].text, "before");
}

// A snapshot written before messages kept their timer: each message keeps the expiry that
// build gave it, and a timer still waiting for the peer's answer covers nothing of the
// peer's until the answer comes, also what arrives after the restart.
TEST_F(Snapshot, CheckedInTimerBlobOfTheBuildBeforeStillLoads) {
  const std::vector<std::uint8_t> bytes = vector_file("snapshot_timer_v2.bin");
  ASSERT_FALSE(bytes.empty()) << "run from the package folder";
  auto back = restore(bytes, test_key(0x5b));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->disappearing_from.empty() && back->disappearing_from_peer.empty());
  ASSERT_EQ(back->log.size(), 6u);
  const Id waiting = *parse_id(back->log[0].peer);
  EXPECT_EQ(back->disappearing_peer, (std::map<Id, std::uint64_t>{{waiting, 0}}));
  back->push_message(Direction::Incoming, waiting, "w later", std::nullopt, std::nullopt);
  std::vector<std::pair<std::string, std::uint64_t>> timers;
  for (ChatMessage& m : back->log.edit_all()) {
    timers.emplace_back(m.text, m.timer);
    m.ts -= 7200;
  }
  EXPECT_EQ(timers, (std::vector<std::pair<std::string, std::uint64_t>>{{"w before", 0},
                                                                        {"a before", 0},
                                                                        {"w mine", 3600},
                                                                        {"a mine", 3600},
                                                                        {"w theirs", 0},
                                                                        {"a theirs", 3600},
                                                                        {"w later", 0}}));
  (void)answer(*back, R"({"cmd":"poll"})");
  std::vector<std::string> kept;
  for (const ChatMessage& m : back->log)
    kept.push_back(m.text);
  EXPECT_EQ(kept, (std::vector<std::string>{"w before", "a before", "w theirs", "w later"}));
}

// A snapshot with a first message kept for its sender's card, written before such envelopes
// noted the timer they came under: it opens, the envelope is filed once the card comes, under
// the timer of then as that build filed it, and nothing waits for a text's timer.
TEST_F(Snapshot, CheckedInSetAsideBlobOfTheBuildBeforeStillLoads) {
  const std::vector<std::uint8_t> bytes = vector_file("snapshot_set_aside_v1.bin");
  const std::vector<std::uint8_t> card = vector_file("snapshot_set_aside_v1.card");
  ASSERT_FALSE(bytes.empty() || card.empty()) << "run from the package folder";
  auto back = restore(bytes, test_key(0x5b));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->awaiting_sender_card.size(), 1u);
  const Id writer = back->awaiting_sender_card[0].peer;
  EXPECT_EQ(back->awaiting_sender_card[0].seq, 0u);
  EXPECT_TRUE(back->written_under.empty());
  relay->cards[writer] = card;
  const Value messages = answer(*back, R"({"cmd":"poll"})")["result"]["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], "kept");
  EXPECT_TRUE(back->awaiting_sender_card.empty());
  EXPECT_EQ(back->log.back().timer, 3600u);
}

// Group traffic kept for a member's session started offline, as the build before sessions
// started from the directory's card were marked too, and requests to send again saved, saved
// it: it opens with the copies and the mark, nothing else marked, and marks set now survive
// a save.
TEST_F(Snapshot, CheckedInBlobWithOfflineCopiesStillLoads) {
  const std::vector<std::uint8_t> bytes = vector_file("snapshot_copies_v3.bin");
  ASSERT_FALSE(bytes.empty()) << "run from the package folder";
  const Key key = test_key(0x5b);
  auto opened = restore(bytes, key);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->contacts.size(), 1u);
  const Id member = opened->contacts.begin()->first;
  EXPECT_EQ(opened->started_offline,
            (std::map<Id, std::array<std::uint8_t, 32>>{{member, id_of(9)}}));
  ASSERT_EQ(opened->offline_copies.size(), 1u);
  EXPECT_EQ(opened->offline_copies[0].peer, member);
  EXPECT_EQ(opened->offline_copies[0].ciphertext, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(opened->started_unheard.empty());
  EXPECT_TRUE(opened->again_due.empty() && opened->again_named.empty());
  opened->started_unheard.insert(member);
  opened->again_due.insert(member);
  opened->again_named.insert(member);
  auto again = restore(save(*opened, key), key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->started_unheard, std::set<Id>{member});
  EXPECT_EQ(again->again_due, std::set<Id>{member});
  EXPECT_EQ(again->again_named, std::set<Id>{member});
  EXPECT_EQ(again->offline_copies.size(), 1u);
}

// An account in live conversations, saved by the build that wrote every byte string as an
// array of numbers: it opens with its sessions, group state, outbox and owed receipt, and
// keeps them through a save in the current form.
TEST_F(Snapshot, CheckedInVersion1BlobWithSessionsStillLoads) {
  std::ifstream in("tests/vectors/snapshot_v1_sessions.bin", std::ios::binary);
  ASSERT_TRUE(in) << "run from the package folder";
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const Key key = test_key(0x5b);
  auto opened = restore(bytes, key);
  ASSERT_TRUE(opened);
  auto again = restore(save(*opened, key), key);
  ASSERT_TRUE(again);
  for (const AppController* c : {&*opened, &*again}) {
    ASSERT_EQ(c->contacts.size(), 1u);
    const Id bob = c->contacts.begin()->first;
    EXPECT_TRUE(c->client.has_session(bob));
    EXPECT_TRUE(c->mls);
    EXPECT_EQ(c->groups.size(), 1u);
    EXPECT_TRUE(std::any_of(c->log.begin(), c->log.end(),
                            [](const ChatMessage& m) { return m.text == "hello alice"; }));
    ASSERT_EQ(c->outbox.size(), 1u);
    ASSERT_EQ(c->owed_receipts.size(), 1u);
    EXPECT_EQ(c->outbox[0].ciphertext.size(), 2400u);
    EXPECT_EQ(c->owed_receipts[0].ciphertext, c->outbox[0].ciphertext);
    EXPECT_EQ(c->owed_receipts[0].peer, bob);
  }
}

// An account in two conversations as the build before sessions were kept as text saved it:
// the client pickle a sealed blob in base64, each session in it a sealed pickle of its own.
// It opens under the key beside it, sends on both sessions, and keeps them through a save
// in the current form.
TEST_F(Snapshot, CheckedInVersion3BlobWithSessionsStillLoads) {
  const std::vector<std::uint8_t> bytes = vector_file("snapshot_v3_sessions.bin");
  const std::vector<std::uint8_t> key_bytes = vector_file("snapshot_v3_sessions.key");
  ASSERT_FALSE(bytes.empty()) << "run from the package folder";
  ASSERT_EQ(key_bytes.size(), 32u);
  Key key;
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  auto opened = restore(bytes, key);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->contacts.size(), 2u);
  const std::size_t logged = opened->log.size();
  EXPECT_GE(logged, 4u);
  for (const auto& [peer, card] : opened->contacts) {
    EXPECT_TRUE(opened->client.has_session(peer));
    EXPECT_TRUE(opened->client.send(peer, platform::crypto::as_bytes("after the restore")).ok());
  }
  auto again = restore(save(*opened, key), key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->client.account_id(), opened->client.account_id());
  EXPECT_EQ(again->log.size(), logged);
  for (const auto& [peer, card] : again->contacts) {
    EXPECT_EQ(card, opened->contacts.at(peer));
    EXPECT_TRUE(again->client.send(peer, platform::crypto::as_bytes("after a save")).ok());
  }
}

// A parsed snapshot text as this version writes it: every byte string (an array of numbers
// 0..=255, none empty in the blob) as its base64 string, the contacts' cards' too.
Value with_byte_strings(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = with_byte_strings(it.value());
    return out;
  }
  if (!v.is_array()) return v;
  const bool bytes = !v.empty() && std::all_of(v.begin(), v.end(), [](const Value& e) {
    return e.is_number_unsigned() && e.get<std::uint64_t>() <= 255;
  });
  if (bytes) return platform::crypto::to_base64(*platform::json::to_bytes(v));
  Value out = Value::array();
  for (const Value& e : v)
    out.push_back(with_byte_strings(e));
  return out;
}

// The checked-in blob, opened and saved again, gives the same text byte for byte but for
// what its timers cover and who it wrote to, which the restore adds, and its byte strings,
// which are written in base64; once as it is, and once with the fields that are written
// only when they hold something. The client pickle is sealed again under a fresh nonce (and
// its account inside it too), so it is left out of the comparison and checked by the
// account it restores.
TEST_F(Snapshot, CheckedInVersion1BlobSavesBackByteForByte) {
  std::ifstream in("tests/vectors/snapshot_v1.bin", std::ios::binary);
  ASSERT_TRUE(in) << "run from the package folder";
  const std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  const Key key = test_key(0x5a);
  const auto text_of = [&](std::span<const std::uint8_t> sealed) {
    auto plain = client::open_blob(key, sealed);
    EXPECT_TRUE(plain);
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  };
  // Everything after the pickle, which is the first member: a base64 string as earlier
  // versions wrote it, an object as this one does.
  const auto after_pickle = [](const std::string& text) {
    constexpr std::string_view kStart = "{\"client_pickle\":";
    EXPECT_TRUE(text.starts_with(kStart));
    platform::json::Reader r(std::string_view(text).substr(kStart.size()));
    std::string_view pickle;
    EXPECT_TRUE(r.raw(pickle));
    return text.substr(kStart.size() + pickle.size());
  };
  // Thirty-two bytes of one value, as the first format wrote ids and digests.
  const auto id_text = [](int fill) {
    std::string out = "[" + std::to_string(fill);
    for (int i = 1; i < 32; ++i)
      out += "," + std::to_string(fill);
    return out + "]";
  };
  const std::string v1 = text_of(blob);
  ASSERT_TRUE(v1.starts_with("{\"client_pickle\":["));
  // Its timers, which a restore takes to cover what is logged from then on: the earlier
  // build said so with a record of where they start, which a save no longer writes.
  auto opened = restore(blob, key);
  ASSERT_TRUE(opened);
  ASSERT_FALSE(opened->disappearing.empty());
  std::string from = ",\"disappearing_from\":[";
  for (const auto& [id, secs] : opened->disappearing) {
    std::string id_numbers = "[";
    for (const std::uint8_t b : id)
      id_numbers += std::to_string(b) + ",";
    id_numbers.back() = ']';
    from += "[" + id_numbers + "," + std::to_string(opened->seq) + "],";
  }
  from.back() = ']';
  // And who the user wrote to, read from its log: its one message out, seq 0.
  const std::string written_to = ",\"written_to\":[[" + id_text(5) + ",0]]";
  std::string v1_saved = v1;
  v1_saved.insert(v1_saved.size() - 1, written_to);
  const auto extended_with = [&](const std::string& timers_from) {
    std::string out = v1;
    out.insert(out.size() - 1,
               ",\"invitations\":[[" + id_text(5) + "," + id_text(9) +
                   ",1700000000,[1,2,3]]],\"filed_envelopes\":[" + id_text(255) + "]" +
                   timers_from + ",\"owed_receipts\":[[" + id_text(6) +
                   ",[4,5],0]],\"partial_attachments\":[[" + id_text(7) +
                   R"(,"f1","a.txt","text/plain",2,1700000000,1700000100,3,false,[[0,"AQID"]]]])" +
                   ",\"group_cards\":[" + id_text(6) + "],\"held_invitations\":[[" + id_text(7) +
                   "," + id_text(8) + ",1700000000,\"Crew\"]]");
    return out;
  };
  const std::string extended = extended_with(from);
  std::string extended_saved = extended_with("");
  extended_saved.insert(extended_saved.size() - 1, written_to);

  for (const auto& [text, saved_text] :
       {std::pair{v1, v1_saved}, std::pair{extended, extended_saved}}) {
    SCOPED_TRACE(text.size());
    auto first = restore(client::seal_blob(key, platform::crypto::as_bytes(text)), key);
    ASSERT_TRUE(first);
    const auto again = save(*first, key);
    auto expected = platform::json::parse(saved_text);
    ASSERT_TRUE(expected);
    // Byte comparison of whole texts would print megabytes on a mismatch.
    EXPECT_TRUE(after_pickle(text_of(again)) ==
                after_pickle(platform::json::dump(with_byte_strings(*expected))));
    auto second = restore(again, key);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->client.account_id(), first->client.account_id());
  }
}

}  // namespace
}  // namespace orvalin::app

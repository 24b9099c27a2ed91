#include "orvalin/session/hybrid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"

namespace orvalin::session::pq_ratchet {
namespace {

namespace crypto = platform::crypto;
namespace json = platform::json;
namespace olm = platform::olm;

std::vector<std::uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string str(const SecretBytes& b) {
  return {b.begin(), b.end()};
}

// The length field at the front of a session pickle.
std::size_t olm_text_length(const std::vector<std::uint8_t>& pickle) {
  std::size_t len = 0;
  for (int i = 3; i >= 0; --i)
    len = len << 8 | pickle[static_cast<std::size_t>(i)];
  return len;
}

std::string snapshot_json(const PqRatchet& r) {
  return str(r.to_snapshot().to_json());
}

// A snapshot as earlier versions wrote it: every byte string (all its strings are) an array
// of numbers.
json::Value with_byte_arrays(const json::Value& v) {
  if (v.is_string()) return json::from_bytes(*json::to_stored_bytes(v));
  json::Value out = v;
  if (v.is_structured())
    for (auto& e : out)
      e = with_byte_arrays(e);
  return out;
}

class HybridTest : public ::testing::Test {
 protected:
  struct Pair {
    HybridRatchetSession alice;
    HybridRatchetSession bob;
  };

  void SetUp() override { bundle_ = bob_.publish_bundle(bob_id_, bob_kem_.public_key(), 1); }

  Pair start() {
    auto init = HybridRatchetSession::initiate(alice_, bundle_, text("first"));
    EXPECT_TRUE(init.ok());
    auto acc =
        HybridRatchetSession::accept(bob_, bob_kem_, alice_.olm().curve25519_key(), init->message);
    EXPECT_TRUE(acc.ok());
    EXPECT_EQ(str(acc->plaintext), "first");
    return Pair{std::move(init->session), std::move(acc->session)};
  }

  static RatchetMessage seal(HybridRatchetSession& s, std::string_view plaintext) {
    auto m = s.encrypt(text(plaintext));
    EXPECT_TRUE(m.ok());
    return std::move(m).value();
  }

  static std::optional<std::string> open(HybridRatchetSession& s, const RatchetMessage& m) {
    auto pt = s.decrypt(m);
    if (!pt) return std::nullopt;
    return str(*pt);
  }

  // The ratchet snapshot's JSON inside a session pickle.
  static std::string pickled_json(const std::vector<std::uint8_t>& pickle, const Key& key) {
    const Bytes sealed = Bytes(pickle).subspan(4 + olm_text_length(pickle));
    auto pt =
        crypto::xchacha20poly1305::decrypt(key.span(), sealed.first<24>(), {}, sealed.subspan(24));
    EXPECT_TRUE(pt.has_value());
    return pt ? str(*pt) : std::string();
  }

  crypto::SeededRandom rng_{0x4b1d};
  crypto::ScopedRandomSource scope_{rng_};
  keys::IdentityKeyPair bob_id_ = keys::IdentityKeyPair::generate();
  keys::MlKemKeyPair bob_kem_ = keys::MlKemKeyPair::generate();
  LocalSessionAccount alice_ = LocalSessionAccount::create();
  LocalSessionAccount bob_ = LocalSessionAccount::create();
  SignedPreKeyBundle bundle_;
  Key pickle_key_ = crypto::random_secret<32>();
};

TEST_F(HybridTest, SessionsConverseAcrossEpochsAndReordering) {
  auto init = HybridRatchetSession::initiate(alice_, bundle_, text("first"));
  ASSERT_TRUE(init.ok());
  const auto first_pub = init->message.header.epoch_pub;
  auto acc =
      HybridRatchetSession::accept(bob_, bob_kem_, alice_.olm().curve25519_key(), init->message);
  ASSERT_TRUE(acc.ok());
  auto& alice = init->session;
  auto& bob = acc->session;
  EXPECT_TRUE(bob.pq().state().need_send_ratchet);

  const auto reply = seal(bob, "reply");
  EXPECT_NE(reply.header.epoch_pub, first_pub);
  EXPECT_EQ(reply.header.pn, 0u);
  EXPECT_EQ(open(alice, reply), "reply");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto a0 = seal(alice, "a0"), a1 = seal(alice, "a1"), a2 = seal(alice, "a2");
    EXPECT_EQ(open(bob, a2), "a2");
    EXPECT_EQ(open(bob, a0), "a0");
    const auto b0 = seal(bob, "b0");
    EXPECT_EQ(open(bob, a1), "a1");
    EXPECT_EQ(open(alice, b0), "b0");
  }

  auto altered = seal(alice, "altered");
  const auto original = altered;
  altered.body[30] ^= 1;
  auto r = bob.decrypt(altered);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SessionError::PqRatchetFailed);
  EXPECT_EQ(open(bob, original), "altered");
  auto replay = bob.decrypt(original);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), SessionError::PqRatchetFailed);
}

TEST_F(HybridTest, PickleRestoresBothLayers) {
  auto [alice, bob] = start();
  EXPECT_EQ(open(alice, seal(bob, "b0")), "b0");
  const auto late = seal(alice, "late");  // leaves a stored key at bob
  EXPECT_EQ(open(bob, seal(alice, "on time")), "on time");
  ASSERT_FALSE(bob.pq().state().skipped.empty());

  auto restore = [&](const HybridRatchetSession& s) {
    const auto json_before = snapshot_json(s.pq());
    auto r = HybridRatchetSession::from_encrypted_pickle(s.to_encrypted_pickle(pickle_key_.span()),
                                                         pickle_key_.span());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(snapshot_json(r->pq()), json_before);
    return std::move(r).value();
  };
  auto alice2 = restore(alice);
  auto bob2 = restore(bob);
  EXPECT_EQ(open(bob2, late), "late");
  EXPECT_EQ(open(alice2, seal(bob2, "after restore")), "after restore");
  EXPECT_EQ(open(bob2, seal(alice2, "and back")), "and back");
}

// A session is sealed again only once it changed: the same bytes until a step of either
// side, and a pickle of its own under another key. Each opens to the session it came from.
TEST_F(HybridTest, SealedPickleIsKeptUntilTheSessionChanges) {
  auto [alice, bob] = start();
  const auto key = pickle_key_.span();
  const std::vector<std::uint8_t> first(alice.sealed_pickle(key).begin(),
                                        alice.sealed_pickle(key).end());
  EXPECT_TRUE(std::ranges::equal(alice.sealed_pickle(key), first));
  auto other = pickle_key_.clone();
  other[0] ^= 1;
  const std::vector<std::uint8_t> under_other(alice.sealed_pickle(other.span()).begin(),
                                              alice.sealed_pickle(other.span()).end());
  EXPECT_FALSE(std::ranges::equal(under_other, first));
  EXPECT_TRUE(HybridRatchetSession::from_encrypted_pickle(under_other, other.span()).ok());
  EXPECT_FALSE(std::ranges::equal(alice.sealed_pickle(key), first));

  const std::vector<std::uint8_t> before(alice.sealed_pickle(key).begin(),
                                         alice.sealed_pickle(key).end());
  const auto message = seal(alice, "moves the ratchet");
  const std::vector<std::uint8_t> after(alice.sealed_pickle(key).begin(),
                                        alice.sealed_pickle(key).end());
  EXPECT_FALSE(std::ranges::equal(after, before));
  auto restored = HybridRatchetSession::from_encrypted_pickle(after, key);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(snapshot_json(restored->pq()), snapshot_json(alice.pq()));

  const std::vector<std::uint8_t> bob_before(bob.sealed_pickle(key).begin(),
                                             bob.sealed_pickle(key).end());
  EXPECT_EQ(open(bob, message), "moves the ratchet");
  EXPECT_FALSE(std::ranges::equal(bob.sealed_pickle(key), bob_before));
  auto bob_restored = HybridRatchetSession::from_encrypted_pickle(bob.sealed_pickle(key), key);
  ASSERT_TRUE(bob_restored.ok());
  EXPECT_EQ(snapshot_json(bob_restored->pq()), snapshot_json(bob.pq()));
}

// The text form is kept as it was read until the session is used or changes: unchanged it
// is written back byte for byte, used it continues the conversation, and once it moved it
// is made anew. A sender's epoch key is left to its seed.
TEST_F(HybridTest, PickleTextIsKeptUntilTheSessionChanges) {
  auto [alice, bob] = start();
  EXPECT_EQ(open(alice, seal(bob, "b0")), "b0");
  const auto late = seal(alice, "late");
  const auto key = pickle_key_.span();
  const auto copy = [](Bytes b) { return std::vector<std::uint8_t>(b.begin(), b.end()); };
  const auto alice_text = copy(alice.pickle_text(key));
  const auto bob_text = copy(bob.pickle_text(key));
  auto parsed = json::parse(std::string(alice_text.begin(), alice_text.end()));
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE((*parsed)["olm"].is_string());
  EXPECT_FALSE((*parsed)["ratchet"]["send"].contains("epoch_pub"));

  auto alice2 = HybridRatchetSession::from_pickle_text(alice_text, key);
  auto bob2 = HybridRatchetSession::from_pickle_text(bob_text, key);
  ASSERT_TRUE(alice2.ok() && bob2.ok());
  EXPECT_TRUE(std::ranges::equal(alice2->pickle_text(key), alice_text));
  EXPECT_EQ(snapshot_json(alice2->pq()), snapshot_json(alice.pq()));
  EXPECT_TRUE(std::ranges::equal(alice2->pickle_text(key), alice_text));
  EXPECT_EQ(open(*bob2, late), "late");
  EXPECT_FALSE(std::ranges::equal(bob2->pickle_text(key), bob_text));
  EXPECT_EQ(open(*alice2, seal(*bob2, "after restore")), "after restore");

  // Read as one value of a larger record, the session keeps exactly its own text.
  const std::string record = "[ " + std::string(alice_text.begin(), alice_text.end()) + " ,5]";
  json::Reader r(record);
  std::optional<HybridRatchetSession> inner;
  std::uint64_t after = 0;
  ASSERT_TRUE(r.array([&](std::size_t i) {
    if (i == 1) return r.u64(after);
    auto read = HybridRatchetSession::read_pickle_text(r, key);
    if (!read.ok()) return false;
    inner.emplace(std::move(read).value());
    return true;
  }) && r.finish());
  EXPECT_EQ(after, 5u);
  EXPECT_TRUE(std::ranges::equal(inner->pickle_text(key), alice_text));
  EXPECT_EQ(open(*bob2, seal(*alice2, "and back")), "and back");

  // Under another key the text is made anew and opens under that key.
  auto other = pickle_key_.clone();
  other[0] ^= 1;
  const auto under_other = copy(alice2->pickle_text(other.span()));
  EXPECT_FALSE(std::ranges::equal(under_other, alice_text));
  auto alice3 = HybridRatchetSession::from_pickle_text(under_other, other.span());
  ASSERT_TRUE(alice3.ok());
  EXPECT_EQ(snapshot_json(alice3->pq()), snapshot_json(alice2->pq()));

  // A text whose form is wrong is refused at once; one that is well-formed but does not
  // rebuild fails its first step.
  const std::string olm_text = (*parsed)["olm"].get<std::string>();
  const json::Value ratchet = (*parsed)["ratchet"];
  const auto with = [&](const json::Value& olm_value, const json::Value& ratchet_value) {
    json::Value v = json::Value::object();
    v["olm"] = olm_value;
    v["ratchet"] = ratchet_value;
    return text(json::dump(v));
  };
  json::Value short_root = ratchet;
  short_root["root"] = crypto::to_base64(std::vector<std::uint8_t>(31));
  for (const auto& bad : {text("[]"), text("{\"olm\":\"x\"}"), with(1, ratchet),
                          with(olm_text, "x"), text("{\"olm\":\"x\",\"ratchet\":{}} x")}) {
    auto r = HybridRatchetSession::from_pickle_text(bad, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SessionError::PickleInvalid);
  }
  for (const auto& unusable : {with("AAAA", ratchet), with(olm_text, short_root)}) {
    auto r = HybridRatchetSession::from_pickle_text(unusable, key);
    ASSERT_TRUE(r.ok());
    auto sent = r->encrypt(text("x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), SessionError::PickleInvalid);
    auto opened = r->decrypt(late);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), SessionError::PickleInvalid);
  }
}

TEST_F(HybridTest, FreshPicklesShowWhichSideSent) {
  auto [alice, bob] = start();
  const auto a = pickled_json(alice.to_encrypted_pickle(pickle_key_.span()), pickle_key_);
  EXPECT_NE(a.find("\"need_send_ratchet\":false"), std::string::npos);
  EXPECT_NE(a.find("\"recv\":null"), std::string::npos);
  const auto seed = alice.pq().state().self_kp->to_secret_bytes();
  EXPECT_NE(a.find("\"self_kp_seed\":\"" + crypto::to_base64(seed.span()) + "\""),
            std::string::npos);

  const auto b = pickled_json(bob.to_encrypted_pickle(pickle_key_.span()), pickle_key_);
  EXPECT_NE(b.find("\"need_send_ratchet\":true"), std::string::npos);
  EXPECT_NE(b.find("\"send\":null"), std::string::npos);
  EXPECT_EQ(b, snapshot_json(bob.pq()));
  // Compact and in key order: the strict writer gives the same text back.
  auto parsed = json::parse(b);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(json::dump(*parsed), b);
}

TEST_F(HybridTest, DamagedPicklesAreRefused) {
  auto [alice, bob] = start();
  const auto pickle = alice.to_encrypted_pickle(pickle_key_.span());
  const std::size_t len = olm_text_length(pickle);
  const auto other = [&] {
    auto k = pickle_key_.clone();
    k[3] ^= 1;
    return k;
  }();

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    bool other_key = false;
  };
  const Case cases[] = {
      {"another key", [](auto&) {}, true},
      {"empty", [](auto& p) { p.clear(); }},
      {"3 bytes", [](auto& p) { p.resize(3); }},
      {"length one larger than what follows",
       [](auto& p) {
         const std::uint32_t n = static_cast<std::uint32_t>(p.size() - 4 + 1);
         for (int i = 0; i < 4; ++i)
           p[i] = static_cast<std::uint8_t>(n >> (8 * i));
       }},
      {"olm text not UTF-8", [](auto& p) { p[4] = 0xFF; }},
      {"olm text changed", [&](auto& p) { p[4 + len / 2] ^= 1; }},
      {"39 bytes after the olm text", [&](auto& p) { p.resize(4 + len + 39); }},
      {"snapshot ciphertext changed", [&](auto& p) { p[4 + len + 24 + 10] ^= 1; }},
      {"tag changed", [](auto& p) { p.back() ^= 0x80; }},
      {"one byte short", [](auto& p) { p.pop_back(); }},
      {"one byte extra", [](auto& p) { p.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pickle;
    c.edit(p);
    auto r = HybridRatchetSession::from_encrypted_pickle(
        p, c.other_key ? other.span() : pickle_key_.span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SessionError::PickleInvalid);
  }
}

TEST_F(HybridTest, SnapshotReaderRules) {
  auto [alice, bob] = start();
  EXPECT_EQ(open(alice, seal(bob, "b0")), "b0");
  seal(alice, "skipped");
  EXPECT_EQ(open(bob, seal(alice, "opened")), "opened");
  const std::string original = snapshot_json(bob.pq());
  // The edits are made to the earlier form, which is still read.
  const json::Value base = with_byte_arrays(json::parse(original).value());
  ASSERT_EQ(base["skipped"].size(), 1u);

  auto edited = [&](const std::function<void(json::Value&)>& f) {
    json::Value v = base;
    f(v);
    return json::dump(v);
  };
  auto as_array = [](const json::Value& record) {
    json::Value a = json::Value::array();
    for (const auto& [k, v] : record.items())
      a.push_back(v);
    return a;
  };
  json::Value bad_pub = base["peer_pub"];
  bad_pub[0] = 0xFF;
  bad_pub[1] = bad_pub[1].get<int>() | 0x0F;

  enum class Outcome { Same, ReadFails, RebuildFails, Other };
  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
  };
  const Case cases[] = {
      {"as written", original, Outcome::Same},
      {"as earlier versions wrote it", json::dump(base), Outcome::Same},
      {"unknown key", edited([](auto& v) {
         v["later"] = json::Value::array({1, 2});
       }),
       Outcome::Same},
      {"whole record as an array", json::dump(as_array(base)), Outcome::Same},
      {"chain as an array", edited([&](auto& v) { v["recv"] = as_array(v["recv"]); }),
       Outcome::Same},
      {"send absent", edited([](auto& v) { v.erase("send"); }), Outcome::Other},
      {"epoch key left to the seed", edited([](auto& v) { v["send"].erase("epoch_pub"); }),
       Outcome::Same},
      {"epoch key left to no seed", edited([](auto& v) {
         v["send"].erase("epoch_pub");
         v["self_kp_seed"] = nullptr;
       }),
       Outcome::RebuildFails},
      {"send missing epoch_ct", edited([](auto& v) { v["send"].erase("epoch_ct"); }),
       Outcome::ReadFails},
      {"root absent", edited([](auto& v) { v.erase("root"); }), Outcome::ReadFails},
      {"skip_seq absent", edited([](auto& v) { v.erase("skip_seq"); }), Outcome::ReadFails},
      {"root of 31", edited([](auto& v) { v["root"].erase(0); }), Outcome::ReadFails},
      {"byte of 256", edited([](auto& v) { v["root"][0] = 256; }), Outcome::ReadFails},
      {"index beyond u32", edited([](auto& v) { v["recv"]["index"] = std::uint64_t{1} << 32; }),
       Outcome::ReadFails},
      {"recv missing index", edited([](auto& v) { v["recv"].erase("index"); }), Outcome::ReadFails},
      {"entry of three", edited([](auto& v) { v["skipped"][0].erase(3); }), Outcome::ReadFails},
      {"flag as a number", edited([](auto& v) { v["need_send_ratchet"] = 1; }), Outcome::ReadFails},
      {"record of eight values",
       [&] {
         auto a = as_array(base);
         a.erase(8);
         return json::dump(a);
       }(),
       Outcome::ReadFails},
      {"repeated root", "{\"root\":[],\"root\":[]}", Outcome::ReadFails},
      {"seed of 63",
       edited([](auto& v) { v["self_kp_seed"] = json::from_bytes(std::vector<std::uint8_t>(63)); }),
       Outcome::RebuildFails},
      {"peer key out of range", edited([&](auto& v) { v["peer_pub"] = bad_pub; }),
       Outcome::RebuildFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = RatchetSnapshot::from_json(text(c.text));
    if (c.outcome == Outcome::ReadFails) {
      ASSERT_FALSE(snap.ok());
      EXPECT_EQ(snap.error(), SessionError::PickleInvalid);
      continue;
    }
    ASSERT_TRUE(snap.ok());
    auto ratchet = PqRatchet::from_snapshot(std::move(snap).value());
    if (c.outcome == Outcome::RebuildFails) {
      ASSERT_FALSE(ratchet.ok());
      EXPECT_EQ(ratchet.error(), SessionError::PickleInvalid);
      continue;
    }
    ASSERT_TRUE(ratchet.ok());
    if (c.outcome == Outcome::Same)
      EXPECT_EQ(snapshot_json(*ratchet), original);
    else
      EXPECT_FALSE(ratchet->state().send.has_value());
  }

  // A later entry under the same epoch id and index replaces the earlier one.
  auto twice = base;
  auto entry = twice["skipped"][0];
  entry[2] = json::from_bytes(Key32{9});
  entry[3] = 77;
  twice["skipped"].push_back(entry);
  auto snap = RatchetSnapshot::from_json(text(json::dump(twice)));
  ASSERT_TRUE(snap.ok());
  auto ratchet = PqRatchet::from_snapshot(std::move(snap).value());
  ASSERT_TRUE(ratchet.ok());
  ASSERT_EQ(ratchet->state().skipped.size(), 1u);
  const auto& kept = ratchet->state().skipped.begin()->second;
  EXPECT_EQ(kept.seq, 77u);
  EXPECT_EQ(kept.message_key[0], 9);
}

TEST_F(HybridTest, InitiateRefusesBadBundles) {
  auto resign = [&](SignedPreKeyBundle& b) {
    b.signature = bob_id_.sign(
        bundle_tbs(b.account_id, b.curve25519, b.ed25519, b.one_time_key, b.fallback, b.pq_kem));
  };
  struct Case {
    const char* name;
    std::function<void(SignedPreKeyBundle&)> edit;
    SessionError error;
  };
  const Case cases[] = {
      {"unsigned change", [](auto& b) { b.one_time_key[0] ^= 1; },
       SessionError::BundleSignatureInvalid},
      {"pq_kem coefficient 0xFFF",
       [&](auto& b) {
         b.pq_kem[0] = 0xFF;
         b.pq_kem[1] |= 0x0F;
         resign(b);
       },
       SessionError::InvalidPublicKey},
      {"small-order one-time key",
       [&](auto& b) {
         b.one_time_key = Key32{};
         resign(b);
       },
       SessionError::EstablishmentFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bundle_;
    c.edit(b);
    auto r = HybridRatchetSession::initiate(alice_, b, text("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(HybridTest, FailedAcceptBurnsNeitherKey) {
  // A normal (type 1) Olm message from an unrelated pair of sessions.
  auto carol = LocalSessionAccount::create();
  auto dave = LocalSessionAccount::create();
  const auto carol_key = carol.olm().generate_one_time_keys(1).at(0);
  auto out = dave.olm().create_outbound_session(olm::ProtocolVersion::kV2,
                                                carol.olm().curve25519_key(), carol_key);
  ASSERT_TRUE(out.ok());
  auto pre_key = out->encrypt(text("x"));
  ASSERT_TRUE(pre_key.ok());
  auto in = carol.olm().create_inbound_session(olm::ProtocolVersion::kV2,
                                               dave.olm().curve25519_key(), *pre_key);
  ASSERT_TRUE(in.ok());
  auto normal = in->session.encrypt(text("y"));
  ASSERT_TRUE(normal.ok());
  ASSERT_EQ(normal->type(), olm::MessageType::kNormal);
  std::vector<std::uint8_t> type1{1};
  type1.insert(type1.end(), normal->bytes().begin(), normal->bytes().end());

  auto wrapped = [&](Bytes inner) {
    auto pq = PqRatchet::initiator(bob_kem_.public_key());
    return pq.encrypt(inner).value();
  };
  const auto other_kem = keys::MlKemKeyPair::generate();
  struct Case {
    const char* name;
    RatchetMessage message;
    SessionError error;
  };
  const Case cases[] = {
      {"empty inner message", wrapped({}), SessionError::DecryptionFailed},
      {"normal Olm message", wrapped(type1), SessionError::NotPreKeyMessage},
      {"unparsable Olm message", wrapped(std::vector<std::uint8_t>{0, 0x04, 0xFF}),
       SessionError::DecryptionFailed},
      {"made for another KEM key",
       PqRatchet::initiator(other_kem.public_key()).encrypt(text("z")).value(),
       SessionError::PqRatchetFailed},
  };
  const auto keys_held = bob_.olm().one_time_key_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HybridRatchetSession::accept(bob_, bob_kem_, alice_.olm().curve25519_key(), c.message);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(bob_.olm().one_time_key_count(), keys_held);
  }
  // The same key pair and one-time key still take the real first message.
  auto [alice, bob] = start();
  EXPECT_EQ(open(alice, seal(bob, "still here")), "still here");
}

}  // namespace
}  // namespace orvalin::session::pq_ratchet

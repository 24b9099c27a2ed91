#include "orvalin/session/pq_ratchet.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/json/json.hpp"
#include "pq_ratchet/schedule.hpp"

namespace orvalin::session::pq_ratchet {
namespace {

namespace crypto = platform::crypto;

std::vector<std::uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

// Every field of the ratchet as bytes, so that "nothing changed" is one comparison.
std::vector<std::uint8_t> fingerprint(const PqRatchet& ratchet) {
  const RatchetState& s = ratchet.state();
  std::vector<std::uint8_t> out;
  // A byte at a time: g++ 12 warns falsely (stringop-overflow) on the range insert here.
  auto put = [&](std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes)
      out.push_back(b);
  };
  auto put_u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(s.root.span());
  put_u64(s.self_kp.has_value());
  if (s.self_kp) {
    const auto seed = s.self_kp->to_secret_bytes();
    put(seed.span());
  }
  put_u64(s.peer_pub.has_value());
  if (s.peer_pub) put(s.peer_pub->to_bytes());
  put_u64(s.need_send_ratchet);
  put_u64(s.send.has_value());
  if (s.send) {
    put(s.send->epoch_pub);
    put(s.send->epoch_ct);
    put(s.send->chain_key.span());
    put_u64(s.send->index);
  }
  put_u64(s.recv.has_value());
  if (s.recv) {
    put(s.recv->chain_key.span());
    put(s.recv->epoch_id);
    put_u64(s.recv->index);
  }
  put_u64(s.prev_send_count);
  for (const auto& [slot, key] : s.skipped) {
    put(slot.first);
    put_u64(slot.second);
    put(key.message_key.span());
    put_u64(key.seq);
  }
  put_u64(s.skip_seq);
  return out;
}

class PqRatchetTest : public ::testing::Test {
 protected:
  struct Pair {
    PqRatchet alice;  // initiator
    PqRatchet bob;    // responder
  };

  static Pair make_pair() {
    auto kp = keys::MlKemKeyPair::generate();
    auto alice = PqRatchet::initiator(kp.public_key());
    auto bob = PqRatchet::responder(std::move(kp));
    return Pair{std::move(alice), std::move(bob)};
  }

  static RatchetMessage seal(PqRatchet& r, std::string_view plaintext) {
    auto m = r.encrypt(text(plaintext));
    EXPECT_TRUE(m.ok());
    return std::move(m).value();
  }

  // Messages 0..count-1 of one epoch, each carrying its number as text.
  static std::vector<RatchetMessage> seal_many(PqRatchet& r, std::size_t count) {
    std::vector<RatchetMessage> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(seal(r, std::to_string(i)));
    return out;
  }

  static std::optional<std::string> open(PqRatchet& r, const RatchetMessage& m) {
    auto pt = r.decrypt(m);
    if (!pt) return std::nullopt;
    return std::string(pt->begin(), pt->end());
  }

  // A decrypt that must fail with the ratchet's error and leave every field as it was.
  static void expect_refused(PqRatchet& r, const RatchetMessage& m) {
    const auto before = fingerprint(r);
    auto pt = r.decrypt(m);
    ASSERT_FALSE(pt.ok());
    EXPECT_EQ(pt.error(), SessionError::PqRatchetFailed);
    EXPECT_EQ(fingerprint(r), before);
  }

  static bool holds(const PqRatchet& r, const EpochId& epoch, std::uint32_t index) {
    return r.state().skipped.contains({epoch, index});
  }

  crypto::SeededRandom rng_{0x0ba1a5e5};
  crypto::ScopedRandomSource scope_{rng_};
};

TEST_F(PqRatchetTest, BothSidesStartFromOneRootAndAlternateEpochs) {
  auto [alice, bob] = make_pair();
  EXPECT_EQ(alice.state().root, bob.state().root);

  const auto first = seal(alice, "hello bob");
  EXPECT_EQ(open(bob, first), "hello bob");
  EXPECT_TRUE(bob.state().need_send_ratchet);

  // The reply's ciphertext was made for the pair alice generated for her first epoch:
  // decapsulating it there and stepping alice's root gives bob's new root.
  const auto reply = seal(bob, "hello alice");
  EXPECT_EQ(reply.header.pn, 0u);
  EXPECT_EQ(reply.header.n, 0u);
  EXPECT_NE(reply.header.epoch_pub, first.header.epoch_pub);
  auto shared = alice.state().self_kp->decapsulate(reply.header.epoch_ct);
  ASSERT_TRUE(shared.ok());
  const auto stepped = root_step(alice.state().root.span(), shared->span());
  EXPECT_EQ(stepped.root, bob.state().root);

  EXPECT_EQ(open(alice, reply), "hello alice");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto a = seal(alice, "ping");
    EXPECT_EQ(open(bob, a), "ping");
    const auto b = seal(bob, "pong");
    EXPECT_EQ(open(alice, b), "pong");
  }
}

TEST_F(PqRatchetTest, AssociatedDataPutsNBeforePnUnlikeTheWire) {
  auto [alice, bob] = make_pair();
  // Two messages in alice's first epoch, then two in her second: the last has n = 1, pn = 2.
  seal(alice, "a0");
  EXPECT_EQ(open(bob, seal(alice, "a1")), "a1");
  EXPECT_EQ(open(alice, seal(bob, "b0")), "b0");
  seal(alice, "a2");
  const auto m = seal(alice, "a3");
  ASSERT_EQ(m.header.n, 1u);
  ASSERT_EQ(m.header.pn, 2u);

  const auto wire = m.to_bytes();
  const std::vector<std::uint8_t> pn_le{2, 0, 0, 0}, n_le{1, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + 2273, wire.begin() + 2277), pn_le);
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + 2277, wire.begin() + 2281), n_le);

  const EpochId epoch = epoch_id(m.header.epoch_pub);
  const auto aad = detail::associated_data(epoch, 1, 2);
  const std::string_view label = "orvalin-pq-ratchet-msg-aad-v1";
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 29), label);
  EXPECT_TRUE(std::equal(epoch.begin(), epoch.end(), aad.begin() + 29));
  const std::vector<std::uint8_t> tail{1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(aad.end() - 8, aad.end()), tail);

  // A body sealed under that order opens; one sealed with pn and n swapped does not.
  const Key key = crypto::random_secret<32>();
  const auto nonce = crypto::random_array<kNonceSize>();
  auto body_for = [&](const detail::Aad& ad) {
    std::vector<std::uint8_t> body(nonce.begin(), nonce.end());
    const auto sealed = crypto::xchacha20poly1305::encrypt(key.span(), nonce, ad, text("x"));
    body.insert(body.end(), sealed.begin(), sealed.end());
    return body;
  };
  EXPECT_TRUE(unwrap(key.span(), epoch, 1, 2, body_for(aad)).ok());
  EXPECT_FALSE(
      unwrap(key.span(), epoch, 1, 2, body_for(detail::associated_data(epoch, 2, 1))).ok());
}

TEST_F(PqRatchetTest, FromBytesChecksOnlyLengthAndVersion) {
  auto [alice, bob] = make_pair();
  const auto empty = seal(alice, "");
  const auto wire = empty.to_bytes();
  ASSERT_EQ(wire.size(), 2321u);

  auto parsed = RatchetMessage::from_bytes(wire);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->to_bytes(), wire);
  EXPECT_EQ(parsed->body.size(), 40u);
  EXPECT_EQ(open(bob, *parsed), "");

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
  };
  const Case refused[] = {
      {"empty", [](auto& w) { w.clear(); }},
      {"one byte", [](auto& w) { w.resize(1); }},
      {"2320 bytes", [](auto& w) { w.resize(2320); }},
      {"header only", [](auto& w) { w.resize(2281); }},
      {"version 0x02", [](auto& w) { w[0] = 0x02; }},
      {"version 0x00", [](auto& w) { w[0] = 0x00; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto w = wire;
    c.edit(w);
    auto r = RatchetMessage::from_bytes(w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SessionError::PqRatchetFailed);
  }
  // Anything longer is cut at the fixed offsets; a body byte more parses (and fails later).
  auto longer = wire;
  longer.push_back(0);
  auto r = RatchetMessage::from_bytes(longer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.size(), 41u);
}

TEST_F(PqRatchetTest, OutOfOrderMessagesOpenFromTheStoreOnce) {
  auto [alice, bob] = make_pair();
  const auto m = seal_many(alice, 3);
  const EpochId epoch = epoch_id(m[0].header.epoch_pub);

  EXPECT_EQ(open(bob, m[2]), "2");
  EXPECT_EQ(bob.state().skipped.size(), 2u);
  EXPECT_TRUE(holds(bob, epoch, 0));
  EXPECT_TRUE(holds(bob, epoch, 1));

  EXPECT_EQ(open(bob, m[0]), "0");
  EXPECT_FALSE(holds(bob, epoch, 0));
  EXPECT_EQ(open(bob, m[1]), "1");
  EXPECT_TRUE(bob.state().skipped.empty());

  for (int i : {1, 0, 2}) {
    SCOPED_TRACE(i);
    expect_refused(bob, m[i]);
  }
}

TEST_F(PqRatchetTest, LateMessagesOfAnEarlierEpochOpenAfterANewOne) {
  auto [alice, bob] = make_pair();
  const auto early = seal_many(alice, 3);
  EXPECT_EQ(open(bob, early[0]), "0");
  EXPECT_EQ(open(alice, seal(bob, "b")), "b");
  const auto next = seal(alice, "next");
  EXPECT_EQ(next.header.pn, 3u);
  EXPECT_EQ(open(bob, next), "next");
  // pn told bob how many the old chain had: keys 1 and 2 are kept under the old epoch.
  EXPECT_EQ(bob.state().skipped.size(), 2u);
  EXPECT_EQ(open(bob, early[2]), "2");
  EXPECT_EQ(open(bob, early[1]), "1");
  expect_refused(bob, early[1]);
}

struct GapCase {
  const char* name;
  std::uint32_t gap;
  bool opens;
};

class PqRatchetGapTest : public PqRatchetTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(PqRatchetGapTest, SameEpochDerivesAtMost1024Ahead) {
  const auto& c = GetParam();
  auto [alice, bob] = make_pair();
  const auto m = seal_many(alice, 1 + c.gap + 1);
  EXPECT_EQ(open(bob, m[0]), "0");
  const auto& far = m[1 + c.gap];  // bob expects 1; this one is c.gap ahead
  if (c.opens) {
    EXPECT_EQ(open(bob, far), std::to_string(1 + c.gap));
    EXPECT_EQ(bob.state().skipped.size(), c.gap);
    EXPECT_EQ(open(bob, m[1]), "1");
  } else {
    expect_refused(bob, far);
    EXPECT_EQ(open(bob, m[1]), "1");
  }
}

TEST_P(PqRatchetGapTest, NewEpochDerivesAtMost1024Ahead) {
  const auto& c = GetParam();
  auto [alice, bob] = make_pair();
  const auto m = seal_many(alice, c.gap + 1);
  if (c.opens) {
    EXPECT_EQ(open(bob, m[c.gap]), std::to_string(c.gap));
    EXPECT_EQ(bob.state().skipped.size(), c.gap);
  } else {
    expect_refused(bob, m[c.gap]);
    EXPECT_EQ(open(bob, m[0]), "0");
  }
}

TEST_P(PqRatchetGapTest, PreviousChainCountIsAtMost1024Ahead) {
  const auto& c = GetParam();
  auto [alice, bob] = make_pair();
  // Bob has seen message 0 of alice's first epoch (his index is 1); alice sent c.gap more.
  const auto old = seal_many(alice, 1 + c.gap);
  const EpochId old_epoch = epoch_id(old[0].header.epoch_pub);
  EXPECT_EQ(open(bob, old[0]), "0");
  EXPECT_EQ(open(alice, seal(bob, "b")), "b");
  const auto next = seal(alice, "next");
  ASSERT_EQ(next.header.pn, 1 + c.gap);
  if (c.opens) {
    EXPECT_EQ(open(bob, next), "next");
    EXPECT_EQ(bob.state().skipped.size(), c.gap);
    EXPECT_TRUE(holds(bob, old_epoch, 1));
    EXPECT_TRUE(holds(bob, old_epoch, c.gap));
    EXPECT_EQ(open(bob, old[c.gap]), std::to_string(c.gap));
  } else {
    expect_refused(bob, next);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, PqRatchetGapTest,
                         ::testing::Values(GapCase{"gap_1023", 1023, true},
                                           GapCase{"gap_1024", 1024, true},
                                           GapCase{"gap_1025", 1025, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PqRatchetTest, FullStoreEvictsTheEarliestStoredKeyStillHeld) {
  auto [alice, bob] = make_pair();
  const auto old = seal_many(alice, 1025);
  const EpochId old_epoch = epoch_id(old[0].header.epoch_pub);
  EXPECT_EQ(open(bob, old[0]), "0");
  EXPECT_EQ(open(alice, seal(bob, "b")), "b");
  const auto cur = seal_many(alice, 1031);
  const EpochId cur_epoch = epoch_id(cur[0].header.epoch_pub);

  // pn 1025 keeps old keys 1..1024 (sequence numbers 0..1023), n 1024 keeps new 0..1023.
  EXPECT_EQ(open(bob, cur[1024]), "1024");
  ASSERT_EQ(bob.state().skipped.size(), kMaxSkippedKeys);
  EXPECT_EQ(bob.state().skipped.at({old_epoch, 1}).seq, 0u);

  EXPECT_EQ(open(bob, cur[1026]), "1026");  // stores new key 1025
  EXPECT_EQ(bob.state().skipped.size(), kMaxSkippedKeys);
  EXPECT_FALSE(holds(bob, old_epoch, 1));
  EXPECT_TRUE(holds(bob, old_epoch, 2));
  EXPECT_TRUE(holds(bob, cur_epoch, 1025));
  expect_refused(bob, old[1]);

  // Key 3 (sequence number 2) is consumed, so the next eviction takes key 2 (number 1).
  EXPECT_EQ(open(bob, old[3]), "3");
  EXPECT_EQ(open(bob, cur[1028]), "1028");
  EXPECT_EQ(bob.state().skipped.size(), kMaxSkippedKeys);
  EXPECT_TRUE(holds(bob, old_epoch, 2));
  EXPECT_EQ(open(bob, cur[1030]), "1030");
  EXPECT_EQ(bob.state().skipped.size(), kMaxSkippedKeys);
  EXPECT_FALSE(holds(bob, old_epoch, 2));
  EXPECT_TRUE(holds(bob, old_epoch, 4));
  EXPECT_EQ(open(bob, old[4]), "4");
  EXPECT_EQ(open(bob, cur[1025]), "1025");
}

// Hostile variants of one message; none may open or change anything, and the untouched
// message opens afterwards.
struct Hostile {
  const char* name;
  std::function<void(RatchetMessage&)> edit;
  // epoch_ct is read only when a new epoch starts; past that the key of the epoch is
  // already known and the field is carried along unread.
  bool new_epoch_only = false;
};

const Hostile kHostile[] = {
    {"empty body", [](auto& m) { m.body.clear(); }},
    {"body of 39 bytes", [](auto& m) { m.body.resize(39); }},
    {"body one byte short", [](auto& m) { m.body.pop_back(); }},
    {"body one byte extra", [](auto& m) { m.body.push_back(0); }},
    {"nonce bit flipped", [](auto& m) { m.body[0] ^= 0x01; }},
    {"ciphertext bit flipped", [](auto& m) { m.body[24] ^= 0x80; }},
    {"tag bit flipped", [](auto& m) { m.body.back() ^= 0x01; }},
    {"n changed", [](auto& m) { m.header.n ^= 1; }},
    {"pn changed", [](auto& m) { m.header.pn ^= 1; }},
    {"epoch_pub bit flipped", [](auto& m) { m.header.epoch_pub[100] ^= 0x04; }},
    {"epoch_ct bit flipped", [](auto& m) { m.header.epoch_ct[5] ^= 0x10; }, true},
    {"epoch_pub 1183 bytes", [](auto& m) { m.header.epoch_pub.pop_back(); }},
    {"epoch_pub 1185 bytes", [](auto& m) { m.header.epoch_pub.push_back(0); }},
    {"epoch_ct 1087 bytes", [](auto& m) { m.header.epoch_ct.pop_back(); }},
    {"epoch_ct 1089 bytes", [](auto& m) { m.header.epoch_ct.push_back(0); }},
    {"epoch_pub coefficient 0xFFF",
     [](auto& m) {
       m.header.epoch_pub[0] = 0xFF;
       m.header.epoch_pub[1] |= 0x0F;
     }},
};

void expect_hostile_refused(PqRatchet& r, const RatchetMessage& m, bool new_epoch) {
  for (const auto& h : kHostile) {
    if (h.new_epoch_only && !new_epoch) continue;
    SCOPED_TRACE(h.name);
    auto altered = m;
    h.edit(altered);
    const auto before = fingerprint(r);
    auto pt = r.decrypt(altered);
    ASSERT_FALSE(pt.ok());
    EXPECT_EQ(pt.error(), SessionError::PqRatchetFailed);
    EXPECT_EQ(fingerprint(r), before);
  }
}

TEST_F(PqRatchetTest, AlteredMessagesFailAndTheOriginalStillOpens) {
  auto [alice, bob] = make_pair();
  const auto m = seal_many(alice, 4);
  {
    SCOPED_TRACE("new epoch");
    expect_hostile_refused(bob, m[0], true);
    EXPECT_EQ(open(bob, m[0]), "0");
  }
  {
    SCOPED_TRACE("same epoch");
    expect_hostile_refused(bob, m[2], false);
    EXPECT_EQ(open(bob, m[2]), "2");
  }
  {
    SCOPED_TRACE("stored key");
    expect_hostile_refused(bob, m[1], false);
    EXPECT_EQ(open(bob, m[1]), "1");
  }
}

TEST_F(PqRatchetTest, MessagesForAnotherKeyOrSessionFail) {
  auto [alice, bob] = make_pair();
  auto [carol, dave] = make_pair();
  const auto to_bob = seal(alice, "for bob");
  expect_refused(dave, to_bob);  // implicit rejection: a secret, but not the right one
  // An initiator that has not sent has no key pair for a new epoch.
  expect_refused(carol, to_bob);
  EXPECT_EQ(open(bob, to_bob), "for bob");
}

TEST_F(PqRatchetTest, ResponderCannotSendFirst) {
  auto [alice, bob] = make_pair();
  const auto before = fingerprint(bob);
  auto m = bob.encrypt(text("too early"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), SessionError::PqRatchetFailed);
  EXPECT_EQ(fingerprint(bob), before);
}

TEST_F(PqRatchetTest, MessagesOfOneSendingEpochShareItsKemFields) {
  auto [alice, bob] = make_pair();
  seal(alice, "a0");
  EXPECT_EQ(open(bob, seal(alice, "a1")), "a1");
  const auto b0 = seal(bob, "b0");
  const auto b1 = seal(bob, "b1");
  EXPECT_EQ(b0.header.epoch_pub, b1.header.epoch_pub);
  EXPECT_EQ(b0.header.epoch_ct, b1.header.epoch_ct);
  EXPECT_EQ(b0.header.n, 0u);
  EXPECT_EQ(b1.header.n, 1u);
  EXPECT_EQ(b0.header.pn, b1.header.pn);
  EXPECT_EQ(open(alice, b1), "b1");
  EXPECT_EQ(open(alice, b0), "b0");
  // Alice's next epoch carries pn = 2, the count of her first one.
  const auto a = seal(alice, "a2");
  EXPECT_EQ(a.header.pn, 2u);
  EXPECT_EQ(a.header.n, 0u);
  EXPECT_EQ(open(bob, a), "a2");
}

TEST_F(PqRatchetTest, ChainIndexNeverWraps) {
  // A sending chain at the last index refuses, changing nothing.
  auto [alice, bob] = make_pair();
  seal(alice, "a");
  auto snap = alice.to_snapshot();
  snap.send->index = 0xFFFFFFFF;
  auto exhausted = PqRatchet::from_snapshot(std::move(snap)).value();
  const auto before = fingerprint(exhausted);
  auto m = exhausted.encrypt(text("x"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), SessionError::PqRatchetFailed);
  EXPECT_EQ(fingerprint(exhausted), before);

  // A receiving chain at the last index refuses a correctly sealed message numbered
  // 0xFFFFFFFF, whose acceptance would wrap the index to 0.
  const auto& sent = *alice.state().send;
  const Key chain_key = crypto::random_secret<32>();
  const EpochId epoch = epoch_id(sent.epoch_pub);
  RatchetSnapshot r;
  r.recv = RecvChainSnap{chain_key.clone(), 0xFFFFFFFF, epoch};
  auto receiver = PqRatchet::from_snapshot(std::move(r)).value();
  auto step = detail::chain_step(chain_key.span());
  const auto nonce = crypto::random_array<kNonceSize>();
  RatchetMessage last;
  last.header = RatchetHeader{sent.epoch_pub, sent.epoch_ct, 0, 0xFFFFFFFF};
  last.body.assign(nonce.begin(), nonce.end());
  const auto sealed = crypto::xchacha20poly1305::encrypt(
      step.message_key.span(), nonce, detail::associated_data(epoch, 0xFFFFFFFF, 0), text("x"));
  last.body.insert(last.body.end(), sealed.begin(), sealed.end());
  ASSERT_TRUE(unwrap(step.message_key.span(), epoch, 0xFFFFFFFF, 0, last.body).ok());
  expect_refused(receiver, last);
}

TEST_F(PqRatchetTest, RestoredOversizedStoreIsTrimmedByTheNextStoredKey) {
  auto [alice, bob] = make_pair();
  const auto m = seal_many(alice, 3);
  EXPECT_EQ(open(bob, m[0]), "0");
  auto snap = bob.to_snapshot();
  const EpochId other{0xEE};
  for (std::uint32_t i = 0; i < kMaxSkippedKeys + 2; ++i)
    snap.skipped.push_back(SkippedKeySnap{other, i, crypto::random_secret<32>(), i});
  snap.skip_seq = 10000;
  auto restored = PqRatchet::from_snapshot(std::move(snap)).value();
  EXPECT_EQ(restored.state().skipped.size(), kMaxSkippedKeys + 2);

  EXPECT_EQ(open(restored, m[2]), "2");  // stores key 1 with sequence number 10000
  EXPECT_EQ(restored.state().skipped.size(), kMaxSkippedKeys);
  for (std::uint32_t i : {0u, 1u, 2u})
    EXPECT_FALSE(holds(restored, other, i));
  EXPECT_TRUE(holds(restored, other, 3));
  EXPECT_EQ(open(restored, m[1]), "1");
}

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PqRatchetStability, VersionOneSnapshotAndMessageStillLoad) {
  const auto json = read_file("tests/vectors/ratchet-snapshot-v1.json");
  const auto wire = read_file("tests/vectors/ratchet-message-v1.bin");
  auto snap = RatchetSnapshot::from_json(json);
  ASSERT_TRUE(snap.ok());
  auto ratchet = PqRatchet::from_snapshot(std::move(snap).value());
  ASSERT_TRUE(ratchet.ok());
  // Written again in base64, the same state as the blob's arrays of numbers.
  const auto again = ratchet->to_snapshot().to_json();
  auto reread = platform::json::parse(
      std::string_view(reinterpret_cast<const char*>(again.data()), again.size()));
  ASSERT_TRUE(reread.ok());
  const auto as_arrays = [](auto& self, const platform::json::Value& v) -> platform::json::Value {
    if (v.is_string()) return platform::json::from_bytes(*platform::json::to_stored_bytes(v));
    platform::json::Value out = v;
    if (v.is_structured())
      for (auto& e : out)
        e = self(self, e);
    return out;
  };
  const std::string old_form = platform::json::dump(as_arrays(as_arrays, *reread));
  EXPECT_TRUE(std::ranges::equal(old_form, json));
  EXPECT_LT(4 * again.size(), 3 * json.size());
  EXPECT_EQ(ratchet->state().skipped.size(), 2u);

  auto message = RatchetMessage::from_bytes(wire);
  ASSERT_TRUE(message.ok());
  auto pt = ratchet->decrypt(*message);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "message 0");
}

TEST_F(PqRatchetTest, SeededTranscriptsRepeat) {
  auto run = [] {
    crypto::SeededRandom rng(42);
    crypto::ScopedRandomSource scope(rng);
    auto [alice, bob] = make_pair();
    auto a = seal(alice, "a").to_bytes();
    EXPECT_TRUE(bob.decrypt(RatchetMessage::from_bytes(a).value()).ok());
    auto b = seal(bob, "b").to_bytes();
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace orvalin::session::pq_ratchet

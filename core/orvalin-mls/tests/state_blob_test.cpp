#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "group.hpp"
#include "orvalin/mls/engine.hpp"
#include "support.hpp"

namespace orvalin::mls {
namespace {

using testing::account_id;
using testing::as_string;
using testing::error_of;
using testing::Group;
using testing::group_id;
using testing::make_engine;
using testing::text;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_field(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// A blob written by hand: identity "me", the given signer record and entries.
Bytes hand_blob(std::string_view record,
                const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  Bytes out{0x01};
  put_field(out, "me");
  put_field(out, record);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    put_field(out, k);
    put_field(out, v);
  }
  return out;
}

Bytes as_bytes(const SecretBytes& s) {
  return Bytes(s.begin(), s.end());
}

class StateBlob : public ::testing::Test {
 protected:
  StateBlob() : a_(make_engine(1)), b_(make_engine(2)) {
    EXPECT_TRUE(a_.create_group(g_.id).ok());
    g_.add(a_, b_);
    pending_ = *a_.fresh_key_package();
    blob_ = as_bytes(*a_.export_state());
  }

  MlsEngine a_, b_;
  Group g_{group_id(1), {&a_}};
  Bytes pending_;
  Bytes blob_;
};

TEST_F(StateBlob, RoundTripIsByteIdenticalAndTheEngineCarriesOn) {
  auto imported = MlsEngine::import_state(blob_);
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(as_bytes(*imported->export_state()), blob_);
  EXPECT_EQ(imported->identity(), a_.identity());
  EXPECT_EQ(*imported->roster(g_.id), g_.identities());

  auto sent = imported->send(g_.id, text("after restart"));
  ASSERT_TRUE(sent.ok());
  auto got = b_.receive(g_.id, *sent);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(as_string(got->plaintext), "after restart");
  EXPECT_EQ(got->sender, a_.identity());

  // A key package made before the export still opens its Welcome afterwards.
  MlsEngine c = make_engine(3);
  const GroupId other = group_id(2);
  ASSERT_TRUE(c.create_group(other).ok());
  auto added = c.add_member(other, pending_, a_.identity());
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(imported->join_from_welcome(added->welcome).ok());
}

TEST_F(StateBlob, DamagedBlobsAreRejected) {
  Bytes extra = blob_;
  extra.push_back(0);
  Bytes version2 = blob_;
  version2[0] = 0x02;
  for (const Bytes& bad : {Bytes{}, Bytes{1, 0, 0, 0}, version2, extra}) {
    EXPECT_EQ(error_of(MlsEngine::import_state(bad)), MlsError::StateRejected);
  }
  for (std::size_t len = 0; len < blob_.size(); ++len) {
    SCOPED_TRACE(testing::numbered("cut to ", len));
    EXPECT_EQ(error_of(MlsEngine::import_state(ByteView(blob_).first(len))),
              MlsError::StateRejected);
  }
}

TEST(StateBlobByHand, SignerMustBeAmongTheEntries) {
  const std::string record =
      R"({"private":"00","public":")" + std::string(64, 'a') + R"(","signature_scheme":2055})";
  EXPECT_EQ(error_of(MlsEngine::import_state(hand_blob(record, {}))), MlsError::StateRejected);
  EXPECT_EQ(error_of(MlsEngine::import_state(hand_blob(record, {{"group/x", "y"}}))),
            MlsError::StateRejected);
  EXPECT_EQ(error_of(MlsEngine::import_state(hand_blob("{} x", {}))), MlsError::StateRejected);
}

TEST(StateBlobByHand, RepeatedKeysKeepTheLaterValue) {
  MlsEngine a = make_engine(1);
  const Bytes blob = as_bytes(*a.export_state());
  auto original = MlsEngine::import_state(blob);
  ASSERT_TRUE(original.ok());
  // Append two entries under one key to a real blob and fix up N.
  Bytes doubled = blob;
  std::size_t n_at = 1 + 4 + a.identity().size();
  std::uint32_t l2 = 0;
  for (int i = 0; i < 4; ++i)
    l2 |= static_cast<std::uint32_t>(doubled[n_at + i]) << (8 * i);
  n_at += 4 + l2;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<std::uint32_t>(doubled[n_at + i]) << (8 * i);
  n += 2;
  for (int i = 0; i < 4; ++i)
    doubled[n_at + i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (std::string_view v : {"first", "second"}) {
    put_field(doubled, "zz/extra");
    put_field(doubled, v);
  }
  auto imported = MlsEngine::import_state(doubled);
  ASSERT_TRUE(imported.ok());
  const Bytes again = as_bytes(*imported->export_state());
  Bytes expected = blob;
  for (int i = 0; i < 4; ++i)
    expected[n_at + i] = static_cast<std::uint8_t>((n - 1) >> (8 * i));
  put_field(expected, "zz/extra");
  put_field(expected, "second");
  EXPECT_EQ(again, expected);
}

struct ParsedBlob {
  Bytes identity;
  Bytes record;
  std::vector<std::pair<Bytes, Bytes>> entries;
};

ParsedBlob parse_blob(const SecretBytes& blob) {
  std::size_t at = 1;
  const auto u32 = [&] {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(blob[at + i]) << (8 * i);
    at += 4;
    return v;
  };
  const auto field = [&] {
    const std::uint32_t n = u32();
    Bytes out(blob.begin() + at, blob.begin() + at + n);
    at += n;
    return out;
  };
  ParsedBlob p;
  p.identity = field();
  p.record = field();
  const std::uint32_t n = u32();
  for (std::uint32_t i = 0; i < n; ++i) {
    Bytes key = field();
    p.entries.emplace_back(std::move(key), field());
  }
  return p;
}

Bytes build_blob(const ParsedBlob& p) {
  Bytes out{0x01};
  const auto field = [&](const Bytes& b) {
    put_u32(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  };
  field(p.identity);
  field(p.record);
  put_u32(out, static_cast<std::uint32_t>(p.entries.size()));
  for (const auto& [k, v] : p.entries) {
    field(k);
    field(v);
  }
  return out;
}

TEST(StateBlobByHand, ExpiredKeyPackagesNoLongerJoin) {
  MlsEngine a = make_engine(1), b = make_engine(2);
  const GroupId id = group_id(3);
  ASSERT_TRUE(a.create_group(id).ok());
  auto added = a.add_member(id, *b.fresh_key_package(), b.identity());
  ASSERT_TRUE(added.ok());

  ParsedBlob parsed = parse_blob(*b.export_state());
  const std::string_view prefix = "key_package/";
  bool found = false;
  for (auto& [key, value] : parsed.entries) {
    if (!std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
    auto record = detail::decode_key_package(value);
    ASSERT_TRUE(record.ok());
    record->not_after = 1;
    const SecretBytes encoded = detail::encode_key_package(*record);
    value.assign(encoded.begin(), encoded.end());
    found = true;
  }
  ASSERT_TRUE(found);
  auto expired = MlsEngine::import_state(build_blob(parsed));
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(error_of(expired->join_from_welcome(added->welcome)), MlsError::JoinFromWelcome);
  EXPECT_TRUE(b.join_from_welcome(added->welcome).ok());
}

// A stored group holds at most as many past epochs as the engine keeps.
TEST(StateBlobByHand, PastEpochsLoadUpToTheBound) {
  MlsEngine a = make_engine(1), b = make_engine(2);
  const GroupId id = group_id(4);
  ASSERT_TRUE(a.create_group(id).ok());
  ASSERT_TRUE(a.add_member(id, *b.fresh_key_package(), b.identity()).ok());
  const ParsedBlob parsed = parse_blob(*a.export_state());
  for (const std::size_t n : {detail::kPastEpochs, detail::kPastEpochs + 1}) {
    SCOPED_TRACE(testing::numbered("past epochs: ", n));
    ParsedBlob grown = parsed;
    bool found = false;
    for (auto& [key, value] : grown.entries) {
      auto state = detail::decode_state(value);
      if (!state) continue;
      ASSERT_EQ(state->past.size(), 1u);
      while (state->past.size() < n)
        state->past.push_back(state->past.front());
      const SecretBytes encoded = detail::encode_state(*state);
      value.assign(encoded.begin(), encoded.end());
      found = true;
    }
    ASSERT_TRUE(found);
    auto imported = MlsEngine::import_state(build_blob(grown));
    ASSERT_TRUE(imported.ok());
    if (n <= detail::kPastEpochs) {
      EXPECT_TRUE(imported->send(id, text("still here")).ok());
    } else {
      EXPECT_EQ(error_of(imported->send(id, text("still here"))), MlsError::GroupNotFound);
    }
  }
}

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// tests/vectors/state-blob-v1.bin: an engine of account 0x01..01 with one group
// (0x47 0x01..01) that account 0x02..02 had joined, and one unused key package.
TEST(StateBlobVectors, VersionOneStillLoads) {
  const Bytes blob = read_file("tests/vectors/state-blob-v1.bin");
  ASSERT_FALSE(blob.empty());
  auto engine = MlsEngine::import_state(blob);
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(engine->identity(), account_id(1));
  EXPECT_EQ(*engine->roster(group_id(1)), (std::vector<Bytes>{account_id(1), account_id(2)}));
  EXPECT_EQ(as_bytes(*engine->export_state()), blob);
  EXPECT_TRUE(engine->send(group_id(1), text("still here")).ok());
}

}  // namespace
}  // namespace orvalin::mls

#include "orvalin/keys/safety_number.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvalin/keys/keys.hpp"
#include "orvalin/test_support/bytes.hpp"

namespace orvalin::keys {
namespace {

using test_support::hex_array;

// The RFC 8032 section 7.1 TEST 1 and TEST 2 public keys and their account ids.
const auto kKey1 =
    hex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const auto kKey2 =
    hex_array<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const auto kId1 = account_id_from_identity_key(kKey1);
const auto kId2 = account_id_from_identity_key(kKey2);

TEST(EncodeDigits, ReadsFortyBitBigEndianChunksModulo100000) {
  struct Case {
    const char* name;
    PartyFingerprint fp;
    const char* digits;
  };
  PartyFingerprint ff;
  ff.fill(0xff);
  PartyFingerprint first_chunk{0x01, 0x02, 0x03, 0x04, 0x05};
  const Case cases[] = {
      {"zeros", PartyFingerprint{}, "000000000000000000000000000000"},
      // 2^40 - 1 = 1099511627775
      {"0xFF bytes", ff, "277752777527775277752777527775"},
      // 0x0102030405 = 4328719365
      {"first chunk 01 02 03 04 05", first_chunk, "193650000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_digits(c.fp), c.digits);
  }
}

TEST(PartyFingerprint, MatchesAnIndependentComputation) {
  // Computed with Python's hashlib: 5200 rounds of SHA-512 as described beside
  // party_fingerprint, for the RFC 8032 TEST 1 key and its account id.
  EXPECT_EQ(party_fingerprint(kId1, kKey1),
            hex_array<30>("b73fc2864de7ca5fc3ba4c017e9ea35e826b6ae96e91f29f7d642be92062"));
}

TEST(SafetyNumber, IsTheSameForBothPartiesWithTheSmallerFingerprintFirst) {
  const auto mine = safety_number(kId1, kKey1, kId2, kKey2);
  const auto theirs = safety_number(kId2, kKey2, kId1, kKey1);
  EXPECT_EQ(mine, theirs);
  // Same independent Python computation as above.
  EXPECT_EQ(mine.digits, "173501479673592750952647589162281411903489859036259942128066");
  const auto fp1 = party_fingerprint(kId1, kKey1);
  const auto fp2 = party_fingerprint(kId2, kKey2);
  ASSERT_LT(fp2, fp1);
  EXPECT_TRUE(std::equal(fp2.begin(), fp2.end(), mine.fingerprints.begin()));
  EXPECT_TRUE(std::equal(fp1.begin(), fp1.end(), mine.fingerprints.begin() + kFingerprintSize));
}

TEST(SafetyNumber, ChangesWithEitherKey) {
  const auto base = safety_number(kId1, kKey1, kId2, kKey2);
  auto other_key = kKey2;
  other_key[0] ^= 1;
  EXPECT_NE(safety_number(kId1, kKey1, kId2, other_key).digits, base.digits);
  auto other_id = kId1;
  other_id[31] ^= 1;
  EXPECT_NE(safety_number(other_id, kKey1, kId2, kKey2).digits, base.digits);
}

TEST(SafetyNumber, OfOnePartyWithItselfRepeatsItsDigits) {
  const auto sn = safety_number(kId1, kKey1, kId1, kKey1);
  EXPECT_EQ(sn.digits.substr(0, 30), sn.digits.substr(30));
}

TEST(SafetyNumber, GroupedShowsTwelveGroupsOfFive) {
  const auto grouped = safety_number(kId1, kKey1, kId2, kKey2).grouped();
  EXPECT_EQ(grouped, "17350 14796 73592 75095 26475 89162 28141 19034 89859 03625 99421 28066");
  ASSERT_EQ(grouped.size(), 71u);
  for (std::size_t i = 0; i < grouped.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(grouped[i] == ' ', i % 6 == 5);
  }
}

}  // namespace
}  // namespace orvalin::keys

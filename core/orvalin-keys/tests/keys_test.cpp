#include "orvalin/keys/keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/test_support/bytes.hpp"

namespace orvalin::keys {
namespace {

using platform::crypto::as_bytes;
using test_support::hex;
using test_support::hex_array;

struct Ed25519Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, TEST 1, TEST 2 and TEST 3.
const Ed25519Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(IdentityKeyPair, SignsAndVerifiesTheRfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    const auto pair = IdentityKeyPair::from_secret_bytes(hex_array<32>(v.secret));
    EXPECT_EQ(pair.public_key().to_bytes(), hex_array<32>(v.public_key));
    const auto message = hex(v.message);
    EXPECT_EQ(pair.sign(message), hex_array<64>(v.signature));

    const auto pk = IdentityPublicKey::from_bytes(hex(v.public_key));
    ASSERT_TRUE(pk.ok());
    EXPECT_TRUE(pk->verify(message, hex(v.signature)).ok());
  }
}

TEST(IdentityKeyPair, RestoringTheSameSecretGivesTheSameKeysAndSignatures) {
  const auto secret = hex_array<32>(kRfc8032[0].secret);
  const auto a = IdentityKeyPair::from_secret_bytes(secret);
  const auto b = IdentityKeyPair::from_secret_bytes(secret);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(account_id_from_identity_key(a.public_key().to_bytes()),
            account_id_from_identity_key(b.public_key().to_bytes()));
  const auto msg = as_bytes("hello");
  EXPECT_EQ(a.sign(msg), a.sign(msg));
  EXPECT_EQ(a.sign(msg), b.sign(msg));
}

TEST(IdentityKeyPair, GeneratedAndRestoredPairsHaveTheSameAccountId) {
  const auto generated = IdentityKeyPair::generate();
  const auto restored = IdentityKeyPair::from_secret_bytes(generated.secret_bytes().span());
  EXPECT_EQ(generated.public_key(), restored.public_key());
  EXPECT_EQ(account_id_from_identity_key(generated.public_key().to_bytes()),
            account_id_from_identity_key(restored.public_key().to_bytes()));
}

TEST(IdentityKeyPair, GenerateDrawsFromTheRandomSource) {
  platform::crypto::SeededRandom seeded_a(7), seeded_b(7);
  std::array<std::uint8_t, 32> first{}, second{};
  {
    platform::crypto::ScopedRandomSource scope(seeded_a);
    first = IdentityKeyPair::generate().public_key().to_bytes();
  }
  {
    platform::crypto::ScopedRandomSource scope(seeded_b);
    second = IdentityKeyPair::generate().public_key().to_bytes();
  }
  EXPECT_EQ(first, second);
  EXPECT_NE(IdentityKeyPair::generate().public_key().to_bytes(), first);
}

TEST(AccountId, IsSha256OfTheLabelAndTheIdentityKey) {
  // Expected value computed independently with Python's hashlib over
  // "orvalin-account-id-v1" ‖ the RFC 8032 TEST 1 public key.
  const auto pk = hex_array<32>(kRfc8032[0].public_key);
  EXPECT_EQ(account_id_from_identity_key(pk),
            hex_array<32>("e6967dd77ca9063d437a0404ba33dc89ed15d09c09b5121363a37827fc352e23"));
}

TEST(IdentityPublicKey, FromBytesAcceptsEveryPointAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool accepted;
  };
  std::vector<std::uint8_t> y2(32, 0);
  y2[0] = 2;  // y = 2 has no x-coordinate on edwards25519
  std::vector<std::uint8_t> identity_point(32, 0);
  identity_point[0] = 1;  // the neutral element, of order 1
  std::vector<std::uint8_t> y_above_p(32, 0xff);
  y_above_p[31] = 0x7f;
  const auto pk = hex(kRfc8032[0].public_key);
  std::vector<std::uint8_t> longer = pk, shorter = pk;
  longer.push_back(0);
  shorter.pop_back();
  const Case cases[] = {
      {"RFC 8032 TEST 1 key", pk, true},
      {"32 zero bytes (y = 0)", std::vector<std::uint8_t>(32, 0), true},
      {"small-order neutral element", identity_point, true},
      {"y = 2 has no x", y2, false},
      {"y of 2^255 - 1 is not below p", y_above_p, false},
      {"empty", {}, false},
      {"31 bytes", shorter, false},
      {"33 bytes", longer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = IdentityPublicKey::from_bytes(c.bytes);
    EXPECT_EQ(key.ok(), c.accepted);
    if (!key.ok()) {
      EXPECT_EQ(key.error(), KeyError::MalformedKey);
    }
  }
}

TEST(IdentityPublicKey, VerifyRefusesEveryHostileInput) {
  const auto& v = kRfc8032[2];
  const auto message = hex(v.message);
  const auto sig = hex(v.signature);
  const auto pk = IdentityPublicKey::from_bytes(hex(v.public_key));
  ASSERT_TRUE(pk.ok());
  const auto other = IdentityPublicKey::from_bytes(hex(kRfc8032[1].public_key));
  ASSERT_TRUE(other.ok());

  auto flip = [](std::vector<std::uint8_t> bytes, std::size_t bit) {
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return bytes;
  };
  std::vector<std::uint8_t> longer = sig, shorter = sig;
  longer.push_back(0);
  shorter.pop_back();

  struct Case {
    const char* name;
    const IdentityPublicKey* key;
    std::vector<std::uint8_t> message;
    std::vector<std::uint8_t> signature;
  };
  const Case cases[] = {
      {"empty signature", &*pk, message, {}},
      {"one byte short", &*pk, message, shorter},
      {"one byte extra", &*pk, message, longer},
      {"bit flipped in R", &*pk, message, flip(sig, 3)},
      {"bit flipped in S", &*pk, message, flip(sig, 300)},
      {"bit flipped in the message", &*pk, flip(message, 0), sig},
      {"empty message", &*pk, {}, sig},
      {"wrong key", &*other, message, sig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.key->verify(c.message, c.signature);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), KeyError::SignatureInvalid);
  }
}

TEST(IdentityPublicKey, VerifyIsStrictAboutSmallOrderKeysAndNonCanonicalS) {
  // Neutral element as the key, R = neutral element and S = 0: the cofactorless RFC 8032
  // equation [S]B = R + [k]A holds for every message, so only a strict verifier refuses it.
  std::vector<std::uint8_t> neutral(32, 0);
  neutral[0] = 1;
  const auto key = IdentityPublicKey::from_bytes(neutral);
  ASSERT_TRUE(key.ok());
  std::vector<std::uint8_t> forged(64, 0);
  forged[0] = 1;
  const auto r = key->verify(as_bytes("any message"), forged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KeyError::SignatureInvalid);

  // S + L (the group order) is the same scalar but not its canonical encoding.
  const auto& v = kRfc8032[0];
  const auto pk = IdentityPublicKey::from_bytes(hex(v.public_key));
  ASSERT_TRUE(pk.ok());
  auto sig = hex(v.signature);
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  const auto non_canonical = pk->verify({}, sig);
  ASSERT_FALSE(non_canonical.ok());
  EXPECT_EQ(non_canonical.error(), KeyError::SignatureInvalid);
}

TEST(IdentityPublicKey, VerifiesWhatItsPairSigns) {
  const auto pair = IdentityKeyPair::generate();
  const auto msg = as_bytes("orvalin");
  EXPECT_TRUE(pair.public_key().verify(msg, pair.sign(msg)).ok());
}

// RFC 7748 section 6.1.
constexpr const char* kAliceSecret =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobSecret =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic =
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(DeviceKeyPair, MatchesTheRfc7748DiffieHellmanExample) {
  const auto alice = DeviceKeyPair::from_secret_bytes(hex_array<32>(kAliceSecret));
  const auto bob = DeviceKeyPair::from_secret_bytes(hex_array<32>(kBobSecret));
  EXPECT_EQ(alice.public_key(), hex_array<32>(kAlicePublic));
  EXPECT_EQ(bob.public_key(), hex_array<32>(kBobPublic));
  const auto ab = alice.diffie_hellman(bob.public_key());
  const auto ba = bob.diffie_hellman(alice.public_key());
  ASSERT_TRUE(ab.ok());
  ASSERT_TRUE(ba.ok());
  const auto shared = hex_array<32>(kShared);
  EXPECT_TRUE(std::ranges::equal(ab->span(), shared));
  EXPECT_TRUE(std::ranges::equal(ba->span(), shared));
}

TEST(DeviceKeyPair, MatchesTheRfc7748ScalarMultiplicationVectors) {
  struct Vector {
    const char* name;
    const char* scalar;
    const char* u;
    const char* out;
  };
  // RFC 7748 section 5.2; the second u has its top bit set, which X25519 ignores.
  const Vector vectors[] = {
      {"5.2 vector 1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"5.2 vector 2", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto pair = DeviceKeyPair::from_secret_bytes(hex_array<32>(v.scalar));
    const auto out = pair.diffie_hellman(hex_array<32>(v.u));
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(std::ranges::equal(out->span(), hex_array<32>(v.out)));
  }
}

TEST(DeviceKeyPair, KeepsTheSecretAsGiven) {
  // Clamping happens inside X25519, so the stored secret is the unclamped input.
  const auto secret = hex_array<32>(kAliceSecret);
  const auto pair = DeviceKeyPair::from_secret_bytes(secret);
  EXPECT_TRUE(std::ranges::equal(pair.secret_bytes().span(), secret));
}

TEST(DeviceKeyPair, RefusesSmallOrderPeerKeys) {
  // u = 0, u = 1 and a point of order 8: the result is all zero whatever the secret.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  const auto pair = DeviceKeyPair::generate();
  for (const char* u : small_order) {
    SCOPED_TRACE(u);
    const auto r = pair.diffie_hellman(hex_array<32>(u));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), KeyError::NotContributory);
  }
}

TEST(DeviceKeyPair, GeneratedPairsAgree) {
  const auto a = DeviceKeyPair::generate();
  const auto b = DeviceKeyPair::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  const auto ab = a.diffie_hellman(b.public_key());
  const auto ba = b.diffie_hellman(a.public_key());
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);
}

}  // namespace
}  // namespace orvalin::keys

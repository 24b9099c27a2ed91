#include "orvalin/platform/keydir/vrf.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "edwards.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "test_util.hpp"
#include "vrf_detail.hpp"

namespace orvalin::platform::keydir {
namespace {

using testing::bytes_of;
using testing::hex;

// RFC 9381 Appendix B.3, Examples 16 to 18 (each row names its example).
TEST(Vrf, Rfc9381Examples) {
  const json::Value rows = testing::read_json("tests/vectors/rfc9381-edwards25519-sha512-tai.json");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 3u);
  for (const json::Value& row : rows) {
    SCOPED_TRACE(row["source"].get<std::string>());
    const auto sk = hex(row["sk"].get<std::string>());
    const auto pk = hex(row["pk"].get<std::string>());
    const auto alpha = hex(row["alpha"].get<std::string>());
    const auto pi = hex(row["pi"].get<std::string>());
    const auto beta = hex(row["beta"].get<std::string>());
    ASSERT_EQ(sk.size(), 32u);

    vrf::SecretKey key(std::span<const std::uint8_t, 32>(sk.data(), 32));
    EXPECT_TRUE(std::ranges::equal(key.public_key(), pk));
    const vrf::Proof proof = key.prove(alpha);
    EXPECT_TRUE(std::ranges::equal(proof, pi));
    EXPECT_TRUE(std::ranges::equal(key.output(alpha), beta));

    auto verified = vrf::verify(pk, alpha, pi);
    ASSERT_TRUE(verified.ok());
    EXPECT_TRUE(std::ranges::equal(*verified, beta));
    auto hashed = vrf::proof_to_hash(pi);
    ASSERT_TRUE(hashed.ok());
    EXPECT_TRUE(std::ranges::equal(*hashed, beta));
  }
}

class VrfHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::SeededRandom seeded(7);
    crypto::ScopedRandomSource scope(seeded);
    key_.emplace(vrf::SecretKey::generate());
    other_.emplace(vrf::SecretKey::generate());
    proof_ = key_->prove(alpha_);
  }
  bool verifies(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> alpha,
                std::span<const std::uint8_t> pi) {
    return vrf::verify(pk, alpha, pi).ok();
  }

  std::optional<vrf::SecretKey> key_, other_;
  std::vector<std::uint8_t> alpha_ = bytes_of("username:alice_7");
  vrf::Proof proof_{};
};

TEST_F(VrfHostile, HonestProofVerifies) {
  EXPECT_TRUE(verifies(key_->public_key(), alpha_, proof_));
  auto beta = vrf::verify(key_->public_key(), alpha_, proof_);
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ(*beta, key_->output(alpha_));
}

TEST_F(VrfHostile, ProofBytesTampered) {
  std::vector<std::uint8_t> pi(proof_.begin(), proof_.end());
  EXPECT_FALSE(verifies(key_->public_key(), alpha_, {}));
  EXPECT_FALSE(verifies(key_->public_key(), alpha_, std::span(pi).first(79)));
  auto longer = pi;
  longer.push_back(0);
  EXPECT_FALSE(verifies(key_->public_key(), alpha_, longer));
  for (std::size_t bit = 0; bit < 8 * pi.size(); bit += 3) {
    SCOPED_TRACE(bit);
    auto flipped = pi;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verifies(key_->public_key(), alpha_, flipped));
  }
}

TEST_F(VrfHostile, WrongKeyOrInput) {
  EXPECT_FALSE(verifies(other_->public_key(), alpha_, proof_));
  EXPECT_FALSE(verifies(key_->public_key(), bytes_of("username:alice_8"), proof_));
  EXPECT_FALSE(verifies(key_->public_key(), {}, proof_));
  auto pk = key_->public_key();
  EXPECT_FALSE(vrf::verify(std::span(pk).first(31), alpha_, proof_).ok());
  EXPECT_EQ(vrf::verify(std::span<const std::uint8_t>(), alpha_, proof_).error(),
            KeydirError::BadVrfKey);
}

// s must be below the group order (RFC 9381 section 5.4.4): s + q proves the same
// equation, so accepting it would make proofs malleable.
TEST_F(VrfHostile, UnreducedScalarRefused) {
  // q = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const auto q = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  vrf::Proof pi = proof_;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = pi[48 + i] + q[i] + carry;
    pi[48 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  auto r = vrf::verify(key_->public_key(), alpha_, pi);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KeydirError::BadVrfProof);
}

// Keys that string_to_point or validate_key refuse (RFC 9381 sections 5.4.5, RFC 8032
// section 5.1.3).
TEST(VrfKeys, InvalidPublicKeysRefused) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"identity (small order)",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order-2 point", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"order-4 point", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"order-8 point", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"y = p (non-canonical)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"x = 0 with sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"not on the curve", "0200000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(vrf::validate_public_key(hex(c.hex)));
  }
  // The RFC's Example 16 key passes.
  EXPECT_TRUE(vrf::validate_public_key(
      hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
}

// validate_key refuses only small order, so a key may carry a torsion component, and so
// may Gamma; verification then uses them as they are (U = s*B - c*Y, V = s*H - c*Gamma,
// RFC 9381 section 5.3). The prover below knows the torsion parts and grinds the nonce
// until c mod 8 matches its guess, which gives a proof that only an exact full-group
// computation accepts.
TEST(VrfKeys, TorsionComponentsAreComputedExactly) {
  using detail::Point;
  crypto::SeededRandom seeded(11);
  crypto::ScopedRandomSource scope(seeded);
  const auto t8_bytes = hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  Point t8;
  std::copy(t8_bytes.begin(), t8_bytes.end(), t8.begin());
  const Point t4 = detail::add(t8, t8);
  auto times = [](const Point& p, unsigned m) {
    Point r = detail::kIdentity;
    for (unsigned i = 0; i < m; ++i)
      r = detail::add(r, p);
    return r;
  };

  const detail::Scalar x = detail::reduce(crypto::random_array<64>());
  const Point y = detail::add(detail::mul_base(x), t8);
  ASSERT_TRUE(vrf::validate_public_key(y));
  const auto alpha = bytes_of("username:torsion");
  const Point h = *detail::encode_to_curve(y, alpha);
  const Point gamma = detail::add(detail::mul_subgroup(x, h), t4);

  for (int attempt = 0; attempt < 64; ++attempt) {
    const detail::Scalar k = detail::reduce(crypto::random_array<64>());
    for (unsigned m = 0; m < 8; ++m) {
      const Point u = detail::sub(detail::mul_base(k), times(t8, m));
      const Point v = detail::sub(detail::mul_subgroup(k, h), times(t4, m));
      const detail::Challenge c = detail::challenge(y, h, gamma, u, v);
      if ((c[0] & 7u) != m) continue;
      detail::Scalar c_wide{}, cx, s;
      std::copy(c.begin(), c.end(), c_wide.begin());
      crypto_core_ed25519_scalar_mul(cx.data(), c_wide.data(), x.data());
      crypto_core_ed25519_scalar_add(s.data(), k.data(), cx.data());
      vrf::Proof pi;
      std::copy(gamma.begin(), gamma.end(), pi.begin());
      std::copy(c.begin(), c.end(), pi.begin() + 32);
      std::copy(s.begin(), s.end(), pi.begin() + 48);

      auto beta = vrf::verify(y, alpha, pi);
      ASSERT_TRUE(beta.ok());
      // beta clears the cofactor, so Gamma's torsion does not change it.
      const Point cleared = detail::mul_cofactor(detail::mul_subgroup(x, h));
      const std::uint8_t tag[2] = {0x03, 0x03}, back = 0x00;
      EXPECT_EQ(*beta, crypto::sha512({tag, cleared, {&back, 1}}));
      // The same proof against the key without its torsion part fails.
      EXPECT_FALSE(vrf::verify(detail::mul_base(x), alpha, pi).ok());
      return;
    }
  }
  FAIL() << "no nonce matched its guess of c mod 8";
}

TEST(VrfKeys, SecretRoundTripsAndProofsAreDeterministic) {
  crypto::SeededRandom seeded(3);
  crypto::ScopedRandomSource scope(seeded);
  vrf::SecretKey a = vrf::SecretKey::generate();
  vrf::SecretKey b(a.secret().span());
  EXPECT_EQ(a.public_key(), b.public_key());
  const auto alpha = bytes_of("username:bob");
  EXPECT_EQ(a.prove(alpha), b.prove(alpha));
  EXPECT_NE(a.output(alpha), a.output(bytes_of("username:bob2")));
}

}  // namespace
}  // namespace orvalin::platform::keydir

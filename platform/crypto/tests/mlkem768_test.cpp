// ML-KEM-768 (FIPS 203, final) and its Keccak functions (FIPS 202): known answers,
// the C2SP CCTV intermediate values and modulus-check keys, and hostile ciphertexts.
// The independent cross-check against @noble/post-quantum is tests/oracle/.

#include "orvalin/platform/crypto/mlkem768.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../src/keccak.hpp"
#include "../src/mlkem768_internal.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/test_support/bytes.hpp"
#include "orvalin/test_support/files.hpp"

namespace orvalin::platform::crypto::mlkem768 {
namespace {

namespace kc = crypto::detail;

constexpr const char* kIntermediatePath = "tests/vectors/mlkem/intermediate-ML-KEM-768.txt";
constexpr const char* kModulusPath = "tests/vectors/mlkem/modulus-ML-KEM-768.txt.gz";

using test_support::hex;
using test_support::hex_array;
using test_support::hex_of;
using test_support::read_gzip_lines;

// ---- FIPS 202 known answers ----

// The message of FIPS 202's 1600-bit examples: 200 bytes of 0xa3.
std::vector<std::uint8_t> a3_message() {
  return std::vector<std::uint8_t>(200, 0xa3);
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

struct HashRow {
  const char* source;
  std::vector<std::uint8_t> message;
  const char* expected;
};

TEST(Sha3, Sha3_256KnownAnswers) {
  const HashRow rows[] = {
      {"FIPS 202 example SHA3-256_Msg0 (NIST CSRC examples)",
       {},
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"FIPS 202 example SHA3-256_1600 (NIST CSRC examples)", a3_message(),
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {"\"abc\", the common SHA-3 test string (same digest from Python's hashlib)", bytes_of("abc"),
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    EXPECT_EQ(hex_of(kc::sha3_256({row.message})), row.expected);
  }
}

TEST(Sha3, Sha3_512KnownAnswers) {
  const HashRow rows[] = {
      {"FIPS 202 example SHA3-512_Msg0 (NIST CSRC examples)",
       {},
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {"FIPS 202 example SHA3-512_1600 (NIST CSRC examples)", a3_message(),
       "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
       "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
      {"\"abc\", the common SHA-3 test string (same digest from Python's hashlib)", bytes_of("abc"),
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    EXPECT_EQ(hex_of(kc::sha3_512({row.message})), row.expected);
  }
}

TEST(Sha3, ShakeKnownAnswers) {
  // FIPS 202 examples SHAKE128_Msg0 / SHAKE256_Msg0 (first 32 / 64 bytes of output).
  std::array<std::uint8_t, 32> out128;
  kc::shake128({}, out128);
  EXPECT_EQ(hex_of(out128), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  std::array<std::uint8_t, 64> out256;
  kc::shake256({}, out256);
  EXPECT_EQ(hex_of(out256),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");

  // FIPS 202 examples SHAKE128_Msg1600 / SHAKE256_Msg1600: 4096 bits of output, of which
  // the first and the last 32 bytes are checked.
  const auto msg = a3_message();
  std::vector<std::uint8_t> long128(512), long256(512);
  kc::shake128({msg}, long128);
  kc::shake256({msg}, long256);
  EXPECT_EQ(to_hex(std::span(long128).first(32)),
            "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037");
  EXPECT_EQ(to_hex(std::span(long128).last(32)),
            "44c9fb359fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439");
  EXPECT_EQ(to_hex(std::span(long256).first(32)),
            "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d");
  EXPECT_EQ(to_hex(std::span(long256).last(32)),
            "6a1a9d7846436e4dca5728b6f760eef0ca92bf0be5615e96959d767197a0beeb");
}

// Squeezing in pieces of any size reads the same stream as one squeeze, and absorbing in
// pieces equals absorbing at once, across block boundaries for both rates.
TEST(Sha3, IncrementalAbsorbAndSqueezeMatchOneShot) {
  std::vector<std::uint8_t> msg(701);
  for (std::size_t i = 0; i < msg.size(); ++i)
    msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 135u, 136u, 137u, 167u, 168u, 169u, 336u, 701u}) {
    SCOPED_TRACE(len);
    const std::span<const std::uint8_t> m(msg.data(), len);
    std::vector<std::uint8_t> want128(1000), want256(1000);
    kc::shake128({m}, want128);
    kc::shake256({m}, want256);

    kc::Shake128 s128;
    kc::Shake256 s256;
    std::size_t pos = 0, step = 1;
    while (pos < len) {  // absorb in pieces of 1, 2, 3, ... bytes
      const std::size_t n = std::min(step++, len - pos);
      s128.absorb(m.subspan(pos, n));
      s256.absorb(m.subspan(pos, n));
      pos += n;
    }
    std::vector<std::uint8_t> got128(1000), got256(1000);
    pos = 0;
    for (std::size_t n : {1u, 2u, 3u, 5u, 8u, 13u, 160u, 168u, 1u, 300u}) {
      s128.squeeze(std::span(got128).subspan(pos, n));
      s256.squeeze(std::span(got256).subspan(pos, n));
      pos += n;
    }
    s128.squeeze(std::span(got128).subspan(pos));
    s256.squeeze(std::span(got256).subspan(pos));
    EXPECT_EQ(got128, want128);
    EXPECT_EQ(got256, want256);

    // The same split for SHA3, through the parts of the one-shot functions.
    const std::size_t half = len / 3;
    EXPECT_EQ(kc::sha3_256({m.first(half), m.subspan(half)}), kc::sha3_256({m}));
    EXPECT_EQ(kc::sha3_512({m.first(half), m.subspan(half)}), kc::sha3_512({m}));
  }
}

// ---- The C2SP CCTV intermediate values ----

// Lines "name = value" or "name = {list} = value"; the value is after the last " = ".
class Intermediate {
 public:
  Intermediate() {
    std::ifstream in(kIntermediatePath);
    EXPECT_TRUE(in.good()) << "cannot open " << kIntermediatePath;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto first = line.find(" = ");
      const auto last = line.rfind(" = ");
      if (first == std::string::npos) continue;
      rows_.emplace_back(line.substr(0, first), line.substr(last + 3));
    }
  }
  // The nth line (from 0) whose name is `name`.
  std::string get(std::string_view name, int nth = 0) const {
    for (const auto& [n, v] : rows_)
      if (n == name && nth-- == 0) return v;
    ADD_FAILURE() << "no line " << name;
    return {};
  }
  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};

TEST(MlKem768Vectors, FileIsThere) {
  const Intermediate v;
  EXPECT_EQ(v.size(), 39u);
}

// The file expands d with the draft's G(d); the final standard's G(d ‖ 3) is checked
// against SHA3-512(d ‖ 0x03) computed independently (Python's hashlib).
TEST(MlKem768Vectors, SeedExpansionFollowsTheFinalStandard) {
  const Intermediate v;
  const auto d = hex_array<32>(v.get("d"));
  const std::string draft_rho_sigma = v.get("ρ") + v.get("σ");
  EXPECT_EQ(hex_of(detail::hash_g(d)), draft_rho_sigma) << "the file's ρ ‖ σ is the draft's G(d)";
  const auto final_rho_sigma = detail::expand_seed(d);
  EXPECT_EQ(hex_of(final_rho_sigma),
            "f2815691473fce52f308fe63a7028b65d9e283ef428d89d6dd8e8ea9e9598fd9"
            "ba05b4b9ae1a8bd6cd9783546b91968ee6cd3eb369e7dd1e2259a4ac58f943ba");
  const std::uint8_t three[1] = {3};
  EXPECT_EQ(final_rho_sigma, detail::hash_g(hex(v.get("d") + "03")));
  EXPECT_EQ(final_rho_sigma, kc::sha3_512({d, three}));
  EXPECT_NE(hex_of(final_rho_sigma), draft_rho_sigma);
}

TEST(MlKem768Vectors, KeyGenFromRhoSigmaMatchesEveryIntermediate) {
  const Intermediate v;
  const auto rho = hex_array<32>(v.get("ρ"));
  const auto sigma = hex_array<32>(v.get("σ"));
  const auto z = hex_array<32>(v.get("z"));
  detail::KeyGenTrace trace{};
  const KeyPair kp = detail::keygen_from_rho_sigma(rho, sigma, z, &trace);
  EXPECT_EQ(hex_of(std::span(trace.a_hat).first(384)), v.get("A[0, 0]"));
  EXPECT_EQ(hex_of(trace.a_hat), v.get("A"));
  EXPECT_EQ(hex_of(trace.s), v.get("s"));
  EXPECT_EQ(hex_of(std::span(trace.s_hat).first(384)), v.get("NTT(s[0])"));
  EXPECT_EQ(hex_of(trace.s_hat), v.get("dkPKE", 0));  // the line "dkPKE = NTT(s) = ..."
  EXPECT_EQ(hex_of(trace.e), v.get("e"));
  EXPECT_EQ(hex_of(trace.e_hat), v.get("NTT(e)"));
  EXPECT_EQ(hex_of(trace.t_hat), v.get("t"));
  EXPECT_EQ(hex_of(kp.ek), v.get("ek"));
  EXPECT_EQ(hex_of(detail::hash_h(kp.ek)), v.get("H(ek)"));
  EXPECT_EQ(hex_of(kp.dk.span()), v.get("dk"));
  EXPECT_TRUE(ek_passes_modulus_check(kp.ek));
}

TEST(MlKem768Vectors, EncapsMatchesTheFile) {
  const Intermediate v;
  const auto ek = hex_array<kEncapsulationKeySize>(v.get("ek"));
  const auto m = hex_array<32>(v.get("m"));
  ASSERT_TRUE(ek_passes_modulus_check(ek));
  const auto enc = encaps(ek, m);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(hex_of(enc->ct), v.get("c"));
  EXPECT_EQ(hex_of(std::span(enc->ct).first(960)), v.get("c1"));
  EXPECT_EQ(hex_of(std::span(enc->ct).last(128)), v.get("c2"));
  EXPECT_EQ(hex_of(enc->ss), v.get("K"));
  // (K, r) = G(m ‖ H(ek)).
  const auto h = detail::hash_h(ek);
  EXPECT_EQ(hex_of(kc::sha3_512({m, h})), v.get("K") + v.get("r", 0));
}

TEST(MlKem768Vectors, DecapsMatchesTheFile) {
  const Intermediate v;
  const auto dk = hex_array<kDecapsulationKeySize>(v.get("dk"));
  const auto c = hex_array<kCiphertextSize>(v.get("c"));
  EXPECT_EQ(hex_of(decaps(dk, c)), v.get("K"));
  const auto z = hex_array<32>(v.get("z"));
  EXPECT_EQ(hex_of(kc::sha3_256({std::span(dk).subspan(1152, 1184)})), v.get("H(ek)"));
  std::vector<std::uint8_t> z_c(z.begin(), z.end());
  z_c.insert(z_c.end(), c.begin(), c.end());
  EXPECT_EQ(hex_of(detail::hash_j(z_c)), v.get("KBar"));
}

// ---- Hostile ciphertexts: implicit rejection ----

std::array<std::uint8_t, 32> implicit_rejection(
    std::span<const std::uint8_t, kDecapsulationKeySize> dk,
    std::span<const std::uint8_t, kCiphertextSize> c) {
  std::vector<std::uint8_t> z_c(dk.end() - 32, dk.end());
  z_c.insert(z_c.end(), c.begin(), c.end());
  return detail::hash_j(z_c);
}

TEST(MlKem768Decaps, FlippedBitYieldsTheImplicitRejectionSecret) {
  const Intermediate v;
  const auto dk = hex_array<kDecapsulationKeySize>(v.get("dk"));
  const auto c = hex_array<kCiphertextSize>(v.get("c"));
  const auto k = hex_array<32>(v.get("K"));
  // Bits in u (c1), at its end, in v (c2), and the very last bit.
  const std::pair<std::size_t, int> flips[] = {{0, 0},   {1, 3},   {319, 7},  {500, 5},
                                               {959, 7}, {960, 0}, {1000, 4}, {1087, 7}};
  for (auto [byte, bit] : flips) {
    SCOPED_TRACE(byte * 8 + bit);
    auto bad = c;
    bad[byte] ^= static_cast<std::uint8_t>(1u << bit);
    const auto got = decaps(dk, bad);
    EXPECT_NE(got, k);
    EXPECT_EQ(got, implicit_rejection(dk, bad));
  }
}

TEST(MlKem768Decaps, ArbitraryCiphertextsAndForeignKeysAreRejectedImplicitly) {
  const Intermediate v;
  const auto dk = hex_array<kDecapsulationKeySize>(v.get("dk"));
  const auto c = hex_array<kCiphertextSize>(v.get("c"));
  const auto k = hex_array<32>(v.get("K"));
  for (std::uint8_t fill : {0x00, 0xff, 0x5a}) {
    std::array<std::uint8_t, kCiphertextSize> junk;
    junk.fill(fill);
    EXPECT_EQ(decaps(dk, junk), implicit_rejection(dk, junk));
  }
  // Another key's decapsulation of this ciphertext is that key's rejection secret.
  std::array<std::uint8_t, 64> seed{};
  seed[0] = 1;
  const KeyPair other = keygen(seed);
  const auto got = decaps(other.dk.span(), c);
  EXPECT_NE(got, k);
  EXPECT_EQ(got, implicit_rejection(other.dk.span(), c));
}

// ---- The encapsulation-key modulus check ----

TEST(MlKem768ModulusCheck, RefusesEveryKeyOfTheCctvFile) {
  const auto lines = read_gzip_lines(kModulusPath);
  EXPECT_EQ(lines.size(), 780u);
  const std::array<std::uint8_t, 32> m{};
  std::size_t refused = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const auto ek = hex_array<kEncapsulationKeySize>(lines[i]);
    EXPECT_FALSE(ek_passes_modulus_check(ek));
    EXPECT_FALSE(encaps(ek, m).has_value());
    refused += ek_passes_modulus_check(ek) ? 0 : 1;
  }
  EXPECT_EQ(refused, lines.size());
}

// Sets the 12-bit coefficient i of ek's encoded vector to x.
void set_coefficient(std::array<std::uint8_t, kEncapsulationKeySize>& ek, std::size_t i,
                     unsigned x) {
  std::uint8_t* p = ek.data() + 3 * (i / 2);
  if (i % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(x);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xf0) | (x >> 8));
  } else {
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((x & 0x0f) << 4));
    p[2] = static_cast<std::uint8_t>(x >> 4);
  }
}

TEST(MlKem768ModulusCheck, BoundaryIsQ) {
  const Intermediate v;
  const auto good = hex_array<kEncapsulationKeySize>(v.get("ek"));
  const std::array<std::uint8_t, 32> m{};
  for (std::size_t i : {0u, 1u, 255u, 256u, 500u, 767u}) {
    SCOPED_TRACE(i);
    for (unsigned x : {0u, 1u, 3328u}) {
      auto ek = good;
      set_coefficient(ek, i, x);
      EXPECT_TRUE(ek_passes_modulus_check(ek));
      EXPECT_TRUE(encaps(ek, m).has_value());
    }
    for (unsigned x : {3329u, 3330u, 4095u}) {
      auto ek = good;
      set_coefficient(ek, i, x);
      EXPECT_FALSE(ek_passes_modulus_check(ek));
      EXPECT_FALSE(encaps(ek, m).has_value());
    }
  }
  // ρ is not part of the check.
  auto ek = good;
  std::fill(ek.end() - 32, ek.end(), std::uint8_t{0xff});
  EXPECT_TRUE(ek_passes_modulus_check(ek));
}

// ---- Compress and Decompress, exhaustively ----

TEST(MlKem768Compress, MatchesExactRoundingForEveryInput) {
  constexpr unsigned q = 3329;
  for (int d : {1, 4, 5, 10, 11}) {
    SCOPED_TRACE(d);
    const unsigned two_d = 1u << d;
    for (unsigned x = 0; x < q; ++x) {
      // ⌈2^d·x / q⌋ mod 2^d = ⌊(2^(d+1)·x + q) / 2q⌋ mod 2^d, with exact integer division.
      const unsigned want = ((2 * two_d * x + q) / (2 * q)) % two_d;
      ASSERT_EQ(detail::compress(d, static_cast<std::uint16_t>(x)), want) << x;
    }
    for (unsigned y = 0; y < two_d; ++y) {
      const unsigned want = (2 * q * y + two_d) / (2 * two_d);  // ⌈q·y / 2^d⌋
      ASSERT_EQ(detail::decompress(d, static_cast<std::uint16_t>(y)), want) << y;
      EXPECT_EQ(detail::compress(d, detail::decompress(d, static_cast<std::uint16_t>(y))), y);
    }
  }
}

// ---- Round trips ----

TEST(MlKem768, RoundTripsAndKeyLayout) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::uint8_t label[2] = {static_cast<std::uint8_t>(round), 0x5e};
    const auto seed = kc::sha3_512({label});
    const auto m = kc::sha3_256({seed});
    const KeyPair kp = keygen(seed);
    const KeyPair again = keygen(seed);
    EXPECT_EQ(kp.ek, again.ek);
    EXPECT_TRUE(kp.dk == again.dk);
    ASSERT_TRUE(ek_passes_modulus_check(kp.ek));

    const auto dk = kp.dk.span();
    EXPECT_TRUE(std::equal(kp.ek.begin(), kp.ek.end(), dk.begin() + 1152));
    const auto h = detail::hash_h(kp.ek);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), dk.begin() + 2336));
    EXPECT_TRUE(std::equal(seed.begin() + 32, seed.end(), dk.begin() + 2368));

    const auto enc = encaps(kp.ek, m);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(decaps(dk, enc->ct), enc->ss);
    const auto enc2 = encaps(kp.ek, m);
    EXPECT_EQ(enc2->ct, enc->ct);
  }
}

}  // namespace
}  // namespace orvalin::platform::crypto::mlkem768

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/test_support/bytes.hpp"
#include "orvalin/test_support/files.hpp"

namespace orvalin::keys {
namespace {

using test_support::hex;
using test_support::read_gzip_lines;

// The primitive's copy of the C2SP CCTV files.
std::filesystem::path vector_file(std::string_view name) {
  return test_support::source_path("platform/crypto/tests/vectors/mlkem") / name;
}

// "name = hex" lines of the C2SP intermediate-values file; values that are not hex
// (the polynomial dumps) are left out.
std::map<std::string, std::vector<std::uint8_t>> read_intermediate(
    const std::filesystem::path& path) {
  std::ifstream in(path);
  std::map<std::string, std::vector<std::uint8_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    auto bytes = platform::crypto::from_hex(std::string_view(line).substr(eq + 3));
    if (bytes) out.emplace(line.substr(0, eq), std::move(*bytes));
  }
  return out;
}

// Hands out fixed bytes, so that encapsulate uses a known message m.
class FixedRandom final : public platform::crypto::RandomSource {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_LE(out.size(), bytes_.size());
    std::copy_n(bytes_.begin(), out.size(), out.begin());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> seed_of(std::uint8_t fill) {
  return std::vector<std::uint8_t>(64, fill);
}

TEST(MlKemKeyPair, FromSecretBytesNeedsExactly64Bytes) {
  for (const std::size_t len : {0u, 32u, 63u, 65u}) {
    SCOPED_TRACE(len);
    const auto r = MlKemKeyPair::from_secret_bytes(std::vector<std::uint8_t>(len, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), KeyError::MalformedKey);
  }
}

TEST(MlKemKeyPair, RestoresFromItsExportedSeed) {
  const auto pair = MlKemKeyPair::generate();
  const auto seed = pair.to_secret_bytes();
  const auto restored = MlKemKeyPair::from_secret_bytes(seed.span());
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->public_key().to_bytes(), pair.public_key().to_bytes());
  EXPECT_EQ(restored->to_secret_bytes(), seed);
}

TEST(MlKemKeyPair, KeyGenerationIsDeterministicInTheSeed) {
  const auto a = MlKemKeyPair::from_secret_bytes(seed_of(1));
  const auto b = MlKemKeyPair::from_secret_bytes(seed_of(1));
  const auto c = MlKemKeyPair::from_secret_bytes(seed_of(2));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_NE(a->public_key(), c->public_key());
}

TEST(MlKemKeyPair, MatchesAnIndependentImplementationFromTheSeed) {
  // Computed with @noble/post-quantum ml_kem768 (FIPS 203 final): keygen from the seed
  // 00 01 .. 3f, then decapsulation of the ciphertext c[i] = 31 i + 7 (mod 256), which
  // was not made for the key and so gives the implicit-rejection secret J(z ‖ c).
  std::vector<std::uint8_t> seed(64);
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(i);
  const auto pair = MlKemKeyPair::from_secret_bytes(seed);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(platform::crypto::sha256(pair->public_key().to_bytes()),
            test_support::hex_array<32>(
                "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9"));
  std::vector<std::uint8_t> ct(kMlKemCiphertextSize);
  for (std::size_t i = 0; i < ct.size(); ++i)
    ct[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto ss = pair->decapsulate(ct);
  ASSERT_TRUE(ss.ok());
  EXPECT_TRUE(std::ranges::equal(
      ss->span(), test_support::hex_array<32>(
                      "5e1fd352284f81d4530089a5e0813c18e85a427d64c043da4eccf75bfd2c4822")));
}

TEST(MlKemPublicKey, FromBytesChecksLengthAndModulus) {
  const auto good = MlKemKeyPair::generate().public_key().to_bytes();
  std::vector<std::uint8_t> bytes(good.begin(), good.end());
  EXPECT_TRUE(MlKemPublicKey::from_bytes(bytes).ok());

  std::vector<std::uint8_t> longer = bytes, shorter = bytes, high = bytes;
  longer.push_back(0);
  shorter.pop_back();
  high[0] = 0xff;  // first 12-bit coefficient = 0xFFF, above q = 3329
  high[1] |= 0x0f;
  const std::vector<std::uint8_t> cases[] = {{}, shorter, longer, high};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size());
    const auto r = MlKemPublicKey::from_bytes(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), KeyError::MalformedKey);
  }
}

TEST(MlKemPublicKey, RefusesEveryKeyOfTheModulusVectors) {
  // modulus-ML-KEM-768.txt.gz (C2SP CCTV): one coefficient out of range each.
  const auto lines = read_gzip_lines(vector_file("modulus-ML-KEM-768.txt.gz"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto r = MlKemPublicKey::from_bytes(hex(line));
    ASSERT_FALSE(r.ok()) << line.substr(0, 16);
    EXPECT_EQ(r.error(), KeyError::MalformedKey);
  }
}

TEST(MlKemPublicKey, EncapsulatesTheC2spIntermediateVector) {
  // intermediate-ML-KEM-768.txt (C2SP CCTV): ek and m give c and K. Its key generation
  // follows the draft standard, so only encapsulation is checked from it.
  auto v = read_intermediate(vector_file("intermediate-ML-KEM-768.txt"));
  ASSERT_TRUE(v.contains("ek") && v.contains("m") && v.contains("c") && v.contains("K"));
  const auto ek = MlKemPublicKey::from_bytes(v["ek"]);
  ASSERT_TRUE(ek.ok());
  FixedRandom fixed(v["m"]);
  platform::crypto::ScopedRandomSource scope(fixed);
  const auto enc = ek->encapsulate();
  EXPECT_TRUE(std::ranges::equal(enc.ciphertext, v["c"]));
  EXPECT_TRUE(std::ranges::equal(enc.shared_secret.span(), v["K"]));
}

TEST(MlKemKeyPair, DecapsulatesWhatItsPublicKeyEncapsulates) {
  const auto pair = MlKemKeyPair::generate();
  const auto enc = pair.public_key().encapsulate();
  const auto ss = pair.decapsulate(enc.ciphertext);
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(*ss, enc.shared_secret);
}

TEST(MlKemKeyPair, DecapsulateRefusesWrongLengthsAndRejectsImplicitly) {
  const auto pair = MlKemKeyPair::generate();
  const auto other = MlKemKeyPair::generate();
  const auto enc = pair.public_key().encapsulate();
  std::vector<std::uint8_t> ct(enc.ciphertext.begin(), enc.ciphertext.end());

  std::vector<std::uint8_t> longer = ct, shorter = ct;
  longer.push_back(0);
  shorter.pop_back();
  for (const auto& bad : {std::vector<std::uint8_t>{}, shorter, longer}) {
    SCOPED_TRACE(bad.size());
    const auto r = pair.decapsulate(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), KeyError::MalformedKey);
  }

  // Implicit rejection: a 1088-byte ciphertext not made for the key still decapsulates,
  // to a secret unrelated to the encapsulation's.
  auto flipped = ct;
  flipped[500] ^= 0x01;
  std::vector<std::uint8_t> noise(kMlKemCiphertextSize);
  platform::crypto::SeededRandom seeded(99);
  seeded.fill(noise);
  struct Case {
    const char* name;
    const MlKemKeyPair* key;
    std::vector<std::uint8_t> ct;
  };
  const Case cases[] = {
      {"one bit flipped", &pair, flipped},
      {"noise", &pair, noise},
      {"wrong key", &other, ct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.key->decapsulate(c.ct);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(*r, enc.shared_secret);
  }
}

}  // namespace
}  // namespace orvalin::keys

/*
 * Checks the crypto wrappers against published vectors, against libsodium called directly, and
 * with damaged or out-of-range inputs that they must refuse. Results are mostly compared as hex
 * text, so a mismatch prints readable digits. The table tests loop over rows under SCOPED_TRACE,
 * which puts the row's name into a failure message. Where a refusal must also wipe its output, the
 * buffer first gets a nonzero byte, so finding zeros afterwards proves that it was overwritten. No
 * test needs another to run before it; the random source is replaced only inside a scope.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/ed25519.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/mac.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/crypto/x25519.hpp"
#include "orvalin/test_support/bytes.hpp"

namespace orvalin::platform::crypto {
namespace {

using test_support::hex;
using test_support::hex_array;
using test_support::hex_of;

TEST(Sha2, Fips180AbcDigests) {
  EXPECT_EQ(hex_of(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The list form must hash its pieces as if they were joined: "a" and then "bc" has to give the
  // digest of "abc".
  EXPECT_EQ(hex_of(sha512({as_bytes("a"), as_bytes("bc")})),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Hmac, Rfc4231TestCase2) {
  EXPECT_EQ(hex_of(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// RFC 4231 test case 6: a key longer than the block is hashed first.
TEST(Hmac, Rfc4231TestCase6LongKey) {
  // 131 bytes is more than SHA-256's 64-byte block, so the key that HMAC pads is the 32-byte
  // digest of this one.
  const std::vector<std::uint8_t> key(131, 0xaa);
  EXPECT_EQ(
      hex_of(hmac_sha256(key, as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// OpenSSL's SHA-256 against libsodium's over inputs that cross block and chunk edges.
TEST(Sha2, Sha256MatchesLibsodiumInPieces) {
  // As long as the largest size in the loop below; a bigger size there needs a bigger buffer,
  // since each case takes a prefix of this one.
  std::vector<std::uint8_t> data(1 << 20);
  // 131 is odd, so 256 consecutive bytes all differ (7, 138, 13, ...) and a piece hashed from the
  // wrong offset changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Padding adds at least 9 bytes, so 55 is the longest input that still fits one 64-byte block
  // and 56 the first to need a second. 64 and 65 sit on either side of a full block, and 0 makes
  // both updates empty.
  for (std::size_t size : {0u, 55u, 56u, 64u, 65u, 1000u, 1u << 20}) {
    SCOPED_TRACE(size);
    std::array<std::uint8_t, 32> expected;
    crypto_hash_sha256(expected.data(), data.data(), size);
    // The split at a third falls inside a block for most sizes: 65 goes in as 21 and 44 bytes, so
    // the hasher must carry a partial block from one update to the next.
    Sha256 h;
    h.update(std::span(data).first(size / 3))
        .update(std::span(data).subspan(size / 3, size - size / 3));
    EXPECT_EQ(h.finish(), expected);
  }
}

// One HKDF vector, every field but the name in hex. The length of okm also sets how many bytes the
// test asks expand for.
struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  const char* prk;
  const char* okm;
};

TEST(Hkdf, Rfc5869Appendix) {
  const HkdfCase rows[] = {
      {"A.1 basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2 longer inputs",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
       "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The salt comes first here although the row lists ikm first. Both are plain byte strings, so
    // swapping them would compile and show only as a wrong prk.
    auto prk = hkdf_sha256_extract(hex(row.salt), hex(row.ikm));
    EXPECT_EQ(hex_of(prk), row.prk);
    // Two digits make a byte, and expand fills exactly the span it is given: the 84 digits of A.1
    // ask for 42 bytes, which takes two 32-byte blocks with the second cut short.
    std::vector<std::uint8_t> okm(std::string_view(row.okm).size() / 2);
    ASSERT_TRUE(hkdf_sha256_expand(prk.span(), hex(row.info), okm));
    EXPECT_EQ(to_hex(okm), row.okm);
  }
}

TEST(Hkdf, RefusesOverlongOutputAndWipesIt) {
  const std::array<std::uint8_t, 32> prk{};
  // HKDF numbers its blocks with one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes. This
  // asks for 8161.
  std::vector<std::uint8_t> out(255 * 32 + 1, 0xAA);
  EXPECT_FALSE(hkdf_sha256_expand(prk, {}, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));
  // Exactly 8160 bytes is still allowed, which pins the limit from the other side.
  std::vector<std::uint8_t> max(255 * 32);
  EXPECT_TRUE(hkdf_sha256_expand(prk, {}, max));
}

// One signature vector in hex: the seed must produce pk, and signing msg with it must produce sig.
struct Ed25519Case {
  const char* name;
  const char* seed;
  const char* pk;
  const char* msg;
  const char* sig;
};

TEST(Ed25519, Rfc8032Section7_1) {
  const Ed25519Case rows[] = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto seed = hex_array<32>(row.seed);
    ed25519::SigningKey key(seed);
    // The public key is derived from the seed alone, so this checks the key expansion before any
    // signature depends on it.
    EXPECT_EQ(hex_of(key.public_key()), row.pk);
    const auto msg = hex(row.msg);
    // Ed25519 takes its nonce from the key and the message instead of a random source, so the
    // signature can be compared byte for byte.
    const auto sig = key.sign(msg);
    EXPECT_EQ(hex_of(sig), row.sig);
    EXPECT_TRUE(ed25519::verify_strict(key.public_key(), msg, sig));

    auto flipped = sig;
    // Byte 10 lies in R, the first 32 bytes. S stays in range, so the refusal can't come from the
    // range check on S.
    flipped[10] ^= 0x01;
    EXPECT_FALSE(ed25519::verify_strict(key.public_key(), msg, flipped));
    auto longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(ed25519::verify_strict(key.public_key(), longer, sig));
    const ed25519::SigningKey other(hex_array<32>(rows[0].seed));
    // This compares pointers, which is enough because row refers into rows. The first row is
    // skipped, since there the other key is the signer's own and the signature rightly verifies.
    if (row.seed != rows[0].seed) {
      EXPECT_FALSE(ed25519::verify_strict(other.public_key(), msg, sig));
    }
  }
}

TEST(Ed25519, VerificationIsStrict) {
  const auto pk = hex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // RFC 8032 TEST 1 with S replaced by S + L: the same group element, not canonical.
  const auto non_canonical_s = hex_array<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
      "4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b");
  // TEST 1 signs the empty message, so key and message both fit this signature. L times the base
  // point is the identity, which leaves the equation satisfied; only the check that S is below L
  // can refuse it.
  EXPECT_FALSE(ed25519::verify_strict(pk, {}, non_canonical_s));
  // The identity point as public key, with an identity R and S = 0, verifies under the
  // cofactorless equation for every message; strict verification refuses it.
  auto identity = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  // R is the first 32 bytes and S the last 32. Setting byte 0 to 1 encodes y = 1, the identity, as
  // R and leaves S at zero.
  ed25519::Signature trivial{};
  trivial[0] = 1;
  EXPECT_FALSE(ed25519::verify_strict(identity, as_bytes("anything"), trivial));
}

// Decoding is a weaker test than strict verification: the identity is accepted here as a point,
// while verify_strict refuses it as a public key.
TEST(Ed25519, DecodesToPointFollowsTheCurveEquation) {
  struct Row {
    const char* name;
    const char* key;
    bool point;
  };
  // Keys are little-endian with the sign of x in the top bit of the last byte. p is 2^255 - 19, so
  // it starts with ed and ends with 7f, and ec and ee are its neighbours. Setting the sign bit
  // turns a last byte of 1a into 9a, which picks the other root and is still a point; where x is 0
  // there is no other root, so the encoding is refused.
  const Row rows[] = {
      {"y = 0 (small order)", "0000000000000000000000000000000000000000000000000000000000000000",
       true},
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"RFC 8032 TEST 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       true},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 7 has no x", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y = p is not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
      {"x = 0 with the sign bit set",
       "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1, x = 0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       true},
      {"y = p - 1 with the sign bit set",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p + 1 is not canonical",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1 is not canonical",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"RFC 8032 TEST 1 key, other sign",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707519a", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ed25519::decodes_to_point(hex_array<32>(row.key)), row.point);
  }
}

TEST(X25519, Rfc7748Section6_1) {
  const auto a = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto b = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_of(x25519::public_key(a)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(x25519::public_key(b)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  SecretArray<32> ab, ba;
  // Asserted, because the comparisons below mean nothing when no secret was produced.
  ASSERT_TRUE(x25519::shared_secret(a, x25519::public_key(b), ab));
  ASSERT_TRUE(x25519::shared_secret(b, x25519::public_key(a), ba));
  EXPECT_EQ(hex_of(ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side used its own private key and the other's public key, so equality shows that the
  // agreement works both ways.
  EXPECT_TRUE(ab == ba);
}

TEST(X25519, SmallOrderPeerGivesNoSecretAndZeroedOutput) {
  const auto a = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // These points have small order. X25519 clamps its scalar to a multiple of 8, which sends each
  // of them to the all-zero result whatever the private key is.
  for (const char* peer : {"0000000000000000000000000000000000000000000000000000000000000000",
                           "0100000000000000000000000000000000000000000000000000000000000000",
                           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(peer);
    SecretArray<32> out;
    // Without this byte a call that never touched the output would pass the comparison with zeros
    // below.
    out[0] = 0x55;
    EXPECT_FALSE(x25519::shared_secret(a, hex_array<32>(peer), out));
    EXPECT_TRUE(out == SecretArray<32>());
  }
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(XChaCha20Poly1305, DraftAppendixA3AndHostileInputs) {
  const auto key =
      hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const auto ct = xchacha20poly1305::encrypt(key, nonce, ad, as_bytes(plain));
  // The plaintext is 114 bytes and the result 130: the ciphertext comes first and the 16-byte tag,
  // the last line here, is appended.
  EXPECT_EQ(to_hex(ct),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
            "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
            "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  auto opened = xchacha20poly1305::decrypt(key, nonce, ad, ct);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  auto wrong_key = key;
  wrong_key[0] ^= 1;
  auto flipped = ct;
  flipped[5] ^= 0x80;
  // An added byte shifts which 16 bytes are taken as the tag, so it must fail just as a missing
  // one does.
  auto extra = ct;
  extra.push_back(0);
  const std::vector<std::uint8_t> short_by_one(ct.begin(), ct.end() - 1);
  // An empty input is shorter than a tag and must be refused before any tag is read from it.
  EXPECT_FALSE(xchacha20poly1305::decrypt(key, nonce, ad, {}).has_value());
  EXPECT_FALSE(xchacha20poly1305::decrypt(key, nonce, ad, short_by_one).has_value());
  EXPECT_FALSE(xchacha20poly1305::decrypt(key, nonce, ad, extra).has_value());
  EXPECT_FALSE(xchacha20poly1305::decrypt(key, nonce, ad, flipped).has_value());
  EXPECT_FALSE(xchacha20poly1305::decrypt(wrong_key, nonce, ad, ct).has_value());
  // The ciphertext and key are right and only the associated data is missing, which shows that the
  // tag covers it.
  EXPECT_FALSE(xchacha20poly1305::decrypt(key, nonce, {}, ct).has_value());
}

// The GCM specification (McGrew and Viega), test cases 1 and 2.
// Long inputs go through OpenSSL, short ones through libsodium; both must be libsodium's
// XChaCha20-Poly1305, in one piece, in place and in a stream of pieces.
TEST(XChaCha20Poly1305, EveryPathIsTheSameCipher) {
  const auto key =
      hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  // 0 leaves only a tag, 2047 to 2049 step across 2048 a byte at a time, and 100000 is well into
  // the long inputs.
  for (std::size_t size : {0u, 1u, 2047u, 2048u, 2049u, 100000u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i)
      plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<std::uint8_t> expected(size + xchacha20poly1305::kTagSize);
    unsigned long long len = 0;
    // libsodium called directly is the reference. It appends the tag, so expected has room for it;
    // the null argument is the secret nonce, which this construction does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(expected.data(), &len, plain.data(), size, ad.data(),
                                               ad.size(), nullptr, nonce.data(), key.data());
    EXPECT_EQ(xchacha20poly1305::encrypt(key, nonce, ad, plain), expected);

    // Each call appends to this vector, so the pieces must go in order and finish, which adds the
    // tag, must come last. For size 1 the first piece is empty and the second holds the byte.
    std::vector<std::uint8_t> streamed;
    {
      xchacha20poly1305::StreamEncryptor stream(key, nonce, ad);
      stream.update(std::span(plain).first(size / 2), streamed);
      stream.update(std::span(plain).subspan(size / 2), streamed);
      stream.finish(streamed);
    }
    EXPECT_EQ(streamed, expected);

    // In place: the plaintext where the ciphertext goes, then back.
    std::vector<std::uint8_t> buffer(plain);
    // Growing keeps the plaintext at the front and makes room for the tag behind it. It has to
    // come before the spans are taken, because it may move the storage.
    buffer.resize(size + xchacha20poly1305::kTagSize);
    xchacha20poly1305::encrypt_into(key, nonce, ad, std::span(buffer).first(size), buffer);
    EXPECT_EQ(buffer, expected);
    // The output is the front of the input, starting at the same byte. The tag is left behind it,
    // so the comparison covers only the plaintext's length.
    ASSERT_TRUE(
        xchacha20poly1305::decrypt_into(key, nonce, ad, buffer, std::span(buffer).first(size)));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));

    // A flipped bit fails, and what was written is wiped.
    std::vector<std::uint8_t> flipped(expected);
    // The last byte belongs to the tag, so the ciphertext itself would decrypt to the right
    // plaintext. Only the tag check can refuse it, and the output must still end up zeroed.
    flipped.back() ^= 1;
    std::vector<std::uint8_t> out(size, 0x55);
    EXPECT_FALSE(xchacha20poly1305::decrypt_into(key, nonce, ad, flipped, out));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(Aes128Gcm, GcmSpecTestCases1And2) {
  const std::array<std::uint8_t, 16> key{};
  const std::array<std::uint8_t, 12> iv{};
  // With nothing to encrypt the result is the 16-byte tag alone.
  EXPECT_EQ(to_hex(aes128gcm::encrypt(key, iv, {}, {})), "58e2fccefa7e3061367f1d57a4e7455a");
  const std::vector<std::uint8_t> zeros(16, 0);
  const auto ct = aes128gcm::encrypt(key, iv, {}, zeros);
  EXPECT_EQ(to_hex(ct), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  auto opened = aes128gcm::decrypt(key, iv, {}, ct);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(ct_equal(*opened, zeros));
  auto flipped = ct;
  // The ciphertext takes bytes 0 to 15 and the tag 16 to 31, so byte 20 damages the tag.
  flipped[20] ^= 1;
  EXPECT_FALSE(aes128gcm::decrypt(key, iv, {}, flipped).has_value());
  EXPECT_FALSE(aes128gcm::decrypt(key, iv, as_bytes("ad"), ct).has_value());
  // 15 bytes can't hold a tag.
  EXPECT_FALSE(aes128gcm::decrypt(key, iv, {}, std::span(ct).first(15)).has_value());
}

// NIST SP 800-38A, F.2.5 (first block), with PKCS#7 padding after it.
TEST(Aes256Cbc, Sp800_38aF25) {
  const auto key =
      hex_array<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = hex_array<16>("000102030405060708090a0b0c0d0e0f");
  const auto plain = hex("6bc1bee22e409f96e93d7e117393172a");
  const auto ct = aes256cbc::encrypt(key, iv, plain);
  // PKCS#7 always adds at least one byte, so a plaintext of exactly one block gains a whole block
  // of padding: 16 bytes become 32. The vector has no padding, hence only the first block is
  // compared with it.
  ASSERT_EQ(ct.size(), 32u);
  EXPECT_EQ(to_hex(std::span(ct).first(16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  auto opened = aes256cbc::decrypt(key, iv, ct);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(ct_equal(*opened, plain));
  // CBC ciphertext with padding is a positive multiple of 16 bytes; neither 0 nor 31 is.
  EXPECT_FALSE(aes256cbc::decrypt(key, iv, {}).has_value());
  EXPECT_FALSE(aes256cbc::decrypt(key, iv, std::span(ct).first(31)).has_value());

  // In place, and a wrong key (bad padding) leaves nothing of the attempt.
  std::vector<std::uint8_t> buffer(ct);
  const auto length = aes256cbc::decrypt_in_place(key, iv, buffer);
  // An empty optional equals no length, so this checks success as well as the size without the
  // padding.
  ASSERT_EQ(length, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
  auto wrong = key;
  wrong[0] ^= 1;
  buffer = ct;
  // CBC carries no tag, so a wrong key is noticed only when the padding comes out malformed. The
  // wipe is therefore checked only when the call refuses.
  if (!aes256cbc::decrypt_in_place(wrong, iv, buffer)) {
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(Random, SeededSourceReplacesTheOsSourceForItsScope) {
  // Two sources with the same seed, so that each scope starts from the same state and must give
  // the same bytes.
  SeededRandom a(7), b(7);
  std::array<std::uint8_t, 40> x{}, y{}, z{};
  {
    ScopedRandomSource scope(a);
    random_bytes(x);
  }
  {
    ScopedRandomSource scope(b);
    random_bytes(y);
  }
  // Drawn after both scopes have ended, so neither seeded source should serve it.
  random_bytes(z);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  // Rules out a source that leaves the array as it was. The inner parentheses keep the macro from
  // splitting the type at its comma.
  EXPECT_NE(x, (std::array<std::uint8_t, 40>{}));
}

TEST(Secure, CompareAndWipe) {
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {1, 2, 4};
  EXPECT_TRUE(ct_equal(a, a));
  EXPECT_FALSE(ct_equal(a, b));
  // Different lengths compare unequal, even when the shorter is a prefix of the longer.
  EXPECT_FALSE(ct_equal(a, std::span(a).first(2)));
  SecretArray<4> s(std::span<const std::uint8_t, 4>(std::array<std::uint8_t, 4>{9, 9, 9, 9}));
  // The move must carry the bytes over and clear the source, so that the secret exists in one
  // place only.
  SecretArray<4> moved = std::move(s);
  EXPECT_EQ(moved[0], 9);
  EXPECT_TRUE(s == SecretArray<4>());  // NOLINT: a moved-from secret holds zeros
}

}  // namespace
}  // namespace orvalin::platform::crypto

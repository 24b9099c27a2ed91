#include "orvalin/platform/mls/hpke.hpp"

#include <gtest/gtest.h>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/mls/cipher_suite.hpp"
#include "orvalin/test_support/bytes.hpp"

namespace orvalin::platform::mls {
namespace {

using test_support::hex;

template <class C>
Bytes bytes_of(const C& c) {
  return Bytes(c.begin(), c.end());
}

// RFC 9180 Appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
struct Rfc9180Base {
  static constexpr const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";
  static constexpr const char* kIkmE =
      "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234";
  static constexpr const char* kPkEm =
      "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
  static constexpr const char* kSkEm =
      "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
  static constexpr const char* kIkmR =
      "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037";
  static constexpr const char* kPkRm =
      "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
  static constexpr const char* kSkRm =
      "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
  static constexpr const char* kPt = "4265617574792069732074727574682c20747275746820626561757479";
};

// RFC 9180 Appendix A.1.1.1, Encryptions: sequence number, aad, ct.
const struct {
  std::uint64_t seq;
  const char* aad;
  const char* ct;
} kEncryptions[] = {
    {0, "436f756e742d30",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
    {1, "436f756e742d31",
     "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
    {2, "436f756e742d32",
     "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
    {4, "436f756e742d34",
     "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
    {255, "436f756e742d323535",
     "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
    {256, "436f756e742d323536",
     "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"},
};

// RFC 9180 Appendix A.1.1.2, Exported Values.
const struct {
  const char* context;
  const char* value;
} kExports[] = {
    {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
    {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
    {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
};

TEST(Hpke, Rfc9180DeriveKeyPair) {
  const auto e = hpke::derive_key_pair(hex(Rfc9180Base::kIkmE));
  EXPECT_EQ(bytes_of(e.private_key.span()), hex(Rfc9180Base::kSkEm));
  EXPECT_EQ(bytes_of(e.public_key), hex(Rfc9180Base::kPkEm));
  const auto r = hpke::derive_key_pair(hex(Rfc9180Base::kIkmR));
  EXPECT_EQ(bytes_of(r.private_key.span()), hex(Rfc9180Base::kSkRm));
  EXPECT_EQ(bytes_of(r.public_key), hex(Rfc9180Base::kPkRm));
}

TEST(Hpke, Rfc9180BaseEncryptionsAndExports) {
  auto sender = hpke::setup_base_sender_derand(hex(Rfc9180Base::kPkRm), hex(Rfc9180Base::kInfo),
                                               hex(Rfc9180Base::kIkmE));
  ASSERT_TRUE(sender.ok());
  EXPECT_EQ(sender->enc, hex(Rfc9180Base::kPkEm));
  auto receiver =
      hpke::setup_base_receiver(sender->enc, hex(Rfc9180Base::kSkRm), hex(Rfc9180Base::kInfo));
  ASSERT_TRUE(receiver.ok());

  // Every sequence number up to the last row is used in order, with the vectors' aad
  // "Count-<seq>", so that the sender's and the receiver's counters are both exercised.
  const Bytes pt = hex(Rfc9180Base::kPt);
  std::size_t next_row = 0;
  for (std::uint64_t seq = 0; seq <= 256; ++seq) {
    SCOPED_TRACE(seq);
    const std::string aad_text = "Count-" + std::to_string(seq);
    const ByteView aad = crypto::as_bytes(aad_text);
    const Bytes ct = sender->context.seal(aad, pt);
    if (next_row < std::size(kEncryptions) && kEncryptions[next_row].seq == seq) {
      EXPECT_EQ(Bytes(aad.begin(), aad.end()), hex(kEncryptions[next_row].aad));
      EXPECT_EQ(ct, hex(kEncryptions[next_row].ct));
      ++next_row;
    }
    auto opened = receiver->open(aad, ct);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(bytes_of(*opened), pt);
  }
  EXPECT_EQ(next_row, std::size(kEncryptions));
  for (const auto& row : kExports) {
    SCOPED_TRACE(row.context);
    EXPECT_EQ(bytes_of(sender->context.export_secret(hex(row.context), 32)), hex(row.value));
    EXPECT_EQ(bytes_of(receiver->export_secret(hex(row.context), 32)), hex(row.value));
  }
}

// Every way of spoiling a single-shot ciphertext fails cleanly, and a failed open does
// not move the receiver's sequence number.
TEST(Hpke, OpenRefusesSpoiledInputs) {
  crypto::SeededRandom random(1);
  crypto::ScopedRandomSource scope(random);
  const auto recipient = hpke::derive_key_pair(hex(Rfc9180Base::kIkmR));
  const auto other = hpke::derive_key_pair(hex(Rfc9180Base::kIkmE));
  const Bytes info = hex(Rfc9180Base::kInfo);
  const Bytes aad = {1, 2, 3};
  const Bytes pt = hex(Rfc9180Base::kPt);
  auto sealed = hpke::seal_base(recipient.public_key, info, aad, pt);
  ASSERT_TRUE(sealed.ok());
  const Bytes sk(recipient.private_key.data(), recipient.private_key.data() + 32);
  const Bytes wrong_sk(other.private_key.data(), other.private_key.data() + 32);

  auto good = hpke::open_base(sealed->enc, sk, info, aad, sealed->ciphertext);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(bytes_of(*good), pt);

  Bytes flipped_tag = sealed->ciphertext;
  flipped_tag.back() ^= 0x01;
  Bytes flipped_body = sealed->ciphertext;
  flipped_body.front() ^= 0x80;
  Bytes short_ct = sealed->ciphertext;
  short_ct.pop_back();
  Bytes long_ct = sealed->ciphertext;
  long_ct.push_back(0);
  Bytes flipped_enc = sealed->enc;
  flipped_enc[3] ^= 0x10;
  const Bytes tag_only(sealed->ciphertext.end() - 16, sealed->ciphertext.end());

  const struct {
    const char* name;
    Bytes enc;
    Bytes sk;
    Bytes info;
    Bytes aad;
    Bytes ct;
    Error error;
  } cases[] = {
      {"flipped tag", sealed->enc, sk, info, aad, flipped_tag, Error::DecryptionFailed},
      {"flipped body", sealed->enc, sk, info, aad, flipped_body, Error::DecryptionFailed},
      {"one byte short", sealed->enc, sk, info, aad, short_ct, Error::DecryptionFailed},
      {"one byte extra", sealed->enc, sk, info, aad, long_ct, Error::DecryptionFailed},
      {"empty ciphertext", sealed->enc, sk, info, aad, {}, Error::DecryptionFailed},
      {"tag alone", sealed->enc, sk, info, aad, tag_only, Error::DecryptionFailed},
      {"wrong key", sealed->enc, wrong_sk, info, aad, sealed->ciphertext, Error::DecryptionFailed},
      {"wrong info", sealed->enc, sk, {}, aad, sealed->ciphertext, Error::DecryptionFailed},
      {"wrong aad", sealed->enc, sk, info, {}, sealed->ciphertext, Error::DecryptionFailed},
      {"flipped enc", flipped_enc, sk, info, aad, sealed->ciphertext, Error::DecryptionFailed},
      {"short enc", Bytes(31, 9), sk, info, aad, sealed->ciphertext, Error::InvalidPublicKey},
      {"small-order enc", Bytes(32, 0), sk, info, aad, sealed->ciphertext, Error::InvalidPublicKey},
      {"short private key", sealed->enc, Bytes(31, 1), info, aad, sealed->ciphertext,
       Error::BadLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = hpke::open_base(c.enc, c.sk, c.info, c.aad, c.ct);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
  }

  auto context = hpke::setup_base_receiver(sealed->enc, sk, info);
  ASSERT_TRUE(context.ok());
  EXPECT_FALSE(context->open(aad, flipped_tag).ok());
  EXPECT_EQ(context->sequence(), 0u);
  EXPECT_TRUE(context->open(aad, sealed->ciphertext).ok());
  EXPECT_EQ(context->sequence(), 1u);
}

TEST(Hpke, SealRefusesBadRecipientKeys) {
  for (const Bytes& key : {Bytes(31, 7), Bytes(33, 7), Bytes(32, 0)}) {
    auto sealed = hpke::seal_base(key, {}, {}, Bytes{1});
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), Error::InvalidPublicKey);
  }
}

TEST(EncryptWithLabel, LabelAndContextBindTheCiphertext) {
  const auto recipient = hpke::derive_key_pair(Bytes(32, 3));
  const Bytes sk(recipient.private_key.data(), recipient.private_key.data() + 32);
  const Bytes context = {4, 5};
  const Bytes pt = {6, 7, 8};
  auto sealed = encrypt_with_label(recipient.public_key, "Welcome", context, pt);
  ASSERT_TRUE(sealed.ok());
  auto good = decrypt_with_label(sk, "Welcome", context, sealed->kem_output, sealed->ciphertext);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(bytes_of(*good), pt);
  EXPECT_FALSE(
      decrypt_with_label(sk, "UpdatePathNode", context, sealed->kem_output, sealed->ciphertext)
          .ok());
  EXPECT_FALSE(decrypt_with_label(sk, "Welcome", {}, sealed->kem_output, sealed->ciphertext).ok());
}

}  // namespace
}  // namespace orvalin::platform::mls

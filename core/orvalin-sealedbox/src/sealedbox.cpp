#include "orvalin/sealedbox/sealedbox.hpp"

#include <algorithm>
#include <array>

#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/mac.hpp"
#include "orvalin/platform/crypto/random.hpp"

namespace orvalin::sealedbox {

namespace crypto = platform::crypto;
namespace aead = platform::crypto::xchacha20poly1305;

namespace {

constexpr std::size_t kPkSize = 32;
constexpr std::size_t kCommitmentOffset = 32;
constexpr std::size_t kCommitmentSize = 32;
constexpr std::size_t kNonceOffset = 64;
constexpr std::size_t kCiphertextOffset = kPlaintextOffset;
constexpr std::size_t kAdSize = kLabel.size() + 2 * kPkSize;
static_assert(kCiphertextOffset + aead::kTagSize == kOverhead);

using PublicKey = std::array<std::uint8_t, kPkSize>;

// Both halves of the OKM are secret until the commitment has been compared, so they
// live in wiped storage from the start.
struct KeySchedule {
  crypto::SecretArray<aead::kKeySize> key;
  crypto::SecretArray<kCommitmentSize> commitment;
  std::array<std::uint8_t, kAdSize> ad;
};

KeySchedule key_schedule(const PublicKey& eph_pk, const PublicKey& rcpt_pk,
                         const crypto::SecretArray<32>& shared) {
  std::array<std::uint8_t, 2 * kPkSize> salt;
  std::copy(eph_pk.begin(), eph_pk.end(), salt.begin());
  std::copy(rcpt_pk.begin(), rcpt_pk.end(), salt.begin() + kPkSize);
  const auto prk = crypto::hkdf_sha256_extract(salt, shared.span());

  crypto::SecretArray<64> okm;
  ORVALIN_ASSERT(crypto::hkdf_sha256_expand(prk.span(), crypto::as_bytes(kLabel), okm.span()),
                 "64 bytes is a valid HKDF-SHA256 output length");
  KeySchedule ks;
  std::copy_n(okm.data(), aead::kKeySize, ks.key.data());
  std::copy_n(okm.data() + aead::kKeySize, kCommitmentSize, ks.commitment.data());

  auto it = std::copy(kLabel.begin(), kLabel.end(), ks.ad.begin());
  it = std::copy(eph_pk.begin(), eph_pk.end(), it);
  std::copy(rcpt_pk.begin(), rcpt_pk.end(), it);
  return ks;
}

SealedBoxError exchange_error(keys::KeyError e) noexcept {
  return e == keys::KeyError::NotContributory ? SealedBoxError::WeakSharedSecret
                                              : SealedBoxError::InvalidKey;
}

}  // namespace

Result<void, SealedBoxError> seal_in_place(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient_pk, std::span<std::uint8_t> box) {
  ORVALIN_ASSERT(box.size() >= kOverhead, "a box has room for its overhead");
  const auto eph = keys::DeviceKeyPair::generate();
  auto shared = eph.diffie_hellman(recipient_pk);
  if (!shared) return Err(exchange_error(shared.error()));

  PublicKey rcpt_pk;
  std::copy(recipient_pk.begin(), recipient_pk.end(), rcpt_pk.begin());
  const auto ks = key_schedule(eph.public_key(), rcpt_pk, *shared);

  const std::span<std::uint8_t, aead::kNonceSize> nonce(box.data() + kNonceOffset,
                                                        aead::kNonceSize);
  crypto::random_bytes(nonce);
  std::copy(eph.public_key().begin(), eph.public_key().end(), box.begin());
  std::copy_n(ks.commitment.data(), kCommitmentSize, box.begin() + kCommitmentOffset);
  // Both AEADs encrypt in place when input and output start at the same byte. The
  // platform AEAD has no failure path for a valid key and nonce; EncryptFailed stays in
  // the error set for a primitive that does.
  const std::span<std::uint8_t> sealed = box.subspan(kCiphertextOffset);
  const Bytes plaintext = sealed.first(sealed.size() - aead::kTagSize);
  aead::encrypt_into(ks.key.span(), nonce, ks.ad, plaintext, sealed);
  return {};
}

Result<std::vector<std::uint8_t>, SealedBoxError> seal(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient_pk, Bytes plaintext) {
  std::vector<std::uint8_t> box(kOverhead + plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), box.begin() + kCiphertextOffset);
  auto sealed = seal_in_place(recipient_pk, box);
  if (!sealed) return Err(sealed.error());
  return box;
}

Result<crypto::SecretBytes, SealedBoxError> open(const keys::DeviceKeyPair& device, Bytes box) {
  if (box.size() < kOverhead) return Err(SealedBoxError::TooShort);

  PublicKey eph_pk;
  std::copy_n(box.data(), kPkSize, eph_pk.begin());
  auto shared = device.diffie_hellman(eph_pk);
  if (!shared) return Err(exchange_error(shared.error()));

  const auto ks = key_schedule(eph_pk, device.public_key(), *shared);
  // ct_equal looks at every byte before it decides.
  if (!crypto::ct_equal(box.subspan(kCommitmentOffset, kCommitmentSize), ks.commitment.span())) {
    return Err(SealedBoxError::OpenFailed);
  }
  const std::span<const std::uint8_t, aead::kNonceSize> nonce(box.data() + kNonceOffset,
                                                              aead::kNonceSize);
  auto plaintext = aead::decrypt(ks.key.span(), nonce, ks.ad, box.subspan(kCiphertextOffset));
  if (!plaintext) return Err(SealedBoxError::OpenFailed);
  return std::move(*plaintext);
}

}  // namespace orvalin::sealedbox

#include "orvalin/keys/keys.hpp"

#include <algorithm>

#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/crypto/x25519.hpp"

namespace orvalin::keys {

namespace crypto = platform::crypto;
namespace mlkem = platform::crypto::mlkem768;

AccountId account_id_from_identity_key(
    std::span<const std::uint8_t, kIdentityKeySize> key) noexcept {
  return crypto::sha256({crypto::as_bytes(kAccountIdLabel), key});
}

Result<IdentityPublicKey, KeyError> IdentityPublicKey::from_bytes(Bytes bytes) {
  if (bytes.size() != kIdentityKeySize) return Err(KeyError::MalformedKey);
  const std::span<const std::uint8_t, kIdentityKeySize> fixed(bytes.data(), kIdentityKeySize);
  if (!crypto::ed25519::decodes_to_point(fixed)) return Err(KeyError::MalformedKey);
  std::array<std::uint8_t, kIdentityKeySize> copy;
  std::copy_n(bytes.data(), kIdentityKeySize, copy.begin());
  return IdentityPublicKey(copy);
}

Result<void, KeyError> IdentityPublicKey::verify(Bytes message, Bytes signature) const {
  if (!crypto::ed25519::decodes_to_point(bytes_)) return Err(KeyError::MalformedKey);
  if (signature.size() != kSignatureSize) return Err(KeyError::SignatureInvalid);
  Signature sig;
  std::copy_n(signature.data(), kSignatureSize, sig.begin());
  if (!crypto::ed25519::verify_strict(bytes_, message, sig)) return Err(KeyError::SignatureInvalid);
  return {};
}

IdentityKeyPair IdentityKeyPair::generate() {
  const auto seed = crypto::random_secret<32>();
  return from_secret_bytes(seed.span());
}

IdentityKeyPair IdentityKeyPair::from_secret_bytes(
    std::span<const std::uint8_t, 32> secret) noexcept {
  return IdentityKeyPair(crypto::ed25519::SigningKey(secret));
}

DeviceKeyPair::DeviceKeyPair(std::span<const std::uint8_t, 32> secret) noexcept
    : secret_(secret), public_(crypto::x25519::public_key(secret_.span())) {}

DeviceKeyPair DeviceKeyPair::generate() {
  const auto secret = crypto::random_secret<32>();
  return DeviceKeyPair(secret.span());
}

DeviceKeyPair DeviceKeyPair::from_secret_bytes(std::span<const std::uint8_t, 32> secret) noexcept {
  return DeviceKeyPair(secret);
}

Result<SecretArray<kSharedSecretSize>, KeyError> DeviceKeyPair::diffie_hellman(
    std::span<const std::uint8_t, kDeviceKeySize> peer) const noexcept {
  SecretArray<kSharedSecretSize> shared;
  if (!crypto::x25519::shared_secret(secret_.span(), peer, shared)) {
    return Err(KeyError::NotContributory);
  }
  return shared;
}

Result<MlKemPublicKey, KeyError> MlKemPublicKey::from_bytes(Bytes bytes) {
  if (bytes.size() != kMlKemPublicKeySize) return Err(KeyError::MalformedKey);
  const std::span<const std::uint8_t, kMlKemPublicKeySize> fixed(bytes.data(), kMlKemPublicKeySize);
  if (!mlkem::ek_passes_modulus_check(fixed)) return Err(KeyError::MalformedKey);
  MlKemPublicKey key;
  std::copy_n(bytes.data(), kMlKemPublicKeySize, key.bytes_.begin());
  return key;
}

MlKemEncapsulation MlKemPublicKey::encapsulate() const {
  const auto m = crypto::random_secret<32>();
  auto enc = mlkem::encaps(bytes_, m.span());
  // from_bytes and key generation both guarantee a key that passes the modulus check.
  ORVALIN_ASSERT(enc.has_value(), "a checked ML-KEM encapsulation key always encapsulates");
  return MlKemEncapsulation{enc->ct, std::move(enc->ss)};
}

MlKemKeyPair::MlKemKeyPair(std::span<const std::uint8_t, kMlKemSeedSize> seed) : seed_(seed) {
  auto pair = mlkem::keygen(seed_.span());
  dk_ = std::move(pair.dk);
  public_.bytes_ = pair.ek;
}

MlKemKeyPair MlKemKeyPair::generate() {
  const auto seed = crypto::random_secret<kMlKemSeedSize>();
  return MlKemKeyPair(seed.span());
}

Result<MlKemKeyPair, KeyError> MlKemKeyPair::from_secret_bytes(Bytes seed) {
  if (seed.size() != kMlKemSeedSize) return Err(KeyError::MalformedKey);
  return MlKemKeyPair(std::span<const std::uint8_t, kMlKemSeedSize>(seed.data(), kMlKemSeedSize));
}

Result<SecretArray<kSharedSecretSize>, KeyError> MlKemKeyPair::decapsulate(Bytes ciphertext) const {
  if (ciphertext.size() != kMlKemCiphertextSize) return Err(KeyError::MalformedKey);
  return mlkem::decaps(dk_.span(), std::span<const std::uint8_t, kMlKemCiphertextSize>(
                                       ciphertext.data(), kMlKemCiphertextSize));
}

}  // namespace orvalin::keys

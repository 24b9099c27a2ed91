#include "orvalin/client/pickle.hpp"

#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/random.hpp"

namespace orvalin::client {

namespace crypto = platform::crypto;

std::vector<std::uint8_t> seal_blob(BlobKey key, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> blob(kBlobNonceSize + plaintext.size() + kBlobTagSize);
  const std::span<std::uint8_t, kBlobNonceSize> nonce(blob.data(), kBlobNonceSize);
  crypto::random_bytes(nonce);
  // libsodium keys the cipher from the caller's key in place and wipes its own state.
  crypto::xchacha20poly1305::encrypt_into(key, nonce, {}, plaintext,
                                          std::span(blob).subspan(kBlobNonceSize));
  return blob;
}

BlobSealer::BlobSealer(BlobKey key, std::size_t size_hint) {
  blob_.reserve(kBlobNonceSize + size_hint + kBlobTagSize);
  blob_.resize(kBlobNonceSize);
  const std::span<std::uint8_t, kBlobNonceSize> nonce(blob_.data(), kBlobNonceSize);
  crypto::random_bytes(nonce);
  encryptor_ =
      std::make_unique<crypto::xchacha20poly1305::StreamEncryptor>(key, nonce, crypto::Bytes());
}

void BlobSealer::write(std::span<const std::uint8_t> plaintext) {
  encryptor_->update(plaintext, blob_);
}

std::vector<std::uint8_t> BlobSealer::finish() && {
  encryptor_->finish(blob_);
  encryptor_.reset();
  return std::move(blob_);
}

Result<crypto::SecretBytes, ClientError> open_blob(BlobKey key,
                                                   std::span<const std::uint8_t> blob) {
  if (blob.size() < kMinBlobSize) return Err(ClientError::PickleInvalid);
  auto plaintext = crypto::xchacha20poly1305::decrypt(key, blob.first<kBlobNonceSize>(), {},
                                                      blob.subspan(kBlobNonceSize));
  if (!plaintext) return Err(ClientError::PickleInvalid);
  return std::move(*plaintext);
}

}  // namespace orvalin::client

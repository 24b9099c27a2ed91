#pragma once

// The sealed blob that protects the client pickle: a fresh 24-byte nonce followed by the
// XChaCha20-Poly1305 sealing of the plaintext, with no associated data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvalin/client/client_error.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"

namespace orvalin::client {

using BlobKey = std::span<const std::uint8_t, 32>;

inline constexpr std::size_t kBlobNonceSize = 24;
inline constexpr std::size_t kBlobTagSize = 16;
inline constexpr std::size_t kMinBlobSize = kBlobNonceSize + kBlobTagSize;

// Never fails; the nonce comes from the thread's random source (the OS outside tests).
std::vector<std::uint8_t> seal_blob(BlobKey key, std::span<const std::uint8_t> plaintext);
// seal_blob() of a plaintext written in pieces, sealed as it comes, so that a large
// record is never held whole in the clear. The nonce is drawn when it is made.
class BlobSealer {
 public:
  BlobSealer(BlobKey key, std::size_t size_hint);
  void write(std::span<const std::uint8_t> plaintext);
  std::vector<std::uint8_t> finish() &&;

 private:
  std::vector<std::uint8_t> blob_;
  std::unique_ptr<platform::crypto::xchacha20poly1305::StreamEncryptor> encryptor_;
};

// PickleInvalid for a blob shorter than 40 bytes or one that does not authenticate.
Result<platform::crypto::SecretBytes, ClientError> open_blob(BlobKey key,
                                                             std::span<const std::uint8_t> blob);

inline std::vector<std::uint8_t> pickle_seal(BlobKey key, std::span<const std::uint8_t> plaintext) {
  return seal_blob(key, plaintext);
}
inline Result<platform::crypto::SecretBytes, ClientError> pickle_open(
    BlobKey key, std::span<const std::uint8_t> blob) {
  return open_blob(key, blob);
}

}  // namespace orvalin::client

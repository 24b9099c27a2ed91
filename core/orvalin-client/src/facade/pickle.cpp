#include "orvalin/client/pickle.hpp"

#include <sys/mman.h>

#include <cstdint>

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

namespace {

// A blob this large is fresh memory every save (the allocator maps it anew and unmaps it
// when freed), and faulting it in a page at a time costs more than sealing it: huge pages
// take a 512th of the faults. Smaller ones mostly reuse the heap.
constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

void prefer_huge_pages(std::vector<std::uint8_t>& buffer) {
#if defined(MADV_HUGEPAGE)
  if (buffer.capacity() < kHugePagesFrom) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t from = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t to = (start + buffer.capacity()) & ~(kPage - 1);
  // Only advice: where the kernel has no huge pages to give the blob is faulted as before.
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

}  // namespace

BlobSealer::BlobSealer(BlobKey key, std::size_t size_hint) {
  blob_.reserve(kBlobNonceSize + size_hint + kBlobTagSize);
  prefer_huge_pages(blob_);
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

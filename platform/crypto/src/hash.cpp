#include "orvalin/platform/crypto/hash.hpp"

#include "orvalin/platform/crypto/secure.hpp"
#include "sha256.hpp"

namespace orvalin::platform::crypto {

namespace {
SHA256_CTX* ctx(unsigned char* state) noexcept {
  return reinterpret_cast<SHA256_CTX*>(state);
}
}  // namespace

Sha256::Sha256() noexcept {
  static_assert(sizeof(SHA256_CTX) <= sizeof state_ && alignof(SHA256_CTX) <= 8);
  SHA256_Init(ctx(state_));
}
Sha256::~Sha256() {
  wipe(&state_, sizeof state_);
}
Sha256& Sha256::update(Bytes data) noexcept {
  SHA256_Update(ctx(state_), data.data(), data.size());
  return *this;
}
Sha256Digest Sha256::finish() noexcept {
  Sha256Digest out;
  SHA256_Final(out.data(), ctx(state_));
  return out;
}

Sha512::Sha512() noexcept {
  crypto_hash_sha512_init(&state_);
}
Sha512::~Sha512() {
  wipe(&state_, sizeof state_);
}
Sha512& Sha512::update(Bytes data) noexcept {
  crypto_hash_sha512_update(&state_, data.data(), data.size());
  return *this;
}
Sha512Digest Sha512::finish() noexcept {
  Sha512Digest out;
  crypto_hash_sha512_final(&state_, out.data());
  return out;
}

Sha256Digest sha256(std::initializer_list<Bytes> parts) noexcept {
  Sha256 h;
  for (auto part : parts)
    h.update(part);
  return h.finish();
}

Sha512Digest sha512(std::initializer_list<Bytes> parts) noexcept {
  Sha512 h;
  for (auto part : parts)
    h.update(part);
  return h.finish();
}

}  // namespace orvalin::platform::crypto

#include "orvalin/platform/crypto/mac.hpp"

#include <algorithm>

#include "sha256.hpp"

namespace orvalin::platform::crypto {

SecretArray<32> hmac_sha256(Bytes key, std::initializer_list<Bytes> message) noexcept {
  constexpr std::size_t kBlock = 64;
  SecretArray<kBlock> pad;
  if (key.size() > kBlock) {
    SHA256(key.data(), key.size(), pad.data());
  } else {
    std::copy(key.begin(), key.end(), pad.data());
  }
  SHA256_CTX state;
  SecretArray<32> inner;
  for (std::size_t i = 0; i < kBlock; ++i)
    pad.data()[i] ^= 0x36;
  SHA256_Init(&state);
  SHA256_Update(&state, pad.data(), kBlock);
  for (auto part : message)
    SHA256_Update(&state, part.data(), part.size());
  SHA256_Final(inner.data(), &state);

  // 0x36 ^ 0x5c turns the inner pad into the outer one.
  for (std::size_t i = 0; i < kBlock; ++i)
    pad.data()[i] ^= 0x36 ^ 0x5c;
  SecretArray<32> tag;
  SHA256_Init(&state);
  SHA256_Update(&state, pad.data(), kBlock);
  SHA256_Update(&state, inner.data(), inner.size());
  SHA256_Final(tag.data(), &state);
  wipe(&state, sizeof state);
  return tag;
}

SecretArray<32> hkdf_sha256_extract(Bytes salt, Bytes ikm) noexcept {
  static constexpr std::uint8_t kZeroSalt[32] = {};
  return hmac_sha256(salt.empty() ? Bytes(kZeroSalt) : salt, ikm);
}

bool hkdf_sha256_expand(Bytes prk, Bytes info, std::span<std::uint8_t> out) noexcept {
  if (out.size() > 255 * 32) {
    wipe(out);
    return false;
  }
  SecretArray<32> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    const Bytes previous = counter == 1 ? Bytes() : Bytes(block.span());
    SecretArray<32> next = hmac_sha256(prk, {previous, info, Bytes(&counter, 1)});
    block = std::move(next);
    const std::size_t take = std::min<std::size_t>(32, out.size() - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return true;
}

}  // namespace orvalin::platform::crypto

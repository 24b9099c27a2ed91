#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <sodium.h>

namespace orvalin::platform::crypto {

using Bytes = std::span<const std::uint8_t>;

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(Bytes data) noexcept;
  Sha256Digest finish() noexcept;

 private:
  // OpenSSL's SHA256_CTX, kept opaque so this header needs no OpenSSL include; its
  // block function uses the CPU's SHA extensions where libsodium's does not.
  alignas(8) unsigned char state_[112];
};

class Sha512 {
 public:
  Sha512() noexcept;
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  Sha512& update(Bytes data) noexcept;
  Sha512Digest finish() noexcept;

 private:
  crypto_hash_sha512_state state_;
};

// Hash of the concatenation of the parts.
Sha256Digest sha256(std::initializer_list<Bytes> parts) noexcept;
Sha512Digest sha512(std::initializer_list<Bytes> parts) noexcept;
inline Sha256Digest sha256(Bytes data) noexcept {
  return sha256({data});
}
inline Sha512Digest sha512(Bytes data) noexcept {
  return sha512({data});
}

// A byte view of ASCII text, for labels: as_bytes("orvalin-...-v1").
inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace orvalin::platform::crypto

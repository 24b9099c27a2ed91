#include "orvalin/platform/crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "orvalin/fatal.hpp"
#include "sodium_init.hpp"

namespace orvalin::platform::crypto::ed25519 {

SigningKey::SigningKey(std::span<const std::uint8_t, 32> seed) noexcept : seed_(seed) {
  detail::ensure_sodium();
  SecretArray<64> expanded;
  crypto_sign_seed_keypair(public_.data(), expanded.data(), seed_.data());
}

Signature SigningKey::sign(Bytes message) const noexcept {
  // libsodium's secret key is seed ‖ public key; the hashed scalar it derives is wiped
  // inside crypto_sign_detached.
  SecretArray<64> sk;
  std::copy_n(seed_.data(), 32, sk.data());
  std::copy_n(public_.data(), 32, sk.data() + 32);
  Signature sig;
  unsigned long long len = 0;
  const int rc = crypto_sign_detached(sig.data(), &len, message.data(), message.size(), sk.data());
  if (rc != 0 || len != sig.size()) fatal("signature operation failed");
  return sig;
}

bool verify_strict(const PublicKey& key, Bytes message, const Signature& signature) noexcept {
  detail::ensure_sodium();
  // libsodium 1.0.18 without ED25519_COMPAT refuses a non-canonical S, a small-order R,
  // and a non-canonical or small-order public key; R is compared in canonical form.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

bool decodes_to_point(std::span<const std::uint8_t, 32> key) noexcept {
  // RFC 8032 section 5.1.3 on public data: y < p, and x^2 = (y^2 - 1) / (d y^2 + 1) must have
  // a root, with x = 0 only for sign bit 0. libsodium's addition decodes both of its points
  // and checks them against the curve, small-order ones included, in microseconds; it takes
  // a y at or past p modulo p and x = 0 whatever the sign, so those two are refused here.
  static constexpr std::array<std::uint8_t, 32> kP = {
      0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  std::array<std::uint8_t, 32> y;
  std::copy(key.begin(), key.end(), y.begin());
  const bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  // Little-endian: the first byte from the top that differs decides.
  for (int i = 31; i >= 0; --i) {
    if (y[i] != kP[i]) {
      if (y[i] > kP[i]) return false;
      break;
    }
    if (i == 0) return false;
  }
  // x = 0 exactly where y^2 = 1: y = 1 or y = p - 1.
  if (sign) {
    std::array<std::uint8_t, 32> one{};
    one[0] = 1;
    std::array<std::uint8_t, 32> minus_one = kP;
    minus_one[0] -= 1;
    if (y == one || y == minus_one) return false;
  }
  detail::ensure_sodium();
  static constexpr std::array<std::uint8_t, 32> kIdentity = {1};
  std::array<std::uint8_t, 32> sum;
  return crypto_core_ed25519_add(sum.data(), key.data(), kIdentity.data()) == 0;
}

}  // namespace orvalin::platform::crypto::ed25519

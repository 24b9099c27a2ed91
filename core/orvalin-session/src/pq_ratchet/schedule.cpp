#include "schedule.hpp"

#include <algorithm>

#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/mac.hpp"

namespace orvalin::session::pq_ratchet {

namespace crypto = platform::crypto;
using crypto::as_bytes;

namespace {

std::uint8_t* put_u32(std::uint8_t* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i)
    *out++ = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

namespace detail {

Aad associated_data(const EpochId& epoch, std::uint32_t n, std::uint32_t pn) noexcept {
  Aad aad{};
  auto* out = std::copy(kAadLabel.begin(), kAadLabel.end(), aad.begin());
  out = std::copy(epoch.begin(), epoch.end(), out);
  out = put_u32(out, n);
  put_u32(out, pn);
  return aad;
}

Key initial_root(Bytes responder_public_key) noexcept {
  const auto prk = crypto::hkdf_sha256_extract(as_bytes(kRootSeedLabel), responder_public_key);
  Key root;
  ORVALIN_ASSERT(crypto::hkdf_sha256_expand(prk.span(), as_bytes(kRootSeedLabel), root.span()),
                 "32 is a valid HKDF-SHA256 output length");
  return root;
}

ChainStep chain_step(std::span<const std::uint8_t, 32> chain_key) noexcept {
  ChainStep step;
  ORVALIN_ASSERT(
      crypto::hkdf_sha256_expand(chain_key, as_bytes(kChainMsgLabel), step.message_key.span()),
      "a 32-byte chain key is a valid HKDF-SHA256 PRK");
  ORVALIN_ASSERT(
      crypto::hkdf_sha256_expand(chain_key, as_bytes(kChainStepLabel), step.next_chain_key.span()),
      "a 32-byte chain key is a valid HKDF-SHA256 PRK");
  return step;
}

}  // namespace detail

RootStepOutput root_step(std::span<const std::uint8_t, 32> root,
                         std::span<const std::uint8_t, 32> shared_secret) noexcept {
  const auto prk = crypto::hkdf_sha256_extract(root, shared_secret);
  SecretArray<64> okm;
  ORVALIN_ASSERT(
      crypto::hkdf_sha256_expand(prk.span(), as_bytes(detail::kRootStepLabel), okm.span()),
      "64 is a valid HKDF-SHA256 output length");
  const auto bytes = std::as_const(okm).span();
  return RootStepOutput{Key(bytes.first<32>()), Key(bytes.last<32>())};
}

EpochId epoch_id(Bytes epoch_pub) noexcept {
  return crypto::sha256({as_bytes(detail::kEpochIdLabel), epoch_pub});
}

Result<std::span<std::uint8_t>, SessionError> unwrap_in_place(
    std::span<const std::uint8_t, 32> message_key, const EpochId& epoch, std::uint32_t n,
    std::uint32_t pn, std::span<std::uint8_t> body) {
  if (body.size() < kMinBodySize) return Err(SessionError::PqRatchetFailed);
  const auto aad = detail::associated_data(epoch, n, pn);
  const std::span<std::uint8_t> sealed = body.subspan(kNonceSize);
  const std::span<std::uint8_t> plaintext = sealed.first(sealed.size() - kTagSize);
  if (!crypto::xchacha20poly1305::decrypt_into(message_key, body.first<kNonceSize>(), aad, sealed,
                                               plaintext)) {
    return Err(SessionError::PqRatchetFailed);
  }
  return plaintext;
}

Result<SecretBytes, SessionError> unwrap(std::span<const std::uint8_t, 32> message_key,
                                         const EpochId& epoch, std::uint32_t n, std::uint32_t pn,
                                         Bytes body) {
  SecretBytes buffer(body.begin(), body.end());
  auto plaintext = unwrap_in_place(message_key, epoch, n, pn, buffer);
  if (!plaintext) return Err(plaintext.error());
  return SecretBytes(plaintext->begin(), plaintext->end());
}

}  // namespace orvalin::session::pq_ratchet

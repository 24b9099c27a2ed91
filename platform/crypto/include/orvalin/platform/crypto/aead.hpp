#pragma once

// Authenticated encryption: XChaCha20-Poly1305 (libsodium, OpenSSL for long inputs), AES-128-GCM
// (OpenSSL) and AES-256-CBC with PKCS#7 padding (OpenSSL; unauthenticated, used under a separate
// MAC).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/secure.hpp"

struct evp_cipher_ctx_st;

namespace orvalin::platform::crypto {

namespace xchacha20poly1305 {
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// ciphertext ‖ tag.
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t, 24> nonce, Bytes ad,
                                  Bytes plaintext);
// The same, written into out, which must be exactly plaintext.size() + kTagSize bytes, so
// that a caller building a larger record avoids a copy of the ciphertext.
void encrypt_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  Bytes ad, Bytes plaintext, std::span<std::uint8_t> out);
// The plaintext, or nothing when the tag does not verify or the input is shorter than a tag.
[[nodiscard]] std::optional<SecretBytes> decrypt(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t, 24> nonce, Bytes ad,
                                                 Bytes ciphertext);
// The same, written into out, which must be exactly ciphertext.size() - kTagSize bytes;
// false (and out wiped) when the sizes or the tag are wrong.
[[nodiscard]] bool decrypt_into(std::span<const std::uint8_t, 32> key,
                                std::span<const std::uint8_t, 24> nonce, Bytes ad, Bytes ciphertext,
                                std::span<std::uint8_t> out);

// encrypt() of a plaintext given in pieces, so that a large record can be sealed as it is
// written without ever holding its whole plaintext: ciphertext ‖ tag, as encrypt() makes.
class StreamEncryptor {
 public:
  StreamEncryptor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  Bytes ad);
  ~StreamEncryptor();
  StreamEncryptor(const StreamEncryptor&) = delete;
  StreamEncryptor& operator=(const StreamEncryptor&) = delete;

  // Appends the ciphertext of the next piece to out.
  void update(Bytes plaintext, std::vector<std::uint8_t>& out);
  // Appends the tag; nothing may follow.
  void finish(std::vector<std::uint8_t>& out);

 private:
  evp_cipher_ctx_st* ctx_;
};
}  // namespace xchacha20poly1305

namespace aes128gcm {
inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t, 16> key,
                                  std::span<const std::uint8_t, 12> nonce, Bytes ad,
                                  Bytes plaintext);
[[nodiscard]] std::optional<SecretBytes> decrypt(std::span<const std::uint8_t, 16> key,
                                                 std::span<const std::uint8_t, 12> nonce, Bytes ad,
                                                 Bytes ciphertext);
}  // namespace aes128gcm

namespace aes256cbc {
// The plaintext's size padded to the next whole block (a full block when it is whole).
std::size_t ciphertext_size(std::size_t plaintext_size) noexcept;
// Into out, which must be exactly ciphertext_size(plaintext.size()) bytes.
void encrypt_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                  Bytes plaintext, std::span<std::uint8_t> out);
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t, 16> iv, Bytes plaintext);
// Decrypts in place; the plaintext's length, or nothing (and the bytes wiped) when the
// length is not a positive multiple of 16 or the padding is wrong.
[[nodiscard]] std::optional<std::size_t> decrypt_in_place(std::span<const std::uint8_t, 32> key,
                                                          std::span<const std::uint8_t, 16> iv,
                                                          std::span<std::uint8_t> bytes);
// Nothing when the length is not a positive multiple of 16 or the padding is wrong.
[[nodiscard]] std::optional<SecretBytes> decrypt(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t, 16> iv,
                                                 Bytes ciphertext);
}  // namespace aes256cbc

}  // namespace orvalin::platform::crypto

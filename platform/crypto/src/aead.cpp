#include "orvalin/platform/crypto/aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "orvalin/fatal.hpp"
#include "sodium_init.hpp"

namespace orvalin::platform::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  ORVALIN_ASSERT(ctx != nullptr, "an OpenSSL cipher context allocates");
  return ctx;
}

int as_int(std::size_t n) {
  ORVALIN_ASSERT(n <= 0x7fffffff, "cipher input fits OpenSSL's int lengths");
  return static_cast<int>(n);
}

}  // namespace

namespace xchacha20poly1305 {
namespace {

// Below this size libsodium's one-shot call is cheaper than setting up an OpenSSL
// context; above it OpenSSL's vectorised ChaCha20 and Poly1305 run several times faster.
// Both compute the same XChaCha20-Poly1305.
constexpr std::size_t kOpenSslFrom = 2048;

// The fetched cipher lives for the process; fetching it per call costs a lock and a
// provider look-up.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  ORVALIN_ASSERT(cipher != nullptr, "OpenSSL provides ChaCha20-Poly1305");
  return cipher;
}

// XChaCha20 is ChaCha20 under HChaCha20(key, nonce[0..16]) with the nonce 0^4 ‖ nonce[16..24].
struct Subkey {
  SecretArray<32> key;
  std::array<std::uint8_t, 12> nonce{};
};

Subkey subkey(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce) {
  detail::ensure_sodium();
  Subkey s;
  crypto_core_hchacha20(s.key.data(), nonce.data(), key.data(), nullptr);
  std::copy_n(nonce.data() + 16, 8, s.nonce.data() + 4);
  return s;
}

// OpenSSL's lengths are ints; larger inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, Bytes in, bool encrypt) {
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t n = std::min(kChunk, in.size() - done);
    int len = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &len,
                                               in.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &len,
                                               in.data() + done, static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

void openssl_encrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                     Bytes ad, Bytes plaintext, std::span<std::uint8_t> out) {
  const Subkey s = subkey(key, nonce);
  auto ctx = new_ctx();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), chacha20_poly1305(), nullptr, s.key.data(),
                               s.nonce.data()) == 1;
  ok = ok && update(ctx.get(), nullptr, ad, true);
  ok = ok && update(ctx.get(), out.data(), plaintext, true);
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize,
                                 out.data() + plaintext.size()) == 1;
  ORVALIN_ASSERT(ok, "ChaCha20-Poly1305 encryption succeeds");
}

bool openssl_decrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                     Bytes ad, Bytes ciphertext, std::span<std::uint8_t> out) {
  const Subkey s = subkey(key, nonce);
  const std::size_t n = ciphertext.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag;
  std::copy_n(ciphertext.data() + n, kTagSize, tag.data());
  auto ctx = new_ctx();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), chacha20_poly1305(), nullptr, s.key.data(),
                               s.nonce.data()) == 1;
  ok = ok && update(ctx.get(), nullptr, ad, false);
  ok = ok && update(ctx.get(), out.data(), ciphertext.first(n), false);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
  return ok;
}

}  // namespace

StreamEncryptor::StreamEncryptor(std::span<const std::uint8_t, 32> key,
                                 std::span<const std::uint8_t, 24> nonce, Bytes ad)
    : ctx_(new_ctx().release()) {
  const Subkey s = subkey(key, nonce);
  const bool ok =
      EVP_EncryptInit_ex(ctx_, chacha20_poly1305(), nullptr, s.key.data(), s.nonce.data()) == 1 &&
      xchacha20poly1305::update(ctx_, nullptr, ad, true);
  ORVALIN_ASSERT(ok, "ChaCha20-Poly1305 encryption starts");
}

StreamEncryptor::~StreamEncryptor() {
  // Frees the key schedule wiped.
  EVP_CIPHER_CTX_free(ctx_);
}

void StreamEncryptor::update(Bytes plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + plaintext.size());
  ORVALIN_ASSERT(xchacha20poly1305::update(ctx_, out.data() + start, plaintext, true),
                 "ChaCha20-Poly1305 encryption succeeds");
}

void StreamEncryptor::finish(std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + kTagSize);
  int len = 0;
  const bool ok =
      EVP_EncryptFinal_ex(ctx_, out.data() + start, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + start) == 1;
  ORVALIN_ASSERT(ok, "ChaCha20-Poly1305 encryption finishes");
}

void encrypt_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  Bytes ad, Bytes plaintext, std::span<std::uint8_t> out) {
  ORVALIN_ASSERT(out.size() == plaintext.size() + kTagSize,
                 "XChaCha20-Poly1305 output is plaintext plus tag");
  if (plaintext.size() >= kOpenSslFrom) return openssl_encrypt(key, nonce, ad, plaintext, out);
  detail::ensure_sodium();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
}

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t, 24> nonce, Bytes ad,
                                  Bytes plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  encrypt_into(key, nonce, ad, plaintext, out);
  return out;
}

bool decrypt_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  Bytes ad, Bytes ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagSize || out.size() != ciphertext.size() - kTagSize) {
    wipe(out);
    return false;
  }
  bool ok;
  if (out.size() >= kOpenSslFrom) {
    ok = openssl_decrypt(key, nonce, ad, ciphertext, out);
  } else {
    detail::ensure_sodium();
    unsigned long long len = 0;
    ok = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
  }
  // OpenSSL has written the unverified plaintext by the time the tag fails.
  if (!ok) wipe(out);
  return ok;
}

std::optional<SecretBytes> decrypt(std::span<const std::uint8_t, 32> key,
                                   std::span<const std::uint8_t, 24> nonce, Bytes ad,
                                   Bytes ciphertext) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  SecretBytes out(ciphertext.size() - kTagSize);
  if (!decrypt_into(key, nonce, ad, ciphertext, out)) return std::nullopt;
  return out;
}

}  // namespace xchacha20poly1305

namespace aes128gcm {

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t, 16> key,
                                  std::span<const std::uint8_t, 12> nonce, Bytes ad,
                                  Bytes plaintext) {
  auto ctx = new_ctx();
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  int len = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1;
  ok = ok && (ad.empty() ||
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), as_int(ad.size())) == 1);
  ok = ok && (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                                     as_int(plaintext.size())) == 1);
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 out.data() + plaintext.size()) == 1;
  ORVALIN_ASSERT(ok, "AES-128-GCM encryption succeeds");
  return out;
}

std::optional<SecretBytes> decrypt(std::span<const std::uint8_t, 16> key,
                                   std::span<const std::uint8_t, 12> nonce, Bytes ad,
                                   Bytes ciphertext) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  const std::size_t n = ciphertext.size() - kTagSize;
  auto ctx = new_ctx();
  SecretBytes out(n);
  std::uint8_t tag[kTagSize];
  std::copy_n(ciphertext.data() + n, kTagSize, tag);
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1;
  ok = ok && (ad.empty() ||
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), as_int(ad.size())) == 1);
  ok = ok && (n == 0 ||
              EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), as_int(n)) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace aes128gcm

namespace aes256cbc {

std::size_t ciphertext_size(std::size_t plaintext_size) noexcept {
  return plaintext_size / 16 * 16 + 16;
}

void encrypt_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                  Bytes plaintext, std::span<std::uint8_t> out) {
  ORVALIN_ASSERT(out.size() == ciphertext_size(plaintext.size()),
                 "AES-256-CBC output is the plaintext padded to the next block");
  auto ctx = new_ctx();
  int len = 0, tail = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                               as_int(plaintext.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  ORVALIN_ASSERT(ok && static_cast<std::size_t>(len + tail) == out.size(),
                 "AES-256-CBC encryption succeeds");
}

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t, 16> iv, Bytes plaintext) {
  std::vector<std::uint8_t> out(ciphertext_size(plaintext.size()));
  encrypt_into(key, iv, plaintext, out);
  return out;
}

std::optional<std::size_t> decrypt_in_place(std::span<const std::uint8_t, 32> key,
                                            std::span<const std::uint8_t, 16> iv,
                                            std::span<std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() % 16 != 0) return std::nullopt;
  auto ctx = new_ctx();
  int len = 0, tail = 0;
  // OpenSSL decrypts in place when input and output start at the same byte; it holds
  // the last block back until the padding is checked.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1;
  ok = ok &&
       EVP_DecryptUpdate(ctx.get(), bytes.data(), &len, bytes.data(), as_int(bytes.size())) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), bytes.data() + len, &tail) == 1;
  if (!ok) {
    wipe(bytes);
    return std::nullopt;
  }
  return static_cast<std::size_t>(len + tail);
}

std::optional<SecretBytes> decrypt(std::span<const std::uint8_t, 32> key,
                                   std::span<const std::uint8_t, 16> iv, Bytes ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  auto ctx = new_ctx();
  SecretBytes out(ciphertext.size());
  int len = 0, tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                               as_int(ciphertext.size())) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

}  // namespace aes256cbc

}  // namespace orvalin::platform::crypto

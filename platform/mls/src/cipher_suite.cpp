#include "orvalin/platform/mls/cipher_suite.hpp"

#include <algorithm>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/mac.hpp"
#include "orvalin/platform/mls/hpke.hpp"

namespace orvalin::platform::mls {
namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

void write_label(Writer& w, std::string_view label) {
  w.vector([&](Writer& inner) {
    inner.raw(crypto::as_bytes(kLabelPrefix));
    inner.raw(crypto::as_bytes(label));
  });
}

// SignContent and EncryptContext share one shape (RFC 9420 sections 5.1.2 and 5.1.3).
Bytes labelled_content(std::string_view label, ByteView content) {
  Writer w;
  write_label(w, label);
  w.opaque(content);
  return w.take();
}

}  // namespace

Bytes hash(ByteView data) {
  const crypto::Sha256Digest d = crypto::sha256(data);
  return Bytes(d.begin(), d.end());
}

SecretBytes mac(ByteView key, ByteView data) {
  const crypto::SecretArray<32> tag = crypto::hmac_sha256(key, data);
  return SecretBytes(tag.data(), tag.data() + tag.size());
}

SecretBytes kdf_extract(ByteView salt, ByteView ikm) {
  const crypto::SecretArray<32> prk = crypto::hkdf_sha256_extract(salt, ikm);
  return SecretBytes(prk.data(), prk.data() + prk.size());
}

SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context,
                              std::size_t length) {
  ORVALIN_ASSERT(length <= 0xffff, "an ExpandWithLabel length fits in 16 bits");
  Writer info;
  info.u16(static_cast<std::uint16_t>(length));
  write_label(info, label);
  info.opaque(context);
  SecretBytes out(length);
  ORVALIN_ASSERT(crypto::hkdf_sha256_expand(secret, info.view(), out),
                 "ExpandWithLabel asks for at most 255 hash blocks");
  return out;
}

SecretBytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashSize);
}

SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                               std::size_t length) {
  Writer context;
  context.u32(generation);
  return expand_with_label(secret, label, context.view(), length);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  w.opaque(crypto::as_bytes(label));
  w.opaque(value);
  return hash(w.view());
}

Bytes make_key_package_ref(ByteView key_package) {
  return ref_hash("MLS 1.0 KeyPackage Reference", key_package);
}

Bytes sign_with_label(const crypto::ed25519::SigningKey& key, std::string_view label,
                      ByteView content) {
  const crypto::ed25519::Signature sig = key.sign(labelled_content(label, content));
  return Bytes(sig.begin(), sig.end());
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  crypto::ed25519::PublicKey pk;
  crypto::ed25519::Signature sig;
  std::copy(public_key.begin(), public_key.end(), pk.begin());
  std::copy(signature.begin(), signature.end(), sig.begin());
  return crypto::ed25519::verify_strict(pk, labelled_content(label, content), sig);
}

Result<HpkeCiphertext, Error> encrypt_with_label(ByteView public_key, std::string_view label,
                                                 ByteView context, ByteView plaintext) {
  auto sealed = hpke::seal_base(public_key, labelled_content(label, context), {}, plaintext);
  if (!sealed) return Err(sealed.error());
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

Result<SecretBytes, Error> decrypt_with_label(ByteView private_key, std::string_view label,
                                              ByteView context, ByteView kem_output,
                                              ByteView ciphertext) {
  return hpke::open_base(kem_output, private_key, labelled_content(label, context), {}, ciphertext);
}

Result<crypto::ed25519::SigningKey, Error> signing_key_from_seed(ByteView seed) {
  if (seed.size() != 32) return Err(Error::BadLength);
  return crypto::ed25519::SigningKey(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

}  // namespace orvalin::platform::mls

#pragma once

// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 (suite 1) and the labelled operations of
// RFC 9420 section 5 over it.

#include <cstdint>
#include <string_view>

#include "orvalin/platform/crypto/ed25519.hpp"
#include "orvalin/platform/mls/codec.hpp"
#include "orvalin/platform/mls/messages.hpp"

namespace orvalin::platform::mls {

inline constexpr std::uint16_t kCipherSuite = 1;
inline constexpr std::uint16_t kSignatureSchemeEd25519 = 0x0807;
inline constexpr std::size_t kHashSize = 32;   // KDF.Nh
inline constexpr std::size_t kKeySize = 16;    // AEAD.Nk
inline constexpr std::size_t kNonceSize = 12;  // AEAD.Nn

Bytes hash(ByteView data);
SecretBytes mac(ByteView key, ByteView data);
SecretBytes kdf_extract(ByteView salt, ByteView ikm);

// ExpandWithLabel(Secret, Label, Context, Length); the label gets the "MLS 1.0 " prefix.
SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context,
                              std::size_t length);
SecretBytes derive_secret(ByteView secret, std::string_view label);
SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                               std::size_t length);

// RefHash(label, value); the label is used as given.
Bytes ref_hash(std::string_view label, ByteView value);
Bytes make_key_package_ref(ByteView key_package);

Bytes sign_with_label(const crypto::ed25519::SigningKey& key, std::string_view label,
                      ByteView content);
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature);

Result<HpkeCiphertext, Error> encrypt_with_label(ByteView public_key, std::string_view label,
                                                 ByteView context, ByteView plaintext);
Result<SecretBytes, Error> decrypt_with_label(ByteView private_key, std::string_view label,
                                              ByteView context, ByteView kem_output,
                                              ByteView ciphertext);

// A signing key from the 32-byte Ed25519 seed the vectors carry; BadLength otherwise.
Result<crypto::ed25519::SigningKey, Error> signing_key_from_seed(ByteView seed);

}  // namespace orvalin::platform::mls

#pragma once

// The secret tree and its per-sender hash ratchets (RFC 9420 section 9). Secrets are
// erased as they are used, as section 9.2 asks: a node's secret once its children are
// derived, a ratchet secret once the next one is, a key once it was handed out. A tree can
// be written to storage and read back, so that a group's epochs can live there.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "orvalin/platform/mls/cipher_suite.hpp"
#include "orvalin/platform/mls/codec.hpp"
#include "orvalin/platform/mls/tree_math.hpp"

namespace orvalin::platform::mls {

enum class RatchetType : std::uint8_t { Handshake, Application };

inline RatchetType ratchet_type_for(ContentType type) noexcept {
  return type == ContentType::Application ? RatchetType::Application : RatchetType::Handshake;
}

struct RatchetLimits {
  // How many skipped keys behind the newest one a ratchet keeps for late messages.
  std::uint32_t out_of_order = 5;
  // How far past the next generation a message may claim to be.
  std::uint32_t max_forward = 1000;
};

struct KeyAndNonce {
  std::uint32_t generation = 0;
  SecretBytes key;    // AEAD.Nk bytes
  SecretBytes nonce;  // AEAD.Nn bytes
};

class HashRatchet {
 public:
  HashRatchet(SecretBytes secret, RatchetLimits limits) noexcept
      : secret_(std::move(secret)), limits_(limits) {}

  // The key of the next generation, for sending.
  KeyAndNonce next();
  // The key of a given generation, for receiving; each key is given out once.
  Result<KeyAndNonce, Error> get(std::uint32_t generation);
  // Every generation was handed out; next() may not be called.
  bool exhausted() const noexcept { return exhausted_; }

  void encode(Writer& w) const;
  // Fails the reader on a damaged record.
  static HashRatchet decode(Reader& r, RatchetLimits limits);

 private:
  KeyAndNonce derive_and_advance();

  SecretBytes secret_;  // ratchet secret of generation next_
  std::uint32_t next_ = 0;
  bool exhausted_ = false;
  RatchetLimits limits_;
  std::map<std::uint32_t, KeyAndNonce> skipped_;
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(ByteView encryption_secret, std::uint32_t n_leaves, RatchetLimits limits = {});

  std::uint32_t leaf_count() const noexcept { return n_leaves_; }
  // The ratchet of one sender; LeafOutOfRange past the tree.
  Result<HashRatchet*, Error> ratchet(tree_math::LeafIndex leaf, RatchetType type);
  Result<KeyAndNonce, Error> get(tree_math::LeafIndex leaf, RatchetType type,
                                 std::uint32_t generation);
  // GenerationConsumed once the ratchet is exhausted.
  Result<KeyAndNonce, Error> next(tree_math::LeafIndex leaf, RatchetType type);

  // Drops every handshake ratchet, now and for leaves derived later: a past epoch keeps only
  // what opens application messages.
  void forget_handshake();

  void encode(Writer& w) const;
  // Replaces this tree; fails the reader on a damaged record, including one in which some
  // leaf could no longer be derived.
  void decode(Reader& r);

 private:
  struct Leaf {
    std::optional<HashRatchet> handshake;
    std::optional<HashRatchet> application;
  };
  void derive_leaf(tree_math::LeafIndex leaf);

  std::uint32_t n_leaves_ = 0;
  RatchetLimits limits_;
  bool handshake_forgotten_ = false;
  std::vector<std::optional<SecretBytes>> nodes_;
  std::vector<Leaf> leaves_;
};

// sender_data_key and sender_data_nonce of RFC 9420 section 6.3.2.
struct SenderDataKey {
  SecretBytes key;
  SecretBytes nonce;
};
SenderDataKey sender_data_key(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace orvalin::platform::mls

#pragma once

// The post-quantum KEM ratchet around every pairwise session. Each side that sends after
// having received a new epoch encapsulates a fresh secret to the peer's latest ML-KEM key,
// mixes it into the root and publishes a fresh key of its own; inside an epoch a symmetric
// chain gives one key per message. Keys of messages not yet seen are kept, within fixed
// limits, so that messages may arrive out of order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"
#include "orvalin/session/error.hpp"

namespace orvalin::session::pq_ratchet {

using Bytes = platform::crypto::Bytes;
using SecretBytes = platform::crypto::SecretBytes;
template <std::size_t N>
using SecretArray = platform::crypto::SecretArray<N>;

inline constexpr std::size_t kEpochPubSize = keys::kMlKemPublicKeySize;  // 1184
inline constexpr std::size_t kEpochCtSize = keys::kMlKemCiphertextSize;  // 1088
inline constexpr std::uint8_t kWireVersion = 0x01;
inline constexpr std::size_t kHeaderSize = 1 + kEpochPubSize + kEpochCtSize + 4 + 4;  // 2281
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinBodySize = kNonceSize + kTagSize;  // 40
// Keys derived ahead in one chain for one message; a gap of exactly this many is accepted.
inline constexpr std::uint32_t kMaxSkip = 1024;
// Stored keys of messages not yet received; the oldest stored goes first beyond this.
inline constexpr std::size_t kMaxSkippedKeys = 2048;

using EpochId = std::array<std::uint8_t, 32>;
using Key = SecretArray<32>;

struct RatchetHeader {
  std::vector<std::uint8_t> epoch_pub;
  std::vector<std::uint8_t> epoch_ct;
  std::uint32_t pn = 0;
  std::uint32_t n = 0;
};

struct RatchetMessageView;

struct RatchetMessage {
  RatchetHeader header;
  // Nonce (24 bytes) followed by the XChaCha20-Poly1305 ciphertext and tag.
  std::vector<std::uint8_t> body;

  std::vector<std::uint8_t> to_bytes() const;
  // The bytes of to_bytes(), written to out, which holds exactly size() bytes.
  std::size_t size() const noexcept;
  void write(std::span<std::uint8_t> out) const noexcept;
  // Its first kHeaderSize bytes: everything but the body.
  void write_header(std::span<std::uint8_t, kHeaderSize> out) const noexcept;
  RatchetMessageView view() const noexcept;
  // Refuses 2320 bytes or fewer and any version byte but 0x01; the KEM fields are checked
  // by decrypt, not here.
  static Result<RatchetMessage, SessionError> from_bytes(Bytes bytes);
};

// The header of a message: version, both KEM fields (of their full sizes), pn and n.
void write_header(std::span<std::uint8_t, kHeaderSize> out, Bytes epoch_pub, Bytes epoch_ct,
                  std::uint32_t pn, std::uint32_t n) noexcept;

// A message read in place: the spans point into the bytes it was parsed from.
struct RatchetMessageView {
  Bytes epoch_pub;
  Bytes epoch_ct;
  std::uint32_t pn = 0;
  std::uint32_t n = 0;
  Bytes body;

  // The checks of RatchetMessage::from_bytes.
  static Result<RatchetMessageView, SessionError> parse(Bytes bytes);
};

struct SendChain {
  std::vector<std::uint8_t> epoch_pub;
  std::vector<std::uint8_t> epoch_ct;
  Key chain_key;
  std::uint32_t index = 0;
};

struct RecvChain {
  Key chain_key;
  EpochId epoch_id{};
  std::uint32_t index = 0;
};

struct SkippedKey {
  Key message_key;
  std::uint64_t seq = 0;
};

// Ordered by epoch id bytewise, then by index.
using SkippedKeys = std::map<std::pair<EpochId, std::uint32_t>, SkippedKey>;

struct RootStepOutput {
  Key root;
  Key chain_key;
};

// HKDF-Extract(salt = root, ikm = KEM shared secret), expanded to 64 bytes and split.
RootStepOutput root_step(std::span<const std::uint8_t, 32> root,
                         std::span<const std::uint8_t, 32> shared_secret) noexcept;

// SHA-256 of the epoch-id label followed by epoch_pub; names a sending epoch on both sides.
EpochId epoch_id(Bytes epoch_pub) noexcept;

// Opens a message body under its message key.
Result<SecretBytes, SessionError> unwrap(std::span<const std::uint8_t, 32> message_key,
                                         const EpochId& epoch, std::uint32_t n, std::uint32_t pn,
                                         Bytes body);
// The same, decrypting where the body lies; the plaintext is a part of body, which may be
// overwritten when the body does not open.
Result<std::span<std::uint8_t>, SessionError> unwrap_in_place(
    std::span<const std::uint8_t, 32> message_key, const EpochId& epoch, std::uint32_t n,
    std::uint32_t pn, std::span<std::uint8_t> body);

// The ratchet's fields, in the order its snapshot keeps them.
struct RatchetState {
  Key root;
  std::optional<keys::MlKemKeyPair> self_kp;
  std::optional<keys::MlKemPublicKey> peer_pub;
  bool need_send_ratchet = false;
  std::optional<SendChain> send;
  std::optional<RecvChain> recv;
  std::uint32_t prev_send_count = 0;
  SkippedKeys skipped;
  std::uint64_t skip_seq = 0;
};

// The persisted form of a PqRatchet, as compact JSON. Lengths are checked when the ratchet
// is rebuilt from it, not when it is read.
struct SendChainSnap {
  Key chain_key;
  std::uint32_t index = 0;
  std::vector<std::uint8_t> epoch_pub;
  std::vector<std::uint8_t> epoch_ct;
};

struct RecvChainSnap {
  Key chain_key;
  std::uint32_t index = 0;
  EpochId epoch_id{};
};

struct SkippedKeySnap {
  EpochId epoch_id{};
  std::uint32_t index = 0;
  Key message_key;
  std::uint64_t seq = 0;
};

struct RatchetSnapshot {
  Key root;
  std::optional<SecretBytes> self_kp_seed;
  std::optional<std::vector<std::uint8_t>> peer_pub;
  bool need_send_ratchet = false;
  std::optional<SendChainSnap> send;
  std::optional<RecvChainSnap> recv;
  std::uint32_t prev_send_count = 0;
  std::vector<SkippedKeySnap> skipped;  // in map order when written by to_snapshot
  std::uint64_t skip_seq = 0;

  // Compact JSON, keys in field order, byte strings in base64. With seed_names_epoch, the
  // send chain's epoch_pub is left out: it is the public key of self_kp_seed, which the
  // caller has checked, and the rebuilt ratchet takes it from there.
  SecretBytes to_json(bool seed_names_epoch = false) const;
  // PickleInvalid for anything that is not a snapshot record.
  static Result<RatchetSnapshot, SessionError> from_json(Bytes text);
};

// One owner, no lock: encrypt and decrypt modify the ratchet and run one at a time.
// Every secret it holds is wiped when it is destroyed or replaced.
class PqRatchet {
 public:
  // From the peer's key in its pre-key bundle; the first encrypt starts the first epoch.
  static PqRatchet initiator(const keys::MlKemPublicKey& peer);
  // From the own key pair whose public key the peer used; cannot encrypt before the
  // first successful decrypt.
  static PqRatchet responder(keys::MlKemKeyPair own);
  // PickleInvalid when the seed is not 64 bytes or the peer key fails its check. Stored
  // keys are taken as they are; the next stored key trims the store to its limit.
  static Result<PqRatchet, SessionError> from_snapshot(RatchetSnapshot snapshot);
  RatchetSnapshot to_snapshot() const;

  PqRatchet(PqRatchet&&) noexcept = default;
  PqRatchet& operator=(PqRatchet&&) noexcept = default;

  // Fails, changing nothing, when a new epoch is due but no peer key is known yet, or when
  // the sending chain is exhausted.
  Result<RatchetMessage, SessionError> encrypt(Bytes plaintext);
  // The same message built in place: body is nonce (24) ‖ plaintext ‖ tag (16) with the
  // plaintext already there; it is encrypted where it lies and the rest, and the header,
  // are filled in.
  Result<void, SessionError> encrypt_in_place(std::span<std::uint8_t, kHeaderSize> header,
                                              std::span<std::uint8_t> body);
  // Any failure leaves the ratchet as it was.
  Result<SecretBytes, SessionError> decrypt(const RatchetMessage& message);
  Result<SecretBytes, SessionError> decrypt(const RatchetMessageView& message);
  // The same with the body decrypted where it lies (message.body is not read); the
  // plaintext is a part of body. Any failure leaves the ratchet as it was, but body may
  // have been overwritten.
  Result<std::span<std::uint8_t>, SessionError> decrypt_in_place(const RatchetMessageView& message,
                                                                 std::span<std::uint8_t> body);

  const RatchetState& state() const noexcept { return s_; }

 private:
  explicit PqRatchet(RatchetState state) noexcept : s_(std::move(state)) {}

  Result<std::span<std::uint8_t>, SessionError> decrypt_same_epoch(const EpochId& epoch,
                                                                   std::uint32_t pn,
                                                                   std::uint32_t n,
                                                                   std::span<std::uint8_t> body);
  void store_skipped(const EpochId& epoch, std::uint32_t index, Key message_key);

  RatchetState s_;
};

}  // namespace orvalin::session::pq_ratchet

#pragma once

// The message envelope: a 44-byte header of eleven little-endian u32 words, then the
// payload, a sealed box of the plaintext padded to a 256-byte bucket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/message/error.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/policy/policy.hpp"
#include "orvalin/result.hpp"

namespace orvalin::message {

using Bytes = platform::crypto::Bytes;
using EnvelopePolicy = policy::EnvelopePolicy;
using policy::kSuite0101;
using policy::kSuite0201;

inline constexpr std::size_t kHeaderSize = 44;
inline constexpr std::size_t kBucketSize = 256;

// The 44-byte header: eleven u32 little-endian words in wire order, the same words the
// policy check reads.
using EnvelopeHeader = policy::HeaderWords;

// A parsed Envelope always has a known suite and a kind of 1, 2 or 3.
struct Envelope {
  EnvelopeHeader header;
  std::vector<std::uint8_t> payload;
};

// u32 little-endian length ‖ plaintext ‖ zeros up to the next multiple of 256 (at least
// 256 bytes); nothing when the plaintext is 2^32 bytes or longer.
std::optional<std::vector<std::uint8_t>> pad_to_bucket(Bytes plaintext);

// header is a template: its payload_len is set here, every other word is taken as given.
Result<Envelope, MessageError> seal_message(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient_pk, Bytes plaintext,
    const EnvelopeHeader& header, const EnvelopePolicy& policy);

Result<std::vector<std::uint8_t>, MessageError> open_message(const keys::DeviceKeyPair& device,
                                                             const Envelope& envelope,
                                                             const EnvelopePolicy& policy);

// to_bytes(seal_message(...)) built in one buffer, in two steps, so that the caller
// writes the plaintext straight into the place where it is encrypted:
//   auto pending = begin_seal(size, header, policy);   // the checks of seal_message
//   write exactly size bytes into pending->plaintext();
//   auto bytes = finish_seal(recipient_pk, std::move(*pending));
class PendingEnvelope {
 public:
  std::span<std::uint8_t> plaintext() noexcept;

 private:
  friend Result<PendingEnvelope, MessageError> begin_seal(std::size_t, const EnvelopeHeader&,
                                                          const EnvelopePolicy&);
  friend Result<std::vector<std::uint8_t>, MessageError> finish_seal(
      std::span<const std::uint8_t, keys::kDeviceKeySize>, PendingEnvelope&&);
  std::vector<std::uint8_t> bytes_;
  EnvelopeHeader header_{};
  std::size_t size_ = 0;
};
Result<PendingEnvelope, MessageError> begin_seal(std::size_t plaintext_size,
                                                 const EnvelopeHeader& header,
                                                 const EnvelopePolicy& policy);
Result<std::vector<std::uint8_t>, MessageError> finish_seal(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient_pk, PendingEnvelope&& pending);

// open_message(device, from_bytes(bytes), policy), reading the payload in place and
// unpadding where it was decrypted.
Result<platform::crypto::SecretBytes, MessageError> open_message_bytes(
    const keys::DeviceKeyPair& device, Bytes bytes, const EnvelopePolicy& policy);

// The header with payload_len set to the payload's size, then the payload.
std::vector<std::uint8_t> to_bytes(const Envelope& envelope);

Result<Envelope, MessageError> from_bytes(Bytes bytes);

}  // namespace orvalin::message

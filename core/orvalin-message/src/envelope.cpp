#include "orvalin/message/envelope.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "orvalin/fatal.hpp"

#include "orvalin/sealedbox/sealedbox.hpp"

namespace orvalin::message {

namespace {

constexpr std::size_t kLengthWordSize = 4;
constexpr std::size_t kPayloadLenOffset = 40;
constexpr std::uint64_t kMaxPayloadLen = 0x7FFFFFFF;  // payload_len must stay below 2^31
// Padded length + box overhead must stay below 2^31 as a payload_len.
constexpr std::uint64_t kPaddedLimit = 0x7FFFFF98;
static_assert(kPaddedLimit + sealedbox::kOverhead == 0x80000000);

std::uint32_t read_u32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void write_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> pad_to_bucket(Bytes plaintext) {
  if (plaintext.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const std::size_t padded =
      (plaintext.size() + kLengthWordSize + kBucketSize - 1) / kBucketSize * kBucketSize;
  std::vector<std::uint8_t> out(padded, 0);
  write_u32(out.data(), static_cast<std::uint32_t>(plaintext.size()));
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + kLengthWordSize);
  return out;
}

namespace {

// The padded size of a plaintext and the header that seals it, after the same checks, in
// the same order, as before any sealing.
Result<std::pair<std::size_t, EnvelopeHeader>, MessageError> plan_seal(
    std::size_t plaintext_size, const EnvelopeHeader& header, const EnvelopePolicy& policy) {
  if (plaintext_size > std::numeric_limits<std::uint32_t>::max())
    return Err(MessageError(MessageError::Code::TooLarge));
  const std::size_t padded =
      (plaintext_size + kLengthWordSize + kBucketSize - 1) / kBucketSize * kBucketSize;
  if (padded >= kPaddedLimit) return Err(MessageError(MessageError::Code::TooLarge));
  EnvelopeHeader h = header;
  h.payload_len = static_cast<std::uint32_t>(padded + sealedbox::kOverhead);
  if (const auto reason = policy::validate_envelope(h, policy); reason != policy::kAccepted) {
    return Err(MessageError::policy(reason));
  }
  if (h.suite == kSuite0201) return Err(MessageError(MessageError::Code::SuiteRefused));
  return std::pair{padded, h};
}

void write_header(const EnvelopeHeader& h, std::uint8_t* out) noexcept {
  const std::uint32_t fields[] = {h.version, h.suite,     h.size_a,     h.size_b,
                                  h.size_c,  h.profile_a, h.profile_b,  h.kind,
                                  h.grade,   h.reserved,  h.payload_len};
  static_assert(sizeof(fields) == kHeaderSize);
  for (std::size_t i = 0; i < std::size(fields); ++i)
    write_u32(out + 4 * i, fields[i]);
}

// The header words after the length checks of from_bytes.
Result<EnvelopeHeader, MessageError> read_header(Bytes bytes) {
  if (bytes.size() < kHeaderSize) return Err(MessageError(MessageError::Code::Malformed));
  const std::uint64_t payload_len = read_u32(bytes.data() + kPayloadLenOffset);
  // 64-bit sums, so a huge payload_len cannot wrap around.
  if (kHeaderSize + payload_len > bytes.size())
    return Err(MessageError(MessageError::Code::Malformed));
  if (kHeaderSize + payload_len != bytes.size())
    return Err(MessageError(MessageError::Code::Malformed));

  std::uint32_t w[kHeaderSize / 4];
  for (std::size_t i = 0; i < std::size(w); ++i)
    w[i] = read_u32(bytes.data() + 4 * i);
  const EnvelopeHeader h{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
  if (h.suite != kSuite0101 && h.suite != kSuite0201) {
    return Err(MessageError(MessageError::Code::UnknownSuite));
  }
  if (h.kind < 1 || h.kind > 3) return Err(MessageError(MessageError::Code::UnknownKind));
  if (payload_len > kMaxPayloadLen) return Err(MessageError(MessageError::Code::Malformed));
  return h;
}

// The checks of open_message before the box is opened.
[[nodiscard]] std::optional<MessageError> check_open(const EnvelopeHeader& h,
                                                     std::size_t payload_size,
                                                     const EnvelopePolicy& policy) {
  if (const auto reason = policy::validate_envelope(h, policy); reason != policy::kAccepted) {
    return MessageError::policy(reason);
  }
  if (h.suite == kSuite0201) return MessageError(MessageError::Code::SuiteRefused);
  if (h.payload_len > kMaxPayloadLen || h.payload_len != payload_size) {
    return MessageError(MessageError::Code::LengthMismatch);
  }
  return std::nullopt;
}

// The length word and the bounds it must keep; the plaintext's length.
std::optional<std::size_t> unpadded_length(Bytes padded) {
  if (padded.size() < kLengthWordSize || padded.size() % kBucketSize != 0) return std::nullopt;
  const std::uint64_t len = read_u32(padded.data());
  if (len + kLengthWordSize > padded.size()) return std::nullopt;
  return static_cast<std::size_t>(len);
}

}  // namespace

Result<Envelope, MessageError> seal_message(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient_pk, Bytes plaintext,
    const EnvelopeHeader& header, const EnvelopePolicy& policy) {
  auto plan = plan_seal(plaintext.size(), header, policy);
  if (!plan) return Err(plan.error());
  auto padded = pad_to_bucket(plaintext);
  ORVALIN_ASSERT(padded && padded->size() == plan->first, "the planned padding is the padding");

  Envelope envelope{plan->second, {}};
  auto box = sealedbox::seal(recipient_pk, *padded);
  if (!box) return Err(MessageError::seal(box.error()));
  envelope.payload = std::move(*box);
  return envelope;
}

std::span<std::uint8_t> PendingEnvelope::plaintext() noexcept {
  return std::span(bytes_).subspan(kHeaderSize + sealedbox::kPlaintextOffset + kLengthWordSize,
                                   size_);
}

Result<PendingEnvelope, MessageError> begin_seal(std::size_t plaintext_size,
                                                 const EnvelopeHeader& header,
                                                 const EnvelopePolicy& policy) {
  auto plan = plan_seal(plaintext_size, header, policy);
  if (!plan) return Err(plan.error());
  PendingEnvelope pending;
  pending.header_ = plan->second;
  pending.size_ = plaintext_size;
  // Zero-filled, so the padding is already in place.
  pending.bytes_.resize(kHeaderSize + sealedbox::kOverhead + plan->first);
  write_u32(pending.bytes_.data() + kHeaderSize + sealedbox::kPlaintextOffset,
            static_cast<std::uint32_t>(plaintext_size));
  return pending;
}

Result<std::vector<std::uint8_t>, MessageError> finish_seal(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient_pk, PendingEnvelope&& pending) {
  std::vector<std::uint8_t> out = std::move(pending.bytes_);
  auto sealed = sealedbox::seal_in_place(recipient_pk, std::span(out).subspan(kHeaderSize));
  if (!sealed) return Err(MessageError::seal(sealed.error()));
  write_header(pending.header_, out.data());
  return out;
}

Result<std::vector<std::uint8_t>, MessageError> open_message(const keys::DeviceKeyPair& device,
                                                             const Envelope& envelope,
                                                             const EnvelopePolicy& policy) {
  if (auto refused = check_open(envelope.header, envelope.payload.size(), policy))
    return Err(*refused);
  auto padded = sealedbox::open(device, envelope.payload);
  if (!padded) return Err(MessageError::open(padded.error()));
  const auto len = unpadded_length(*padded);
  if (!len) return Err(MessageError(MessageError::Code::Malformed));
  const auto begin = padded->begin() + kLengthWordSize;
  return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(*len));
}

Result<platform::crypto::SecretBytes, MessageError> open_message_bytes(
    const keys::DeviceKeyPair& device, Bytes bytes, const EnvelopePolicy& policy) {
  auto header = read_header(bytes);
  if (!header) return Err(header.error());
  const Bytes payload = bytes.subspan(kHeaderSize);
  if (auto refused = check_open(*header, payload.size(), policy)) return Err(*refused);
  auto padded = sealedbox::open(device, payload);
  if (!padded) return Err(MessageError::open(padded.error()));
  const auto len = unpadded_length(*padded);
  if (!len) return Err(MessageError(MessageError::Code::Malformed));
  // Unpadded where it lies: the buffer only shrinks, so nothing is reallocated.
  platform::crypto::keep_only(*padded, std::span(*padded).subspan(kLengthWordSize, *len));
  return std::move(*padded);
}

std::vector<std::uint8_t> to_bytes(const Envelope& envelope) {
  // payload_len is written from the payload itself, so the bytes always parse back to
  // the same payload whatever the header said.
  EnvelopeHeader h = envelope.header;
  h.payload_len = static_cast<std::uint32_t>(envelope.payload.size());
  std::vector<std::uint8_t> out(kHeaderSize + envelope.payload.size());
  write_header(h, out.data());
  std::copy(envelope.payload.begin(), envelope.payload.end(), out.begin() + kHeaderSize);
  return out;
}

Result<Envelope, MessageError> from_bytes(Bytes bytes) {
  auto header = read_header(bytes);
  if (!header) return Err(header.error());
  Envelope envelope;
  envelope.header = *header;
  envelope.payload.assign(bytes.begin() + kHeaderSize, bytes.end());
  return envelope;
}

}  // namespace orvalin::message

#include "orvalin/client/frame.hpp"

#include <algorithm>

namespace orvalin::client {

Result<ClientFrame, ClientError> ClientFrame::parse(Bytes frame) {
  if (frame.size() < kFrameSenderOffset || frame[0] != kFrameVersion)
    return Err(ClientError::MalformedFrame);
  ClientFrame out;
  out.kind = frame[1];
  if (out.kind == kFrameKindSession) {
    if (frame.size() < kSessionFrameHeaderSize) return Err(ClientError::MalformedFrame);
    std::copy_n(frame.begin() + kFrameSenderOffset, out.sender.size(), out.sender.begin());
    out.ratchet = frame.subspan(kSessionFrameHeaderSize);
    return out;
  }
  if (out.kind == kFrameKindInitiation) {
    if (frame.size() < kInitiationFrameHeaderSize) return Err(ClientError::MalformedFrame);
    std::copy_n(frame.begin() + kFrameSenderOffset, out.sender.size(), out.sender.begin());
    std::copy_n(frame.begin() + kFrameOlmKeyOffset, out.olm_identity_key.size(),
                out.olm_identity_key.begin());
    std::copy_n(frame.begin() + kFrameDeviceKeyOffset, out.device_pub.size(),
                out.device_pub.begin());
    out.ratchet = frame.subspan(kInitiationFrameHeaderSize);
    return out;
  }
  return Err(ClientError::MalformedFrame);
}

std::vector<std::uint8_t> session_frame(const keys::AccountId& sender, Bytes ratchet_message) {
  std::vector<std::uint8_t> out;
  out.reserve(kSessionFrameHeaderSize + ratchet_message.size());
  out.push_back(kFrameVersion);
  out.push_back(kFrameKindSession);
  out.insert(out.end(), sender.begin(), sender.end());
  out.insert(out.end(), ratchet_message.begin(), ratchet_message.end());
  return out;
}

std::vector<std::uint8_t> initiation_frame(const keys::AccountId& sender,
                                           std::span<const std::uint8_t, 32> olm_identity_key,
                                           const keys::DevicePublicKey& device_pub,
                                           Bytes ratchet_message) {
  std::vector<std::uint8_t> out;
  out.reserve(kInitiationFrameHeaderSize + ratchet_message.size());
  out.push_back(kFrameVersion);
  out.push_back(kFrameKindInitiation);
  out.insert(out.end(), sender.begin(), sender.end());
  out.insert(out.end(), olm_identity_key.begin(), olm_identity_key.end());
  out.insert(out.end(), device_pub.begin(), device_pub.end());
  out.insert(out.end(), ratchet_message.begin(), ratchet_message.end());
  return out;
}

Result<std::vector<std::uint8_t>, ClientError> seal_session_frame(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient, const keys::AccountId& sender,
    session::pq_ratchet::HybridRatchetSession& session, Bytes plaintext) {
  const std::size_t ratchet_size = session.message_size(plaintext.size());
  auto pending = message::begin_seal(kSessionFrameHeaderSize + ratchet_size, kClientEnvelopeHeader,
                                     kClientEnvelopePolicy);
  if (!pending) return Err(ClientError::Envelope);
  const std::span<std::uint8_t> frame = pending->plaintext();
  frame[0] = kFrameVersion;
  frame[1] = kFrameKindSession;
  std::copy(sender.begin(), sender.end(), frame.begin() + kFrameSenderOffset);
  auto encrypted = session.encrypt_into(plaintext, frame.subspan(kSessionFrameHeaderSize));
  if (!encrypted) return Err(ClientError::from_session(encrypted.error()));
  auto envelope = message::finish_seal(recipient, std::move(*pending));
  if (!envelope) return Err(ClientError::Envelope);
  return std::move(envelope).value();
}

Result<std::vector<std::uint8_t>, ClientError> seal_to(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient, Bytes frame) {
  auto envelope =
      message::seal_message(recipient, frame, kClientEnvelopeHeader, kClientEnvelopePolicy);
  if (!envelope) return Err(ClientError::Envelope);
  return message::to_bytes(*envelope);
}

}  // namespace orvalin::client

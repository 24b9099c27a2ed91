/*
 * Converts account ids to and from hex, reads the clock, and works out when a message expires.
 * Expiry comes from one of two sources: a timer carried by the message itself, or a
 * per-conversation timer map paired with the sequence number it starts from. The variant with a
 * second start map only picks which start applies, then hands over to the plain map variant.
 * Nothing here keeps state; callers pass in the maps and the current time.
 */
#include "orvalin/app/helpers.hpp"

#include <chrono>
#include <limits>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"

namespace orvalin::app {
// Both forms are lower-case hex; the two names stay because callers hold a fixed-size id
// in one place and a byte vector in the other.
std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return platform::crypto::to_hex(bytes);
}

std::string hex_encode_vec(std::span<const std::uint8_t> bytes) {
  return platform::crypto::to_hex(bytes);
}

// Group ids are parsed here too, so a malformed one also reports BadAccountId. The text must
// decode to exactly 32 bytes, which is 64 hex digits.
Result<Id, AppError> parse_id(std::string_view text) {
  auto id = platform::crypto::from_hex_fixed<32>(text);
  if (!id) return Err{AppError(AppError::BadAccountId)};
  return *id;
}

std::int64_t now_unix_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 reads as 0, so callers can subtract a lifetime without overflow.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string body_digest(std::span<const std::uint8_t> body) {
  return hex_encode(platform::crypto::sha256(body));
}

std::optional<std::int64_t> msg_expires_at(const ChatMessage& message) {
  if (message.ts <= 0 || message.timer == 0) return std::nullopt;
  // A timer that ends beyond the signed range is never reached.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Compared by subtraction because the sum itself could overflow; ts is positive here, so kMax -
  // ts cannot. With ts = kMax - 10, a timer of 10 still fits and 11 gives no expiry.
  if (message.timer > static_cast<std::uint64_t>(kMax - message.ts)) return std::nullopt;
  return message.ts + static_cast<std::int64_t>(message.timer);
}

bool msg_expired(const ChatMessage& message, std::int64_t now) {
  const auto at = msg_expires_at(message);
  // The deadline itself counts as expired: ts 1000 with timer 60 is gone at 1060, not at 1059.
  return at && now >= *at;
}

std::optional<std::int64_t> msg_expires_at(const std::map<Id, std::uint64_t>& timers,
                                           const std::map<Id, std::uint64_t>& from,
                                           const ChatMessage& message) {
  if (message.ts <= 0) return std::nullopt;
  auto id = parse_id(message.peer);
  if (!id) return std::nullopt;
  const auto it = timers.find(*id);
  if (it == timers.end() || it->second == 0) return std::nullopt;
  const auto first = from.find(*id);
  // A timer covers messages from its starting seq onward: with a start of 40, message 39 stays and
  // 40 expires. A timer without a recorded start covers nothing.
  if (first == from.end() || message.seq < first->second) return std::nullopt;
  // A timer that ends beyond the signed range is never reached.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (it->second > static_cast<std::uint64_t>(kMax - message.ts)) return std::nullopt;
  return message.ts + static_cast<std::int64_t>(it->second);
}

bool msg_expired(const std::map<Id, std::uint64_t>& timers, const std::map<Id, std::uint64_t>& from,
                 const ChatMessage& message, std::int64_t now) {
  const auto at = msg_expires_at(timers, from, message);
  return at && now >= *at;
}

std::optional<std::int64_t> msg_expires_at(const std::map<Id, std::uint64_t>& timers,
                                           const std::map<Id, std::uint64_t>& from,
                                           const std::map<Id, std::uint64_t>& from_peer,
                                           const ChatMessage& message) {
  // For an incoming message the peer's start replaces the one in from; the two are not combined.
  // With from at 40 and from_peer at 55, incoming message 50 has no expiry while outgoing 50 does.
  if (message.direction == Direction::Incoming && !from_peer.empty())
    if (auto id = parse_id(message.peer); id && from_peer.contains(*id))
      return msg_expires_at(timers, from_peer, message);
  return msg_expires_at(timers, from, message);
}

bool msg_expired(const std::map<Id, std::uint64_t>& timers, const std::map<Id, std::uint64_t>& from,
                 const std::map<Id, std::uint64_t>& from_peer, const ChatMessage& message,
                 std::int64_t now) {
  const auto at = msg_expires_at(timers, from, from_peer, message);
  return at && now >= *at;
}

std::string short_label(const Id& id) {
  const std::string hex = hex_encode(id);
  return hex.substr(0, 6) + "\u2026" + hex.substr(hex.size() - 4);
}

void erase_conversation(MessageLog& log, std::string_view peer) {
  // Matches the stored text exactly, so a group or account id must be passed as hex_encode writes
  // it, not as the user typed it.
  erase_if(log, [&](const ChatMessage& m) { return m.peer == peer; });
}

}  // namespace orvalin::app

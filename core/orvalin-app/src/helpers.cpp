#include "orvalin/app/helpers.hpp"

#include <chrono>
#include <limits>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"

namespace orvalin::app {
namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

// Both forms are lower-case hex; the two names stay because callers hold a fixed-size id
// in one place and a byte vector in the other.
std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return platform::crypto::to_hex(bytes);
}

std::string hex_encode_vec(std::span<const std::uint8_t> bytes) {
  return platform::crypto::to_hex(bytes);
}

Result<Id, AppError> parse_id(std::string_view text) {
  auto id = platform::crypto::from_hex_fixed<32>(text);
  if (!id) return Err{AppError(AppError::BadAccountId)};
  return *id;
}

std::int64_t now_unix_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string body_digest(std::span<const std::uint8_t> body) {
  return hex_encode(platform::crypto::sha256(body));
}

bool msg_expired(const std::map<Id, std::uint64_t>& timers, const std::map<Id, std::uint64_t>& from,
                 const ChatMessage& message, std::int64_t now) {
  if (message.ts <= 0) return false;
  auto id = parse_id(message.peer);
  if (!id) return false;
  const auto it = timers.find(*id);
  if (it == timers.end() || it->second == 0) return false;
  const auto first = from.find(*id);
  if (first == from.end() || message.seq < first->second) return false;
  const std::int64_t elapsed = saturating_sub(now, message.ts);
  // A timer beyond the signed range is never reached.
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= it->second;
}

bool msg_expired(const std::map<Id, std::uint64_t>& timers, const std::map<Id, std::uint64_t>& from,
                 const std::map<Id, std::uint64_t>& from_peer, const ChatMessage& message,
                 std::int64_t now) {
  if (message.direction == Direction::Incoming && !from_peer.empty())
    if (auto id = parse_id(message.peer); id && from_peer.contains(*id))
      return msg_expired(timers, from_peer, message, now);
  return msg_expired(timers, from, message, now);
}

std::string short_label(const Id& id) {
  const std::string hex = hex_encode(id);
  return hex.substr(0, 6) + "\u2026" + hex.substr(hex.size() - 4);
}

void erase_conversation(std::vector<ChatMessage>& log, std::string_view peer) {
  std::erase_if(log, [&](const ChatMessage& m) { return m.peer == peer; });
}

}  // namespace orvalin::app

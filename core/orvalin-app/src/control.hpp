#pragma once

// Control messages: the prefix that marks a plaintext as one, and the compact JSON object
// after it, keys in ascending byte order.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "orvalin/app/records.hpp"

namespace orvalin::app::detail {

inline constexpr std::string_view kControlPrefix = "\x1bORVALIN-CTRL\x1b";
static_assert(kControlPrefix.size() == 14);

inline bool is_control(std::span<const std::uint8_t> plaintext) {
  return plaintext.size() >= kControlPrefix.size() &&
         std::memcmp(plaintext.data(), kControlPrefix.data(), kControlPrefix.size()) == 0;
}

// Every control op, named once: the senders write these and the receiver's table of
// handlers (poll.cpp) is keyed by them.
inline constexpr std::string_view kOpReceipt = "rcpt";
inline constexpr std::string_view kOpRead = "read";
inline constexpr std::string_view kOpTimer = "timer";
// The answer to a timer switched on: the peer covers its own messages from here on.
inline constexpr std::string_view kOpTimerAck = "timer_ack";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpAttachment = "att";
inline constexpr std::string_view kOpAttachmentChunk = "attc";
// Groups: an invitation asking for a key package, the key package, the Welcome that
// answers it, a commit, an application message, a member leaving, the creator ending it.
inline constexpr std::string_view kOpKeyPackageRequest = "gkpr";
inline constexpr std::string_view kOpKeyPackage = "gkp";
inline constexpr std::string_view kOpWelcome = "gwel";
inline constexpr std::string_view kOpCommit = "gcmt";
inline constexpr std::string_view kOpGroupMessage = "gmsg";
inline constexpr std::string_view kOpLeave = "glve";
inline constexpr std::string_view kOpEnd = "gend";
// A message from the sender did not open here: send again, over the fresh session this
// request starts, what was not acknowledged.
inline constexpr std::string_view kOpResend = "again";
// The answer to that request where something could not be sent again: a message from the
// sender was not delivered.
inline constexpr std::string_view kOpUnsent = "unsent";
// Sent just before a text that may arrive after a timer change: the timer its writer logged
// the text with, by its digest. Builds that do not know it log the text as before.
inline constexpr std::string_view kOpWrittenUnder = "timer_of";
// A text sent again on that request, naming the envelopes it went out in before: the one
// who asked drops it when one of them opened there. Only to a request that says it knows it.
inline constexpr std::string_view kOpResent = "resent";

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The prefix followed by the object written compactly. ResultValue objects keep their keys
// sorted, which is the order every control message is written in.
std::string control_plaintext(const ResultValue& object);

}  // namespace orvalin::app::detail

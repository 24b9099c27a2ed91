#pragma once

// Small operations every command of the controller shares.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/app/error.hpp"
#include "orvalin/app/message_log.hpp"
#include "orvalin/app/records.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"

namespace orvalin::app {

// Lower-case hex, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// The same text, one zero-padded byte at a time; serves attachment ids and digests.
std::string hex_encode_vec(std::span<const std::uint8_t> bytes);

// Exactly 64 hex digits in either case; nothing trimmed, no prefix.
Result<Id, AppError> parse_id(std::string_view text);

// Whole seconds since the epoch; 0 when the clock reads earlier.
std::int64_t now_unix_s();

// SHA-256 of the body as 64 lower-case hex digits.
std::string body_digest(std::span<const std::uint8_t> body);

// Whether a logged message has outlived the timer fixed on it when it was logged
// (inclusive): `timer` seconds or more after its `ts`.
bool msg_expired(const ChatMessage& message, std::int64_t now);
// The first Unix second at which it has; nothing when it never does.
std::optional<std::int64_t> msg_expires_at(const ChatMessage& message);

// The rule of the builds before messages kept their timer, which a snapshot of theirs is
// read by. Whether a logged message has outlived its conversation's timer (inclusive). A timer
// covers only the messages from the seq `from` names for its conversation on: those logged
// after it was switched on here. A timer without one covers nothing.
bool msg_expired(const std::map<Id, std::uint64_t>& timers, const std::map<Id, std::uint64_t>& from,
                 const ChatMessage& message, std::int64_t now);
// The first Unix second at which msg_expired holds for the message; nothing when it never
// does under these timers.
std::optional<std::int64_t> msg_expires_at(const std::map<Id, std::uint64_t>& timers,
                                           const std::map<Id, std::uint64_t>& from,
                                           const ChatMessage& message);
// The same, with the peer's messages covered from the seq `from_peer` names for the
// conversation (kTimerAwaitsPeer: none yet) and from `from`'s where it names none.
inline constexpr std::uint64_t kTimerAwaitsPeer = ~std::uint64_t{0};
bool msg_expired(const std::map<Id, std::uint64_t>& timers, const std::map<Id, std::uint64_t>& from,
                 const std::map<Id, std::uint64_t>& from_peer, const ChatMessage& message,
                 std::int64_t now);
// msg_expires_at under the peer's cover as the four-map msg_expired reads it.
std::optional<std::int64_t> msg_expires_at(const std::map<Id, std::uint64_t>& timers,
                                           const std::map<Id, std::uint64_t>& from,
                                           const std::map<Id, std::uint64_t>& from_peer,
                                           const ChatMessage& message);

// The first six hex digits, U+2026 and the last four.
std::string short_label(const Id& id);

// Removes every message of one conversation (its lower-case hex id), keeping the order of
// all the others.
void erase_conversation(MessageLog& log, std::string_view peer);

// A file name from outside as it may be shown and saved: never empty, never a path or a
// dot file, without bidi controls, cut before its extension when long.
std::string sanitize_filename(std::string_view name);
// The bidirectional embeddings, overrides, isolates and marks (U+202A-202E, U+2066-2069,
// U+200E, U+200F, U+061C): in a name they make "photo\u202Egpj.exe" read as an image.
bool is_bidi_control(char32_t c) noexcept;
// Cuts a name to `max` characters before its extension (from the last dot that is not
// the first character), so "report.pdf" stays a PDF; an extension that leaves no room
// for the stem is cut through like the rest.
void cut_keeping_extension(std::u32string& name, std::size_t max);
// A group name from outside on one line, at most 48 characters, never empty.
std::string sanitize_group_name(std::string_view name);

// The key of a version 1 backup: PBKDF2-HMAC-SHA512, 210,000 iterations.
platform::crypto::SecretArray<32> derive_backup_key(std::span<const std::uint8_t> passphrase,
                                                    std::span<const std::uint8_t, 16> salt);
// The key of a version 2 backup: Argon2id, version 0x13, m KiB, t passes, p lanes. Fails
// with AppError::BackupOpen for parameters Argon2 does not define (p outside 1 to 2^24 - 1,
// t of 0, m under 8 or under 8 * p) and when the computation fails.
Result<platform::crypto::SecretArray<32>, AppError> derive_backup_key_argon2(
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t, 16> salt,
    std::uint32_t m, std::uint32_t t, std::uint32_t p);

}  // namespace orvalin::app

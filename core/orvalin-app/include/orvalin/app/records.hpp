#pragma once

// The plain records of the controller: the message log, groups and the outbox, with their
// stored JSON form (compact, keys in declaration order, bytes as base64 strings), their
// result form (keys in byte order) and their tolerant readers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvalin/keys/keys.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {

using Id = keys::AccountId;

// Result values: objects are key-sorted maps, so every object of a command result lists
// its members in ascending byte order at every depth.
using ResultValue = nlohmann::json;

enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1 };

// Who wrote a message into the log: a peer (None), or the account itself, whose notices no
// received text can pass for. An invitation is a notice that offers to add its inviter.
enum class Notice : std::uint8_t { None = 0, Account = 1, Invitation = 2 };

// A sealed file of the account's content room: its random name, the key it alone is
// sealed under, and the size and SHA-256 of the sealed bytes, so a damaged file is found
// on read. Empty (no name) when the content is held inline instead.
struct ContentRef {
  std::string name;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> digest{};
  bool empty() const { return name.empty(); }
  bool operator==(const ContentRef&) const = default;
};

// The data is inline (data_b64) or in the content room (file), never both: inline until
// the account has a room, and in snapshots written before there was one.
struct Attachment {
  std::string name;
  std::string mime;
  std::string data_b64;
  ContentRef file{};
  bool operator==(const Attachment&) const = default;
};

struct ChatMessage {
  Direction direction = Direction::Incoming;
  std::string peer;
  std::string text;
  std::uint64_t seq = 0;
  std::int64_t ts = 0;
  bool delivered = false;
  bool pending = false;
  std::optional<Attachment> att;
  std::string digest;
  std::optional<std::string> from;
  bool read = false;
  // The disappearing timer in force for it when it was logged, in seconds (0: none): it
  // expires that long after `ts` whatever happens to the conversation's timer later.
  std::uint64_t timer = 0;
  Notice notice = Notice::None;
  bool operator==(const ChatMessage&) const = default;
};

struct GroupMeta {
  std::string name;
  Id creator{};
  std::vector<Id> members;
  std::vector<Id> pending;
  bool ended = false;
  bool operator==(const GroupMeta&) const = default;
};

// One file being reassembled from its chunks, saved until it completes or is given up.
struct PartialAttachment {
  std::string name;
  std::string mime;
  // By index, each chunk's data as the base64 text that carried it, so a save writes it
  // as one string.
  std::map<std::uint32_t, std::string> chunks;
  std::uint64_t received = 0;  // decoded bytes
  std::int64_t started = 0;    // Unix seconds of its first chunk
  std::uint32_t total = 0;
  std::int64_t latest = 0;  // Unix seconds of its latest chunk
  // Given up and said so: holds no data, and drops the file's later chunks unsaid.
  bool given_up = false;
  // By index, the chunks kept in the content room instead, each as its decoded bytes.
  std::map<std::uint32_t, ContentRef> chunk_files{};
  std::size_t held_chunks() const { return chunks.size() + chunk_files.size(); }
  bool holds(std::uint32_t index) const {
    return chunks.contains(index) || chunk_files.contains(index);
  }
  bool operator==(const PartialAttachment&) const = default;
};

struct OutboxEntry {
  Id peer{};
  std::vector<std::uint8_t> ciphertext;
  std::uint64_t seq = 0;
  bool operator==(const OutboxEntry&) const = default;
};

// Stored form: compact JSON, every field present, keys in declaration order.
std::string to_json(const Attachment& attachment);
std::string to_json(const ChatMessage& message);
std::string to_json(const GroupMeta& group);
// A three-element array: peer, ciphertext, seq.
std::string to_json(const OutboxEntry& entry);

// Result form of a message and its attachment.
ResultValue to_result_value(const Attachment& attachment);
ResultValue to_result_value(const ChatMessage& message);

// Readers of the stored form, from a value parsed with Duplicates::Mark: an object with
// keys in any order (unknown keys skipped, a repeated known key refused) or an array of
// the field values in declaration order. Nothing for any refused value.
std::optional<Attachment> read_attachment(const platform::json::Value& value);
std::optional<ChatMessage> read_chat_message(const platform::json::Value& value);
std::optional<GroupMeta> read_group_meta(const platform::json::Value& value);
std::optional<OutboxEntry> read_outbox_entry(const platform::json::Value& value);

}  // namespace orvalin::app

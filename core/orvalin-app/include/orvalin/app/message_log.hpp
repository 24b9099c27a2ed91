#pragma once

// The message log in memory, oldest first (ascending seq): the inline messages and those of
// the segments read so far. Its older messages are saved in sealed segments of the content
// room, each written once and rewritten only when a message it holds changes or goes, and
// read when something asks for them; the snapshot names the segments and holds the rest
// inline. So that a save can tell which segments changed, every write to a logged message
// goes through this class: iteration is read-only, and each way of handing out a writable
// message notes it (edit_all, for a walk that may change any, notes every message).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvalin/app/records.hpp"

namespace orvalin::app {

// What the account needs of a segment without reading it: the room's files its messages
// name, the conversations it holds, the earliest time one of its messages expires, and the
// conversations with messages sent that wait for a delivery receipt or a read marker. Each
// list ascending, without repeats; conversations by their number in the room's table, so
// thousands of segments do not each hold their names.
struct SegmentIndex {
  std::vector<std::string> files;
  std::vector<std::uint32_t> peers;
  std::optional<std::int64_t> expires;
  std::vector<std::uint32_t> undelivered;
  std::vector<std::uint32_t> unread;
  bool operator==(const SegmentIndex&) const = default;
};

// A saved segment: the messages with first <= seq <= last, `count` of them when it was
// written, sealed in one file of the room. Not loaded: its messages are not in memory (not
// asked for yet, or its file could not be read), and it is saved as it was. Without an
// index (saved by a build that kept none) it is read at start.
struct LogSegment {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t count = 0;
  ContentRef file;
  std::optional<SegmentIndex> index{};
  bool loaded = false;
  // The room's stamp of its file when a read of it failed; not saved.
  std::optional<std::optional<std::string>> failed{};
  bool operator==(const LogSegment&) const = default;
};

// Whether a segment can follow `before` (nothing: it is the first) as a reader takes it.
bool segment_fits(const LogSegment* before, const LogSegment& segment);

class MessageLog {
 public:
  using const_iterator = std::vector<ChatMessage>::const_iterator;
  using value_type = ChatMessage;

  MessageLog() = default;
  MessageLog(std::vector<ChatMessage> messages) : messages_(std::move(messages)) {}

  const std::vector<ChatMessage>& messages() const { return messages_; }
  operator const std::vector<ChatMessage>&() const { return messages_; }

  const_iterator begin() const { return messages_.begin(); }
  const_iterator end() const { return messages_.end(); }
  const_iterator cbegin() const { return messages_.begin(); }
  const_iterator cend() const { return messages_.end(); }
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  const ChatMessage& operator[](std::size_t i) const { return messages_[i]; }
  const ChatMessage& at(std::size_t i) const { return messages_.at(i); }
  const ChatMessage& front() const { return messages_.front(); }
  const ChatMessage& back() const { return messages_.back(); }

  // Writable access, each noted.
  std::vector<ChatMessage>& edit_all() {
    changed_all_ = true;
    return messages_;
  }
  ChatMessage& operator[](std::size_t i) { return edit(messages_[i]); }
  ChatMessage& at(std::size_t i) { return edit(messages_.at(i)); }
  ChatMessage& front() { return edit(messages_.front()); }
  ChatMessage& back() { return edit(messages_.back()); }
  // The message at `it`, to change.
  ChatMessage& edit(const_iterator it) { return edit(messages_[it - messages_.cbegin()]); }
  // The logged message with that seq, or nothing.
  const_iterator find_seq(std::uint64_t seq) const;

  // Appending and removing need no note: new messages are newer than every segment, and a
  // segment that lost one holds fewer than it was written with.
  void push_back(ChatMessage message) { messages_.push_back(std::move(message)); }
  const_iterator erase(const_iterator it) { return messages_.erase(it); }
  const_iterator erase(const_iterator first, const_iterator last) {
    return messages_.erase(first, last);
  }
  void clear() { messages_.clear(); }
  template <class Pred>
  friend std::size_t erase_if(MessageLog& log, Pred pred) {
    return std::erase_if(log.messages_, pred);
  }

  bool operator==(const MessageLog& other) const { return messages_ == other.messages_; }
  bool operator==(const std::vector<ChatMessage>& other) const { return messages_ == other; }

  // Per segment, the positions [from, to) of the messages in its seq range. Cheap while the
  // segments lie end to end in the log, as they do.
  using Positions = std::vector<std::pair<std::size_t, std::size_t>>;
  Positions positions(const std::vector<LogSegment>& segments) const;
  // Whether a loaded segment's messages, at `at`, differ from what it was written with.
  bool segment_changed(const LogSegment& segment, std::pair<std::size_t, std::size_t> at) const;
  // Forgets the changes noted: every loaded segment holds its messages as they are. What
  // changed since the last save is bookkeeping of the save, not of the account.
  void changes_saved() const {
    changed_.clear();
    changed_all_ = false;
  }
  // Adds messages read from segments, ascending and apart from each other: merged in one
  // pass, the inline copy kept (and noted changed) where both hold a seq.
  void merge(std::vector<ChatMessage> older);
  // Sets the inline messages as read: in seq order unless an early form saved them
  // otherwise.
  void assign(std::vector<ChatMessage> messages);

 private:
  ChatMessage& edit(ChatMessage& message) {
    changed_.insert(message.seq);
    return message;
  }

  std::vector<ChatMessage> messages_;
  mutable std::set<std::uint64_t> changed_;
  mutable bool changed_all_ = false;
};

}  // namespace orvalin::app

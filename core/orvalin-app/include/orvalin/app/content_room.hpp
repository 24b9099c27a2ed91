#pragma once

// The account's files beside its snapshot, and the one place that decides how they are
// kept: attachments and chunks sealed each in a file of its own, the log's older messages
// in sealed segments, what answers show of them, and the sweep of what no saved state
// names. Segments are read when something asks for their messages, not at start: the
// snapshot keeps, for each, what the account needs of it unread (its seqs, conversations,
// files and earliest expiry), and per conversation what was erased while a segment was
// not read, which its messages pass through when they load.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/app/content_store.hpp"
#include "orvalin/app/message_log.hpp"
#include "orvalin/app/records.hpp"
#include "orvalin/app/shown_files.hpp"
#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::app {

struct PersistedState;

// What a snapshot that stands alone could not carry, because it could not be read.
struct LeftOut {
  // Of segments that could not be read.
  std::size_t messages = 0;
  // Files of logged messages that could not be read.
  std::size_t attachments = 0;
  // Files still arriving that lost a chunk.
  std::size_t unfinished_files = 0;
  // Files of contacts' cards or of sessions with peers that could not be read at start.
  std::size_t shelves = 0;
  bool empty() const noexcept {
    return messages == 0 && attachments == 0 && unfinished_files == 0 && shelves == 0;
  }
};

class ContentRoom {
 public:
  // Messages per segment, and the bytes past which one is cut sooner. The newest messages
  // stay inline, between one and two segments' worth, so the receipts, read marks and
  // replies of ordinary use change only them; a segment is cut once twice as many wait.
  static constexpr std::size_t kSegmentMessages = 512;
  static constexpr std::size_t kSegmentBytes = std::size_t{128} << 10;

  ContentRoom() = default;
  ContentRoom(ContentRoom&&) noexcept = default;
  ContentRoom& operator=(ContentRoom&&) noexcept = default;

  // Unset: everything stays inline in the snapshot.
  void set_store(std::shared_ptr<ContentStore> store);
  bool has_store() const { return store_ != nullptr; }

  // A file of its own for the bytes, durable before it is answered, or nothing (no store,
  // or it refused: the data then stays inline and a later call tries again).
  // A save may call it: a new file changes nothing the account holds.
  std::optional<ContentRef> put(std::span<const std::uint8_t> bytes) const { return seal(bytes); }
  // The file's bytes, checked against the record and opened; nothing when it cannot be.
  std::optional<platform::crypto::SecretBytes> read(const ContentRef& file) const;
  // Moves an attachment's inline data into a file of its own when there is a store.
  void keep_apart(Attachment& attachment) const;
  // Every attachment and chunk the state still holds inline goes into files. Whether it may
  // hold any: since the store was set (the state may come from a form that kept them
  // inline) or refused a file; the next save looks, and names what it moved. Moved at
  // start instead, a file would be written again at every start that ends without a save.
  bool take_inline_left() const;
  void keep_inline_apart(PersistedState& state) const;

  // What answers show of a file kept apart (base64), valid until the next call; nothing
  // when it cannot be read. A new answer begins with begin_answer.
  std::optional<std::string_view> shown_data(const ContentRef& file) const;
  void begin_answer() const { shown_.begin_answer(); }

  // The saved segments in seq order, and per conversation the seq below which every message
  // of it was erased while a segment holding it was not read.
  const std::vector<LogSegment>& segments() const { return segments_; }
  const std::map<std::string, std::uint64_t, std::less<>>& erased() const { return erased_; }
  // The conversations the segments' indexes number.
  const std::vector<std::string>& conversations() const { return conversations_; }
  // As read from a snapshot: nothing loaded. An index that numbers a conversation the table
  // does not hold is not used.
  void restore(std::vector<LogSegment> segments,
               std::map<std::string, std::uint64_t, std::less<>> erased,
               std::vector<std::string> conversations);

  // Before a save: each loaded segment whose messages changed is written again as a new
  // file, and new ones are cut from the oldest inline messages once enough wait. A segment
  // emptied, or one the store refuses, leaves its messages inline. Changes only what the
  // room records of where the messages lie, so a save that changes nothing the account
  // holds may call it.
  void keep_segments(const MessageLog& log) const;

  // Reads the messages of every unloaded segment `wanted` picks whose file opens and holds
  // what the snapshot says, into the log in seq order. A message erased while the segment
  // was away, or expired at `now`, does not come back: the conversations that lost one are
  // answered. A segment that failed is read again only once its file changed.
  using Wanted = std::function<bool(const LogSegment&)>;
  std::set<std::string> load(MessageLog& log, const Wanted& wanted, std::int64_t now);
  // Whether a segment not loaded may hold messages of the conversation (any, when it was
  // saved without an index).
  bool may_hold(const LogSegment& segment, std::string_view peer) const;
  // Whether a segment not loaded may hold a message sent to the conversation that waits for
  // a delivery receipt, or one delivered that waits for a read marker.
  enum class Waiting : std::uint8_t { Delivery, Read };
  bool may_wait(const LogSegment& segment, std::string_view peer, Waiting waiting) const;
  // Whether a read of the segment failed and its file is still the one that failed: its
  // messages cannot be read now.
  bool unreadable_now(const LogSegment& segment) const;
  // Every message of the conversation numbered below `below` is gone: those loaded now, and
  // those of segments that cannot be read when they are read again.
  void erase_conversation(MessageLog& log, std::string_view peer, std::uint64_t below,
                          std::int64_t now);

  // The start: what the first screens need is read, and whatever the snapshot does not
  // describe well enough to leave unread (segments saved without an index, and one that an
  // inline message falls inside, which is mended as it loads).
  std::set<std::string> load_for_start(MessageLog& log, std::int64_t now);

  // Removes every file of the store that neither the state nor `also_named` names, and what
  // answers keep of them. Lists the store's folder at its first sweep and then now and then,
  // and in between looks only at what was written since.
  void sweep(const PersistedState& state,
             const std::set<std::string, std::less<>>& also_named = {}) const;

  // The state with every message the segments hold that can be read and every file read
  // back inline, for a snapshot that stands alone; those that cannot be read are left out,
  // and counted in `left_out`.
  PersistedState inline_state(const PersistedState& state, std::int64_t now,
                              LeftOut& left_out) const;

 private:
  // The segment's messages, decoded straight from its text, or nothing when its file does
  // not hold what the snapshot says.
  std::optional<std::vector<ChatMessage>> read_segment(const LogSegment& segment) const;
  // put, for the save's bookkeeping too: a new file changes nothing the account holds.
  std::optional<ContentRef> seal(std::span<const std::uint8_t> bytes) const;
  std::optional<LogSegment> write_segment(const MessageLog& log, std::size_t from,
                                          std::size_t to) const;
  // Drops the marks that no segment left unread still needs.
  void prune_erased();
  bool erased(const ChatMessage& message) const;
  // The conversation's number in the table, added when new; or nothing when it has none.
  std::uint32_t number(const std::string& peer) const;
  std::optional<std::uint32_t> find_number(std::string_view peer) const;
  SegmentIndex index_of(const MessageLog& log, std::size_t from, std::size_t to) const;

  std::shared_ptr<ContentStore> store_;
  mutable ShownFiles shown_;
  // The bookkeeping of what is saved where, kept up to date by a save, which changes nothing
  // the account holds.
  mutable std::vector<LogSegment> segments_;
  mutable std::set<std::string, std::less<>> written_;
  std::map<std::string, std::uint64_t, std::less<>> erased_;
  mutable std::vector<std::string> conversations_;
  mutable std::map<std::string, std::uint32_t, std::less<>> numbers_;
  // The store's files as last listed, in order, and how many sweeps ago.
  mutable std::optional<std::vector<std::string>> listed_;
  mutable bool inline_left_ = false;
  mutable std::size_t sweeps_since_listed_ = 0;
};

}  // namespace orvalin::app

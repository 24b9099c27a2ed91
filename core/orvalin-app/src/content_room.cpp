#include "orvalin/app/content_room.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "json_writer.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "record_io.hpp"

namespace orvalin::app {
namespace {

// Past this many sweeps the folder is listed again, for what another process left there.
constexpr std::size_t kSweepsPerListing = 4096;

// What a message costs a segment, near enough to cut by.
std::size_t message_bytes(const ChatMessage& m) {
  return 160 + m.text.size() + m.peer.size() + m.digest.size() +
         (m.att ? m.att->name.size() + m.att->mime.size() + m.att->data_b64.size() : 0);
}

template <class T>
void insert_sorted(std::vector<T>& into, const T& item) {
  const auto at = std::lower_bound(into.begin(), into.end(), item);
  if (at == into.end() || *at != item) into.insert(at, item);
}

template <class T>
bool holds(const std::vector<T>& sorted, const T& item) {
  return std::binary_search(sorted.begin(), sorted.end(), item);
}

void files_of(const MessageLog& log, std::size_t from, std::size_t to,
              std::vector<std::string_view>& out) {
  for (std::size_t i = from; i < to; ++i)
    if (log[i].att && !log[i].att->file.empty()) out.push_back(log[i].att->file.name);
}

}  // namespace

void ContentRoom::set_store(std::shared_ptr<ContentStore> store) {
  store_ = std::move(store);
  listed_.reset();
  inline_left_ = true;
}

bool ContentRoom::take_inline_left() const {
  return std::exchange(inline_left_, false) && store_ != nullptr;
}

std::optional<ContentRef> ContentRoom::seal(std::span<const std::uint8_t> bytes) const {
  if (!store_) return std::nullopt;
  ContentRef file;
  file.name = hex_encode_vec(platform::crypto::random_array<16>());
  platform::crypto::random_bytes(file.key);
  std::vector<std::uint8_t> sealed = client::seal_blob(file.key, bytes);
  file.size = sealed.size();
  file.digest = platform::crypto::sha256(sealed);
  if (!store_->put(file.name, sealed)) {
    inline_left_ = true;
    return std::nullopt;
  }
  written_.insert(file.name);
  return file;
}

std::optional<platform::crypto::SecretBytes> ContentRoom::read(const ContentRef& file) const {
  if (!store_) return std::nullopt;
  auto read = store_->get(file.name);
  if (!read || !*read) return std::nullopt;
  const std::vector<std::uint8_t>& sealed = **read;
  if (sealed.size() != file.size || platform::crypto::sha256(sealed) != file.digest)
    return std::nullopt;
  auto opened = client::open_blob(file.key, sealed);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

void ContentRoom::keep_apart(Attachment& attachment) const {
  if (!store_ || attachment.data_b64.empty() || !attachment.file.empty()) return;
  auto bytes = platform::crypto::from_base64(attachment.data_b64);
  if (!bytes) return;
  auto file = seal(*bytes);
  platform::crypto::wipe(*bytes);
  if (!file) return;
  attachment.file = std::move(*file);
  attachment.data_b64.clear();
  attachment.data_b64.shrink_to_fit();
}

void ContentRoom::keep_inline_apart(PersistedState& state) const {
  if (!store_) return;
  for (std::size_t i = 0; i < state.log.size(); ++i) {
    const ChatMessage& m = std::as_const(state.log)[i];
    if (m.att && !m.att->data_b64.empty() && m.att->file.empty()) keep_apart(*state.log[i].att);
  }
  for (auto& [key, partial] : state.partial_attachments) {
    for (auto it = partial.chunks.begin(); it != partial.chunks.end();) {
      auto bytes = platform::crypto::from_base64(it->second);
      auto file = bytes ? seal(*bytes) : std::nullopt;
      if (!file) {
        ++it;
        continue;
      }
      partial.chunk_files.insert_or_assign(it->first, std::move(*file));
      it = partial.chunks.erase(it);
    }
  }
}

std::optional<std::string_view> ContentRoom::shown_data(const ContentRef& file) const {
  if (!store_) return std::nullopt;
  // Taken before the read, so that a change made while it reads is seen the next time.
  auto stamp = store_->stamp(file.name);
  if (auto kept = shown_.find(file, stamp)) return kept;
  auto bytes = read(file);
  if (!bytes) return std::nullopt;
  return shown_.keep(file, std::move(stamp), platform::crypto::to_base64(*bytes));
}

void ContentRoom::restore(std::vector<LogSegment> segments,
                          std::map<std::string, std::uint64_t, std::less<>> erased,
                          std::vector<std::string> conversations) {
  segments_ = std::move(segments);
  erased_ = std::move(erased);
  conversations_.clear();
  numbers_.clear();
  std::vector<std::uint32_t> renumbered;
  for (const std::string& peer : conversations)
    renumbered.push_back(number(peer));
  const auto known = [&](std::vector<std::uint32_t>& list) {
    for (std::uint32_t& n : list) {
      if (n >= renumbered.size()) return false;
      n = renumbered[n];
    }
    std::sort(list.begin(), list.end());
    return std::adjacent_find(list.begin(), list.end()) == list.end();
  };
  for (LogSegment& segment : segments_)
    if (segment.index && !(known(segment.index->peers) && known(segment.index->undelivered) &&
                           known(segment.index->unread)))
      segment.index.reset();
}

std::uint32_t ContentRoom::number(const std::string& peer) const {
  const auto [it, added] =
      numbers_.try_emplace(peer, static_cast<std::uint32_t>(conversations_.size()));
  if (added) conversations_.push_back(peer);
  return it->second;
}

std::optional<std::uint32_t> ContentRoom::find_number(std::string_view peer) const {
  const auto it = numbers_.find(peer);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

SegmentIndex ContentRoom::index_of(const MessageLog& log, std::size_t from, std::size_t to) const {
  SegmentIndex out;
  for (std::size_t i = from; i < to; ++i) {
    const ChatMessage& m = log[i];
    if (m.att && !m.att->file.empty()) insert_sorted(out.files, m.att->file.name);
    const std::uint32_t peer = number(m.peer);
    insert_sorted(out.peers, peer);
    if (const auto at = msg_expires_at(m)) out.expires = std::min(out.expires.value_or(*at), *at);
    if (m.direction == Direction::Outgoing && !m.delivered) insert_sorted(out.undelivered, peer);
    if (m.direction == Direction::Outgoing && m.delivered && !m.read)
      insert_sorted(out.unread, peer);
  }
  return out;
}

std::optional<LogSegment> ContentRoom::write_segment(const MessageLog& log, std::size_t from,
                                                     std::size_t to) const {
  if (from == to || !store_) return std::nullopt;
  detail::JsonWriter w;
  w.begin_array();
  for (std::size_t i = from; i < to; ++i)
    detail::Codec<ChatMessage>::write(w, log[i]);
  w.end_array();
  // The writer's buffer is wiped when it goes.
  auto file = seal(w.buffer());
  if (!file) return std::nullopt;
  return LogSegment{log[from].seq,    log[to - 1].seq,         to - from,
                    std::move(*file), index_of(log, from, to), true};
}

void ContentRoom::keep_segments(const MessageLog& log) const {
  if (!store_) return;
  const auto positions = log.positions(segments_);
  std::vector<LogSegment> kept;
  kept.reserve(segments_.size());
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    LogSegment& segment = segments_[i];
    if (!segment.loaded || !log.segment_changed(segment, positions[i])) {
      kept.push_back(std::move(segment));
      continue;
    }
    // Emptied, or the room refused: what is left is saved inline.
    auto again = write_segment(log, positions[i].first, positions[i].second);
    if (!again) continue;
    // The range stays as it was, so messages between segments stay where they were.
    again->first = segment.first;
    again->last = segment.last;
    kept.push_back(std::move(*again));
  }
  std::size_t start = positions.empty() ? 0 : positions.back().second;
  // Cut by count, or sooner by bytes, so that large texts leave the snapshot too.
  std::size_t waiting = 0;
  for (std::size_t i = start; i < log.size(); ++i)
    waiting += message_bytes(log[i]);
  while (log.size() - start >= 2 * kSegmentMessages || waiting >= 2 * kSegmentBytes) {
    std::size_t end = start;
    std::size_t bytes = 0;
    while (end < log.size() && end - start < kSegmentMessages && bytes < kSegmentBytes)
      bytes += message_bytes(log[end++]);
    auto cut = write_segment(log, start, end);
    if (!cut) break;
    kept.push_back(std::move(*cut));
    start = end;
    waiting -= bytes;
  }
  segments_ = std::move(kept);
  log.changes_saved();
}

std::optional<std::vector<ChatMessage>> ContentRoom::read_segment(const LogSegment& segment) const {
  auto bytes = read(segment.file);
  if (!bytes) return std::nullopt;
  // Straight from the text, as the inline tail is read: no tree of it is built.
  platform::json::Reader r(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
  std::vector<ChatMessage> messages;
  if (!detail::Codec<std::vector<ChatMessage>>::read(r, messages) || !r.finish() ||
      messages.size() != segment.count)
    return std::nullopt;
  std::uint64_t after = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t seq = messages[i].seq;
    if (seq < segment.first || seq > segment.last || (i > 0 && seq <= after)) return std::nullopt;
    after = seq;
  }
  return messages;
}

bool ContentRoom::erased(const ChatMessage& message) const {
  const auto mark = erased_.find(message.peer);
  return mark != erased_.end() && message.seq < mark->second;
}

bool ContentRoom::may_hold(const LogSegment& segment, std::string_view peer) const {
  if (segment.loaded) return false;
  if (!segment.index) return true;
  const auto n = find_number(peer);
  return n && holds(segment.index->peers, *n);
}

bool ContentRoom::may_wait(const LogSegment& segment, std::string_view peer,
                           Waiting waiting) const {
  if (segment.loaded) return false;
  if (!segment.index) return true;
  const auto n = find_number(peer);
  return n &&
         holds(waiting == Waiting::Delivery ? segment.index->undelivered : segment.index->unread,
               *n);
}

bool ContentRoom::unreadable_now(const LogSegment& segment) const {
  return store_ && !segment.loaded && segment.failed &&
         *segment.failed == store_->stamp(segment.file.name);
}

std::set<std::string> ContentRoom::load(MessageLog& log, const Wanted& wanted, std::int64_t now) {
  std::set<std::string> dropped;
  if (!store_) return dropped;
  std::vector<ChatMessage> older;
  for (LogSegment& segment : segments_) {
    if (segment.loaded || !wanted(segment)) continue;
    // A file that failed is not read again until it changes.
    if (segment.failed && *segment.failed == store_->stamp(segment.file.name)) continue;
    auto messages = read_segment(segment);
    // A file that does not hold what the snapshot says stays named and unread: its
    // messages are unavailable, and the file is kept for a later look.
    if (!messages) {
      segment.failed = store_->stamp(segment.file.name);
      continue;
    }
    segment.failed.reset();
    segment.loaded = true;
    for (ChatMessage& m : *messages) {
      if (erased(m) || msg_expired(m, now)) {
        dropped.insert(m.peer);
        detail::wipe_string(m.text);
        continue;
      }
      older.push_back(std::move(m));
    }
  }
  // Segments lie apart in seq order, so what they held is in order already.
  log.merge(std::move(older));
  prune_erased();
  return dropped;
}

void ContentRoom::prune_erased() {
  std::erase_if(erased_, [&](const auto& mark) {
    return std::none_of(segments_.begin(), segments_.end(), [&](const LogSegment& segment) {
      return segment.first < mark.second && may_hold(segment, mark.first);
    });
  });
}

void ContentRoom::erase_conversation(MessageLog& log, std::string_view peer, std::uint64_t below,
                                     std::int64_t now) {
  const std::string name(peer);
  if (std::any_of(segments_.begin(), segments_.end(), [&](const LogSegment& segment) {
        return segment.first < below && may_hold(segment, peer);
      })) {
    std::uint64_t& mark = erased_[name];
    mark = std::max(mark, below);
    // Those that can be read go now, so their files go with the next save's sweep.
    (void)load(
        log,
        [&](const LogSegment& segment) { return segment.first < below && may_hold(segment, peer); },
        now);
  }
  erase_if(log, [&](const ChatMessage& m) { return m.peer == peer && m.seq < below; });
}

std::set<std::string> ContentRoom::load_for_start(MessageLog& log, std::int64_t now) {
  // Per conversation, whether the inline messages show it already.
  std::set<std::string_view> shown;
  for (const ChatMessage& m : log)
    shown.insert(m.peer);
  std::set<std::size_t> wanted;
  const auto positions = log.positions(segments_);
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    // An inline message inside a segment's range (written so by a slip): read it, so the
    // two copies are told apart and the next save writes it once.
    if (!segments_[i].index || positions[i].second > positions[i].first) wanted.insert(i);
  }
  // The newest segment of each conversation the inline messages do not show.
  for (std::size_t i = segments_.size(); i-- > 0;) {
    if (!segments_[i].index) continue;
    for (const std::uint32_t peer : segments_[i].index->peers)
      if (shown.insert(conversations_[peer]).second) wanted.insert(i);
  }
  return load(
      log,
      [&](const LogSegment& segment) {
        return wanted.contains(static_cast<std::size_t>(&segment - segments_.data()));
      },
      now);
}

void ContentRoom::sweep(const PersistedState& state,
                        const std::set<std::string, std::less<>>& also_named) const {
  if (!store_) return;
  // Views of the names, sorted once: the files of thousands of segments are not copied.
  std::vector<std::string_view> named(also_named.begin(), also_named.end());
  const auto positions = state.log.positions(segments_);
  std::size_t at = 0;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const LogSegment& segment = segments_[i];
    named.push_back(segment.file.name);
    if (segment.loaded) {
      files_of(state.log, positions[i].first, positions[i].second, named);
    } else if (segment.index) {
      named.insert(named.end(), segment.index->files.begin(), segment.index->files.end());
    }
    files_of(state.log, at, positions[i].first, named);
    at = std::max(at, positions[i].second);
  }
  files_of(state.log, at, state.log.size(), named);
  for (const auto& [key, partial] : state.partial_attachments)
    for (const auto& [index, file] : partial.chunk_files)
      named.push_back(file.name);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  // What a message that went showed is not kept in memory either.
  shown_.keep_only(named);
  // A segment saved without an index and not read names files that cannot be told:
  // nothing goes until it is read.
  for (const LogSegment& segment : segments_)
    if (!segment.loaded && !segment.index) return;
  if (!listed_ || ++sweeps_since_listed_ >= kSweepsPerListing) {
    listed_ = store_->list();
    std::sort(listed_->begin(), listed_->end());
    sweeps_since_listed_ = 0;
  }
  // What was written since, in order, merged into what was listed.
  const auto before = static_cast<std::ptrdiff_t>(listed_->size());
  listed_->insert(listed_->end(), written_.begin(), written_.end());
  std::inplace_merge(listed_->begin(), listed_->begin() + before, listed_->end());
  listed_->erase(std::unique(listed_->begin(), listed_->end()), listed_->end());
  written_.clear();
  std::erase_if(*listed_, [&](const std::string& name) {
    if (std::binary_search(named.begin(), named.end(), std::string_view(name))) return false;
    store_->remove(name);
    return true;
  });
}

PersistedState ContentRoom::inline_state(const PersistedState& state, std::int64_t now,
                                         LeftOut& left_out) const {
  PersistedState out = state;
  std::vector<ChatMessage> older;
  for (const LogSegment& segment : segments_) {
    if (segment.loaded) continue;
    auto messages = read_segment(segment);
    if (!messages) {
      left_out.messages += segment.count;
      continue;
    }
    for (ChatMessage& m : *messages)
      if (!erased(m) && !msg_expired(m, now)) older.push_back(std::move(m));
  }
  out.log.merge(std::move(older));
  // Every message the account holds, in the log itself.
  for (ChatMessage& m : out.log.edit_all()) {
    if (!m.att || m.att->file.empty()) continue;
    // A file that cannot be read is left out rather than written as an empty one.
    if (auto bytes = read(m.att->file)) {
      m.att->data_b64 = platform::crypto::to_base64(*bytes);
      m.att->file = {};
    } else {
      m.att.reset();
      ++left_out.attachments;
    }
  }
  for (auto it = out.partial_attachments.begin(); it != out.partial_attachments.end();) {
    PartialAttachment& partial = it->second;
    bool whole = true;
    for (const auto& [index, file] : partial.chunk_files) {
      auto bytes = read(file);
      if (!bytes) {
        whole = false;
        break;
      }
      partial.chunks.insert_or_assign(index, platform::crypto::to_base64(*bytes));
    }
    partial.chunk_files.clear();
    // A file missing a chunk it had can never complete.
    if (!whole) {
      ++left_out.unfinished_files;
      it = out.partial_attachments.erase(it);
      continue;
    }
    ++it;
  }
  return out;
}

}  // namespace orvalin::app

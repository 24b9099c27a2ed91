// Content kept apart from the snapshot: attachments and chunks sealed each under a key of
// its own into the account's content room, named by the state's records, read back for
// answers and backups, and swept once no saved state names them.

#include <set>
#include <utility>

#include "json_writer.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "record_io.hpp"
#include "strict_json.hpp"

namespace orvalin::app {
namespace {

constexpr std::string_view kUnavailable = " (file unavailable)";

// Messages per segment. The newest messages stay inline, between one and two segments'
// worth, so the receipts, read marks and replies of ordinary use change only them; a
// segment is cut once twice as many wait.
constexpr std::size_t kSegmentMessages = 512;

// The room's files that the messages at [from, to) name.
std::vector<std::string> files_of(const MessageLog& log, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i)
    if (log[i].att && !log[i].att->file.empty()) out.push_back(log[i].att->file.name);
  return out;
}

// Every file the state names: a segment's messages are not looked at again.
std::set<std::string, std::less<>> named_files(const PersistedState& state) {
  std::set<std::string, std::less<>> out;
  std::size_t at = 0;
  const auto positions = state.log.positions();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const LogSegment& segment = state.log.segments()[i];
    out.insert(segment.file.name);
    out.insert(segment.files.begin(), segment.files.end());
    for (std::string& name : files_of(state.log, at, positions[i].first))
      out.insert(std::move(name));
    at = std::max(at, positions[i].second);
  }
  for (std::string& name : files_of(state.log, at, state.log.size()))
    out.insert(std::move(name));
  for (const auto& [key, partial] : state.partial_attachments)
    for (const auto& [index, file] : partial.chunk_files)
      out.insert(file.name);
  return out;
}

}  // namespace

std::optional<ContentRef> AppController::keep_content(std::span<const std::uint8_t> bytes) const {
  if (!content_) return std::nullopt;
  ContentRef file;
  file.name = hex_encode_vec(platform::crypto::random_array<16>());
  platform::crypto::random_bytes(file.key);
  std::vector<std::uint8_t> sealed = client::seal_blob(file.key, bytes);
  file.size = sealed.size();
  file.digest = platform::crypto::sha256(sealed);
  // A room that refuses leaves the data inline, where it is saved as before; the next
  // save tries again.
  if (!content_->put(file.name, sealed)) {
    inline_left_ = true;
    return std::nullopt;
  }
  return file;
}

std::optional<platform::crypto::SecretBytes> AppController::read_content(
    const ContentRef& file) const {
  if (!content_) return std::nullopt;
  auto read = content_->get(file.name);
  if (!read || !*read) return std::nullopt;
  const std::vector<std::uint8_t>& sealed = **read;
  if (sealed.size() != file.size || platform::crypto::sha256(sealed) != file.digest)
    return std::nullopt;
  auto opened = client::open_blob(file.key, sealed);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

void AppController::keep_apart(Attachment& attachment) const {
  if (!content_ || attachment.data_b64.empty() || !attachment.file.empty()) return;
  auto bytes = platform::crypto::from_base64(attachment.data_b64);
  if (!bytes) return;
  auto file = keep_content(*bytes);
  platform::crypto::wipe(*bytes);
  if (!file) return;
  attachment.file = std::move(*file);
  attachment.data_b64.clear();
  attachment.data_b64.shrink_to_fit();
}

std::optional<LogSegment> AppController::keep_segment(std::size_t from, std::size_t to) const {
  if (from == to) return std::nullopt;
  detail::JsonWriter w;
  w.begin_array();
  for (std::size_t i = from; i < to; ++i)
    detail::Codec<ChatMessage>::write(w, log[i]);
  w.end_array();
  // The writer's buffer is wiped when it goes.
  auto file = keep_content(w.buffer());
  if (!file) return std::nullopt;
  return LogSegment{log[from].seq, log[to - 1].seq,        to - from, std::move(*file),
                    true,          files_of(log, from, to)};
}

void AppController::keep_log_segments() const {
  std::vector<LogSegment>& segments = log.segments();
  const auto positions = log.positions();
  std::vector<LogSegment> kept;
  kept.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    LogSegment& segment = segments[i];
    if (!segment.loaded || !log.segment_changed(segment, positions[i])) {
      kept.push_back(std::move(segment));
      continue;
    }
    // Emptied, or the room refused: what is left is saved inline.
    auto again = keep_segment(positions[i].first, positions[i].second);
    if (!again) continue;
    // The range stays as it was, so messages between segments stay where they were.
    again->first = segment.first;
    again->last = segment.last;
    kept.push_back(std::move(*again));
  }
  std::size_t start = positions.empty() ? 0 : positions.back().second;
  while (log.size() - start >= 2 * kSegmentMessages) {
    auto cut = keep_segment(start, start + kSegmentMessages);
    if (!cut) break;
    kept.push_back(std::move(*cut));
    start += kSegmentMessages;
  }
  segments = std::move(kept);
  log.changes_saved();
}

void AppController::load_log_segments() {
  std::vector<ChatMessage> older;
  for (LogSegment& segment : log.segments()) {
    if (segment.loaded) continue;
    auto bytes = read_content(segment.file);
    if (!bytes) continue;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto parsed = detail::parse_marked(text);
    if (!parsed) continue;
    std::vector<ChatMessage> messages;
    bool whole = parsed->is_array() && parsed->size() == segment.count;
    if (whole) {
      for (const platform::json::Value& v : *parsed) {
        ChatMessage m;
        whole = detail::Codec<ChatMessage>::read(v, m) && m.seq >= segment.first &&
                m.seq <= segment.last;
        if (!whole) break;
        messages.push_back(std::move(m));
      }
    }
    detail::scrub(*parsed);
    // A file that does not hold what the snapshot says stays named and unread: its
    // messages are unavailable, and the file is kept for a later look.
    if (!whole) continue;
    segment.loaded = true;
    for (const ChatMessage& m : messages)
      if (m.att && !m.att->file.empty()) segment.files.push_back(m.att->file.name);
    older.insert(older.end(), std::make_move_iterator(messages.begin()),
                 std::make_move_iterator(messages.end()));
  }
  if (!older.empty()) log.merge(std::move(older));
}

void AppController::set_content_store(std::shared_ptr<ContentStore> store) {
  content_ = std::move(store);
  if (!content_) return;
  read_shelves();
  load_log_segments();
  // What is still inline (a snapshot or backup of an earlier version) moves out with the
  // first save, which names it: written now, it would be written again at every start
  // that ends without a save, and swept at the next.
  inline_left_ = true;
}

void AppController::keep_inline_apart() const {
  if (!content_ || !inline_left_) return;
  inline_left_ = false;
  // The account holds the same messages, only where their bytes lie changes, as with the
  // log's segments; and the caller holds the controller exclusively for its save.
  auto& self = const_cast<AppController&>(*this);
  for (std::size_t i = 0; i < log.size(); ++i) {
    const ChatMessage& m = log[i];
    if (m.att && !m.att->data_b64.empty() && m.att->file.empty()) keep_apart(*self.log[i].att);
  }
  for (auto& [key, partial] : self.partial_attachments) {
    for (auto it = partial.chunks.begin(); it != partial.chunks.end();) {
      auto bytes = platform::crypto::from_base64(it->second);
      auto file = bytes ? keep_content(*bytes) : std::nullopt;
      if (!file) {
        ++it;
        continue;
      }
      partial.chunk_files.insert_or_assign(it->first, std::move(*file));
      it = partial.chunks.erase(it);
    }
  }
}

void AppController::sweep_content() const {
  if (!content_) return;
  auto named = named_files(*this);
  name_shelves(named);
  // What a message that went showed is not kept in memory either.
  shown_files_.keep_only(named);
  // A segment that could not be read names files that cannot be told: nothing goes.
  for (const LogSegment& segment : log.segments())
    if (!segment.loaded) return;
  for (const std::string& name : content_->list())
    if (!named.contains(name)) content_->remove(name);
}

std::optional<std::string_view> AppController::shown_data(const ContentRef& file) const {
  if (!content_) return std::nullopt;
  // Taken before the read, so that a change made while it reads is seen the next time.
  auto stamp = content_->stamp(file.name);
  if (auto kept = shown_files_.find(file, stamp)) return kept;
  auto bytes = read_content(file);
  if (!bytes) return std::nullopt;
  return shown_files_.keep(file, std::move(stamp), platform::crypto::to_base64(*bytes));
}

ChatMessage AppController::file_unavailable(const ChatMessage& message) {
  ChatMessage out = message;
  out.att.reset();
  out.text += kUnavailable;
  return out;
}

ChatMessage AppController::shown(const ChatMessage& message) const {
  if (!message.att || message.att->file.empty()) return message;
  auto data = shown_data(message.att->file);
  if (!data) return file_unavailable(message);
  ChatMessage out = message;
  out.att->data_b64 = *data;
  out.att->file = {};
  return out;
}

ResultValue AppController::message_result(const ChatMessage& message) const {
  if (message.att && refs_in_answers_) {
    ResultValue out = to_result_value(message);
    out["att"]["data_b64"] = "";
    out["att"]["ref"] = file_ref(message.seq);
    return out;
  }
  if (!message.att || message.att->file.empty()) return to_result_value(message);
  return to_result_value(shown(message));
}

PersistedState AppController::inline_state(LeftOut& left_out) const {
  PersistedState out = *this;
  // Every message the account holds, in the log itself.
  for (const LogSegment& segment : out.log.segments())
    if (!segment.loaded) left_out.messages += segment.count;
  out.log.segments().clear();
  for (ChatMessage& m : out.log.edit_all()) {
    if (!m.att || m.att->file.empty()) continue;
    // A file that cannot be read is left out rather than written as an empty one.
    if (auto bytes = read_content(m.att->file)) {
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
      auto bytes = read_content(file);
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

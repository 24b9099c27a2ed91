// What a window reads of the log: a conversation by pages, the conversation list with its
// newest messages, and one attachment by the reference those answers hand out. Each answer
// costs what it shows: no attachment's bytes are read for a page, and a file is read only
// when the page asks for it.

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "json_writer.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "record_io.hpp"

namespace orvalin::app {
namespace {

// A page without a limit, and the most one page holds.
constexpr std::uint64_t kDefaultPage = 50;
constexpr std::uint64_t kMaxPage = 500;

// Room for one message's answer, its attachment given by reference.
std::size_t answer_estimate(const ChatMessage& m) {
  return 256 + m.peer.size() + m.text.size() + m.digest.size() + (m.from ? m.from->size() : 0) +
         (m.att ? m.att->name.size() + m.att->mime.size() : 0);
}

// A writer of compact answer text into `out`.
void write_into(detail::JsonWriter& w, std::string& out) {
  w.use_answer_escapes();
  w.stream_to([&out](std::span<const std::uint8_t> piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
}

}  // namespace

const std::string& AppController::file_ref(std::uint64_t seq) const {
  if (const auto it = ref_of_seq_.find(seq); it != ref_of_seq_.end()) return it->second;
  std::string ref = hex_encode_vec(platform::crypto::random_array<16>());
  file_refs_.emplace(ref, seq);
  return ref_of_seq_.emplace(seq, std::move(ref)).first->second;
}

void AppController::make_page_available(std::string_view peer, std::uint64_t before,
                                        std::optional<std::uint64_t> from, std::uint64_t want) {
  const auto holds = [&](const LogSegment& segment) {
    return !segment.loaded && segment.first < before && room_.may_hold(segment, peer);
  };
  if (from) {
    load_segments(
        [&](const LogSegment& segment) { return segment.last >= *from && holds(segment); });
    return;
  }
  // Back from `before`, a segment at a time, newest first, until the page is full: a page
  // costs the segments it shows, not the conversation's whole history.
  std::set<std::uint64_t> tried;
  const std::int64_t now = now_unix_s();
  const auto by_seq = [](const ChatMessage& m, std::uint64_t s) { return m.seq < s; };
  for (;;) {
    std::uint64_t held = 0;
    for (auto it = std::lower_bound(log.begin(), log.end(), before, by_seq);
         it != log.begin() && held <= want;) {
      --it;
      if (it->peer == peer && !msg_expired(*it, now)) ++held;
    }
    const auto& segments = room_.segments();
    const auto next = std::find_if(segments.rbegin(), segments.rend(), [&](const LogSegment& s) {
      return holds(s) && !tried.contains(s.first);
    });
    // One past the page: whether older messages are left is then known from the log.
    if (next == segments.rend() || held > want) return;
    const std::uint64_t first = next->first;
    tried.insert(first);
    load_segments([&](const LogSegment& segment) { return segment.first == first; });
  }
}

std::string AppController::history_page(const Command::HistoryPage& command) {
  const std::uint64_t before = command.before.value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(command.limit.value_or(kDefaultPage), 1, kMaxPage);
  make_page_available(command.peer, before, command.from, limit);
  // One clock reading, so one answer never mixes two cut-off times.
  const std::int64_t now = now_unix_s();
  const auto listed = [&](const ChatMessage& m) {
    return m.peer == command.peer && !msg_expired(m, now);
  };
  const auto by_seq = [](const ChatMessage& m, std::uint64_t s) { return m.seq < s; };
  const auto end = std::lower_bound(log.begin(), log.end(), before, by_seq);
  // The page's messages lie in [start, end): back from its end, `limit` of them, or down
  // to `from`. Whether older ones are left is known from the first found below the page.
  auto start = end;
  bool more = false;
  if (command.from) {
    start = std::lower_bound(log.begin(), end, *command.from, by_seq);
    // Older ones may also lie in segments not read, which a page read back reads; not in
    // one that cannot be read now, which the answer names instead.
    more = std::any_of(log.begin(), start, listed) ||
           std::ranges::any_of(room_.segments(), [&](const LogSegment& segment) {
             return !segment.loaded && segment.first < *command.from &&
                    room_.may_hold(segment, command.peer) && !room_.unreadable_now(segment);
           });
  } else {
    std::uint64_t taken = 0;
    for (auto it = end; it != log.begin();) {
      --it;
      if (!listed(*it)) continue;
      if (taken == limit) {
        more = true;
        break;
      }
      ++taken;
      start = it;
    }
  }
  std::size_t estimate = 48;
  for (auto it = start; it != end; ++it)
    if (listed(*it)) estimate += answer_estimate(*it);
  std::string out;
  out.reserve(estimate);
  detail::JsonWriter w;
  write_into(w, out);
  w.begin_object();
  w.key("messages");
  w.begin_array();
  for (auto it = start; it != end; ++it) {
    if (!listed(*it)) continue;
    if (it->att)
      detail::Codec<ChatMessage>::write_result(w, *it, {}, file_ref(it->seq));
    else
      detail::Codec<ChatMessage>::write_result(w, *it);
  }
  w.end_array();
  w.key("more");
  w.boolean(more);
  // Where the conversation may have messages that cannot be read now, so that the reader
  // can say so where they would be, instead of showing a gap without a word. Absent while
  // there is none, so the answer stays what it was.
  bool holes = false;
  for (const LogSegment& segment : room_.segments()) {
    if (!room_.unreadable_now(segment) || !room_.may_hold(segment, command.peer)) continue;
    if (!std::exchange(holes, true)) {
      w.key("unreadable");
      w.begin_array();
    }
    w.begin_object();
    w.key("first");
    w.u64(segment.first);
    w.key("last");
    w.u64(segment.last);
    w.end_object();
  }
  if (holes) w.end_array();
  w.end_object();
  w.flush();
  return out;
}

std::string AppController::conversations(const Command::Conversations& command) const {
  const std::int64_t now = now_unix_s();
  struct Summary {
    std::uint64_t first = 0;
    std::uint64_t unread = 0;
    const ChatMessage* last = nullptr;
    std::size_t at = 0;
  };
  std::map<std::string_view, Summary> by_peer;
  std::size_t at = 0;
  for (const ChatMessage& m : log) {
    ++at;
    if (msg_expired(m, now)) continue;
    auto [it, fresh] = by_peer.try_emplace(m.peer);
    Summary& s = it->second;
    if (fresh) s.first = m.seq;
    s.last = &m;
    s.at = at;
    if (m.direction != Direction::Incoming) continue;
    const auto seen = command.seen.find(m.peer);
    if (m.seq > (seen == command.seen.end() ? 0 : seen->second)) ++s.unread;
  }
  // Oldest activity first, as the log lists conversations.
  std::vector<std::pair<std::string_view, const Summary*>> order;
  order.reserve(by_peer.size());
  for (const auto& [peer, summary] : by_peer)
    order.emplace_back(peer, &summary);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.second->at < b.second->at; });
  std::string out;
  detail::JsonWriter w;
  write_into(w, out);
  w.begin_object();
  w.key("conversations");
  w.begin_array();
  for (const auto& [peer, s] : order) {
    w.begin_object();
    w.key("first");
    w.u64(s->first);
    w.key("last");
    if (s->last->att)
      detail::Codec<ChatMessage>::write_result(w, *s->last, {}, file_ref(s->last->seq));
    else
      detail::Codec<ChatMessage>::write_result(w, *s->last);
    w.key("peer");
    w.string(peer);
    w.key("unread");
    w.u64(s->unread);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.flush();
  return out;
}

Result<AppController::ReferencedFile, AppError> AppController::file_by_ref(
    std::string_view ref) const {
  const auto named = file_refs_.find(ref);
  if (named == file_refs_.end()) return Err{AppError(AppError::NoSuchFile)};
  const auto m = log.find_seq(named->second);
  if (m == log.end() || !m->att || msg_expired(*m, now_unix_s()))
    return Err{AppError(AppError::NoSuchFile)};
  ReferencedFile out{m->att->name, m->att->mime, {}};
  if (!m->att->file.empty()) {
    auto bytes = room_.read(m->att->file);
    if (!bytes) return Err{AppError(AppError::FileUnavailable)};
    out.bytes = std::move(*bytes);
    return out;
  }
  auto bytes = platform::crypto::from_base64(m->att->data_b64);
  if (!bytes) return Err{AppError(AppError::FileUnavailable)};
  out.bytes.assign(bytes->begin(), bytes->end());
  platform::crypto::wipe(*bytes);
  return out;
}

Result<std::string, AppError> AppController::file_command(const Command::File& command) const {
  auto file = file_by_ref(command.ref);
  if (!file) return Err{file.error()};
  std::string out;
  out.reserve(file->bytes.size() / 3 * 4 + file->name.size() + file->mime.size() + 64);
  detail::JsonWriter w;
  write_into(w, out);
  w.begin_object();
  w.key("data_b64");
  w.bytes(file->bytes);
  w.key("mime");
  w.string(file->mime);
  w.key("name");
  w.string(file->name);
  w.end_object();
  w.flush();
  return out;
}

}  // namespace orvalin::app

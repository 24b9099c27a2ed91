#include "orvalin/app/message_log.hpp"

#include <iterator>

namespace orvalin::app {
namespace {

bool by_seq(const ChatMessage& a, const ChatMessage& b) {
  return a.seq < b.seq;
}

}  // namespace

MessageLog::const_iterator MessageLog::find_seq(std::uint64_t seq) const {
  const auto it = std::lower_bound(messages_.begin(), messages_.end(), seq,
                                   [](const ChatMessage& m, std::uint64_t s) { return m.seq < s; });
  return it != messages_.end() && it->seq == seq ? it : messages_.end();
}

MessageLog::Positions MessageLog::positions() const {
  Positions out;
  out.reserve(segments_.size());
  const std::size_t n = messages_.size();
  std::size_t hint = 0;
  for (const LogSegment& segment : segments_) {
    // Where the segment starts right after the one before and still holds its count, two
    // looks tell; otherwise a search.
    std::size_t from = hint;
    if (!(from == n || messages_[from].seq >= segment.first) ||
        !(from == 0 || messages_[from - 1].seq < segment.first))
      from = static_cast<std::size_t>(
          std::lower_bound(messages_.begin() + static_cast<std::ptrdiff_t>(hint), messages_.end(),
                           segment.first,
                           [](const ChatMessage& m, std::uint64_t s) { return m.seq < s; }) -
          messages_.begin());
    std::size_t to = from + segment.count;
    if (to > n || (to > from && messages_[to - 1].seq > segment.last) ||
        (to < n && messages_[to].seq <= segment.last))
      to = static_cast<std::size_t>(
          std::upper_bound(messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end(),
                           segment.last,
                           [](std::uint64_t s, const ChatMessage& m) { return s < m.seq; }) -
          messages_.begin());
    out.emplace_back(from, to);
    hint = to;
  }
  return out;
}

bool MessageLog::segment_changed(const LogSegment& segment,
                                 std::pair<std::size_t, std::size_t> at) const {
  if (changed_all_) return true;
  if (at.second - at.first != segment.count) return true;
  const auto noted = changed_.lower_bound(segment.first);
  return noted != changed_.end() && *noted <= segment.last;
}

void MessageLog::merge(std::vector<ChatMessage> older) {
  messages_.insert(messages_.end(), std::make_move_iterator(older.begin()),
                   std::make_move_iterator(older.end()));
  // Segments and the inline part hold separate seq ranges; the order is restored once.
  if (!std::is_sorted(messages_.begin(), messages_.end(), by_seq))
    std::stable_sort(messages_.begin(), messages_.end(), by_seq);
}

}  // namespace orvalin::app

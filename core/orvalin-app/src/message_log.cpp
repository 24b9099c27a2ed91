/*
 * Keeps chat messages in one vector ordered by seq and maps segments, each a seq range with a
 * count, onto index ranges of it. positions() finds those ranges, and segment_changed() takes one
 * to tell whether its segment still matches the log. merge() adds older messages and notes
 * duplicates in changed_, which segment_changed() consults. The lookups are binary searches or
 * neighbour checks, so the order by seq must hold.
 */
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

bool segment_fits(const LogSegment* before, const LogSegment& segment) {
  // The zero test comes before count - 1, which would wrap. First 10 and last 12 admit a count of
  // at most 3.
  return segment.last >= segment.first && segment.count != 0 &&
         segment.count - 1 <= segment.last - segment.first &&
         (before == nullptr || segment.first > before->last);
}

MessageLog::Positions MessageLog::positions(const std::vector<LogSegment>& segments) const {
  Positions out;
  out.reserve(segments.size());
  const std::size_t n = messages_.size();
  std::size_t hint = 0;
  // Segments must come in ascending order, since each search starts where the previous range
  // ended. With seqs 1, 2, 5, 6 and segments 1-2 (count 2) and 5-9 (count 3), the ranges are [0,
  // 2) and [2, 4); the second is one short, so it counts as changed.
  for (const LogSegment& segment : segments) {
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
  // An equal count can hide a changed message, so the first noted seq not below the segment's
  // start is checked too.
  const auto noted = changed_.lower_bound(segment.first);
  return noted != changed_.end() && *noted <= segment.last;
}

// Both lists must be sorted by seq; where both hold a seq, the copy already in the log stays.
void MessageLog::merge(std::vector<ChatMessage> older) {
  if (older.empty()) return;
  // The common case: everything read is older than everything held.
  if (messages_.empty() || older.back().seq < messages_.front().seq) {
    messages_.insert(messages_.begin(), std::make_move_iterator(older.begin()),
                     std::make_move_iterator(older.end()));
    return;
  }
  std::vector<ChatMessage> out;
  out.reserve(messages_.size() + older.size());
  auto a = messages_.begin();
  auto b = older.begin();
  while (a != messages_.end() || b != older.end()) {
    if (b == older.end() || (a != messages_.end() && a->seq < b->seq)) {
      out.push_back(std::move(*a++));
    } else if (a == messages_.end() || b->seq < a->seq) {
      out.push_back(std::move(*b++));
    } else {
      // Saved twice: the segment is written again without its copy.
      changed_.insert(a->seq);
      out.push_back(std::move(*a++));
      ++b;
    }
  }
  messages_ = std::move(out);
}

void MessageLog::assign(std::vector<ChatMessage> messages) {
  messages_ = std::move(messages);
  changed_.clear();
  changed_all_ = false;
  // Stable, so messages of equal seq keep the order they came in.
  if (!std::is_sorted(messages_.begin(), messages_.end(), by_seq))
    std::stable_sort(messages_.begin(), messages_.end(), by_seq);
}

}  // namespace orvalin::app

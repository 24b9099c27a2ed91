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

std::pair<std::size_t, std::size_t> MessageLog::range(std::uint64_t first,
                                                      std::uint64_t last) const {
  const auto from =
      std::lower_bound(messages_.begin(), messages_.end(), first,
                       [](const ChatMessage& m, std::uint64_t s) { return m.seq < s; });
  const auto to = std::upper_bound(from, messages_.end(), last,
                                   [](std::uint64_t s, const ChatMessage& m) { return s < m.seq; });
  return {static_cast<std::size_t>(from - messages_.begin()),
          static_cast<std::size_t>(to - messages_.begin())};
}

bool MessageLog::segment_changed(const LogSegment& segment) const {
  if (changed_all_) return true;
  const auto [from, to] = range(segment.first, segment.last);
  if (to - from != segment.count) return true;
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

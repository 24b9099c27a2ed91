// The stranger policy: who is trusted, and what gives way when strangers hold too much.

#include "strangers.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "outbox.hpp"

namespace orvalin::app::detail {
namespace {

// What one sender who is a stranger may keep in the account, text and attachment data
// together: room for a first conversation and one file of the largest size, while anyone
// who knows the account id cannot make every save and history answer grow without end.
constexpr std::size_t kStrangerMaxMessages = 200;
constexpr std::size_t kStrangerMaxBytes = std::size_t{6} << 20;
// And all strangers together, since accounts cost nothing to make.
constexpr std::size_t kStrangersMaxMessages = 400;
constexpr std::size_t kStrangersMaxBytes = std::size_t{32} << 20;
constexpr std::string_view kStrangerNotice =
    "\u26A0\uFE0F More from this sender was not kept. Add them as a contact to receive "
    "everything they send.";
constexpr std::string_view kGaveWayNotice =
    "\u26A0\uFE0F Messages from this sender were removed to make room for others. Add them "
    "as a contact to keep everything they send.";

// Files being reassembled are bounded by the bytes that have arrived of them, not by how
// many arrive at once, so that several people sharing pictures at one moment lose none.
constexpr std::uint64_t kMaxPartialBytes = std::uint64_t{64} << 20;
// Of that, what those sharing the strangers' room may hold together, so they cannot crowd
// out the files of the user's own people.
constexpr std::uint64_t kMaxStrangerPartialBytes = std::uint64_t{16} << 20;
// The relay keeps a missing chunk this long after it was sent.
constexpr std::int64_t kPartialLifetimeS = std::int64_t{30} * 24 * 3600;
// A stranger's chunks are sent together; one whose file has not moved for a day of polls
// is not coming, and its room goes back to the others.
constexpr std::int64_t kStalledStrangerFileS = std::int64_t{24} * 3600;

std::size_t stored_bytes(const ChatMessage& m) {
  // A file kept apart counts as the base64 text it would take inline.
  if (!m.att) return m.text.size();
  return m.text.size() + m.att->name.size() + m.att->data_b64.size() +
         static_cast<std::size_t>(m.att->file.size / 3 * 4);
}

// The account's own notices carry the digest of their text, which nothing a sender sends
// is filed with, so a sender's text of the same words is never taken for one.
bool is_notice(const ChatMessage& m, std::string_view text) {
  return m.direction == Direction::Incoming && m.text == text && !m.digest.empty() &&
         m.digest == body_digest(as_bytes(text));
}
bool is_own_notice(const ChatMessage& m) {
  return m.notice != Notice::None || is_notice(m, kStrangerNotice) || is_notice(m, kGaveWayNotice);
}

ChatMessage push_notice(AppController& c, const Id& peer, std::string_view text) {
  ChatMessage notice = c.push_notice(peer, std::string(text));
  notice.digest = body_digest(as_bytes(text));
  c.log.back().digest = notice.digest;
  return notice;
}

// What a stranger's conversation holds toward the bounds: what they sent, the account's
// own notices aside.
struct Holding {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool over_one() const { return messages > kStrangerMaxMessages || bytes > kStrangerMaxBytes; }
  bool over_all() const { return messages > kStrangersMaxMessages || bytes > kStrangersMaxBytes; }
  void add(const ChatMessage& m, int sign) {
    messages = sign > 0 ? messages + 1 : messages - 1;
    bytes = sign > 0 ? bytes + stored_bytes(m) : bytes - stored_bytes(m);
  }
};

// Every stranger's holding, by conversation.
std::map<std::string, Holding> strangers_holdings(const AppController& c) {
  std::map<std::string, bool> stranger;
  std::map<std::string, Holding> out;
  for (const ChatMessage& m : c.log) {
    if (m.direction != Direction::Incoming || is_own_notice(m)) continue;
    auto known = stranger.find(m.peer);
    if (known == stranger.end()) {
      const auto id = parse_id(m.peer);
      known = stranger.emplace(m.peer, id && is_stranger(c, *id)).first;
    }
    if (known->second) out[m.peer].add(m, 1);
  }
  return out;
}

// Takes the oldest message `peer` sent out of the log; false when there is none.
bool give_way(AppController& c, const std::string& peer, Holding& held, Holding& all) {
  const auto oldest = std::find_if(c.log.begin(), c.log.end(), [&](const ChatMessage& m) {
    return m.peer == peer && m.direction == Direction::Incoming && !is_own_notice(m);
  });
  if (oldest == c.log.end()) return false;
  held.add(*oldest, -1);
  all.add(*oldest, -1);
  c.log.erase(oldest);
  return true;
}

// The conversation of one who gave way says so once, and receipts still owed to them go:
// what they hold is being cut down, not acknowledged. A notice takes no room only beside
// something kept, so one left with nothing goes whole and the notices stay bounded.
void say_gave_way(AppController& c, const std::string& peer, const Holding& left) {
  c.dirty_peers.insert(peer);
  const auto id = parse_id(peer);
  if (!id) return;
  forget_owed(c, *id);
  if (left.messages == 0) {
    c.erase_conversation(peer);
    return;
  }
  const bool said = std::any_of(c.log.begin(), c.log.end(), [&](const ChatMessage& m) {
    return m.peer == peer && is_notice(m, kGaveWayNotice);
  });
  if (!said) c.unreported.push_back(push_notice(c, *id, kGaveWayNotice).seq);
}

}  // namespace

Standing standing(const AppController& c, const Id& peer) {
  // A card held only to carry a group's traffic makes no one trusted once the group is gone.
  if (c.contacts.contains(peer) && !c.group_cards.contains(peer)) return Standing::Added;
  if (c.written_to.contains(peer)) return Standing::WrittenTo;
  if (c.groups.contains(peer)) return Standing::GroupMember;
  for (const auto& [id, group] : c.groups)
    if (std::find(group.members.begin(), group.members.end(), peer) != group.members.end())
      return Standing::GroupMember;
  return Standing::Stranger;
}

void note_written_to(PersistedState& state, const Id& peer, std::uint64_t seq) {
  std::uint64_t& latest = state.written_to[peer];
  latest = std::max(latest, seq);
  if (state.written_to.size() <= AppController::kMaxWrittenTo) return;
  const auto longest_ago =
      std::min_element(state.written_to.begin(), state.written_to.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  state.written_to.erase(longest_ago);
}

void derive_written_to(PersistedState& state) {
  if (!state.written_to.empty()) return;
  for (const ChatMessage& m : state.log) {
    if (m.direction != Direction::Outgoing) continue;
    const auto id = parse_id(m.peer);
    // A group's own messages are logged under its id.
    if (id && !state.groups.contains(*id)) note_written_to(state, *id, m.seq);
  }
}

std::optional<ChatMessage> bound_stranger(AppController& c, const Id& sender, ChatMessage filed) {
  if (filed.peer != hex_encode(sender) || !is_stranger(c, sender)) return filed;
  std::map<std::string, Holding> holdings = strangers_holdings(c);
  Holding& own = holdings[filed.peer];
  Holding all;
  for (const auto& [peer, held] : holdings) {
    all.messages += held.messages;
    all.bytes += held.bytes;
  }
  bool kept = !own.over_one();
  std::set<std::string> gave_way;
  while (kept && all.over_all()) {
    // Measured by what is over: the count, or else the bytes.
    const bool by_count = all.messages > kStrangersMaxMessages;
    const auto measure = [&](const Holding& h) { return by_count ? h.messages : h.bytes; };
    auto most = holdings.end();
    for (auto it = holdings.begin(); it != holdings.end(); ++it)
      if (it->first != filed.peer &&
          (most == holdings.end() || measure(it->second) > measure(most->second)))
        most = it;
    // The sender holding as much as anyone else is the one whose arrival goes.
    if (most == holdings.end() || measure(most->second) <= measure(own) ||
        !give_way(c, most->first, most->second, all)) {
      kept = false;
      break;
    }
    gave_way.insert(most->first);
  }
  for (const std::string& peer : gave_way)
    say_gave_way(c, peer, holdings[peer]);
  if (kept) return filed;

  const ChatMessage* last_kept = nullptr;
  for (const ChatMessage& m : c.log)
    if (m.peer == filed.peer && m.direction == Direction::Incoming && m.seq != filed.seq)
      last_kept = &m;
  const bool said = last_kept != nullptr && is_notice(*last_kept, kStrangerNotice);
  erase_if(c.log, [&](const ChatMessage& m) { return m.seq == filed.seq; });
  // Nothing kept to say it beside: one of as many fresh accounts as anyone makes.
  if (said || own.messages <= 1) return std::nullopt;
  return push_notice(c, sender, kStrangerNotice);
}

bool file_room_for(const AppController& c, const Id& sender, std::uint64_t bytes) {
  const bool strangers_room = files_share_strangers_room(c, sender);
  std::uint64_t held = 0;
  std::uint64_t held_in_strangers_room = 0;
  for (const auto& [key, file] : c.partial_attachments) {
    if (file.given_up) continue;
    held += file.received;
    if (strangers_room && files_share_strangers_room(c, key.first))
      held_in_strangers_room += file.received;
  }
  return held + bytes <= kMaxPartialBytes &&
         (!strangers_room || held_in_strangers_room + bytes <= kMaxStrangerPartialBytes);
}

std::int64_t partial_lifetime(const AppController& c, const Id& sender, bool given_up) {
  return !given_up && files_share_strangers_room(c, sender) ? kStalledStrangerFileS
                                                            : kPartialLifetimeS;
}

}  // namespace orvalin::app::detail

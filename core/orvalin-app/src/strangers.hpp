#pragma once

// Who is a stranger, and what gives way when strangers hold too much: one rule for what
// they may keep in the log and for the files they may have in reassembly.
//
// Trust follows what the user did (added someone, wrote to them, joined a group with
// them), never what the log still holds, so a timer or a cleared history changes nothing.
// When room runs out, it comes from the senders holding the most, never from a quiet
// sender's few messages.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orvalin/app/records.hpp"

namespace orvalin::app {
class AppController;
struct PersistedState;
}  // namespace orvalin::app

namespace orvalin::app::detail {

// Most trust first.
enum class Standing : std::uint8_t {
  Added,        // a contact the user added
  WrittenTo,    // the user wrote to them without adding them
  GroupMember,  // shares a group with the user (or is the group), never added or written to
  Stranger,
};
Standing standing(const AppController& c, const Id& peer);

// What the peer's messages keep in the log is bounded as a stranger's.
inline bool is_stranger(const AppController& c, const Id& peer) {
  return standing(c, peer) == Standing::Stranger;
}
// The peer's files in reassembly count under the strangers' share of that room, and give
// their room back soon when they stall: everyone the user neither added nor wrote to, so
// the members of a group a contact made cannot take the room of the user's own people.
inline bool files_share_strangers_room(const AppController& c, const Id& peer) {
  return standing(c, peer) >= Standing::GroupMember;
}

// The user wrote to the peer at `seq`; the longest ago are forgotten past the bound.
void note_written_to(PersistedState& state, const Id& peer, std::uint64_t seq);
// For a snapshot written before the record was kept: everyone the log shows the user
// wrote to.
void derive_written_to(PersistedState& state);

// Keeps `filed`, just logged from `sender`, unless the sender is a stranger and their
// conversation would then hold more than one stranger may, or all strangers' together more
// than they may and the sender holds as much as any other; then it is taken out again and
// the conversation says so once. Otherwise the stranger holding the most gives way, oldest
// messages first, and their conversation says so once. The account's notices take no
// room, and are kept only beside something the sender still has there. The message the
// poll reports: `filed`, the notice, or nothing.
std::optional<ChatMessage> bound_stranger(AppController& c, const Id& sender, ChatMessage filed);

// Whether `bytes` more arrived of a file from `sender` fit beside every file being
// reassembled, each counted by what has arrived of it: all of them together, and those
// sharing the strangers' room together.
bool file_room_for(const AppController& c, const Id& sender, std::uint64_t bytes);
// How long a file from `sender` may go without a chunk before it is given up: as long as
// the relay keeps what was sent, or much less for those sharing the strangers' room. The
// mark of a file given up lasts as long as the relay may still serve its chunks.
std::int64_t partial_lifetime(const AppController& c, const Id& sender, bool given_up);

}  // namespace orvalin::app::detail

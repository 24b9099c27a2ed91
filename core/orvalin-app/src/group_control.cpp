// The group control messages that arrive through "poll". Each op is accepted only from the
// account that may send it; anything that fails a check is dropped without a word, except
// an invitation from someone not added yet, which waits for the user to add them.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "utf8.hpp"

namespace orvalin::app {
namespace {

using platform::json::Value;

static_assert(AppController::kMaxInvitations <= mls::kMaxStoredKeyPackages,
              "the engine keeps the key package of every invitation on record");

// The member's bytes, when it is a string of canonical base64.
std::optional<std::vector<std::uint8_t>> base64_member(const Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return platform::crypto::from_base64(member->get_ref<const std::string&>());
}

bool contains(const std::vector<Id>& ids, const Id& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The roster's account ids in leaf order; anything that is not an account id is left out.
std::vector<Id> roster_ids(const mls::MlsEngine& engine, const Id& group) {
  std::vector<Id> out;
  auto roster = engine.roster(group);
  if (!roster) return out;
  for (const auto& identity : *roster) {
    if (identity.size() != 32) continue;
    Id id{};
    std::copy(identity.begin(), identity.end(), id.begin());
    out.push_back(id);
  }
  return out;
}

bool expired(const AppController::Invitation& invitation, std::int64_t now) {
  // Written so that no stored value overflows; now is never negative.
  return invitation.made <= now - AppController::kInvitationLifetimeS;
}

bool expired(const AppController::HeldInvitation& held, std::int64_t now) {
  return held.received <= now - AppController::kHeldInvitationLifetimeS;
}

// The group's name as an invitation or a Welcome gives it, cleaned.
std::string group_name(const Value& object) {
  const auto name = object.find("name");
  return sanitize_group_name(name != object.end() && name->is_string()
                                 ? name->get_ref<const std::string&>()
                                 : std::string("Group"));
}

// The entry made longest ago: the one to give way when a map is full.
template <class Map, class Time>
typename Map::iterator oldest(Map& map, Time time) {
  return std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
    return a.second.*time < b.second.*time;
  });
}

// What every group op names: the group id, as sent (replies carry the text as received)
// and parsed, and the group's record when this device holds it.
struct GroupRef {
  std::string gid_text;
  Id gid{};
  GroupMeta* meta = nullptr;
};

std::optional<GroupRef> group_ref(std::map<Id, GroupMeta>& groups, const Value& object) {
  const auto gid_member = object.find("gid");
  if (gid_member == object.end() || !gid_member->is_string()) return std::nullopt;
  GroupRef out;
  out.gid_text = gid_member->get<std::string>();
  auto parsed = parse_id(out.gid_text);
  if (!parsed) return std::nullopt;
  out.gid = *parsed;
  if (const auto group = groups.find(out.gid); group != groups.end()) out.meta = &group->second;
  return out;
}

}  // namespace

void AppController::send_commit(const std::string& gid_text, std::span<const std::uint8_t> commit,
                                std::vector<Id> members, std::optional<Id> except) {
  ResultValue object = ResultValue::object();
  object["commit"] = platform::crypto::to_base64(commit);
  object["gid"] = gid_text;
  object["op"] = detail::kOpCommit;
  for (const Id& member : members)
    if (member != except) (void)send_group_control(member, object);
}

// An invitation: someone asks for a key package for its group. A contact's is answered at
// once; anyone else's waits until the user adds them.
std::optional<ChatMessage> AppController::on_key_package_request(const Id& sender,
                                                                 const Value& object) {
  auto ref = group_ref(groups, object);
  if (!ref) return std::nullopt;
  // A Welcome for a group this device holds is never joined; a key package would only wait.
  if (ref->meta) return std::nullopt;
  if (!is_added_contact(sender)) return hold_invitation(sender, ref->gid, object);
  (void)answer_invitation(sender, ref->gid, ref->gid_text);
  return std::nullopt;
}

bool AppController::answer_invitation(const Id& inviter, const Id& gid,
                                      const std::string& gid_text) {
  const std::int64_t now = now_unix_s();
  std::erase_if(invitations, [&](const auto& entry) { return expired(entry.second, now); });
  auto invitation = invitations.find({inviter, gid});
  if (invitation == invitations.end()) {
    auto engine = mls_engine();
    if (!engine) return false;
    auto key_package = (*engine)->fresh_key_package();
    if (!key_package) return false;
    if (invitations.size() >= kMaxInvitations)
      invitations.erase(oldest(invitations, &Invitation::made));
    invitation =
        invitations.emplace(std::pair{inviter, gid}, Invitation{now, std::move(*key_package)})
            .first;
  }
  // A repeated invitation gets the same key package again.
  ResultValue reply = ResultValue::object();
  reply["gid"] = gid_text;
  reply["kp"] = platform::crypto::to_base64(invitation->second.key_package);
  reply["op"] = detail::kOpKeyPackage;
  (void)send_group_control(inviter, reply);
  return true;
}

std::optional<ChatMessage> AppController::hold_invitation(const Id& inviter, const Id& gid,
                                                          const Value& object) {
  const std::int64_t now = now_unix_s();
  std::erase_if(held_invitations, [&](const auto& entry) { return expired(entry.second, now); });
  if (held_invitations.contains({inviter, gid})) return std::nullopt;
  const auto from_inviter = std::ranges::count_if(
      held_invitations, [&](const auto& entry) { return entry.first.first == inviter; });
  if (static_cast<std::size_t>(from_inviter) >= kMaxHeldPerInviter) return std::nullopt;
  if (held_invitations.size() >= kMaxHeldInvitations)
    held_invitations.erase(oldest(held_invitations, &HeldInvitation::received));
  const std::string name = group_name(object);
  held_invitations.emplace(std::pair{inviter, gid}, HeldInvitation{now, name});
  const auto alias = aliases.find(inviter);
  const std::string who = alias != aliases.end() ? alias->second : short_label(inviter);
  return push_notice(inviter, "👥 " + who + " invited you to “" + name + "” — add them to join.",
                     Notice::Invitation);
}

void AppController::contact_added(const Id& id) {
  group_cards.erase(id);
  const std::int64_t now = now_unix_s();
  bool answered = false;
  for (auto held = held_invitations.begin(); held != held_invitations.end();) {
    const auto& [inviter, gid] = held->first;
    if (inviter != id) {
      ++held;
      continue;
    }
    // An expired invitation, or one to a group joined meanwhile, is only dropped; one that
    // cannot be answered now stays for a later add.
    const bool stale = expired(held->second, now) || groups.contains(gid);
    if (!stale && !answer_invitation(inviter, gid, hex_encode(gid))) {
      ++held;
      continue;
    }
    answered = answered || !stale;
    held = held_invitations.erase(held);
  }
  // The add stands whether or not the relay takes the answers now; the outbox keeps them.
  if (answered) (void)submit_staged();
}

// A key package for a group this account created and invited the sender to: the sender
// is added, gets the Welcome, and every other member the commit.
std::optional<ChatMessage> AppController::on_key_package(const Id& sender, const Value& object) {
  auto ref = group_ref(groups, object);
  if (!ref) return std::nullopt;
  if (!ref->meta) return std::nullopt;
  GroupMeta& meta = *ref->meta;
  if (meta.creator != client.account_id() || meta.ended || !contains(meta.pending, sender) ||
      meta.members.size() >= kMaxGroupMembers) {
    return std::nullopt;
  }
  auto key_package = base64_member(object, "kp");
  if (!key_package) return std::nullopt;
  auto engine = mls_engine();
  if (!engine) return std::nullopt;
  auto added = (*engine)->add_member(ref->gid, *key_package, sender);
  if (!added) return std::nullopt;
  std::erase(meta.pending, sender);
  if (!contains(meta.members, sender)) meta.members.push_back(sender);

  ResultValue welcome = ResultValue::object();
  welcome["gid"] = ref->gid_text;
  welcome["name"] = meta.name;
  welcome["op"] = detail::kOpWelcome;
  welcome["welcome"] = platform::crypto::to_base64(added->welcome);
  (void)send_group_control(sender, welcome);
  send_commit(ref->gid_text, added->commit, meta.members, sender);
  // The conversation list names conversations by their lower-case id.
  dirty_peers.insert(hex_encode(ref->gid));
  return push_notice(ref->gid, "👥 " + short_label(sender) + " joined.");
}

// A Welcome into a group this account was invited to. The invitation the user answered
// is what admits it, not whether the inviter is still a contact: the creator and the
// members already count this account in, so a conversation with the creator deleted
// meanwhile must not leave it half joined.
std::optional<ChatMessage> AppController::on_welcome(const Id& sender, const Value& object) {
  auto ref = group_ref(groups, object);
  if (!ref) return std::nullopt;
  if (ref->meta) return std::nullopt;
  // Only the Welcome this account asked for, from the account that invited it.
  const auto invitation = invitations.find({sender, ref->gid});
  if (invitation == invitations.end() || expired(invitation->second, now_unix_s()))
    return std::nullopt;
  auto welcome = base64_member(object, "welcome");
  if (!welcome) return std::nullopt;
  auto engine = mls_engine();
  if (!engine) return std::nullopt;
  auto joined = (*engine)->join_from_welcome(*welcome);
  if (!joined) return std::nullopt;
  if (*joined != ref->gid) {
    // The engine refuses a Welcome over a group it holds, so this group is new and unused:
    // left in storage it would block a real Welcome for its id later.
    (void)(*engine)->leave_local(*joined);
    return std::nullopt;
  }
  const std::string name = group_name(object);
  groups[ref->gid] = GroupMeta{name, sender, roster_ids(**engine, ref->gid), {}, false};
  invitations.erase(invitation);
  return push_notice(ref->gid, "👥 You joined “" + name + "”.");
}

// A commit from the group's creator.
std::optional<ChatMessage> AppController::on_commit(const Id& sender, const Value& object) {
  auto ref = group_ref(groups, object);
  if (!ref) return std::nullopt;
  if (!ref->meta || ref->meta->creator != sender) return std::nullopt;
  auto commit = base64_member(object, "commit");
  if (!commit) return std::nullopt;
  auto engine = mls_engine();
  if (!engine) return std::nullopt;
  if (!(*engine)->apply_commit(ref->gid, *commit)) return std::nullopt;
  GroupMeta& meta = *ref->meta;
  meta.members = roster_ids(**engine, ref->gid);
  dirty_peers.insert(hex_encode(ref->gid));
  if (contains(meta.members, client.account_id())) return std::nullopt;
  meta.ended = true;
  return push_notice(ref->gid, "👥 You were removed from this group.");
}

// An application message of the group.
std::optional<ChatMessage> AppController::on_group_message(const Id& sender, const Value& object) {
  auto ref = group_ref(groups, object);
  if (!ref) return std::nullopt;
  if (!ref->meta || ref->meta->ended) return std::nullopt;
  auto message = base64_member(object, "mls");
  if (!message) return std::nullopt;
  auto engine = mls_engine();
  if (!engine) return std::nullopt;
  auto received = (*engine)->receive(ref->gid, *message);
  if (!received) return std::nullopt;
  // A member cannot speak for another by relaying its message.
  if (!std::ranges::equal(received->sender, sender)) return std::nullopt;
  return push_message(Direction::Incoming, ref->gid, detail::utf8_lossy(received->plaintext),
                      std::nullopt, hex_encode(sender));
}

// A member leaving a group this account created: removed, and the others told.
std::optional<ChatMessage> AppController::on_leave(const Id& sender, const Value& object) {
  auto ref = group_ref(groups, object);
  if (!ref) return std::nullopt;
  if (!ref->meta) return std::nullopt;
  GroupMeta& meta = *ref->meta;
  if (meta.creator != client.account_id() || !contains(meta.members, sender)) return std::nullopt;
  auto engine = mls_engine();
  if (!engine) return std::nullopt;
  auto commit = (*engine)->remove_member(ref->gid, sender);
  if (!commit) return std::nullopt;
  std::erase(meta.members, sender);
  send_commit(ref->gid_text, *commit, meta.members, std::nullopt);
  dirty_peers.insert(hex_encode(ref->gid));
  return push_notice(ref->gid, "👥 " + short_label(sender) + " left.");
}

// The creator ending the group.
std::optional<ChatMessage> AppController::on_end(const Id& sender, const Value& object) {
  auto ref = group_ref(groups, object);
  if (!ref) return std::nullopt;
  if (!ref->meta || ref->meta->creator != sender || ref->meta->ended) return std::nullopt;
  ref->meta->ended = true;
  if (mls) (void)mls->leave_local(ref->gid);
  return push_notice(ref->gid, "👥 The group was closed by its creator.");
}

}  // namespace orvalin::app

// Conversation views and settings: what the UI shows about conversations and the local,
// per-conversation switches. Nothing here sends a message.

#include <algorithm>
#include <string>
#include <utility>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "outbox.hpp"
#include "record_io.hpp"

namespace orvalin::app {
namespace {

ResultValue id_list(const std::set<Id>& ids) {
  ResultValue out = ResultValue::array();
  for (const Id& id : ids)
    out.push_back(hex_encode(id));
  return out;
}

ResultValue id_list(const std::vector<Id>& ids) {
  ResultValue out = ResultValue::array();
  for (const Id& id : ids)
    out.push_back(hex_encode(id));
  return out;
}

ResultValue group_view(const GroupMeta& group) {
  ResultValue out = ResultValue::object();
  out["creator"] = hex_encode(group.creator);
  out["ended"] = group.ended;
  out["members"] = id_list(group.members);
  out["name"] = group.name;
  out["pending"] = id_list(group.pending);
  return out;
}

}  // namespace

std::string AppController::history(const Command::History& command) const {
  // One clock reading, so one answer never mixes two cut-off times.
  const std::int64_t now = now_unix_s();
  // Written one message at a time, in the very text the whole {"messages": [...]} tree
  // would dump to: a tree of the whole conversation costs far more to build and free than
  // its text costs to write.
  const auto listed = [&](const ChatMessage& m) {
    return m.peer == command.peer && !msg_expired(m, now);
  };
  // Room for the whole text at once, the answer's envelope around it included: megabytes
  // grown step by step are copied and faulted in again at every step.
  std::size_t estimate = 48;
  for (const ChatMessage& m : log)
    if (listed(m))
      estimate += 192 + m.peer.size() + m.text.size() + m.digest.size() +
                  (m.from ? m.from->size() : 0) +
                  (m.att ? m.att->name.size() + m.att->mime.size() + m.att->data_b64.size() +
                               m.att->file.size / 3 * 4
                         : 0);
  std::string out;
  out.reserve(estimate);
  detail::JsonWriter w;
  w.use_answer_escapes();
  w.stream_to([&](std::span<const std::uint8_t> piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  w.begin_object();
  w.key("messages");
  w.begin_array();
  room_.begin_answer();
  for (const ChatMessage& m : log) {
    if (!listed(m)) continue;
    if (!m.att || m.att->file.empty()) {
      detail::Codec<ChatMessage>::write_result(w, m);
    } else if (auto data = room_.shown_data(m.att->file)) {
      detail::Codec<ChatMessage>::write_result(w, m, *data);
    } else {
      detail::Codec<ChatMessage>::write_result(w, file_unavailable(m));
    }
  }
  w.end_array();
  w.end_object();
  w.flush();
  return out;
}

ResultValue AppController::conversation_flags() const {
  ResultValue aliases_out = ResultValue::object();
  for (const auto& [id, alias] : aliases)
    aliases_out[hex_encode(id)] = alias;
  ResultValue disappearing_out = ResultValue::object();
  for (const auto& [id, secs] : disappearing)
    disappearing_out[hex_encode(id)] = secs;
  ResultValue groups_out = ResultValue::object();
  for (const auto& [id, group] : groups)
    groups_out[hex_encode(id)] = group_view(group);

  ResultValue out = ResultValue::object();
  out["aliases"] = std::move(aliases_out);
  out["blocked"] = id_list(blocked);
  out["disappearing"] = std::move(disappearing_out);
  out["groups"] = std::move(groups_out);
  out["muted"] = id_list(muted);
  out["my_username"] = my_username ? ResultValue(*my_username) : ResultValue(nullptr);
  out["pinned"] = id_list(pinned);
  out["read_receipts"] = send_read_receipts;
  out["verified"] = id_list(verified);
  return out;
}

Result<void, AppError> AppController::set_flag(std::set<Id>& flags, std::string_view peer,
                                               bool on) {
  auto id = parse_id(peer);
  if (!id) return Err{id.error()};
  if (on)
    flags.insert(*id);
  else
    flags.erase(*id);
  return {};
}

CommandResponse AppController::delete_conversation(const Command::DeleteConversation& command) {
  auto id = parse_id(command.peer);
  if (!id) return CommandResponse::from_error(id.error());
  if (groups.contains(*id)) return unit_result(leave_group(command.peer));
  // The session, the outbox and the settings stay: only what the user sees goes.
  erase_conversation(hex_encode(*id));
  contacts.erase(*id);
  group_cards.erase(*id);
  written_to.erase(*id);
  detail::forget_owed(*this, *id);
  return unit_result({});
}

Result<void, AppError> AppController::clear_history(const Command::ClearHistory& command) {
  auto id = parse_id(command.peer);
  if (!id) return Err{id.error()};
  erase_conversation(hex_encode(*id));
  return {};
}

}  // namespace orvalin::app

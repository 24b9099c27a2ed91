#include "orvalin/app/save_rule.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "orvalin/app/command.hpp"
#include "orvalin/platform/json/json.hpp"
#include "strict_json.hpp"

namespace orvalin::app {
namespace {

// The commands that change saved state.
constexpr std::array<std::string_view, 24> kMutatingCommands = {
    Command::Send::kName,
    Command::Poll::kName,
    Command::Mute::kName,
    Command::Block::kName,
    Command::Unmute::kName,
    Command::Unblock::kName,
    Command::GroupSend::kName,
    Command::SetPinned::kName,
    Command::AddContact::kName,
    Command::LeaveGroup::kName,
    Command::PublishSelf::kName,
    Command::PairingCode::kName,
    Command::SetVerified::kName,
    Command::CreateGroup::kName,
    Command::ClearHistory::kName,
    Command::AddByPairing::kName,
    Command::ClaimUsername::kName,
    Command::UnsetVerified::kName,
    Command::AddByUsername::kName,
    Command::SendAttachment::kName,
    Command::SetDisappearing::kName,
    Command::SetReadReceipts::kName,
    Command::DeleteConversation::kName,
    Command::DeleteForEveryone::kName,
};

// The top-level "cmd" string of a JSON object, if there is one. A repeated member that is
// not "cmd" does not hide it: the command reader ignores such members, so the request may
// still be a valid command that changed state.
std::optional<std::string> cmd_of(std::string_view request) {
  auto parsed = detail::parse_marked(request);
  if (!parsed) return std::nullopt;
  const detail::WipeStrings wipe_parsed{*parsed};
  if (!parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("cmd");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool should_save(std::string_view request, bool was_dirty) {
  if (was_dirty) return true;
  // "poll" is in the list of state-changing names, yet it is saved only through the flag.
  const auto cmd = cmd_of(request);
  return cmd && *cmd != Command::Poll::kName &&
         std::find(kMutatingCommands.begin(), kMutatingCommands.end(), *cmd) !=
             kMutatingCommands.end();
}

bool should_save(std::string_view request, bool was_dirty, bool saved_by_send) {
  return should_save(request, was_dirty) && (was_dirty || !saved_by_send);
}

}  // namespace orvalin::app

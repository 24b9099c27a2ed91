#pragma once

// The JSON command interface: one request object tagged by "cmd", one answer object.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvalin/app/error.hpp"
#include "orvalin/app/records.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"

namespace orvalin::app {

struct Command {
  struct AccountId {};
  struct PublishSelf {};
  struct AddContact {
    std::string account_id;
  };
  struct CanSend {
    std::string peer;
  };
  struct Send {
    std::string peer;
    std::string text;
  };
  struct Poll {};
  struct History {
    std::string peer;
  };
  struct Log {};
  struct Decisions {
    std::optional<std::string> peer;
  };
  struct SafetyNumber {
    std::string peer;
  };
  struct DeleteConversation {
    std::string peer;
  };
  struct ClearHistory {
    std::string peer;
  };
  struct DeleteForEveryone {
    std::string peer;
  };
  struct Mute {
    std::string peer;
  };
  struct Unmute {
    std::string peer;
  };
  struct Block {
    std::string peer;
  };
  struct Unblock {
    std::string peer;
  };
  struct ConversationFlags {};
  struct SetDisappearing {
    std::string peer;
    std::uint64_t secs = 0;
  };
  struct PairingCode {};
  struct AddByPairing {
    std::string code;
  };
  struct ClaimUsername {
    std::string username;
  };
  struct AddByUsername {
    std::string username;
  };
  struct SetVerified {
    std::string peer;
  };
  struct UnsetVerified {
    std::string peer;
  };
  struct SendAttachment {
    std::string peer;
    std::string name;
    std::string mime;
    std::string data_b64;
  };
  struct BackupExport {
    // Wiped when the command goes, however often it was moved.
    platform::crypto::SecretBytes passphrase;
  };
  struct CreateGroup {
    std::string name;
    std::vector<std::string> members;
  };
  struct GroupSend {
    std::string group;
    std::string text;
  };
  struct LeaveGroup {
    std::string group;
  };
  struct MarkRead {
    std::string peer;
  };
  struct SetReadReceipts {
    bool on = false;
  };
  struct SetPinned {
    std::string peer;
    bool on = false;
  };

  // The variants in the order of their command numbers 0 to 32.
  using Variant =
      std::variant<AccountId, PublishSelf, AddContact, CanSend, Send, Poll, History, Log, Decisions,
                   SafetyNumber, DeleteConversation, ClearHistory, DeleteForEveryone, Mute, Unmute,
                   Block, Unblock, ConversationFlags, SetDisappearing, PairingCode, AddByPairing,
                   ClaimUsername, AddByUsername, SetVerified, UnsetVerified, SendAttachment,
                   BackupExport, CreateGroup, GroupSend, LeaveGroup, MarkRead, SetReadReceipts,
                   SetPinned>;

  Variant value;

  // The "cmd" name of this command.
  std::string_view name() const noexcept;
};

inline constexpr std::size_t kCommandCount = std::variant_size_v<Command::Variant>;
static_assert(kCommandCount == 33);

// The "cmd" names in variant order.
extern const std::array<std::string_view, kCommandCount> kCommandNames;

inline constexpr std::string_view kMalformedCommandText = "malformed or unknown command";

// The strict request reader: exactly one JSON object with a known "cmd" and the
// command's arguments of the right types, each once. Nothing for any other text.
std::optional<Command> parse_command(std::string_view text);

struct CommandResponse {
  bool ok = false;
  std::optional<ResultValue> result;
  std::optional<std::string> error;

  static CommandResponse success(ResultValue result) {
    return {true, std::move(result), std::nullopt};
  }
  // ok false with the error's display text. (A static member cannot share the name of the
  // field "error".)
  static CommandResponse from_error(const AppError& error) {
    return {false, std::nullopt, display_text(error)};
  }
  // ok false with a fixed text of its own, for the failures that are no AppError.
  static CommandResponse failure(std::string text) {
    return {false, std::nullopt, std::move(text)};
  }

  // {"ok":...} then "result" when present, then "error" when present; compact.
  std::string to_json() const;
};

// Success becomes ok true with a null result.
CommandResponse unit_result(const Result<void, AppError>& outcome);

}  // namespace orvalin::app

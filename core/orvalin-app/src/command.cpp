/*
 * Turns the text of one JSON request into a typed Command, and a CommandResponse back into JSON
 * text. parse_command looks up the request's name in kCommandNames and calls the reader at the
 * same index in kReaders, which pulls its arguments through an Args. Args does not stop at a bad
 * argument: it lowers one shared flag and hands back an empty value. So a command may be released
 * only after its reader has run and ok() has been checked.
 */
#include "orvalin/app/command.hpp"

#include <utility>

#include "orvalin/fatal.hpp"
#include "orvalin/platform/json/json.hpp"
#include "strict_json.hpp"

namespace orvalin::app {
namespace {

using platform::json::Value;

// The arguments of one request. Every read refuses a missing member, a repeated one (its
// marker) and a value of another type; members that are never read are ignored.
class Args {
 public:
  explicit Args(const Value& object) : object_(object) {}

  // False once a read has refused, and it stays false: no later read raises it again.
  bool ok() const noexcept { return ok_; }

  std::string string(std::string_view name) {
    const Value* v = find(name);
    if (v == nullptr || !v->is_string()) return refuse<std::string>();
    return v->get<std::string>();
  }

  // A string read straight into wiped storage, with no copy left behind on the way.
  platform::crypto::SecretBytes secret(std::string_view name) {
    const Value* v = find(name);
    if (v == nullptr || !v->is_string()) return refuse<platform::crypto::SecretBytes>();
    // Borrowed by reference, so the only new copy is the one made in the SecretBytes; the tree's
    // own text is left to the WipeStrings in parse_command.
    const auto& text = v->get_ref<const std::string&>();
    return platform::crypto::SecretBytes(text.begin(), text.end());
  }

  // Absent and null both give nothing.
  std::optional<std::string> optional_string(std::string_view name) {
    // Looked up directly because find() gives the same null pointer for an absent member, which is
    // fine here, and a repeated one.
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return refuse<std::optional<std::string>>();
    return it->get<std::string>();
  }

  // Non-negative integers written without fraction or exponent.
  std::uint64_t unsigned_integer(std::string_view name) {
    const Value* v = find(name);
    if (v == nullptr || !platform::json::is_integer(*v)) return refuse<std::uint64_t>();
    // Large values must be taken here: 18446744073709551615 fits std::uint64_t but not the signed
    // read below.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // "-0" is the only signed form of a non-negative integer.
    if (v->get<std::int64_t>() == 0) return 0;
    // A negative number such as -5 is an integer too and gets this far; it is refused rather than
    // wrapped into a huge unsigned value.
    return refuse<std::uint64_t>();
  }

  // Absent and null both give nothing.
  std::optional<std::uint64_t> optional_unsigned(std::string_view name) {
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    // The second lookup goes through find(), which is where a repeated member is refused.
    return unsigned_integer(name);
  }

  // An object of non-negative integers; absent or null gives an empty map.
  std::map<std::string, std::uint64_t> unsigned_map(std::string_view name) {
    std::map<std::string, std::uint64_t> out;
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return out;
    if (platform::json::is_duplicate(*it) || !it->is_object())
      return refuse<std::map<std::string, std::uint64_t>>();
    // One bad entry refuses the whole map: {"a":3,"b":"x"} gives an empty map and a lowered flag,
    // not a map holding only "a".
    for (auto member = it->begin(); member != it->end(); ++member) {
      const Value& v = member.value();
      if (platform::json::is_duplicate(v) || !platform::json::is_integer(v) ||
          !v.is_number_unsigned())
        return refuse<std::map<std::string, std::uint64_t>>();
      out.emplace(member.key(), v.get<std::uint64_t>());
    }
    return out;
  }

  // Absent and null both give false.
  bool optional_boolean(std::string_view name) {
    const auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return false;
    return boolean(name);
  }

  // Nothing is converted: 0, 1 or "true" refuses the request.
  bool boolean(std::string_view name) {
    const Value* v = find(name);
    if (v == nullptr || !v->is_boolean()) return refuse<bool>();
    return v->get<bool>();
  }

  // Elements keep their order and repeats are kept; an empty array is accepted. One element of
  // another type refuses the whole array.
  std::vector<std::string> strings(std::string_view name) {
    const Value* v = find(name);
    if (v == nullptr || !v->is_array()) return refuse<std::vector<std::string>>();
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Value& element : *v) {
      if (!element.is_string()) return refuse<std::vector<std::string>>();
      out.push_back(element.get<std::string>());
    }
    return out;
  }

 private:
  // Folds absent and repeated into one null pointer, since a required member is refused either
  // way. The pointer aims into the parsed object and must not outlive it.
  const Value* find(std::string_view name) const {
    const auto it = object_.find(name);
    if (it == object_.end() || platform::json::is_duplicate(*it)) return nullptr;
    return &*it;
  }
  // Lets a reader carry on and build its command without checking each argument. The empty string,
  // 0 or false returned here is a filler, which parse_command discards along with the command.
  template <class T>
  T refuse() {
    ok_ = false;
    return T{};
  }

  // Held by reference: the parsed tree must outlive this object, as it does in parse_command.
  const Value& object_;
  bool ok_ = true;
};

// The general form has no body, so a command added to Command::Variant without a reader of its own
// fails to build.
template <class T>
Command::Variant read_args(Args& a);

// A reader that never touches its Args cannot lower the flag, so these commands are accepted
// whatever else the object holds.
#define ORVALIN_NO_ARGS(T)                        \
  template <>                                     \
  Command::Variant read_args<Command::T>(Args&) { \
    return Command::T{};                          \
  }
// Only checks that the peer is a string. Whether it is a valid id is decided when the command
// runs, as safety_number does with parse_id.
#define ORVALIN_PEER_ARG(T)                          \
  template <>                                        \
  Command::Variant read_args<Command::T>(Args & a) { \
    return Command::T{a.string("peer")};             \
  }

ORVALIN_NO_ARGS(AccountId)
ORVALIN_NO_ARGS(PublishSelf)
ORVALIN_NO_ARGS(Log)
ORVALIN_NO_ARGS(ConversationFlags)
ORVALIN_NO_ARGS(PairingCode)
ORVALIN_NO_ARGS(Contacts)
ORVALIN_PEER_ARG(CanSend)
ORVALIN_PEER_ARG(History)
ORVALIN_PEER_ARG(SafetyNumber)
ORVALIN_PEER_ARG(DeleteConversation)
ORVALIN_PEER_ARG(ClearHistory)
ORVALIN_PEER_ARG(DeleteForEveryone)
ORVALIN_PEER_ARG(Mute)
ORVALIN_PEER_ARG(Unmute)
ORVALIN_PEER_ARG(Block)
ORVALIN_PEER_ARG(Unblock)
ORVALIN_PEER_ARG(SetVerified)
ORVALIN_PEER_ARG(UnsetVerified)
ORVALIN_PEER_ARG(MarkRead)
#undef ORVALIN_NO_ARGS
#undef ORVALIN_PEER_ARG

template <>
Command::Variant read_args<Command::Poll>(Args& a) {
  return Command::Poll{a.optional_boolean("refs")};
}
template <>
Command::Variant read_args<Command::AddContact>(Args& a) {
  return Command::AddContact{a.string("account_id")};
}
template <>
Command::Variant read_args<Command::Send>(Args& a) {
  auto peer = a.string("peer");
  return Command::Send{std::move(peer), a.string("text")};
}
template <>
Command::Variant read_args<Command::Decisions>(Args& a) {
  return Command::Decisions{a.optional_string("peer")};
}
template <>
Command::Variant read_args<Command::SetDisappearing>(Args& a) {
  auto peer = a.string("peer");
  return Command::SetDisappearing{std::move(peer), a.unsigned_integer("secs")};
}
template <>
Command::Variant read_args<Command::AddByPairing>(Args& a) {
  return Command::AddByPairing{a.string("code")};
}
template <>
Command::Variant read_args<Command::ClaimUsername>(Args& a) {
  return Command::ClaimUsername{a.string("username")};
}
template <>
Command::Variant read_args<Command::AddByUsername>(Args& a) {
  return Command::AddByUsername{a.string("username")};
}
template <>
Command::Variant read_args<Command::SendAttachment>(Args& a) {
  Command::SendAttachment out;
  out.peer = a.string("peer");
  out.name = a.string("name");
  out.mime = a.string("mime");
  out.data_b64 = a.string("data_b64");
  return out;
}
template <>
Command::Variant read_args<Command::BackupExport>(Args& a) {
  auto passphrase = a.secret("passphrase");
  // An absent leave_out_unreadable reads as false, and backup_export then fails rather than write
  // a backup with parts left out.
  return Command::BackupExport{std::move(passphrase), a.optional_boolean("leave_out_unreadable")};
}
template <>
Command::Variant read_args<Command::CreateGroup>(Args& a) {
  auto name = a.string("name");
  return Command::CreateGroup{std::move(name), a.strings("members")};
}
template <>
Command::Variant read_args<Command::GroupSend>(Args& a) {
  auto group = a.string("group");
  return Command::GroupSend{std::move(group), a.string("text")};
}
template <>
Command::Variant read_args<Command::LeaveGroup>(Args& a) {
  return Command::LeaveGroup{a.string("group")};
}
template <>
Command::Variant read_args<Command::SetReadReceipts>(Args& a) {
  // Required, here and in SetPinned: read as optional, a forgotten "on" would quietly switch the
  // setting off.
  return Command::SetReadReceipts{a.boolean("on")};
}
template <>
Command::Variant read_args<Command::SetPinned>(Args& a) {
  auto peer = a.string("peer");
  return Command::SetPinned{std::move(peer), a.boolean("on")};
}

template <>
Command::Variant read_args<Command::HistoryPage>(Args& a) {
  // The three numbers stay optional so that an explicit 0 can be told from an absent member; no
  // range is checked here.
  Command::HistoryPage out;
  out.peer = a.string("peer");
  out.before = a.optional_unsigned("before");
  out.from = a.optional_unsigned("from");
  out.limit = a.optional_unsigned("limit");
  return out;
}
template <>
Command::Variant read_args<Command::File>(Args& a) {
  return Command::File{a.string("ref")};
}
template <>
Command::Variant read_args<Command::Conversations>(Args& a) {
  return Command::Conversations{a.unsigned_map("seen")};
}

using Reader = Command::Variant (*)(Args&);

template <std::size_t... I>
constexpr std::array<Reader, kCommandCount> make_readers(std::index_sequence<I...>) {
  return {&read_args<std::variant_alternative_t<I, Command::Variant>>...};
}
constexpr auto kReaders = make_readers(std::make_index_sequence<kCommandCount>{});

// The match is exact, so letter case and stray spaces count.
std::optional<std::size_t> command_index(const std::string& name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i)
    if (kCommandNames[i] == name) return i;
  return std::nullopt;
}

}  // namespace

// decay_t strips the const reference from the visited type, so that its static kName can be named.
std::string_view Command::name() const noexcept {
  return std::visit([](const auto& command) { return std::decay_t<decltype(command)>::kName; },
                    value);
}

// Gives nothing for text that does not parse, a value that is not an object, a missing or unknown
// "cmd" and a refused argument alike; the caller cannot tell these apart.
std::optional<Command> parse_command(std::string_view text) {
  // Repeated members are marked rather than refused: only a repeated "cmd" or argument
  // makes the request malformed.
  auto parsed = detail::parse_marked(text);
  if (!parsed) return std::nullopt;
  // The request may carry a passphrase; the parsed copy of it goes with the parse.
  const detail::WipeStrings wipe_parsed{*parsed};
  const Value& object = *parsed;
  if (!object.is_object()) return std::nullopt;
  const auto cmd = object.find("cmd");
  if (cmd == object.end() || !cmd->is_string()) return std::nullopt;
  const auto index = command_index(cmd->get_ref<const std::string&>());
  if (!index) return std::nullopt;
  Args args(object);
  Command out{kReaders[*index](args)};
  // Until this check, out may hold fillers in place of refused arguments.
  if (!args.ok()) return std::nullopt;
  return out;
}

// Reuses the buffer of result_text when that is all there is to write, which spares a copy of a
// large result; other responses go through the const overload. The text [1,2] with ok set becomes
// {"ok":true,"result":[1,2]}. It is pasted in unparsed, so it must already be valid JSON.
std::string CommandResponse::to_json() && {
  if (!result_text || result || error) return std::as_const(*this).to_json();
  std::string out = std::move(*result_text);
  out.insert(0, ok ? "{\"ok\":true,\"result\":" : "{\"ok\":false,\"result\":");
  out += '}';
  return out;
}

// If both result and result_text are set, result wins; an error is written after either. With none
// of them set the output is just the "ok" member.
std::string CommandResponse::to_json() const& {
  std::string out = ok ? "{\"ok\":true" : "{\"ok\":false";
  try {
    if (result) {
      out += ",\"result\":";
      // Invalid UTF-8 is replaced in the output. The default handler would throw, and a throw here
      // ends in fatal().
      out += result->dump(-1, ' ', false, ResultValue::error_handler_t::replace);
    } else if (result_text) {
      // The 16 spare characters cover the 10 of the member name with its punctuation and the
      // closing brace; an error may still make the string grow.
      out.reserve(out.size() + result_text->size() + 16);
      out += ",\"result\":";
      out += *result_text;
    }
    if (error) {
      out += ",\"error\":";
      out += ResultValue(*error).dump(-1, ' ', false, ResultValue::error_handler_t::replace);
    }
  } catch (const std::exception&) {
    fatal("a command response always serializes");
  }
  out += "}";
  return out;
}

// A command with nothing to report succeeds with an explicit JSON null as its result.
CommandResponse unit_result(const Result<void, AppError>& outcome) {
  if (!outcome) return CommandResponse::from_error(outcome.error());
  return CommandResponse::success(ResultValue(nullptr));
}

}  // namespace orvalin::app

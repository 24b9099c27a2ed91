/*
 * Turns attachments, messages, groups, file references and outbox entries into JSON and back. Each
 * record has a codec, and most codecs are driven by a constexpr field table naming the members and
 * how each is read and written. Reading has two routes, from a parsed Value or straight from a
 * streaming Reader, and both go by the same table, so a rule changed there holds for both. Writing
 * gives the stored form, while the result functions give the form used in answers, which differs
 * for attachments. The primitive readers in the second half report failure by returning false, and
 * the public functions at the end turn that into an empty optional.
 */
#include "orvalin/app/records.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "record_io.hpp"
#include "strict_json.hpp"

namespace orvalin::app {
namespace detail {
namespace {

std::string_view direction_name(Direction d) {
  return d == Direction::Outgoing ? "outgoing" : "incoming";
}

// The match is exact and case-sensitive; on an unknown name `out` keeps its old value.
bool direction_from_name(std::string_view name, Direction& out) {
  if (name == "outgoing") {
    out = Direction::Outgoing;
  } else if (name == "incoming") {
    out = Direction::Incoming;
  } else {
    return false;
  }
  return true;
}

bool read_direction(const Value& v, Direction& out) {
  if (v.is_string()) return direction_from_name(v.get_ref<const std::string&>(), out);
  // The unit-variant object form, {"incoming":null}.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    return direction_from_name(v.begin().key(), out);
  return false;
}

// Streaming twin of the Value overload: it has to accept the same two forms, or a record would
// read by one route and fail by the other.
bool read_direction(Reader& r, Direction& out) {
  if (!r.next_is_object()) {
    std::string name;
    return r.string(name) && direction_from_name(name, out);
  }
  // Counts members so that exactly one passes: a second makes `++n == 1` false, and an empty
  // object, for which the callback never runs, is caught by the final `n == 1`.
  std::size_t n = 0;
  const bool ok = r.object([&](std::string_view name) {
    return ++n == 1 && direction_from_name(name, out) && r.null();
  });
  return ok && n == 1;
}

}  // namespace

template <>
struct Codec<Direction> {
  static bool read(const Value& v, Direction& out) { return read_direction(v, out); }
  static bool read(Reader& r, Direction& out) { return read_direction(r, out); }
  static void write(JsonWriter& w, Direction d) { w.string(direction_name(d)); }
  static ResultValue result(Direction d) { return std::string(direction_name(d)); }
};

namespace {

// None gives the empty name, which read_notice refuses, so it cannot be read back. The is-set test
// on the "notice" field keeps it from being written at all.
std::string_view notice_name(Notice n) {
  return n == Notice::Invitation ? "invitation" : n == Notice::Account ? "account" : "";
}

// A kind this build does not know, from a later one, is still the account's notice.
bool read_notice(std::string_view name, Notice& out) {
  if (name.empty()) return false;
  // The unknown name itself is not kept: "billing" reads as Account and is written back as
  // "account".
  out = name == "invitation" ? Notice::Invitation : Notice::Account;
  return true;
}

}  // namespace

// Must stand above kMessageFields, whose "notice" entry calls it: a specialisation declared after
// its first use is ill-formed.
template <>
struct Codec<Notice> {
  static bool read(const Value& v, Notice& out) {
    return v.is_string() && read_notice(v.get_ref<const std::string&>(), out);
  }
  static bool read(Reader& r, Notice& out) {
    std::string name;
    return r.string(name) && read_notice(name, out);
  }
  static void write(JsonWriter& w, Notice n) { w.string(notice_name(n)); }
  static ResultValue result(Notice n) { return std::string(notice_name(n)); }
};

namespace {

constexpr Field<Attachment> kAttachmentFields[] = {
    field<&Attachment::name>("name", Presence::Required),
    field<&Attachment::mime>("mime", Presence::Required),
    field<&Attachment::data_b64>("data_b64", Presence::Required),
    // An empty data_b64 beside it, which a reader that predates the room keeps as an
    // empty file.
    field<&Attachment::file>("file", Presence::WhenSet),
};

// The hand-written entries fill their slots in this order: name, presence, read from a Value,
// write, is-set test, result value, read from a Reader. "timer" counts as set when it is not zero
// and has no result function. The name "att" is also compared in write_result, so renaming it here
// alone would lose the special form there.
constexpr Field<ChatMessage> kMessageFields[] = {
    field<&ChatMessage::direction>("direction", Presence::Required),
    field<&ChatMessage::peer>("peer", Presence::Required),
    field<&ChatMessage::text>("text", Presence::Required),
    field<&ChatMessage::seq>("seq", Presence::Required),
    field<&ChatMessage::ts>("ts", Presence::Optional),
    field<&ChatMessage::delivered>("delivered", Presence::Optional),
    field<&ChatMessage::pending>("pending", Presence::Optional),
    field<&ChatMessage::att>("att", Presence::Optional),
    field<&ChatMessage::digest>("digest", Presence::Optional),
    field<&ChatMessage::from>("from", Presence::Optional),
    field<&ChatMessage::read>("read", Presence::Optional),
    // Stored only: answers describe the message as before.
    {"timer", Presence::WhenSet,
     [](const Value& v, ChatMessage& m) { return read_u64(v, m.timer); },
     [](JsonWriter& w, const ChatMessage& m) { w.u64(m.timer); },
     [](const ChatMessage& m) { return m.timer != 0; }, nullptr,
     [](Reader& r, ChatMessage& m) { return r.u64(m.timer); }},
    // Only on the account's own notices; a reader that predates it skips it.
    {"notice", Presence::WhenSet,
     [](const Value& v, ChatMessage& m) { return Codec<Notice>::read(v, m.notice); },
     [](JsonWriter& w, const ChatMessage& m) { Codec<Notice>::write(w, m.notice); },
     [](const ChatMessage& m) { return m.notice != Notice::None; },
     [](const ChatMessage& m) { return Codec<Notice>::result(m.notice); },
     [](Reader& r, ChatMessage& m) { return Codec<Notice>::read(r, m.notice); }},
};

// The order here is the stored format, because these fields are written by position without names:
// swapping two entries would misread what is already saved. "name" is spelled out by hand so that
// both readers can refuse an empty one.
constexpr Field<ContentRef> kContentRefFields[] = {
    {"name", Presence::Required,
     [](const Value& v, ContentRef& f) { return read_string(v, f.name) && !f.name.empty(); },
     [](JsonWriter& w, const ContentRef& f) { w.string(f.name); }, nullptr, nullptr,
     [](Reader& r, ContentRef& f) { return r.string(f.name) && !f.name.empty(); }},
    field<&ContentRef::key>("key", Presence::Required),
    field<&ContentRef::size>("size", Presence::Required),
    field<&ContentRef::digest>("digest", Presence::Required),
};

constexpr Field<GroupMeta> kGroupFields[] = {
    field<&GroupMeta::name>("name", Presence::Required),
    field<&GroupMeta::creator>("creator", Presence::Required),
    field<&GroupMeta::members>("members", Presence::Required),
    field<&GroupMeta::pending>("pending", Presence::Optional),
    field<&GroupMeta::ended>("ended", Presence::Optional),
};

}  // namespace

bool Codec<Attachment>::read(const Value& v, Attachment& out) {
  return read_fields(v, kAttachmentFields, out);
}
bool Codec<Attachment>::read(Reader& r, Attachment& out) {
  return read_fields(r, kAttachmentFields, out);
}
// The writer takes its table as a template argument, so the table must remain a constexpr array at
// namespace scope.
void Codec<Attachment>::write(JsonWriter& w, const Attachment& attachment) {
  write_fields<kAttachmentFields>(w, attachment);
}
// The data as it came: the controller reads a file kept in the room back in first.
ResultValue Codec<Attachment>::result(const Attachment& attachment) {
  // `file` is left out, so an attachment whose data was not read back in beforehand shows whatever
  // data_b64 holds, possibly nothing.
  ResultValue out = ResultValue::object();
  out["data_b64"] = attachment.data_b64;
  out["mime"] = attachment.mime;
  out["name"] = attachment.name;
  return out;
}

// [name, key, size, digest].
bool Codec<ContentRef>::read(const Value& v, ContentRef& out) {
  return read_field_values(v, kContentRefFields, out);
}
bool Codec<ContentRef>::read(Reader& r, ContentRef& out) {
  return read_field_values(r, kContentRefFields, out);
}
void Codec<ContentRef>::write(JsonWriter& w, const ContentRef& file) {
  write_field_values<kContentRefFields>(w, file);
}

bool Codec<ChatMessage>::read(const Value& v, ChatMessage& out) {
  return read_fields(v, kMessageFields, out);
}
bool Codec<ChatMessage>::read(Reader& r, ChatMessage& out) {
  return read_fields(r, kMessageFields, out);
}
void Codec<ChatMessage>::write(JsonWriter& w, const ChatMessage& message) {
  write_fields<kMessageFields>(w, message);
}
ResultValue Codec<ChatMessage>::result(const ChatMessage& message) {
  return result_fields(kMessageFields, message);
}
// Uses the attachment's own data. Without an attachment the empty view is never written, since
// "att" then becomes null.
void Codec<ChatMessage>::write_result(JsonWriter& w, const ChatMessage& m) {
  write_result(w, m, m.att ? std::string_view(m.att->data_b64) : std::string_view());
}
// The members of result(), from the same table: every one but the attachment is written as
// it is stored, and the attachment in its result form with the data given.
void Codec<ChatMessage>::write_result(JsonWriter& w, const ChatMessage& m,
                                      std::string_view data_b64, std::string_view ref) {
  static constexpr JsonWriter::Key kDataB64{"data_b64"}, kMime{"mime"}, kName{"name"}, kRef{"ref"};
  w.begin_object();
  // The indices point into kMessageFields but come in result order, so members need not appear in
  // table order.
  for (const std::size_t i : result_order<kMessageFields>()) {
    const auto& field = kMessageFields[i];
    // Only WhenSet fields can be dropped. A message with Notice::None has no "notice" member,
    // whereas one without an attachment still has "att":null.
    if (field.presence == Presence::WhenSet && !field.is_set(m)) continue;
    w.key(field.key);
    if (field.name != "att") {
      field.write(w, m);
    } else if (m.att) {
      w.begin_object();
      w.key(kDataB64);
      // The caller's data, not m.att->data_b64, so a file held elsewhere can be written without
      // first being copied into the message.
      w.string(data_b64);
      w.key(kMime);
      w.string(m.att->mime);
      w.key(kName);
      w.string(m.att->name);
      // "ref" appears only when one is given, never as an empty string.
      if (!ref.empty()) {
        w.key(kRef);
        w.string(ref);
      }
      w.end_object();
    } else {
      w.null();
    }
  }
  w.end_object();
}

bool Codec<GroupMeta>::read(const Value& v, GroupMeta& out) {
  return read_fields(v, kGroupFields, out);
}
bool Codec<GroupMeta>::read(Reader& r, GroupMeta& out) {
  return read_fields(r, kGroupFields, out);
}
void Codec<GroupMeta>::write(JsonWriter& w, const GroupMeta& group) {
  write_fields<kGroupFields>(w, group);
}

bool Codec<OutboxEntry>::read(const Value& v, OutboxEntry& out) {
  // Exactly [peer, ciphertext, seq]. A failure at a later element leaves the earlier ones already
  // stored in `out`, so callers must discard it.
  if (!v.is_array() || v.size() != 3) return false;
  return read_id(v[0], out.peer) && read_bytes(v[1], out.ciphertext) && read_u64(v[2], out.seq);
}
bool Codec<OutboxEntry>::read(Reader& r, OutboxEntry& out) {
  std::size_t n = 0;
  const bool ok = r.array([&](std::size_t i) {
    // Index 3 fails in the callback, and a short array such as [peer, ciphertext] ends with n at 2
    // and is refused below.
    ++n;
    if (i == 0) return r.bytes(std::span(out.peer));
    if (i == 1) return r.bytes(out.ciphertext);
    return i == 2 && r.u64(out.seq);
  });
  return ok && n == 3;
}
// The element order must match both readers above, which go by position alone.
void Codec<OutboxEntry>::write(JsonWriter& w, const OutboxEntry& e) {
  w.begin_array();
  w.bytes(e.peer);
  w.bytes(e.ciphertext);
  w.u64(e.seq);
  w.end_array();
}

// A non-negative integer may be held as signed, for instance when the Value was built from an int,
// so both kinds are accepted. -1 and 1.0 are refused.
bool read_u64(const Value& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

bool read_i64(const Value& v, std::int64_t& out) {
  // Tested first because is_number_integer is true for unsigned values as well, and the signed
  // branch would convert a large one without a range check.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 is refused; the cast would otherwise turn
    // it negative.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

bool read_bool(const Value& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_string(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

// The length must equal that of Id exactly. It is checked before the copy, which would otherwise
// run past the fixed array or leave its tail unfilled.
bool read_id(const Value& v, Id& out) {
  auto id = platform::json::to_stored_bytes(v);
  if (!id || id->size() != out.size()) return false;
  std::copy(id->begin(), id->end(), out.begin());
  return true;
}

// Unlike read_id, this sets no length of its own; `out` is replaced only on success.
bool read_bytes(const Value& v, std::vector<std::uint8_t>& out) {
  auto bytes = platform::json::to_stored_bytes(v);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

void wipe_string(std::string& text) noexcept {
  // Covers the capacity, not just the length: a string cut from 40 characters to 10 still has old
  // ones behind its end. clear() alone would only reset the length and leave the characters in
  // memory.
  platform::crypto::wipe(text.data(), text.capacity());
  text.clear();
}

// Bridges the two routes: takes the raw text of the reader's next value and parses it into a tree,
// giving nothing if either step fails.
std::optional<Value> parse_value(Reader& r) {
  std::string_view text;
  if (!r.raw(text)) return std::nullopt;
  return parse_marked(text);
}

// Overwrites strings and numbers in place, descending through arrays and objects. The shape stays
// as it was, as do member names, booleans and nulls.
void scrub(Value& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_number()) {
    value = 0;
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value)
      scrub(element);
  }
}

}  // namespace detail

namespace {

// A fresh record read through its codec; nothing for any refused value.
template <class T>
std::optional<T> read_as(const platform::json::Value& value) {
  // A codec may fail after filling some members, so it works on a local record that is dropped on
  // refusal, and callers never see a half-read one.
  T out{};
  if (!detail::Codec<T>::read(value, out)) return std::nullopt;
  return out;
}

}  // namespace

// The stored form, which includes `file` when set; to_result_value leaves that member out.
std::string to_json(const Attachment& attachment) {
  return detail::to_text(attachment);
}
std::string to_json(const ChatMessage& message) {
  return detail::to_text(message);
}
std::string to_json(const GroupMeta& group) {
  return detail::to_text(group);
}
std::string to_json(const OutboxEntry& entry) {
  return detail::to_text(entry);
}

ResultValue to_result_value(const Attachment& attachment) {
  return detail::Codec<Attachment>::result(attachment);
}
ResultValue to_result_value(const ChatMessage& message) {
  return detail::Codec<ChatMessage>::result(message);
}

std::optional<Attachment> read_attachment(const platform::json::Value& value) {
  return read_as<Attachment>(value);
}
std::optional<ChatMessage> read_chat_message(const platform::json::Value& value) {
  return read_as<ChatMessage>(value);
}
std::optional<GroupMeta> read_group_meta(const platform::json::Value& value) {
  return read_as<GroupMeta>(value);
}
std::optional<OutboxEntry> read_outbox_entry(const platform::json::Value& value) {
  return read_as<OutboxEntry>(value);
}

}  // namespace orvalin::app

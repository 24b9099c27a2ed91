#pragma once

// Stored records list their fields once: one table of name, presence, reader and writer per
// record drives its reader, its writer and, where it has one, its result form. A field's
// reader and writer come from the codec of its type, so a table line names only the field.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_writer.hpp"
#include "orvalin/app/records.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"

namespace orvalin::app::detail {

using platform::json::Reader;
using platform::json::Value;

enum class Presence : std::uint8_t {
  // Must be present when read; always written.
  Required,
  // May be absent when read, which leaves the default; always written.
  Optional,
  // Added after the format was first written: read when present, written only while it
  // holds something, so a record without it keeps the earlier text.
  WhenSet,
};

// One field of a record read into `In` and written from `Out`: the same type except for
// the snapshot, which is written from the controller and read into a record of its own.
template <class In, class Out = In>
struct Field {
  std::string_view name;
  Presence presence = Presence::Optional;
  // False refuses the whole record.
  bool (*read)(const Value&, In&) = nullptr;
  void (*write)(JsonWriter&, const Out&) = nullptr;
  // Whether a WhenSet field holds something.
  bool (*is_set)(const Out&) = nullptr;
  // The field's result form, for records that have one.
  ResultValue (*result)(const Out&) = nullptr;
  // The field read straight from the text, where its codec can: a parsed tree costs far
  // more than the text it holds.
  bool (*pull)(Reader&, In&) = nullptr;
  // The member's text, made with the table.
  JsonWriter::Key key{name};
};

// An object (keys in any order, unknown ones skipped, a repeated known one refused) or an
// array of field values in order, which may leave optional fields off its end.
template <class In, class Out, std::size_t N>
bool read_fields(const Value& value, const Field<In, Out> (&fields)[N], In& record) {
  std::array<bool, N> seen{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != it.key()) continue;
        if (platform::json::is_duplicate(it.value())) return false;
        if (!fields[i].read(it.value(), record)) return false;
        seen[i] = true;
        break;
      }
    }
  } else if (value.is_array()) {
    if (value.size() > N) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!fields[i].read(value[i], record)) return false;
      seen[i] = true;
    }
  } else {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].presence == Presence::Required && !seen[i]) return false;
  return true;
}

// One field's value from the text: through its pull reader, or parsed on its own for a
// field that has none.
template <class In, class Out>
bool read_field(Reader& r, const Field<In, Out>& field, In& record);

// The same forms as read_fields above, straight from the text. The reader refuses any
// repeated member name, known or not: stored records never repeat one.
template <class In, class Out, std::size_t N>
bool read_fields(Reader& r, const Field<In, Out> (&fields)[N], In& record) {
  std::array<bool, N> seen{};
  const auto read_at = [&](std::size_t i) {
    seen[i] = true;
    return read_field(r, fields[i], record);
  };
  bool ok;
  if (r.next_is_array()) {
    ok = r.array([&](std::size_t i) { return i < N && read_at(i); });
  } else {
    ok = r.object([&](std::string_view name) {
      for (std::size_t i = 0; i < N; ++i)
        if (fields[i].name == name) return read_at(i);
      return r.skip();
    });
  }
  if (!ok) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].presence == Presence::Required && !seen[i]) return false;
  return true;
}

// One member: its name, then its value through the field's writer. The table and the
// index are constants, so the writer is called directly and inlined.
template <const auto& fields, std::size_t I, class Out>
void write_member(JsonWriter& w, const Out& record) {
  constexpr auto& field = fields[I];
  if constexpr (field.presence == Presence::WhenSet) {
    if (!field.is_set(record)) return;
  }
  w.key(field.key);
  constexpr auto write = field.write;
  write(w, record);
}
template <const auto& fields, class Out, std::size_t... I>
void write_members(JsonWriter& w, const Out& record, std::index_sequence<I...>) {
  (write_member<fields, I>(w, record), ...);
}

// An object with the fields in table order: write_fields<kTable>(w, record).
template <const auto& fields, class Out>
void write_fields(JsonWriter& w, const Out& record) {
  w.begin_object();
  write_members<fields>(w, record, std::make_index_sequence<std::size(fields)>());
  w.end_object();
}

// A record stored as an array of exactly its fields' values, in table order.
template <class In, class Out, std::size_t N>
bool read_field_values(const Value& value, const Field<In, Out> (&fields)[N], In& record) {
  return value.is_array() && value.size() == N && read_fields(value, fields, record);
}
template <class In, class Out, std::size_t N>
bool read_field_values(Reader& r, const Field<In, Out> (&fields)[N], In& record) {
  // With every field required, an array of fewer is refused as well.
  return r.next_is_array() && read_fields(r, fields, record);
}
template <const auto& fields, class Out>
void write_field_values(JsonWriter& w, const Out& record) {
  w.begin_array();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((fields[I].write)(w, record), ...);
  }
  (std::make_index_sequence<std::size(fields)>());
  w.end_array();
}

// The indices of the fields that have a result form, in the order of their names, which
// is the order a result object keeps. Made once, at the first call: the sanitizers' builds
// cannot compare the table's function pointers in a constant expression.
template <const auto& fields>
std::span<const std::size_t> result_order() {
  static const auto order = [] {
    std::array<std::size_t, std::size(fields)> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::size(fields); ++i)
      if (fields[i].result != nullptr) out[n++] = i;
    std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
              [](std::size_t a, std::size_t b) { return fields[a].name < fields[b].name; });
    return std::pair{out, n};
  }();
  return std::span<const std::size_t>(order.first.data(), order.second);
}

// Every field that has a result form; the object sorts its keys.
template <class In, class Out, std::size_t N>
ResultValue result_fields(const Field<In, Out> (&fields)[N], const Out& record) {
  ResultValue out = ResultValue::object();
  for (const auto& field : fields) {
    if (!field.result) continue;
    if (field.presence == Presence::WhenSet && !field.is_set(record)) continue;
    out[std::string(field.name)] = field.result(record);
  }
  return out;
}

bool read_u64(const Value& v, std::uint64_t& out);
bool read_i64(const Value& v, std::int64_t& out);
bool read_bool(const Value& v, bool& out);
bool read_string(const Value& v, std::string& out);
bool read_id(const Value& v, Id& out);
bool read_bytes(const Value& v, std::vector<std::uint8_t>& out);

// How a value of one type is read and written: static read(const Value&, T&) and
// write(JsonWriter&, const T&), and result(const T&) for types that have a result form.
template <class T>
struct Codec;

// Codecs that also read straight from the text have read(Reader&, T&).
template <class C, class T>
concept PullCodec = requires(Reader& r, T& out) {
  { C::read(r, out) } -> std::same_as<bool>;
};

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out) { return read_bool(v, out); }
  static bool read(Reader& r, bool& out) { return r.boolean(out); }
  static void write(JsonWriter& w, bool value) { w.boolean(value); }
  static ResultValue result(bool value) { return value; }
};
template <>
struct Codec<std::uint64_t> {
  static bool read(const Value& v, std::uint64_t& out) { return read_u64(v, out); }
  static bool read(Reader& r, std::uint64_t& out) { return r.u64(out); }
  static void write(JsonWriter& w, std::uint64_t value) { w.u64(value); }
  static ResultValue result(std::uint64_t value) { return value; }
};
template <>
struct Codec<std::int64_t> {
  static bool read(const Value& v, std::int64_t& out) { return read_i64(v, out); }
  static bool read(Reader& r, std::int64_t& out) { return r.exact_i64(out); }
  static void write(JsonWriter& w, std::int64_t value) { w.i64(value); }
  static ResultValue result(std::int64_t value) { return value; }
};
template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out) { return read_string(v, out); }
  static bool read(Reader& r, std::string& out) { return r.string(out); }
  static void write(JsonWriter& w, const std::string& value) { w.string(value); }
  static ResultValue result(const std::string& value) { return value; }
};
// Ids and digests: 32 bytes.
template <>
struct Codec<Id> {
  static bool read(const Value& v, Id& out) { return read_id(v, out); }
  static bool read(Reader& r, Id& out) { return r.bytes(std::span(out)); }
  static void write(JsonWriter& w, const Id& value) { w.bytes(value); }
};
// Bytes are one byte string (base64; arrays of numbers are still read), not a list of
// values.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static bool read(const Value& v, std::vector<std::uint8_t>& out) { return read_bytes(v, out); }
  static bool read(Reader& r, std::vector<std::uint8_t>& out) { return r.bytes(out); }
  static void write(JsonWriter& w, std::span<const std::uint8_t> value) { w.bytes(value); }
};

// The one form of a nullable field: null for nothing.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!Codec<T>::read(v, value)) return false;
    out = std::move(value);
    return true;
  }
  static bool read(Reader& r, std::optional<T>& out) requires PullCodec<Codec<T>, T> {
    if (r.next_is_null()) {
      out.reset();
      return r.null();
    }
    T value{};
    if (!Codec<T>::read(r, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(JsonWriter& w, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(w, *value);
    } else {
      w.null();
    }
  }
  static ResultValue result(const std::optional<T>& value) requires requires(const T& t) {
    Codec<T>::result(t);
  }
  { return value ? Codec<T>::result(*value) : ResultValue(nullptr); }
};

// A list or a set: an array that replaces what was there, written in order. A set keeps a
// repeated element once.
template <class Container, class T = typename Container::value_type>
struct SequenceCodec {
  static bool read(const Value& v, Container& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const Value& element : v) {
      T item{};
      if (!Codec<T>::read(element, item)) return false;
      out.insert(out.end(), std::move(item));
    }
    return true;
  }
  static bool read(Reader& r, Container& out) requires PullCodec<Codec<T>, T> {
    out.clear();
    return r.array([&](std::size_t) {
      T item{};
      if (!Codec<T>::read(r, item)) return false;
      out.insert(out.end(), std::move(item));
      return true;
    });
  }
  static void write(JsonWriter& w, const Container& items) {
    w.begin_array();
    for (const T& item : items)
      Codec<T>::write(w, item);
    w.end_array();
  }
};
template <class T>
struct Codec<std::vector<T>> : SequenceCodec<std::vector<T>> {};
template <class T>
struct Codec<std::set<T>> : SequenceCodec<std::set<T>> {};

// An array of [key, value] pairs; a later pair replaces an earlier one with the same key.
template <class K, class T, class ValueCodec = Codec<T>>
struct PairsCodec {
  static bool read(const Value& v, std::map<K, T>& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const Value& pair : v) {
      if (!pair.is_array() || pair.size() != 2) return false;
      K key{};
      T value{};
      if (!Codec<K>::read(pair[0], key) || !ValueCodec::read(pair[1], value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return true;
  }
  static bool read(
      Reader& r, std::map<K, T>& out) requires PullCodec<Codec<K>, K> && PullCodec<ValueCodec, T> {
    out.clear();
    return r.array([&](std::size_t) {
      K key{};
      T value{};
      std::size_t n = 0;
      const bool ok = r.array([&](std::size_t i) {
        ++n;
        if (i == 0) return Codec<K>::read(r, key);
        return i == 1 && ValueCodec::read(r, value);
      });
      if (!ok || n != 2) return false;
      out.insert_or_assign(std::move(key), std::move(value));
      return true;
    });
  }
  static void write(JsonWriter& w, const std::map<K, T>& entries) {
    w.begin_array();
    for (const auto& [key, value] : entries) {
      w.begin_array();
      Codec<K>::write(w, key);
      ValueCodec::write(w, value);
      w.end_array();
    }
    w.end_array();
  }
};
template <class T>
struct Codec<std::map<Id, T>> : PairsCodec<Id, T> {};

// The records of records.hpp, each through its table in records.cpp.
// [name, key, size, digest].
template <>
struct Codec<ContentRef> {
  static bool read(const Value& v, ContentRef& out);
  static bool read(Reader& r, ContentRef& out);
  static void write(JsonWriter& w, const ContentRef& file);
};
template <>
struct Codec<Attachment> {
  static bool read(const Value& v, Attachment& out);
  static bool read(Reader& r, Attachment& out);
  static void write(JsonWriter& w, const Attachment& attachment);
  static ResultValue result(const Attachment& attachment);
};
template <>
struct Codec<ChatMessage> {
  static bool read(const Value& v, ChatMessage& out);
  static bool read(Reader& r, ChatMessage& out);
  static void write(JsonWriter& w, const ChatMessage& message);
  static ResultValue result(const ChatMessage& message);
  // The very text result(message) dumps to (members sorted by name, answer escapes), for
  // a writer that uses answer escapes; without the tree, which costs far more than the text.
  static void write_result(JsonWriter& w, const ChatMessage& message);
  // The same for a message with an attachment whose data is given apart (a file kept apart,
  // read back), in place of the attachment's own.
  // With a reference, the attachment is answered by it (a "ref" member after "name") and
  // `data_b64` is normally empty.
  static void write_result(JsonWriter& w, const ChatMessage& message, std::string_view data_b64,
                           std::string_view ref = {});
};
template <>
struct Codec<GroupMeta> {
  static bool read(const Value& v, GroupMeta& out);
  static bool read(Reader& r, GroupMeta& out);
  static void write(JsonWriter& w, const GroupMeta& group);
};
// A triple, so only the array form exists.
template <>
struct Codec<OutboxEntry> {
  static bool read(const Value& v, OutboxEntry& out);
  static bool read(Reader& r, OutboxEntry& out);
  static void write(JsonWriter& w, const OutboxEntry& entry);
};

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};
template <auto Member>
using MemberType = typename MemberPointer<decltype(Member)>::Type;

// Where in a record a field's member lives: in the record itself, or in the persisted
// state the record holds as `state`.
struct InRecord {
  template <class R>
  static constexpr auto& of(R& record) {
    return record;
  }
};
struct InState {
  template <class R>
  static constexpr auto& of(R& record) {
    return record.state;
  }
};

// A table line for a member read and written through the codec C.
template <class In, class Out, class Part, auto Member, class C>
constexpr Field<In, Out> member_field(std::string_view name, Presence presence) {
  Field<In, Out> out{name, presence};
  out.read = [](const Value& v, In& record) { return C::read(v, Part::of(record).*Member); };
  out.write = [](JsonWriter& w, const Out& record) { C::write(w, Part::of(record).*Member); };
  if constexpr (requires(const Out& record) { (Part::of(record).*Member).empty(); })
    out.is_set = [](const Out& record) { return !(Part::of(record).*Member).empty(); };
  if constexpr (requires(const Out& record) { C::result(Part::of(record).*Member); })
    out.result = [](const Out& record) { return C::result(Part::of(record).*Member); };
  if constexpr (PullCodec<C, MemberType<Member>>)
    out.pull = [](Reader& r, In& record) { return C::read(r, Part::of(record).*Member); };
  return out;
}

// A field of a plain record, read and written in place.
template <auto Member, class C = Codec<MemberType<Member>>>
constexpr auto field(std::string_view name, Presence presence) {
  using R = typename MemberPointer<decltype(Member)>::Class;
  return member_field<R, R, InRecord, Member, C>(name, presence);
}

// Compact JSON of one record, through its codec.
template <class T>
std::string to_text(const T& record) {
  JsonWriter w;
  Codec<T>::write(w, record);
  const auto& buffer = w.buffer();
  return std::string(buffer.begin(), buffer.end());
}

// Overwrites every string and number of a parsed value before it is freed.
void scrub(Value& value) noexcept;
// Wipes a string's whole buffer, the unused capacity included.
void wipe_string(std::string& text) noexcept;
// One value's text parsed on its own, repeated members marked; nothing for a fault.
std::optional<Value> parse_value(Reader& r);

template <class In, class Out>
bool read_field(Reader& r, const Field<In, Out>& field, In& record) {
  if (field.pull) return field.pull(r, record);
  auto parsed = parse_value(r);
  if (!parsed) return false;
  const bool ok = field.read(*parsed, record);
  scrub(*parsed);
  return ok;
}

}  // namespace orvalin::app::detail

// The encrypted application snapshot: the persisted state as one JSON record, sealed under
// a 32-byte key. Its client pickle is the client's pickle text, an object, which the seal
// around it protects; earlier versions wrote the client's own sealed blob there as a byte
// string, which is still read. In an account with a room, what the client keeps of each
// peer and the contacts' cards are on shelves of the room (shelves.cpp), which the record
// names; a backup, or an account without a room, holds them inline as before.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "card_codec.hpp"
#include "json_writer.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "outbox.hpp"
#include "record_io.hpp"
#include "strangers.hpp"

namespace orvalin::app {
namespace {

using detail::CardCodec;
using detail::Codec;
using detail::Field;
using detail::JsonWriter;
using detail::Presence;
using detail::Reader;
using detail::Value;
using platform::crypto::SecretBytes;

// The format of a snapshot that stands alone (a backup): the oldest build that reads it
// whole knows this number. Raised only by a change that an older build would misread, so
// that such a build says the file is newer instead of taking it for a damaged one. A
// snapshot without it is of the first format.
constexpr std::uint64_t kStandAloneFormat = 1;

// The group engine's state for the snapshot: nothing while no engine exists. A failed
// export fails the save instead of writing a null group state over a saved one, which
// would lose every group's keys at the next start.
Result<std::optional<SecretBytes>, AppError> export_group_state(
    const std::optional<mls::MlsEngine>& engine) {
  if (!engine) return std::optional<SecretBytes>();
  auto blob = engine->export_state();
  if (!blob) return Err{AppError::group(std::string(mls::error_text(blob.error())))};
  return std::optional<SecretBytes>(std::move(*blob));
}

// Overwrites the secrets of a state that is about to go: texts, files and their keys.
void wipe_state(PersistedState& state) noexcept {
  for (ChatMessage& m : state.log.edit_all()) {
    detail::wipe_string(m.text);
    detail::wipe_string(m.peer);
    if (m.att) {
      detail::wipe_string(m.att->name);
      detail::wipe_string(m.att->data_b64);
      platform::crypto::wipe(m.att->file.key);
    }
  }
  // Their entries hold group plaintexts until sealed.
  for (auto* entries : {&state.offline_copies, &state.awaiting_card})
    for (OutboxEntry& entry : *entries)
      platform::crypto::wipe(entry.ciphertext);
  for (auto& [key, file] : state.partial_attachments) {
    detail::wipe_string(file.name);
    for (auto& [index, data] : file.chunks)
      detail::wipe_string(data);
    for (auto& [index, chunk] : file.chunk_files)
      platform::crypto::wipe(chunk.key);
  }
}

// The record as read, before the client is restored. Its secret parts are wiped however
// the read ends.
struct SnapshotRecord {
  // The sealed blob of earlier versions, or the client read from the text form.
  std::vector<std::uint8_t> client_pickle;
  std::optional<client::OrvalinClient> client;
  std::optional<std::vector<std::uint8_t>> mls_state;
  PersistedState state;
  // Whether the log was read, under either of its names.
  bool log_read = false;
  // The format it says it has, which stops the read when this build does not know it.
  std::uint64_t format = 0;
  // Whether the client was read, under either of its names, and whether as the form that
  // keeps its peers on shelves, with the contacts.
  bool client_read = false;
  bool apart = false;
  detail::Shelves peer_shelves;
  detail::Shelves contact_shelves;
  // The content room's part: its segments, what it knows of each, and what was erased of
  // them unread.
  std::vector<LogSegment> segments;
  std::optional<std::vector<SegmentIndex>> index;
  std::vector<std::string> conversations;
  std::map<std::string, std::uint64_t, std::less<>> erased;

  SnapshotRecord() = default;
  SnapshotRecord(const SnapshotRecord&) = delete;
  SnapshotRecord& operator=(const SnapshotRecord&) = delete;
  ~SnapshotRecord() {
    platform::crypto::wipe(client_pickle);
    if (mls_state) platform::crypto::wipe(*mls_state);
    wipe_state(state);
  }
};

// What a save writes: the controller's state with its client and group engine sealed.
struct SnapshotSource {
  const client::OrvalinClient& client;
  SnapshotKey key;
  const std::optional<SecretBytes>& mls_state;
  const PersistedState& state;
  // Nothing for a snapshot that stands alone, which holds every message inline.
  const ContentRoom* room;
  const std::vector<LogSegment>& segments() const {
    static const std::vector<LogSegment> kNone;
    return room ? room->segments() : kNone;
  }
  // Sessions, peers' keys and contacts on the shelves, which these name; else inline.
  const detail::Shelves* peer_shelves = nullptr;
  const detail::Shelves* contact_shelves = nullptr;
  bool apart() const { return peer_shelves != nullptr; }
  // A backup: it says its format.
  bool stands_alone = false;
};

using SnapshotField = Field<SnapshotRecord, SnapshotSource>;

// An array of [inviter, group id, time, payload], by inviter and group; a later entry for
// the same inviter and group replaces an earlier one.
template <class T, auto Time, auto Payload>
struct ByInviterCodec {
  using Map = std::map<std::pair<Id, Id>, T>;
  using PayloadCodec = Codec<detail::MemberType<Payload>>;
  static bool read(const Value& v, Map& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const Value& entry : v) {
      if (!entry.is_array() || entry.size() != 4) return false;
      Id inviter{};
      Id group{};
      T item;
      if (!detail::read_id(entry[0], inviter) || !detail::read_id(entry[1], group) ||
          !detail::read_i64(entry[2], item.*Time) || !PayloadCodec::read(entry[3], item.*Payload))
        return false;
      out.insert_or_assign({inviter, group}, std::move(item));
    }
    return true;
  }
  static void write(JsonWriter& w, const Map& entries) {
    w.begin_array();
    for (const auto& [key, item] : entries) {
      w.begin_array();
      w.bytes(key.first);
      w.bytes(key.second);
      w.i64(item.*Time);
      PayloadCodec::write(w, item.*Payload);
      w.end_array();
    }
    w.end_array();
  }
};
using InvitationsCodec =
    ByInviterCodec<PersistedState::Invitation, &PersistedState::Invitation::made,
                   &PersistedState::Invitation::key_package>;
using HeldInvitationsCodec =
    ByInviterCodec<PersistedState::HeldInvitation, &PersistedState::HeldInvitation::received,
                   &PersistedState::HeldInvitation::name>;

// An array of [sender, id, name, mime, total, started, latest, received, given up,
// [[index, chunk], ...]], each chunk its base64 data or the file that holds it; a later
// entry for the same sender and id replaces an earlier one. A chunk index outside the
// file's total is refused.
struct PartialsCodec {
  using Map = std::map<std::pair<Id, std::string>, PartialAttachment>;
  static bool read_chunks(const Value& v, PartialAttachment& file) {
    if (!v.is_array()) return false;
    for (const Value& pair : v) {
      std::uint64_t index = 0;
      if (!pair.is_array() || pair.size() != 2 || !detail::read_u64(pair[0], index) ||
          index >= file.total)
        return false;
      const auto at = static_cast<std::uint32_t>(index);
      if (pair[1].is_string()) {
        std::string data;
        if (!detail::read_string(pair[1], data)) return false;
        file.chunk_files.erase(at);
        file.chunks.insert_or_assign(at, std::move(data));
      } else {
        ContentRef kept;
        if (!Codec<ContentRef>::read(pair[1], kept)) return false;
        file.chunks.erase(at);
        file.chunk_files.insert_or_assign(at, std::move(kept));
      }
    }
    return true;
  }
  static bool read(const Value& v, Map& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const Value& entry : v) {
      if (!entry.is_array() || entry.size() != 10) return false;
      Id sender{};
      std::string id;
      PartialAttachment file;
      std::uint64_t total = 0;
      if (!detail::read_id(entry[0], sender) || !detail::read_string(entry[1], id) ||
          !detail::read_string(entry[2], file.name) || !detail::read_string(entry[3], file.mime) ||
          !detail::read_u64(entry[4], total) || total > 0xFFFFFFFFu ||
          !detail::read_i64(entry[5], file.started) || !detail::read_i64(entry[6], file.latest) ||
          !detail::read_u64(entry[7], file.received) || !detail::read_bool(entry[8], file.given_up))
        return false;
      file.total = static_cast<std::uint32_t>(total);
      if (!read_chunks(entry[9], file)) return false;
      out.insert_or_assign({sender, std::move(id)}, std::move(file));
    }
    return true;
  }
  static void write(JsonWriter& w, const Map& partials) {
    w.begin_array();
    for (const auto& [key, file] : partials) {
      w.begin_array();
      w.bytes(key.first);
      w.string(key.second);
      w.string(file.name);
      w.string(file.mime);
      w.u64(file.total);
      w.i64(file.started);
      w.i64(file.latest);
      w.u64(file.received);
      w.boolean(file.given_up);
      w.begin_array();
      for (const auto& [index, data] : file.chunks) {
        w.begin_array();
        w.u64(index);
        w.string(data);
        w.end_array();
      }
      for (const auto& [index, kept] : file.chunk_files) {
        w.begin_array();
        w.u64(index);
        Codec<ContentRef>::write(w, kept);
        w.end_array();
      }
      w.end_array();
      w.end_array();
    }
    w.end_array();
  }
};

// The digests list, refused when longer than the controller ever keeps.
struct FiledEnvelopesCodec {
  using List = std::vector<std::array<std::uint8_t, 32>>;
  static bool read(const Value& v, List& out) {
    return Codec<List>::read(v, out) && out.size() <= AppController::kRememberedEnvelopes;
  }
  static bool read(Reader& r, List& out) {
    return Codec<List>::read(r, out) && out.size() <= AppController::kRememberedEnvelopes;
  }
  static void write(JsonWriter& w, const List& digests) { Codec<List>::write(w, digests); }
};

// How many elements the array at r holds, counted on a copy of r: a list of thousands is
// then read into exactly its room, not into doublings of it.
std::size_t elements_ahead(Reader r) {
  std::size_t n = 0;
  return r.array([&](std::size_t) {
    ++n;
    return r.skip();
  })
             ? n
             : 0;
}

// The messages the loaded segments do not hold, in seq order (one that lies inside the
// range of a segment not read is written too, and mended when that segment is read). Read,
// they replace the messages, and the segments are named by a field of their own.
struct InlineLogCodec {
  static bool read(Reader& r, MessageLog& out) {
    std::vector<ChatMessage> messages;
    messages.reserve(elements_ahead(r));
    if (!Codec<std::vector<ChatMessage>>::read(r, messages)) return false;
    out.assign(std::move(messages));
    return true;
  }
  static void write(JsonWriter& w, const MessageLog& log, const std::vector<LogSegment>& segments) {
    w.begin_array();
    std::size_t at = 0;
    const auto positions = log.positions(segments);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (!segments[i].loaded) continue;
      const auto [from, to] = positions[i];
      for (; at < from; ++at)
        Codec<ChatMessage>::write(w, log[at]);
      at = std::max(at, to);
    }
    for (; at < log.size(); ++at)
      Codec<ChatMessage>::write(w, log[at]);
    w.end_array();
  }
};

// Per segment, in the same order: [files, conversations, earliest expiry or null, waiting
// for delivery, waiting for a read marker], conversations by their place in the table of
// conversations beside it. A build that keeps none skips it and reads every segment; one
// that does not match the segments is not used, and they are read at start.
struct SegmentIndexCodec {
  using Names = std::vector<std::string>;
  using Numbers = std::vector<std::uint32_t>;
  template <class List>
  static bool ascending(const List& list) {
    return std::adjacent_find(list.begin(), list.end(), std::greater_equal<>{}) == list.end();
  }
  static bool read_numbers(const Value& v, Numbers& out) {
    std::vector<std::uint64_t> wide;
    if (!Codec<std::vector<std::uint64_t>>::read(v, wide) || !ascending(wide)) return false;
    return narrow(wide, out);
  }
  static bool read_numbers(Reader& r, Numbers& out) {
    out.clear();
    return r.array([&](std::size_t) {
      std::uint64_t n = 0;
      if (!r.u64(n) || n > 0xFFFFFFFFu || (!out.empty() && n <= out.back())) return false;
      out.push_back(static_cast<std::uint32_t>(n));
      return true;
    });
  }
  static bool narrow(const std::vector<std::uint64_t>& wide, Numbers& out) {
    out.clear();
    for (const std::uint64_t n : wide) {
      if (n > 0xFFFFFFFFu) return false;
      out.push_back(static_cast<std::uint32_t>(n));
    }
    return true;
  }
  static void write_numbers(JsonWriter& w, const Numbers& list) {
    w.begin_array();
    for (const std::uint32_t n : list)
      w.u64(n);
    w.end_array();
  }
  static bool read(const Value& v, std::optional<std::vector<SegmentIndex>>& out) {
    if (!v.is_array()) return false;
    std::vector<SegmentIndex> entries;
    for (const Value& entry : v) {
      SegmentIndex index;
      if (!entry.is_array() || entry.size() != 5 || !Codec<Names>::read(entry[0], index.files) ||
          !ascending(index.files) || !read_numbers(entry[1], index.peers) ||
          !Codec<std::optional<std::int64_t>>::read(entry[2], index.expires) ||
          !read_numbers(entry[3], index.undelivered) || !read_numbers(entry[4], index.unread))
        return false;
      entries.push_back(std::move(index));
    }
    out = std::move(entries);
    return true;
  }
  static bool read_entry(Reader& r, SegmentIndex& index) {
    std::size_t at = 0;
    const bool whole = r.array([&](std::size_t i) {
      at = i + 1;
      switch (i) {
        case 0:
          return Codec<Names>::read(r, index.files) && ascending(index.files);
        case 1:
          return read_numbers(r, index.peers);
        case 2:
          return Codec<std::optional<std::int64_t>>::read(r, index.expires);
        case 3:
          return read_numbers(r, index.undelivered);
        case 4:
          return read_numbers(r, index.unread);
        default:
          return false;
      }
    });
    return whole && at == 5;
  }
  // Straight from the text: an account of a million messages has thousands. Into the
  // segments read before it when it matches them, so that its entries are not held twice.
  static bool read(Reader& r, SnapshotRecord& record) {
    std::vector<LogSegment>& segments = record.segments;
    if (!segments.empty() && elements_ahead(r) == segments.size()) {
      std::size_t i = 0;
      return r.array([&](std::size_t) {
        if (i == segments.size()) return false;
        return read_entry(r, segments[i++].index.emplace());
      });
    }
    std::vector<SegmentIndex> entries;
    const bool ok = r.array([&](std::size_t) {
      SegmentIndex index;
      if (!read_entry(r, index)) return false;
      entries.push_back(std::move(index));
      return true;
    });
    if (!ok) return false;
    record.index = std::move(entries);
    return true;
  }
  static void write(JsonWriter& w, const std::vector<LogSegment>& segments) {
    w.begin_array();
    for (const LogSegment& segment : segments) {
      const SegmentIndex& index = *segment.index;
      w.begin_array();
      Codec<Names>::write(w, index.files);
      write_numbers(w, index.peers);
      Codec<std::optional<std::int64_t>>::write(w, index.expires);
      write_numbers(w, index.undelivered);
      write_numbers(w, index.unread);
      w.end_array();
    }
    w.end_array();
  }
  // Written only when every segment has one: a segment saved without one is read at
  // start and has one from then on.
  static bool complete(const std::vector<LogSegment>& segments) {
    return !segments.empty() &&
           std::all_of(segments.begin(), segments.end(),
                       [](const LogSegment& s) { return s.index.has_value(); });
  }
};

// An array of [conversation, seq]: every message of it numbered below the seq was erased.
struct ErasedCodec {
  using Map = std::map<std::string, std::uint64_t, std::less<>>;
  static bool read(const Value& v, Map& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const Value& entry : v) {
      std::string peer;
      std::uint64_t below = 0;
      if (!entry.is_array() || entry.size() != 2 || !detail::read_string(entry[0], peer) ||
          !detail::read_u64(entry[1], below))
        return false;
      out.insert_or_assign(std::move(peer), below);
    }
    return true;
  }
  static void write(JsonWriter& w, const Map& marks) {
    w.begin_array();
    for (const auto& [peer, below] : marks) {
      w.begin_array();
      w.string(peer);
      w.u64(below);
      w.end_array();
    }
    w.end_array();
  }
};

// Either name of the log, once: a snapshot with both, or with neither, is refused.
bool read_inline_log(Reader& r, SnapshotRecord& record) {
  if (record.log_read) return false;
  record.log_read = true;
  return InlineLogCodec::read(r, record.state.log);
}

// An array of [first seq, last seq, count, file], ascending and apart; each is read as not
// loaded, until the room is set and its file read.
struct SegmentsCodec {
  static bool read(const Value& v, std::vector<LogSegment>& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const Value& entry : v) {
      LogSegment segment;
      if (!entry.is_array() || entry.size() != 4 || !detail::read_u64(entry[0], segment.first) ||
          !detail::read_u64(entry[1], segment.last) || !detail::read_u64(entry[2], segment.count) ||
          !Codec<ContentRef>::read(entry[3], segment.file))
        return false;
      if (!segment_fits(out.empty() ? nullptr : &out.back(), segment)) return false;
      out.push_back(std::move(segment));
    }
    return true;
  }
  // Straight from the text: an account of a million messages has thousands.
  static bool read(Reader& r, std::vector<LogSegment>& out) {
    out.clear();
    out.reserve(elements_ahead(r));
    return r.array([&](std::size_t) {
      LogSegment segment;
      std::size_t at = 0;
      const bool ok = r.array([&](std::size_t i) {
        at = i + 1;
        switch (i) {
          case 0:
            return r.u64(segment.first);
          case 1:
            return r.u64(segment.last);
          case 2:
            return r.u64(segment.count);
          case 3:
            return Codec<ContentRef>::read(r, segment.file);
          default:
            return false;
        }
      });
      if (!ok || at != 4 || !segment_fits(out.empty() ? nullptr : &out.back(), segment))
        return false;
      out.push_back(std::move(segment));
      return true;
    });
  }
  static void write(JsonWriter& w, const std::vector<LogSegment>& segments) {
    w.begin_array();
    for (const LogSegment& segment : segments) {
      w.begin_array();
      w.u64(segment.first);
      w.u64(segment.last);
      w.u64(segment.count);
      Codec<ContentRef>::write(w, segment.file);
      w.end_array();
    }
    w.end_array();
  }
};

// An array of [shelf, file, held file...], by ascending shelf; read as not read yet.
struct ShelvesCodec {
  static bool read(Reader& r, detail::Shelves& out) {
    out.clear();
    return r.array([&](std::size_t) {
      std::uint64_t index = 0;
      detail::Shelf shelf;
      std::size_t n = 0;
      const bool ok = r.array([&](std::size_t i) {
        ++n;
        if (i == 0) return r.u64(index);
        if (i == 1) return Codec<ContentRef>::read(r, shelf.file);
        return Codec<ContentRef>::read(r, shelf.held.emplace_back()) && !shelf.held.back().empty();
      });
      if (!ok || n < 2 || index > 0xFFFFFFFFu || shelf.file.empty() ||
          (!out.empty() && index <= out.rbegin()->first))
        return false;
      out.emplace(static_cast<std::uint32_t>(index), std::move(shelf));
      return true;
    });
  }
  static void write(JsonWriter& w, const detail::Shelves& shelves) {
    w.begin_array();
    for (const auto& [index, shelf] : shelves) {
      w.begin_array();
      w.u64(index);
      Codec<ContentRef>::write(w, shelf.file);
      for (const ContentRef& held : shelf.held)
        Codec<ContentRef>::write(w, held);
      w.end_array();
    }
    w.end_array();
  }
};

// The client under either of its names, once: a snapshot with both is refused.
bool client_once(SnapshotRecord& record) {
  if (record.client_read) return false;
  record.client_read = true;
  return true;
}

using ContactsCodec = detail::PairsCodec<Id, client::ContactCard, CardCodec>;

template <auto Member, class C = Codec<detail::MemberType<Member>>>
constexpr SnapshotField state_field(std::string_view name, Presence presence) {
  return detail::member_field<SnapshotRecord, SnapshotSource, detail::InState, Member, C>(name,
                                                                                          presence);
}

bool known_format(SnapshotRecord& record) {
  return record.format <= kStandAloneFormat;
}

using S = PersistedState;
constexpr SnapshotField kSnapshotFields[] = {
    // First, so that a newer file is told before any member it changed is read; readers
    // that predate it skip it.
    {"format", Presence::WhenSet,
     [](const Value& v, SnapshotRecord& r) {
       return detail::read_u64(v, r.format) && known_format(r);
     },
     [](JsonWriter& w, const SnapshotSource&) { w.u64(kStandAloneFormat); },
     [](const SnapshotSource& s) { return s.stands_alone; }, nullptr,
     [](Reader& r, SnapshotRecord& record) {
       return r.u64(record.format) && known_format(record);
     }},
    // Its text form is read by the snapshot's reader; this field reads the sealed blob.
    // Written whenever the peers are not on shelves, as every snapshot was before them.
    {"client_pickle", Presence::WhenSet,
     [](const Value& v, SnapshotRecord& r) {
       return client_once(r) && detail::read_bytes(v, r.client_pickle);
     },
     [](JsonWriter& w, const SnapshotSource& s) {
       w.begin_raw();
       s.client.write_pickle_text(s.key,
                                  [&](std::span<const std::uint8_t> piece) { w.raw_piece(piece); });
     },
     [](const SnapshotSource& s) { return !s.apart(); }, nullptr,
     [](Reader& r, SnapshotRecord& record) {
       return client_once(record) && r.bytes(record.client_pickle);
     }},
    // Empty while the contacts are on shelves.
    {"contacts", Presence::Required,
     [](const Value& v, SnapshotRecord& r) { return ContactsCodec::read(v, r.state.contacts); },
     [](JsonWriter& w, const SnapshotSource& s) {
       if (s.apart()) {
         w.begin_array();
         w.end_array();
       } else {
         ContactsCodec::write(w, s.state.contacts);
       }
     },
     nullptr, nullptr,
     [](Reader& r, SnapshotRecord& record) {
       return ContactsCodec::read(r, record.state.contacts);
     }},
    // A log cut into segments is written under another name, so that a build that knows no
    // segments refuses the snapshot instead of opening it without them and sweeping their
    // files; every other snapshot keeps the first format's field.
    {"log", Presence::WhenSet, nullptr,
     [](JsonWriter& w, const SnapshotSource& s) {
       InlineLogCodec::write(w, s.state.log, s.segments());
     },
     [](const SnapshotSource& s) { return s.segments().empty(); }, nullptr, read_inline_log},
    state_field<&S::seq>("seq", Presence::Required),
    state_field<&S::last_receive_ok>("last_receive_ok", Presence::Required),
    state_field<&S::muted>("muted", Presence::Optional),
    state_field<&S::blocked>("blocked", Presence::Optional),
    state_field<&S::disappearing>("disappearing", Presence::Optional),
    state_field<&S::kt_vrf_pin>("kt_vrf_pin", Presence::Optional),
    state_field<&S::kt_log_pin>("kt_log_pin", Presence::Optional),
    state_field<&S::verified>("verified", Presence::Optional),
    state_field<&S::aliases>("aliases", Presence::Optional),
    state_field<&S::my_username>("my_username", Presence::Optional),
    state_field<&S::outbox>("outbox", Presence::Optional),
    state_field<&S::send_read_receipts>("send_read_receipts", Presence::Optional),
    state_field<&S::pinned>("pinned", Presence::Optional),
    {"mls_state", Presence::Optional,
     [](const Value& v, SnapshotRecord& r) {
       return Codec<std::optional<std::vector<std::uint8_t>>>::read(v, r.mls_state);
     },
     [](JsonWriter& w, const SnapshotSource& s) {
       if (s.mls_state) {
         w.bytes(*s.mls_state);
       } else {
         w.null();
       }
     },
     nullptr, nullptr,
     [](Reader& r, SnapshotRecord& record) {
       return Codec<std::optional<std::vector<std::uint8_t>>>::read(r, record.mls_state);
     }},
    state_field<&S::groups>("groups", Presence::Optional),
    // Added after the first format, and written only while they hold something, so that
    // every other snapshot keeps the first format's eighteen fields; readers that predate
    // them skip them.
    state_field<&S::invitations, InvitationsCodec>("invitations", Presence::WhenSet),
    state_field<&S::filed_envelopes, FiledEnvelopesCodec>("filed_envelopes", Presence::WhenSet),
    state_field<&S::disappearing_from>("disappearing_from", Presence::WhenSet),
    state_field<&S::owed_receipts>("owed_receipts", Presence::WhenSet),
    state_field<&S::partial_attachments, PartialsCodec>("partial_attachments", Presence::WhenSet),
    state_field<&S::group_cards>("group_cards", Presence::WhenSet),
    state_field<&S::held_invitations, HeldInvitationsCodec>("held_invitations", Presence::WhenSet),
    state_field<&S::started_offline>("started_offline", Presence::WhenSet),
    state_field<&S::written_to>("written_to", Presence::WhenSet),
    state_field<&S::disappearing_from_peer>("disappearing_from_peer", Presence::WhenSet),
    {"unpublished_card", Presence::WhenSet,
     [](const Value& v, SnapshotRecord& r) {
       client::ContactCard card;
       if (!CardCodec::read(v, card)) return false;
       r.state.unpublished_card = std::move(card);
       return true;
     },
     [](JsonWriter& w, const SnapshotSource& s) { CardCodec::write(w, *s.state.unpublished_card); },
     [](const SnapshotSource& s) { return s.state.unpublished_card.has_value(); }, nullptr,
     [](Reader& r, SnapshotRecord& record) {
       client::ContactCard card;
       if (!CardCodec::read(r, card)) return false;
       record.state.unpublished_card = std::move(card);
       return true;
     }},
    state_field<&S::awaiting_card>("awaiting_card", Presence::WhenSet),
    state_field<&S::awaiting_sender_card>("awaiting_sender_card", Presence::WhenSet),
    state_field<&S::offline_copies>("offline_copies", Presence::WhenSet),
    state_field<&S::disappearing_peer>("disappearing_peer", Presence::WhenSet),
    {"log_segments", Presence::WhenSet,
     [](const Value& v, SnapshotRecord& r) { return SegmentsCodec::read(v, r.segments); },
     [](JsonWriter& w, const SnapshotSource& s) { SegmentsCodec::write(w, s.segments()); },
     [](const SnapshotSource& s) { return !s.segments().empty(); }, nullptr,
     [](Reader& r, SnapshotRecord& record) { return SegmentsCodec::read(r, record.segments); }},
    {"log_tail", Presence::WhenSet, nullptr,
     [](JsonWriter& w, const SnapshotSource& s) {
       InlineLogCodec::write(w, s.state.log, s.segments());
     },
     [](const SnapshotSource& s) { return !s.segments().empty(); }, nullptr, read_inline_log},
    state_field<&S::sent_texts>("sent_texts", Presence::WhenSet),
    state_field<&S::unopened_envelopes, FiledEnvelopesCodec>("unopened_envelopes",
                                                             Presence::WhenSet),
    state_field<&S::written_under>("written_under", Presence::WhenSet),
    state_field<&S::started_unheard>("started_unheard", Presence::WhenSet),
    state_field<&S::again_due>("again_due", Presence::WhenSet),
    state_field<&S::again_named>("again_named", Presence::WhenSet),
    state_field<&S::asked_again>("asked_again", Presence::WhenSet),
    state_field<&S::answered_again>("answered_again", Presence::WhenSet),
    // The client without its peers, which are on shelves with the contacts: under a name of
    // its own, so that a build that knows no shelves refuses the snapshot instead of
    // opening an account without its sessions. The snapshot's reader reads it.
    {"client", Presence::WhenSet, nullptr,
     [](JsonWriter& w, const SnapshotSource& s) {
       w.begin_raw();
       s.client.write_pickle_text_without_peers(
           s.key, [&](std::span<const std::uint8_t> piece) { w.raw_piece(piece); });
     },
     [](const SnapshotSource& s) { return s.apart(); }},
    {"peer_shelves", Presence::WhenSet, nullptr,
     [](JsonWriter& w, const SnapshotSource& s) { ShelvesCodec::write(w, *s.peer_shelves); },
     [](const SnapshotSource& s) { return s.apart() && !s.peer_shelves->empty(); }, nullptr,
     [](Reader& r, SnapshotRecord& record) { return ShelvesCodec::read(r, record.peer_shelves); }},
    {"contact_shelves", Presence::WhenSet, nullptr,
     [](JsonWriter& w, const SnapshotSource& s) { ShelvesCodec::write(w, *s.contact_shelves); },
     [](const SnapshotSource& s) { return s.apart() && !s.contact_shelves->empty(); }, nullptr,
     [](Reader& r, SnapshotRecord& record) {
       return ShelvesCodec::read(r, record.contact_shelves);
     }},
    // What the content room knows of its segments unread, and what was erased of them.
    {"log_segment_index", Presence::WhenSet,
     [](const Value& v, SnapshotRecord& r) { return SegmentIndexCodec::read(v, r.index); },
     [](JsonWriter& w, const SnapshotSource& s) { SegmentIndexCodec::write(w, s.segments()); },
     [](const SnapshotSource& s) { return SegmentIndexCodec::complete(s.segments()); }, nullptr,
     [](Reader& r, SnapshotRecord& record) { return SegmentIndexCodec::read(r, record); }},
    {"log_conversations", Presence::WhenSet,
     [](const Value& v, SnapshotRecord& r) {
       return Codec<std::vector<std::string>>::read(v, r.conversations);
     },
     [](JsonWriter& w, const SnapshotSource& s) {
       Codec<std::vector<std::string>>::write(w, s.room->conversations());
     },
     [](const SnapshotSource& s) { return SegmentIndexCodec::complete(s.segments()); }, nullptr,
     [](Reader& r, SnapshotRecord& record) {
       return Codec<std::vector<std::string>>::read(r, record.conversations);
     }},
    {"log_erased", Presence::WhenSet,
     [](const Value& v, SnapshotRecord& r) { return ErasedCodec::read(v, r.erased); },
     [](JsonWriter& w, const SnapshotSource& s) { ErasedCodec::write(w, s.room->erased()); },
     [](const SnapshotSource& s) { return s.room && !s.room->erased().empty(); }},
};
static_assert(std::size(kSnapshotFields) == 50);
constexpr const SnapshotField* kClientPickleField = &kSnapshotFields[1];
static_assert(kClientPickleField->name == "client_pickle");
constexpr std::string_view kApartClient = "client";

// The snapshot, an object, member by member: the client pickle's text form is kept as a
// view, and each other member is read by its field, straight from the text where it can,
// so the whole text never becomes one tree. Unknown members are checked and skipped; a
// repeated member is refused.
bool read_snapshot(std::string_view text, SnapshotKey key, SnapshotRecord& record) {
  Reader r(text);
  std::array<bool, std::size(kSnapshotFields)> seen{};
  const bool ok = r.object([&](std::string_view name) {
    const auto* field = std::find_if(std::begin(kSnapshotFields), std::end(kSnapshotFields),
                                     [&](const SnapshotField& f) { return f.name == name; });
    if (field == std::end(kSnapshotFields)) return r.skip();
    seen[static_cast<std::size_t>(field - std::begin(kSnapshotFields))] = true;
    const bool apart = field->name == kApartClient;
    if ((field == kClientPickleField && r.next_is_object()) || apart) {
      if (!client_once(record)) return false;
      record.apart = apart;
      // Each session keeps a wiped copy of its own text, not a view of the whole: the
      // opened snapshot, texts since deleted or expired among it, goes with the restore.
      auto client = client::OrvalinClient::read_pickle_text(r, key);
      if (!client) return false;
      record.client.emplace(std::move(*client));
      return true;
    }
    return detail::read_field(r, *field, record);
  });
  // Shelves belong to the client that leaves its peers to them.
  if (!ok || !r.finish() || !record.client_read ||
      (!record.apart && !(record.peer_shelves.empty() && record.contact_shelves.empty())))
    return false;
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (kSnapshotFields[i].presence == Presence::Required && !seen[i]) return false;
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>, AppError> AppController::to_encrypted_snapshot(
    SnapshotKey key, Content content, LeftOut* left_out) {
  // A form that holds every peer has them all read first; the log is saved as a start
  // reads it, so that an inline message a segment's range holds is written once.
  if (content == Content::Inline) read_all_parts();
  read_for_start();
  auto group_state = export_group_state(mls);
  if (!group_state) return Err{group_state.error()};

  std::optional<PersistedState> inlined;
  if (content == Content::Inline) {
    LeftOut unread;
    LeftOut& lacks = left_out ? *left_out : unread;
    inlined.emplace(room_.inline_state(*this, now_unix_s(), lacks));
    // What a shelf that could not be read holds is not in memory: the whole form lacks it.
    for (const detail::Shelves* shelves : {&peer_shelves_, &contact_shelves_})
      for (const auto& [index, shelf] : *shelves)
        if (shelf.lacks_parts()) ++lacks.shelves;
  } else {
    // The account holds the same messages, only where their bytes lie changes, as with
    // the log's segments.
    if (room_.take_inline_left()) room_.keep_inline_apart(*this);
    room_.keep_segments(log);
  }
  // A room that refuses a shelf leaves the peers and contacts inline, as every snapshot
  // kept them before shelves; the next save tries again.
  const bool apart = content == Content::Named && room_.has_store() && keep_shelves(key);
  if (!apart) read_all_parts();
  // Saved now, the account would leave out what its shelves hold.
  if (!apart && unread_shelves_key_)
    return Err{AppError::persist("the account's parts are not read yet")};
  const PersistedState& state = inlined ? *inlined : static_cast<const PersistedState&>(*this);
  const ContentRoom* room = inlined ? nullptr : &room_;
  // What the reader would refuse is not written: the account would no longer open.
  if (room) {
    const LogSegment* before = nullptr;
    for (const LogSegment& segment : room->segments()) {
      if (!segment_fits(before, segment))
        return Err{AppError::persist("a segment of the log overlaps the one before it")};
      before = &segment;
    }
  }

  // The text is sealed as it is written, one piece at a time, straight into the blob.
  std::size_t inline_bytes = 0;
  for (const auto& [from, file] : state.partial_attachments)
    for (const auto& [index, data] : file.chunks)
      inline_bytes += data.size() + 16;
  std::size_t in_segments = 0;
  if (room)
    for (const LogSegment& segment : room->segments())
      if (segment.loaded) in_segments += segment.count;
  const std::size_t inline_messages = state.log.size() - std::min(in_segments, state.log.size());
  // About a session and a card per contact, or their shelves' names.
  const std::size_t per_contact = apart ? 256 : 10240;
  client::BlobSealer sealer(
      key, 65536 + per_contact * state.contacts.size() + 320 * inline_messages + inline_bytes);
  JsonWriter w;
  w.stream_to([&](std::span<const std::uint8_t> piece) { sealer.write(piece); });
  detail::write_fields<kSnapshotFields>(
      w, SnapshotSource{client, key, *group_state, state, room, apart ? &peer_shelves_ : nullptr,
                        apart ? &contact_shelves_ : nullptr, content == Content::Inline});
  if (inlined) wipe_state(*inlined);

  // The writer's buffer is wiped when it goes.
  w.flush();
  return std::move(sealer).finish();
}

namespace detail {

// A snapshot opened where its bytes lie: the nonce, then the plaintext in place of the
// ciphertext. It lives only as long as the restore reads it, and it is wiped when it goes.
class OpenedSnapshot {
 public:
  explicit OpenedSnapshot(std::vector<std::uint8_t> bytes) noexcept
      : vector_(std::move(bytes)), bytes_(vector_) {}
  explicit OpenedSnapshot(platform::files::PageBytes bytes) noexcept
      : pages_(std::move(bytes)), bytes_(pages_.span()) {}
  OpenedSnapshot(const OpenedSnapshot&) = delete;
  OpenedSnapshot& operator=(const OpenedSnapshot&) = delete;
  // The pages wipe themselves.
  ~OpenedSnapshot() { platform::crypto::wipe(vector_); }

  // The bytes are wiped when they do not open.
  bool open(SnapshotKey key) {
    if (bytes_.size() < client::kMinBlobSize) return false;
    const std::span<std::uint8_t> sealed = bytes_.subspan(client::kBlobNonceSize);
    const std::span<std::uint8_t> plain = sealed.first(sealed.size() - client::kBlobTagSize);
    if (!platform::crypto::xchacha20poly1305::decrypt_into(
            key, bytes_.first<client::kBlobNonceSize>(), {}, sealed, plain))
      return false;
    text_ = std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size());
    return true;
  }
  std::string_view text() const noexcept { return text_; }

 private:
  std::vector<std::uint8_t> vector_;
  platform::files::PageBytes pages_;
  std::span<std::uint8_t> bytes_;
  std::string_view text_;
};

}  // namespace detail

Result<AppController, AppError> AppController::from_encrypted_snapshot(
    std::unique_ptr<client::transport::Transport> transport, std::span<const std::uint8_t> bytes,
    SnapshotKey key) {
  // The copy goes into pages of its own, as a snapshot read from its file does.
  auto copy = platform::files::PageBytes::make(bytes.size());
  if (!copy) return Err{AppError(AppError::SnapshotRestore)};
  std::copy(bytes.begin(), bytes.end(), copy->span().begin());
  return from_encrypted_snapshot(std::move(transport), std::move(*copy), key);
}

Result<AppController, AppError> AppController::from_encrypted_snapshot(
    std::unique_ptr<client::transport::Transport> transport, std::vector<std::uint8_t>&& bytes,
    SnapshotKey key) {
  return from_opened(std::move(transport),
                     std::make_shared<detail::OpenedSnapshot>(std::move(bytes)), key);
}

Result<AppController, AppError> AppController::from_encrypted_snapshot(
    std::unique_ptr<client::transport::Transport> transport, platform::files::PageBytes&& bytes,
    SnapshotKey key) {
  return from_opened(std::move(transport),
                     std::make_shared<detail::OpenedSnapshot>(std::move(bytes)), key);
}

Result<AppController, AppError> AppController::from_opened(
    std::unique_ptr<client::transport::Transport> transport,
    std::shared_ptr<detail::OpenedSnapshot> opened, SnapshotKey key) {
  const AppError failed(AppError::SnapshotRestore);
  SnapshotRecord record;
  std::optional<client::OrvalinClient> restored;
  {
    if (!opened->open(key) || !read_snapshot(opened->text(), key, record) || !record.log_read)
      return Err{known_format(record) ? failed : AppError(AppError::BackupNewer)};
    if (record.client) {
      restored = std::move(record.client);
    } else {
      auto client = client::OrvalinClient::from_encrypted_pickle(record.client_pickle, key);
      if (!client) return Err{failed};
      restored.emplace(std::move(*client));
    }
    // The opened text goes now: the rest of the restore does not need it.
    opened.reset();
  }
  std::optional<mls::MlsEngine> engine;
  if (record.mls_state) {
    auto imported = mls::MlsEngine::import_state(*record.mls_state);
    if (!imported) return Err{failed};
    engine.emplace(std::move(*imported));
  }

  AppController out(std::move(*restored), std::move(transport));
  static_cast<PersistedState&>(out) = std::move(record.state);
  detail::fix_timers_of_earlier_build(out);
  // New messages are numbered after every saved one, so none falls in a segment's range.
  if (!out.log.empty()) out.seq = std::max(out.seq, std::as_const(out.log).back().seq + 1);
  if (!record.segments.empty()) out.seq = std::max(out.seq, record.segments.back().last + 1);
  if (record.index && record.index->size() == record.segments.size())
    for (std::size_t i = 0; i < record.segments.size(); ++i)
      record.segments[i].index = std::move((*record.index)[i]);
  out.room_.restore(std::move(record.segments), std::move(record.erased),
                    std::move(record.conversations));
  // Who the user wrote to was read from the log before it was kept: read once more.
  detail::derive_written_to(out);
  out.restored_at_ = now_unix_s();
  out.mls = std::move(engine);
  out.peer_shelves_ = std::move(record.peer_shelves);
  out.contact_shelves_ = std::move(record.contact_shelves);
  for (const detail::Shelves* shelves : {&out.peer_shelves_, &out.contact_shelves_})
    for (const auto& [index, shelf] : *shelves)
      out.unread_shelves_.insert(index);
  if (!out.unread_shelves_.empty()) out.unread_shelves_key_.emplace(key);
  return out;
}

}  // namespace orvalin::app

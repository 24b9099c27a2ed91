// The encrypted application snapshot: the whole persisted state as one JSON record, sealed
// under a 32-byte key.

#include <optional>
#include <utility>

#include "json_writer.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/fatal.hpp"
#include "record_io.hpp"
#include "strict_json.hpp"

namespace orvalin::app {
namespace {

using detail::FieldReader;
using detail::JsonWriter;
using detail::Value;
using platform::crypto::SecretBytes;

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

// The record as read, before the client is restored. Its secret parts are wiped however
// the read ends.
struct SnapshotRecord {
  std::vector<std::uint8_t> client_pickle;
  std::map<Id, client::ContactCard> contacts;
  std::vector<ChatMessage> log;
  std::uint64_t seq = 0;
  bool last_receive_ok = true;
  std::set<Id> muted;
  std::set<Id> blocked;
  std::map<Id, std::uint64_t> disappearing;
  std::optional<std::vector<std::uint8_t>> kt_vrf_pin;
  std::optional<std::array<std::uint8_t, 32>> kt_log_pin;
  std::set<Id> verified;
  std::map<Id, std::string> aliases;
  std::optional<std::string> my_username;
  std::vector<OutboxEntry> outbox;
  bool send_read_receipts = true;
  std::set<Id> pinned;
  std::optional<std::vector<std::uint8_t>> mls_state;
  std::map<Id, GroupMeta> groups;
  std::map<std::pair<Id, Id>, AppController::Invitation> invitations;
  std::vector<std::array<std::uint8_t, 32>> filed_envelopes;

  SnapshotRecord() = default;
  SnapshotRecord(const SnapshotRecord&) = delete;
  SnapshotRecord& operator=(const SnapshotRecord&) = delete;
  ~SnapshotRecord() {
    platform::crypto::wipe(client_pickle);
    if (mls_state) platform::crypto::wipe(*mls_state);
    for (ChatMessage& m : log) {
      detail::wipe_string(m.text);
      detail::wipe_string(m.peer);
      if (m.att) {
        detail::wipe_string(m.att->name);
        detail::wipe_string(m.att->data_b64);
      }
    }
  }
};

// Overwrites the parsed text's strings and numbers when the read ends.
struct ScrubOnExit {
  Value& value;
  ~ScrubOnExit() { detail::scrub(value); }
};

bool read_id_set(const Value& v, std::set<Id>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const Value& element : v) {
    Id id{};
    if (!detail::read_id(element, id)) return false;
    out.insert(id);
  }
  return true;
}

// An array of [id, value] pairs; a later pair replaces an earlier one with the same id.
template <class T, class ReadValue>
bool read_pairs(const Value& v, std::map<Id, T>& out, ReadValue read_value) {
  if (!v.is_array()) return false;
  out.clear();
  for (const Value& pair : v) {
    if (!pair.is_array() || pair.size() != 2) return false;
    Id id{};
    if (!detail::read_id(pair[0], id)) return false;
    std::optional<T> value = read_value(pair[1]);
    if (!value) return false;
    out.insert_or_assign(id, std::move(*value));
  }
  return true;
}

template <class T, class ReadItem>
bool read_list(const Value& v, std::vector<T>& out, ReadItem read_item) {
  if (!v.is_array()) return false;
  out.clear();
  for (const Value& element : v) {
    std::optional<T> item = read_item(element);
    if (!item) return false;
    out.push_back(std::move(*item));
  }
  return true;
}

// An array of [inviter, group id, made, key package]; a later entry for the same inviter
// and group replaces an earlier one.
bool read_invitations(const Value& v, std::map<std::pair<Id, Id>, AppController::Invitation>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const Value& entry : v) {
    if (!entry.is_array() || entry.size() != 4) return false;
    Id inviter{};
    Id group{};
    AppController::Invitation invitation;
    if (!detail::read_id(entry[0], inviter) || !detail::read_id(entry[1], group) ||
        !detail::read_i64(entry[2], invitation.made) ||
        !detail::read_bytes(entry[3], invitation.key_package)) {
      return false;
    }
    out.insert_or_assign({inviter, group}, std::move(invitation));
  }
  return true;
}

void write_id_set(JsonWriter& w, const std::set<Id>& ids) {
  w.begin_array();
  for (const Id& id : ids)
    w.bytes(id);
  w.end_array();
}

bool read_record(const Value& root, SnapshotRecord& r) {
  const FieldReader fields[] = {
      {"client_pickle", true,
       [&](const Value& v) { return detail::read_bytes(v, r.client_pickle); }},
      {"contacts", true,
       [&](const Value& v) {
         return read_pairs(v, r.contacts,
                           [](const Value& card) -> std::optional<client::ContactCard> {
                             auto parsed = client::ContactCard::from_json(card);
                             if (!parsed) return std::nullopt;
                             return std::move(*parsed);
                           });
       }},
      {"log", true, [&](const Value& v) { return read_list(v, r.log, read_chat_message); }},
      {"seq", true, [&](const Value& v) { return detail::read_u64(v, r.seq); }},
      {"last_receive_ok", true,
       [&](const Value& v) { return detail::read_bool(v, r.last_receive_ok); }},
      {"muted", false, [&](const Value& v) { return read_id_set(v, r.muted); }},
      {"blocked", false, [&](const Value& v) { return read_id_set(v, r.blocked); }},
      {"disappearing", false,
       [&](const Value& v) {
         return read_pairs(v, r.disappearing,
                           [](const Value& secs) -> std::optional<std::uint64_t> {
                             std::uint64_t out = 0;
                             if (!detail::read_u64(secs, out)) return std::nullopt;
                             return out;
                           });
       }},
      {"kt_vrf_pin", false,
       [&](const Value& v) {
         if (v.is_null()) {
           r.kt_vrf_pin.reset();
           return true;
         }
         std::vector<std::uint8_t> pin;
         if (!detail::read_bytes(v, pin)) return false;
         r.kt_vrf_pin = std::move(pin);
         return true;
       }},
      {"kt_log_pin", false,
       [&](const Value& v) {
         if (v.is_null()) {
           r.kt_log_pin.reset();
           return true;
         }
         Id pin{};
         if (!detail::read_id(v, pin)) return false;
         r.kt_log_pin = pin;
         return true;
       }},
      {"verified", false, [&](const Value& v) { return read_id_set(v, r.verified); }},
      {"aliases", false,
       [&](const Value& v) {
         return read_pairs(v, r.aliases, [](const Value& alias) -> std::optional<std::string> {
           std::string out;
           if (!detail::read_string(alias, out)) return std::nullopt;
           return out;
         });
       }},
      {"my_username", false,
       [&](const Value& v) {
         if (v.is_null()) {
           r.my_username.reset();
           return true;
         }
         std::string name;
         if (!detail::read_string(v, name)) return false;
         r.my_username = std::move(name);
         return true;
       }},
      {"outbox", false, [&](const Value& v) { return read_list(v, r.outbox, read_outbox_entry); }},
      {"send_read_receipts", false,
       [&](const Value& v) { return detail::read_bool(v, r.send_read_receipts); }},
      {"pinned", false, [&](const Value& v) { return read_id_set(v, r.pinned); }},
      {"mls_state", false,
       [&](const Value& v) {
         if (v.is_null()) {
           r.mls_state.reset();
           return true;
         }
         std::vector<std::uint8_t> state;
         if (!detail::read_bytes(v, state)) return false;
         r.mls_state = std::move(state);
         return true;
       }},
      {"groups", false, [&](const Value& v) { return read_pairs(v, r.groups, read_group_meta); }},
      // Added after the first format; readers that predate it skip it.
      {"invitations", false, [&](const Value& v) { return read_invitations(v, r.invitations); }},
      {"filed_envelopes", false,
       [&](const Value& v) {
         if (!read_list(v, r.filed_envelopes, [](const Value& d) -> std::optional<Id> {
               Id digest{};
               if (!detail::read_id(d, digest)) return std::nullopt;
               return digest;
             }))
           return false;
         return r.filed_envelopes.size() <= AppController::kRememberedEnvelopes;
       }},
  };
  static_assert(std::size(fields) == 20);
  // The snapshot is an object; the array form of the record readers is not accepted here.
  if (!root.is_object()) return false;
  return detail::read_record(root, fields);
}

}  // namespace

Result<std::vector<std::uint8_t>, AppError> AppController::to_encrypted_snapshot(
    SnapshotKey key) const {
  auto group_state = export_group_state(mls);
  if (!group_state) return Err{group_state.error()};

  JsonWriter w;
  std::optional<client::BlobSealer> sealer;
  {
    std::vector<std::uint8_t> pickle = client.to_encrypted_pickle(key);
    // The text is sealed as it is written, one piece at a time, straight into the blob;
    // the blob's nonce is drawn after the pickle's, as when the whole text was sealed.
    sealer.emplace(key, 65536 + 4 * pickle.size() + 320 * log.size());
    w.stream_to([&](std::span<const std::uint8_t> piece) { sealer->write(piece); });
    w.begin_object();
    w.key("client_pickle");
    w.bytes(pickle);
    platform::crypto::wipe(pickle);
  }
  w.key("contacts");
  w.begin_array();
  for (const auto& [id, card] : contacts) {
    w.begin_array();
    w.bytes(id);
    w.raw_value(card.to_json());
    w.end_array();
  }
  w.end_array();
  w.key("log");
  w.begin_array();
  for (const ChatMessage& m : log)
    detail::write_record(w, m);
  w.end_array();
  w.key("seq");
  w.u64(seq);
  w.key("last_receive_ok");
  w.boolean(last_receive_ok);
  w.key("muted");
  write_id_set(w, muted);
  w.key("blocked");
  write_id_set(w, blocked);
  w.key("disappearing");
  w.begin_array();
  for (const auto& [id, secs] : disappearing) {
    w.begin_array();
    w.bytes(id);
    w.u64(secs);
    w.end_array();
  }
  w.end_array();
  w.key("kt_vrf_pin");
  if (kt_vrf_pin) {
    w.bytes(*kt_vrf_pin);
  } else {
    w.null();
  }
  w.key("kt_log_pin");
  if (kt_log_pin) {
    w.bytes(*kt_log_pin);
  } else {
    w.null();
  }
  w.key("verified");
  write_id_set(w, verified);
  w.key("aliases");
  w.begin_array();
  for (const auto& [id, alias] : aliases) {
    w.begin_array();
    w.bytes(id);
    w.string(alias);
    w.end_array();
  }
  w.end_array();
  w.key("my_username");
  if (my_username) {
    w.string(*my_username);
  } else {
    w.null();
  }
  w.key("outbox");
  w.begin_array();
  for (const OutboxEntry& e : outbox)
    detail::write_record(w, e);
  w.end_array();
  w.key("send_read_receipts");
  w.boolean(send_read_receipts);
  w.key("pinned");
  write_id_set(w, pinned);
  w.key("mls_state");
  if (*group_state) {
    w.bytes(**group_state);
  } else {
    w.null();
  }
  w.key("groups");
  w.begin_array();
  for (const auto& [id, group] : groups) {
    w.begin_array();
    w.bytes(id);
    detail::write_record(w, group);
    w.end_array();
  }
  w.end_array();
  // Written only while an invitation waits for its Welcome, so that every other snapshot
  // keeps the first format's eighteen fields.
  if (!invitations.empty()) {
    w.key("invitations");
    w.begin_array();
    for (const auto& [key, invitation] : invitations) {
      w.begin_array();
      w.bytes(key.first);
      w.bytes(key.second);
      w.i64(invitation.made);
      w.bytes(invitation.key_package);
      w.end_array();
    }
    w.end_array();
  }
  // Written only once something was received, like the invitations.
  if (!filed_envelopes.empty()) {
    w.key("filed_envelopes");
    w.begin_array();
    for (const auto& digest : filed_envelopes)
      w.bytes(digest);
    w.end_array();
  }
  w.end_object();

  // The writer's buffer is wiped when it goes.
  w.flush();
  return std::move(*sealer).finish();
}

Result<AppController, AppError> AppController::from_encrypted_snapshot(
    std::unique_ptr<client::transport::Transport> transport, std::span<const std::uint8_t> bytes,
    SnapshotKey key) {
  const AppError failed(AppError::SnapshotRestore);
  SnapshotRecord record;
  {
    // The plaintext buffer is wiped when it goes, whether or not it read.
    auto plaintext = client::open_blob(key, bytes);
    if (!plaintext) return Err{failed};
    const std::string_view text(reinterpret_cast<const char*>(plaintext->data()),
                                plaintext->size());
    auto parsed = detail::parse_marked(text);
    if (!parsed) return Err{failed};
    ScrubOnExit scrub{*parsed};
    if (!read_record(*parsed, record)) return Err{failed};
  }

  auto restored = client::OrvalinClient::from_encrypted_pickle(record.client_pickle, key);
  if (!restored) return Err{failed};
  std::optional<mls::MlsEngine> engine;
  if (record.mls_state) {
    auto imported = mls::MlsEngine::import_state(*record.mls_state);
    if (!imported) return Err{failed};
    engine.emplace(std::move(*imported));
  }

  AppController out(std::move(*restored), std::move(transport));
  out.contacts = std::move(record.contacts);
  out.log = std::move(record.log);
  out.seq = record.seq;
  out.last_receive_ok = record.last_receive_ok;
  out.muted = std::move(record.muted);
  out.blocked = std::move(record.blocked);
  out.disappearing = std::move(record.disappearing);
  out.kt_vrf_pin = std::move(record.kt_vrf_pin);
  out.kt_log_pin = record.kt_log_pin;
  out.verified = std::move(record.verified);
  out.aliases = std::move(record.aliases);
  out.my_username = std::move(record.my_username);
  out.outbox = std::move(record.outbox);
  out.send_read_receipts = record.send_read_receipts;
  out.pinned = std::move(record.pinned);
  out.groups = std::move(record.groups);
  out.invitations = std::move(record.invitations);
  out.filed_envelopes = std::move(record.filed_envelopes);
  out.restored_at_ = now_unix_s();
  out.mls = std::move(engine);
  return out;
}

}  // namespace orvalin::app

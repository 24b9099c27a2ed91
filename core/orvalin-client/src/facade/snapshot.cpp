// The client pickle: the facade's secret state as one compact JSON object (ClientSnapshot),
// sealed under the caller's key.
//
//   {"identity":[32],"device":[32],"inbound_pq_seed":null|[64],"account_pickle":"...",
//    "sessions":[[[32 id],session],...],"peer_device":[[[32 id],[32 key]],...],
//    "retired_pq":[[[64 seed],retired_at],...],"peer_olm":[[[32 id],[32 key]],...],
//    "previous_sessions":[[[32 id],session],...],
//    "older_sessions":[[[32 id],session],...],
//    "uploaded":null|[32 one-time key],"taking_over":bool,"replaced":bool,
//    "kept_cards":[[[64 seed],null|[32 one-time key],null|replaced_at,used,directory,
//                   [[16 digest],...]],...]}
//
// Each [n] is a byte string of n bytes, written in base64; earlier versions wrote arrays of
// numbers, which are still read. A session is its text form (an object; the blob around it
// seals it); earlier versions wrote its sealed pickle as a byte string, which is still read.
//
// A record that keeps the peers apart writes the pickle with its five members of peers
// ("sessions", "peer_device", "peer_olm", "previous_sessions", "older_sessions") empty, and
// each group of peers as an object of those five alone, in the same forms.
//
// "retired_pq", "peer_olm", "previous_sessions", "kept_cards" and "older_sessions" came
// later; readers that do not know them skip them, and this reader takes their absence as
// empty. "previous_sessions" holds the newest replaced session of each peer, as readers
// that keep only one expect; "older_sessions" the further ones, newest first. "uploaded",
// "taking_over" and "replaced" tell this copy of the account from others: the card it
// last put in the directory, whether it was restored from a backup and has not put one
// there since, and whether another copy has replaced it. "kept_cards"
// holds every published card's keys still kept, oldest first, with the digests of the
// first messages each accepted; where it is present it replaces "inbound_pq_seed" and
// "retired_pq", which are still written (the newest unused key, the replaced unused ones)
// for readers that know only those.

#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <utility>

#include "clock.hpp"
#include "orvalin/client/client.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "orvalin/platform/json/write.hpp"

namespace orvalin::client {

namespace json = platform::json;
namespace crypto = platform::crypto;
namespace pq = session::pq_ratchet;

namespace {

// The JSON text is built straight into wiped storage: it spells out every secret.
// With a sink, the text goes there in pieces instead.
class SecretWriter {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  explicit SecretWriter(const Sink* sink = nullptr) : sink_(sink) {}
  void raw(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    if (sink_ != nullptr && out_.size() >= kPiece) flush();
  }
  void raw(std::span<const std::uint8_t> text) {
    raw(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  }
  void flush() {
    if (sink_ == nullptr || out_.empty()) return;
    (*sink_)(out_);
    crypto::wipe(out_);
    out_.clear();
  }
  void integer(std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    ORVALIN_ASSERT(r.ec == std::errc(), "the client snapshot serializes");
    raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  void bytes(std::span<const std::uint8_t> b) { json::append_byte_string(out_, b); }
  void key(std::string_view name, bool first = false) {
    if (!first) raw(",");
    raw("\"");
    raw(name);
    raw("\":");
  }
  crypto::SecretBytes& text() { return out_; }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 16;
  const Sink* sink_;
  crypto::SecretBytes out_;
};

// A session as read: from its text form, kept as a view into the text being read, or the
// sealed pickle earlier versions wrote, opened once the whole pickle has been read.
struct StoredSession {
  std::optional<pq::HybridRatchetSession> session;
  std::vector<std::uint8_t> sealed;
};
using StoredSessions = std::vector<std::pair<keys::AccountId, StoredSession>>;

}  // namespace

namespace detail {

struct StoredPeers {
  StoredSessions sessions;
  std::vector<std::pair<keys::AccountId, keys::DevicePublicKey>> peer_device;
  std::vector<std::pair<keys::AccountId, std::array<std::uint8_t, 32>>> peer_olm;
  StoredSessions previous_sessions;
  StoredSessions older_sessions;
};

}  // namespace detail

namespace {

struct ClientSnapshot {
  crypto::SecretArray<32> identity;
  crypto::SecretArray<32> device;
  std::optional<crypto::SecretBytes> inbound_pq_seed;
  std::string account_pickle;
  detail::StoredPeers peers;
  std::vector<std::pair<crypto::SecretBytes, std::int64_t>> retired_pq;
  std::optional<std::array<std::uint8_t, 32>> uploaded;
  bool taking_over = false;
  bool replaced = false;
  struct Card {
    crypto::SecretBytes seed;
    std::optional<std::array<std::uint8_t, 32>> one_time_key;
    std::optional<std::int64_t> replaced_at;
    bool used = false;
    bool directory = false;
    std::vector<std::array<std::uint8_t, kFirstMessageDigestSize>> accepted;
  };
  std::optional<std::vector<Card>> kept_cards;
};

// One element of "kept_cards": an array of its six fields.
bool read_card(json::Reader& r, ClientSnapshot::Card& card) {
  std::size_t n = 0;
  const bool ok = r.array([&](std::size_t i) {
    ++n;
    switch (i) {
      case 0:
        return r.bytes(card.seed);
      case 1:
        if (r.next_is_null()) return r.null();
        return r.bytes(std::span(card.one_time_key.emplace()));
      case 2:
        if (r.next_is_null()) return r.null();
        return r.i64(card.replaced_at.emplace());
      case 3:
        return r.boolean(card.used);
      case 4:
        return r.boolean(card.directory);
      case 5:
        return r.array([&](std::size_t) {
          return card.accepted.size() < kMaxFirstMessagesPerCard &&
                 r.bytes(std::span(card.accepted.emplace_back()));
        });
      default:
        return false;
    }
  });
  return ok && n == 6;
}

// An array of two-element arrays; read_pair(i) reads element i of each.
template <class ReadPair>
bool read_pairs(json::Reader& r, ReadPair read_pair) {
  return r.array([&](std::size_t) {
    std::size_t n = 0;
    const bool ok = r.array([&](std::size_t i) {
      ++n;
      return i < 2 && read_pair(i);
    });
    return ok && n == 2;
  });
}

// Where a session's text is read and checked: its key, and what keeps the text alive.
struct SessionText {
  BlobKey key;
  const std::shared_ptr<const void>& owner;
};

bool read_sessions(json::Reader& r, StoredSessions& out, const SessionText& from) {
  return read_pairs(r, [&](std::size_t i) {
    if (i == 0) return r.bytes(std::span(out.emplace_back().first));
    auto& stored = out.back().second;
    if (!r.next_is_object()) return r.bytes(stored.sealed);
    auto session = pq::HybridRatchetSession::read_pickle_text(r, from.key, from.owner);
    if (!session) return false;
    stored.session.emplace(std::move(session).value());
    return true;
  });
}

Result<pq::HybridRatchetSession, session::SessionError> restore_session(StoredSession& stored,
                                                                        BlobKey key) {
  if (stored.session) return std::move(*stored.session);
  return pq::HybridRatchetSession::from_encrypted_pickle(stored.sealed, key);
}

template <class Pairs>
bool read_key_pairs(json::Reader& r, Pairs& out) {
  return read_pairs(r, [&](std::size_t i) {
    if (i == 0) return r.bytes(std::span(out.emplace_back().first));
    return r.bytes(std::span(out.back().second));
  });
}

constexpr std::string_view kFields[] = {
    "identity",       "device",     "inbound_pq_seed", "account_pickle",    "sessions",
    "peer_device",    "retired_pq", "peer_olm",        "previous_sessions", "kept_cards",
    "older_sessions", "uploaded",   "taking_over",     "replaced"};
// The first six, in this order, are also the record's array form.
constexpr std::size_t kArrayFields = 6;

// Read straight from the text into wiped storage: the secrets never become parsed nodes.
// One value of r; the caller checks what follows it.
std::optional<ClientSnapshot> read_snapshot(json::Reader& r, const SessionText& from) {
  ClientSnapshot s;
  bool seen[std::size(kFields)] = {};
  const auto read_field = [&](std::size_t i) {
    seen[i] = true;
    switch (i) {
      case 0:
        return r.bytes(std::span(s.identity.data(), 32));
      case 1:
        return r.bytes(std::span(s.device.data(), 32));
      case 2:
        if (r.next_is_null()) return r.null();
        return r.bytes(s.inbound_pq_seed.emplace());
      case 3:
        return r.string(s.account_pickle);
      case 4:
        return read_sessions(r, s.peers.sessions, from);
      case 5:
        return read_key_pairs(r, s.peers.peer_device);
      case 6:
        return read_pairs(r, [&](std::size_t k) {
          if (k == 0) return r.bytes(s.retired_pq.emplace_back().first);
          return r.i64(s.retired_pq.back().second);
        });
      case 7:
        return read_key_pairs(r, s.peers.peer_olm);
      case 8:
        return read_sessions(r, s.peers.previous_sessions, from);
      case 10:
        return read_sessions(r, s.peers.older_sessions, from);
      case 11:
        if (r.next_is_null()) return r.null();
        return r.bytes(std::span(s.uploaded.emplace()));
      case 12:
        return r.boolean(s.taking_over);
      case 13:
        return r.boolean(s.replaced);
      default: {
        auto& cards = s.kept_cards.emplace();
        return r.array([&](std::size_t) { return read_card(r, cards.emplace_back()); });
      }
    }
  };
  bool ok;
  if (r.next_is_array()) {
    std::size_t n = 0;
    ok = r.array([&](std::size_t i) {
      ++n;
      return i < kArrayFields && read_field(i);
    });
    ok = ok && n == kArrayFields;
  } else {
    ok = r.object([&](std::string_view key) {
      const auto* field = std::find(std::begin(kFields), std::end(kFields), key);
      if (field == std::end(kFields)) return r.skip();
      return read_field(static_cast<std::size_t>(field - std::begin(kFields)));
    });
  }
  if (!ok) return std::nullopt;
  if (!seen[0] || !seen[1] || !seen[3] || !seen[4] || !seen[5]) return std::nullopt;
  return s;
}

// A text of peers' parts: the pickle's members of peers, each optional, nothing else
// taken. One value of r; the caller checks what follows it.
bool read_parts(json::Reader& r, detail::StoredPeers& out, const SessionText& from) {
  return r.object([&](std::string_view key) {
    if (key == kFields[4]) return read_sessions(r, out.sessions, from);
    if (key == kFields[5]) return read_key_pairs(r, out.peer_device);
    if (key == kFields[7]) return read_key_pairs(r, out.peer_olm);
    if (key == kFields[8]) return read_sessions(r, out.previous_sessions, from);
    if (key == kFields[10]) return read_sessions(r, out.older_sessions, from);
    return r.skip();
  });
}

// Which peers' parts a text holds: every peer, none, or those listed.
struct PeerFilter {
  enum class Which { All, None, Listed } which;
  std::span<const keys::AccountId> listed{};
  bool has(const keys::AccountId& peer) const {
    if (which != Which::Listed) return which == Which::All;
    return std::ranges::binary_search(listed, peer);
  }
};

// The pickle's members of peers, in the pickle's order, each behind its key; `between`
// writes what the pickle keeps between them.
void write_peers(SecretWriter& w, BlobKey key, const PeerFilter& only,
                 const std::map<keys::AccountId, pq::HybridRatchetSession>& sessions,
                 const std::map<keys::AccountId, std::vector<pq::HybridRatchetSession>>& replaced,
                 const std::map<keys::AccountId, keys::DevicePublicKey>& devices,
                 const std::map<keys::AccountId, std::array<std::uint8_t, 32>>& olm, bool opening,
                 const std::function<void(std::size_t before)>& between) {
  // One [id, session] entry of a list.
  const auto write_session = [&](bool& first, const keys::AccountId& peer,
                                 const pq::HybridRatchetSession& session) {
    w.raw(first ? "[" : ",[");
    first = false;
    w.bytes(peer);
    w.raw(",");
    w.raw(session.pickle_text(key));
    w.raw("]");
  };
  // Each peer's replaced sessions from `from` up to `to`.
  const auto write_replaced = [&](std::size_t from, std::size_t to) {
    w.raw("[");
    bool first = true;
    for (const auto& [peer, list] : replaced)
      if (only.has(peer))
        for (std::size_t i = from; i < std::min(to, list.size()); ++i)
          write_session(first, peer, list[i]);
    w.raw("]");
  };
  const auto write_keys = [&](const auto& map) {
    w.raw("[");
    bool first = true;
    for (const auto& [peer, bytes] : map) {
      if (!only.has(peer)) continue;
      w.raw(first ? "[" : ",[");
      first = false;
      w.bytes(peer);
      w.raw(",");
      w.bytes(bytes);
      w.raw("]");
    }
    w.raw("]");
  };
  w.key(kFields[4], opening);
  w.raw("[");
  bool first = true;
  for (const auto& [peer, session] : sessions)
    if (only.has(peer)) write_session(first, peer, session);
  w.raw("]");
  w.key(kFields[5]);
  write_keys(devices);
  between(6);
  w.key(kFields[7]);
  write_keys(olm);
  w.key(kFields[8]);
  write_replaced(0, 1);
  between(9);
  w.key(kFields[10]);
  write_replaced(1, kMaxReplacedSessions);
}

}  // namespace

std::vector<std::uint8_t> OrvalinClient::to_encrypted_pickle(BlobKey key) const {
  // Sealed as it is written, so that its plaintext is never held whole.
  BlobSealer sealer(key, 8192 + 6144 * (sessions_.size() + previous_sessions_.size()));
  const SecretWriter::Sink sink = [&](std::span<const std::uint8_t> piece) { sealer.write(piece); };
  write_pickle_text(key, sink);
  return std::move(sealer).finish();
}

void OrvalinClient::write_pickle_text(
    BlobKey key, const std::function<void(std::span<const std::uint8_t>)>& sink) const {
  write_text(key, sink, true);
}

void OrvalinClient::write_pickle_text_without_peers(
    BlobKey key, const std::function<void(std::span<const std::uint8_t>)>& sink) const {
  write_text(key, sink, false);
}

void OrvalinClient::write_text(BlobKey key,
                               const std::function<void(std::span<const std::uint8_t>)>& sink,
                               bool with_peers) const {
  SecretWriter w(&sink);
  w.raw("{");
  w.key("identity", true);
  w.bytes(identity_.secret_bytes().span());
  w.key("device");
  w.bytes(device_.secret_bytes().span());
  w.key("inbound_pq_seed");
  if (const auto* newest = inbound_pq())
    w.bytes(newest->to_secret_bytes().span());
  else
    w.raw("null");
  w.key("account_pickle");
  w.raw(json::dump(json::Value(account_.to_encrypted_pickle(key))));
  const auto between = [&](std::size_t before) {
    bool first = true;
    if (before == 6) {
      w.key("retired_pq");
      w.raw("[");
      for (const auto& card : kept_) {
        if (!card.replaced_at || card.used) continue;
        w.raw(first ? "[" : ",[");
        first = false;
        w.bytes(card.pair.to_secret_bytes().span());
        w.raw(",");
        w.integer(*card.replaced_at);
        w.raw("]");
      }
      w.raw("]");
      return;
    }
    w.key("kept_cards");
    w.raw("[");
    for (const auto& card : kept_) {
      w.raw(first ? "[" : ",[");
      first = false;
      w.bytes(card.pair.to_secret_bytes().span());
      w.raw(",");
      if (card.one_time_key)
        w.bytes(*card.one_time_key);
      else
        w.raw("null");
      w.raw(",");
      if (card.replaced_at)
        w.integer(*card.replaced_at);
      else
        w.raw("null");
      w.raw(card.used ? ",true" : ",false");
      w.raw(card.directory ? ",true,[" : ",false,[");
      for (std::size_t i = 0; i < card.accepted.size(); ++i) {
        if (i > 0) w.raw(",");
        w.bytes(card.accepted[i]);
      }
      w.raw("]]");
    }
    w.raw("]");
  };
  write_peers(w, key, {with_peers ? PeerFilter::Which::All : PeerFilter::Which::None}, sessions_,
              previous_sessions_, peer_device_, peer_olm_, false, between);
  w.key("uploaded");
  if (uploaded_)
    w.bytes(*uploaded_);
  else
    w.raw("null");
  w.raw(taking_over_ ? ",\"taking_over\":true" : ",\"taking_over\":false");
  w.raw(replaced_ ? ",\"replaced\":true" : ",\"replaced\":false");
  w.raw("}");
  w.flush();
}

void OrvalinClient::peer_stamps(
    const std::function<void(const keys::AccountId&, std::span<const std::uint8_t>)>& each) const {
  // The maps are each in id order: walked side by side, each peer once.
  std::vector<std::uint8_t> stamp;
  auto session = sessions_.begin();
  auto replaced = previous_sessions_.begin();
  auto device = peer_device_.begin();
  auto olm = peer_olm_.begin();
  const auto put_version = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
      stamp.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (;;) {
    const keys::AccountId* next = nullptr;
    const auto consider = [&](const auto& it, const auto& map) {
      if (it != map.end() && (next == nullptr || it->first < *next)) next = &it->first;
    };
    consider(session, sessions_);
    consider(replaced, previous_sessions_);
    consider(device, peer_device_);
    consider(olm, peer_olm_);
    if (next == nullptr) return;
    const keys::AccountId peer = *next;
    stamp.clear();
    // Each part behind a mark of its own, so that no two sets of parts give one stamp.
    if (session != sessions_.end() && session->first == peer) {
      stamp.push_back('s');
      put_version(session->second.version());
      ++session;
    }
    if (replaced != previous_sessions_.end() && replaced->first == peer) {
      stamp.push_back('r');
      put_version(replaced->second.size());
      for (const auto& old : replaced->second)
        put_version(old.version());
      ++replaced;
    }
    if (device != peer_device_.end() && device->first == peer) {
      stamp.push_back('d');
      stamp.insert(stamp.end(), device->second.begin(), device->second.end());
      ++device;
    }
    if (olm != peer_olm_.end() && olm->first == peer) {
      stamp.push_back('o');
      stamp.insert(stamp.end(), olm->second.begin(), olm->second.end());
      ++olm;
    }
    each(peer, stamp);
  }
}

void OrvalinClient::write_peer_parts(
    BlobKey key, std::span<const keys::AccountId> peers,
    const std::function<void(std::span<const std::uint8_t>)>& sink) const {
  ORVALIN_ASSERT(std::ranges::is_sorted(peers), "the peers whose parts are written are in order");
  SecretWriter w(&sink);
  w.raw("{");
  write_peers(w, key, {PeerFilter::Which::Listed, peers}, sessions_, previous_sessions_,
              peer_device_, peer_olm_, true, [](std::size_t) {});
  w.raw("}");
  w.flush();
}

Result<void, ClientError> OrvalinClient::read_peer_parts(std::string_view text, BlobKey key,
                                                         std::shared_ptr<const void> owner) {
  detail::StoredPeers stored;
  json::Reader r(text);
  if (!read_parts(r, stored, SessionText{key, owner}) || !r.finish())
    return Err(ClientError::PickleInvalid);
  return take_peers(stored, key);
}

Result<void, ClientError> OrvalinClient::take_peers(detail::StoredPeers& stored, BlobKey key) {
  constexpr auto kInvalid = ClientError::PickleInvalid;
  for (auto& [peer, kept] : stored.sessions) {
    auto session = restore_session(kept, key);
    if (!session) return Err(kInvalid);
    sessions_.insert_or_assign(peer, std::move(session).value());
  }
  for (const auto& [peer, device_pub] : stored.peer_device)
    peer_device_[peer] = device_pub;
  for (const auto& [peer, olm] : stored.peer_olm)
    peer_olm_[peer] = olm;
  // One newest replaced session per peer (of several, the last), then the older ones.
  for (auto& [peer, kept] : stored.previous_sessions) {
    auto session = restore_session(kept, key);
    if (!session) return Err(kInvalid);
    auto& replaced = previous_sessions_[peer];
    replaced.clear();
    replaced.push_back(std::move(session).value());
  }
  for (auto& [peer, kept] : stored.older_sessions) {
    auto session = restore_session(kept, key);
    if (!session) return Err(kInvalid);
    auto& replaced = previous_sessions_[peer];
    if (replaced.size() < kMaxReplacedSessions) replaced.push_back(std::move(session).value());
  }
  return {};
}

Result<OrvalinClient, ClientError> OrvalinClient::from_encrypted_pickle(Bytes pickle, BlobKey key) {
  auto plaintext = open_blob(key, pickle);
  if (!plaintext) return Err(ClientError::PickleInvalid);
  // The plaintext is wiped when it goes.
  return from_pickle_text(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()), key);
}

Result<OrvalinClient, ClientError> OrvalinClient::from_pickle_text(
    std::string_view text, BlobKey key, std::shared_ptr<const void> owner) {
  json::Reader r(text);
  auto client = read_pickle_text(r, key, std::move(owner));
  if (!client || !r.finish()) return Err(ClientError::PickleInvalid);
  return client;
}

Result<OrvalinClient, ClientError> OrvalinClient::read_pickle_text(
    json::Reader& r, BlobKey key, std::shared_ptr<const void> owner) {
  constexpr auto kInvalid = ClientError::PickleInvalid;
  auto snapshot = read_snapshot(r, SessionText{key, owner});
  if (!snapshot) return Err(kInvalid);

  auto identity = keys::IdentityKeyPair::from_secret_bytes(snapshot->identity.span());
  auto device = keys::DeviceKeyPair::from_secret_bytes(snapshot->device.span());
  auto account = session::LocalSessionAccount::from_encrypted_pickle(snapshot->account_pickle, key);
  if (!account) return Err(kInvalid);
  OrvalinClient client(std::move(account).value(), std::move(identity), std::move(device));
  if (auto taken = client.take_peers(snapshot->peers, key); !taken) return Err(taken.error());
  const auto pair_of = [](const crypto::SecretBytes& seed) {
    return keys::MlKemKeyPair::from_secret_bytes(seed);
  };
  // The earlier form's keys are read even beside the kept cards: a damaged one is a
  // damaged pickle.
  std::vector<KeptCard> earlier;
  for (const auto& [seed, retired_at] : snapshot->retired_pq) {
    auto pair = pair_of(seed);
    if (!pair) return Err(kInvalid);
    earlier.push_back(
        KeptCard{std::move(pair).value(), std::nullopt, retired_at, false, false, {}});
  }
  if (snapshot->inbound_pq_seed) {
    auto pair = pair_of(*snapshot->inbound_pq_seed);
    if (!pair) return Err(kInvalid);
    earlier.push_back(
        KeptCard{std::move(pair).value(), std::nullopt, std::nullopt, false, false, {}});
  }
  if (snapshot->kept_cards) {
    for (const auto& card : *snapshot->kept_cards) {
      auto pair = pair_of(card.seed);
      if (!pair) return Err(kInvalid);
      client.kept_.push_back(KeptCard{std::move(pair).value(), card.one_time_key, card.replaced_at,
                                      card.used, card.directory, card.accepted});
    }
  } else {
    // Written before cards were kept whole: replaced keys, then the newest unused one.
    client.kept_ = std::move(earlier);
  }
  client.uploaded_ = snapshot->uploaded;
  client.taking_over_ = snapshot->taking_over;
  client.replaced_ = snapshot->replaced;
  client.drop_expired_keys(detail::now_unix_s());
  return client;
}

}  // namespace orvalin::client

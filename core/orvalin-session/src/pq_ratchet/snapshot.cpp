// The ratchet snapshot's JSON, byte strings in base64 (arrays of numbers, as earlier
// versions wrote them, are still read). The text is written by hand into wiped storage rather than
// through a JSON value and dump(), whose nodes and growing string would leave copies of
// the root, the seed and every stored key in freed memory. It is read by the strict pull
// reader straight into the snapshot's own wiped fields.

#include <algorithm>
#include <charconv>
#include <string_view>

#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "orvalin/platform/json/write.hpp"
#include "orvalin/session/pq_ratchet.hpp"

namespace orvalin::session::pq_ratchet {

namespace json = platform::json;

namespace {

constexpr auto kInvalid = SessionError::PickleInvalid;

class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  Writer& raw(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
  }
  Writer& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    raw(name);
    return raw("\":");
  }
  Writer& number(std::uint64_t v) {
    char buf[20];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.insert(out_.end(), buf, end);
    platform::crypto::wipe(buf, sizeof buf);
    return *this;
  }
  Writer& bytes(Bytes b) {
    json::append_byte_string(out_, b);
    return *this;
  }
  Writer& open() {
    out_.push_back('{');
    first_ = true;
    return *this;
  }
  Writer& close() {
    out_.push_back('}');
    first_ = false;
    return *this;
  }
  SecretBytes take() { return std::move(out_); }

 private:
  SecretBytes out_;
  bool first_ = true;
};

bool read_u32(json::Reader& r, std::uint32_t& out) {
  std::uint64_t n = 0;
  if (!r.u64(n) || n > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// A record by name (unknown members skipped), or its values in key order when it is given
// as an array of exactly as many; read_field(i) reads field i. Which fields were there
// goes to seen.
template <std::size_t N, class ReadField>
bool read_record(json::Reader& r, const std::array<std::string_view, N>& names,
                 std::array<bool, N>& seen, ReadField read_field) {
  if (r.next_is_array()) {
    std::size_t n = 0;
    const bool ok = r.array([&](std::size_t i) {
      ++n;
      if (i >= N) return false;
      seen[i] = true;
      return read_field(i);
    });
    return ok && n == N;
  }
  return r.object([&](std::string_view key) {
    const auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) return r.skip();
    const auto i = static_cast<std::size_t>(it - names.begin());
    seen[i] = true;
    return read_field(i);
  });
}

bool all(std::span<const bool> seen) {
  return std::find(seen.begin(), seen.end(), false) == seen.end();
}

// A value that may be null: null leaves out empty, anything else is read into it.
template <class T, class Read>
bool optional_value(json::Reader& r, std::optional<T>& out, Read read) {
  out.reset();
  if (r.next_is_null()) return r.null();
  return read(out.emplace());
}

constexpr std::array<std::string_view, 9> kSnapshotKeys = {
    "root", "self_kp_seed",    "peer_pub", "need_send_ratchet", "send",
    "recv", "prev_send_count", "skipped",  "skip_seq"};
constexpr std::array<std::string_view, 4> kSendKeys = {"chain_key", "index", "epoch_pub",
                                                       "epoch_ct"};
constexpr std::array<std::string_view, 3> kRecvKeys = {"chain_key", "index", "epoch_id"};

// By name, epoch_pub may be left out (see to_json).
bool read_send(json::Reader& r, SendChainSnap& c) {
  std::array<bool, 4> seen{};
  const bool ok = read_record(r, kSendKeys, seen, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.bytes(c.chain_key.span());
      case 1:
        return read_u32(r, c.index);
      case 2:
        return r.bytes(c.epoch_pub);
      default:
        return r.bytes(c.epoch_ct);
    }
  });
  return ok && seen[0] && seen[1] && seen[3];
}

bool read_recv(json::Reader& r, RecvChainSnap& c) {
  std::array<bool, 3> seen{};
  return read_record(r, kRecvKeys, seen,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           return r.bytes(c.chain_key.span());
                         case 1:
                           return read_u32(r, c.index);
                         default:
                           return r.bytes(std::span(c.epoch_id));
                       }
                     }) &&
         all(seen);
}

// [epoch id, index, message key, seq]: always the array form.
bool read_skipped(json::Reader& r, SkippedKeySnap& e) {
  std::size_t n = 0;
  const bool ok = r.array([&](std::size_t i) {
    ++n;
    switch (i) {
      case 0:
        return r.bytes(std::span(e.epoch_id));
      case 1:
        return read_u32(r, e.index);
      case 2:
        return r.bytes(e.message_key.span());
      case 3:
        return r.u64(e.seq);
      default:
        return false;
    }
  });
  return ok && n == 4;
}

// Read straight from the text into wiped storage: the secrets never become parsed nodes.
Result<RatchetSnapshot, SessionError> read_snapshot(json::Reader& r) {
  RatchetSnapshot s;
  std::array<bool, 9> seen{};
  const bool ok = read_record(r, kSnapshotKeys, seen, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.bytes(s.root.span());
      case 1:
        return optional_value(r, s.self_kp_seed, [&](SecretBytes& b) { return r.bytes(b); });
      case 2:
        return optional_value(r, s.peer_pub,
                              [&](std::vector<std::uint8_t>& b) { return r.bytes(b); });
      case 3:
        return r.boolean(s.need_send_ratchet);
      case 4:
        return optional_value(r, s.send, [&](SendChainSnap& c) { return read_send(r, c); });
      case 5:
        return optional_value(r, s.recv, [&](RecvChainSnap& c) { return read_recv(r, c); });
      case 6:
        return read_u32(r, s.prev_send_count);
      case 7:
        s.skipped.clear();
        return r.array([&](std::size_t) { return read_skipped(r, s.skipped.emplace_back()); });
      default:
        return r.u64(s.skip_seq);
    }
  });
  // root, need_send_ratchet, prev_send_count, skipped and skip_seq must be there.
  if (!ok || !r.finish() || !seen[0] || !seen[3] || !seen[6] || !seen[7] || !seen[8])
    return Err(kInvalid);
  return s;
}

}  // namespace

SecretBytes RatchetSnapshot::to_json(bool seed_names_epoch) const {
  std::size_t byte_values = 32 + 64 + 1184 + 1184 + 1088 + 3 * 32 + skipped.size() * 64;
  Writer w(byte_values * 4 / 3 + 24 * skipped.size() + 512);
  w.open();
  w.key("root").bytes(root.span());
  w.key("self_kp_seed");
  self_kp_seed ? w.bytes(*self_kp_seed) : w.raw("null");
  w.key("peer_pub");
  peer_pub ? w.bytes(*peer_pub) : w.raw("null");
  w.key("need_send_ratchet").raw(need_send_ratchet ? "true" : "false");
  w.key("send");
  if (send) {
    w.open();
    w.key("chain_key").bytes(send->chain_key.span());
    w.key("index").number(send->index);
    if (!seed_names_epoch) w.key("epoch_pub").bytes(send->epoch_pub);
    w.key("epoch_ct").bytes(send->epoch_ct);
    w.close();
  } else {
    w.raw("null");
  }
  w.key("recv");
  if (recv) {
    w.open();
    w.key("chain_key").bytes(recv->chain_key.span());
    w.key("index").number(recv->index);
    w.key("epoch_id").bytes(recv->epoch_id);
    w.close();
  } else {
    w.raw("null");
  }
  w.key("prev_send_count").number(prev_send_count);
  w.key("skipped").raw("[");
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    const auto& e = skipped[i];
    if (i) w.raw(",");
    w.raw("[").bytes(e.epoch_id).raw(",").number(e.index).raw(",");
    w.bytes(e.message_key.span()).raw(",").number(e.seq).raw("]");
  }
  w.raw("]");
  w.key("skip_seq").number(skip_seq);
  w.close();
  return w.take();
}

Result<RatchetSnapshot, SessionError> RatchetSnapshot::from_json(Bytes text) {
  json::Reader reader(text);
  return read_snapshot(reader);
}

}  // namespace orvalin::session::pq_ratchet

#include "orvalin/relay/service.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "orvalin/keys/keys.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/keys/username.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::relay {
namespace {

namespace json = platform::json;
using platform::crypto::from_hex;
using platform::crypto::from_hex_fixed;
using platform::crypto::to_hex;

constexpr std::string_view kDirectoryPublish = "/directory/publish";
constexpr std::string_view kDirectoryFetch = "/directory/fetch/";
constexpr std::string_view kPairPublish = "/pair/publish";
constexpr std::string_view kPairFetch = "/pair/fetch/";
constexpr std::string_view kUsernameClaim = "/username/claim";
constexpr std::string_view kUsername = "/username/";
constexpr std::string_view kVrfKey = "/kt/vrf-key";
constexpr std::string_view kSth = "/kt/sth";
constexpr std::string_view kSubmit = "/relay/submit";
constexpr std::string_view kPoll = "/relay/poll/";
constexpr std::string_view kWait = "/relay/wait/";

// Pairing codes are the relay's own; anything longer is no code of ours.
constexpr std::size_t kMaxPairingCodeText = 64;
constexpr int kPairingCodeAttempts = 8;

Response answer(unsigned status, const json::Value& body) {
  return {status, json::dump(body), {}};
}

Response refuse(Reason reason) {
  return {status_of(reason), refusal_body(reason), {}};
}

Response superseded(std::int64_t newest) {
  json::Value body = json::Value::object();
  body[std::string(keys::kNewestProofField)] = newest;
  body["reason"] = reason_text(Reason::RouteProofSuperseded);
  return answer(status_of(Reason::RouteProofSuperseded), body);
}

Response keep_pending(Pending pending) {
  return {status_of(pending), pending_body(pending), {}};
}

Response empty_object() {
  return {200, "{}", {}};
}

// The body's top-level object, or nothing for anything else.
std::optional<json::Value> parse_object(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

const std::string* string_field(const json::Value& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_field(const json::Value& obj, const char* key) {
  const std::string* text = string_field(obj, key);
  if (text == nullptr) return std::nullopt;
  return from_hex_fixed<N>(*text);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

// Hex of any case to bytes, a table look-up per digit: the ciphertext is the one large
// hex text the relay reads.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xff);
  for (int c = 0; c < 10; ++c)
    t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::uint8_t>(10 + c);
    t['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return t;
}();

std::optional<Blob> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Blob out(text.size() / 2);
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= static_cast<std::uint8_t>((hi | lo) & 0xf0);
    out[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0f));
  }
  if (bad != 0) return std::nullopt;
  return out;
}

// The string members of a submit that the relay reads.
struct SubmitFields {
  std::optional<std::string_view> route_id;
  std::optional<std::string_view> ciphertext;
  std::optional<std::string_view> replay_token;
};

// Reads a submit body of the plain shape the client writes: a compact object whose keys
// are names, and whose values are strings of letters and digits, unsigned integers,
// booleans or such objects. Such a text is JSON whose meaning needs no decoding, so the
// string members can be taken where they stand. Anything else (white space, escapes,
// other numbers, a repeated key, a read member of another type) gives nothing, and the
// general parser decides. The three members read are only cut at their closing quote
// here: they count as plain once they decode as hex.
constexpr std::array<bool, 256> kWordChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return t;
}();

std::optional<SubmitFields> read_plain_submit(std::string_view body) {
  std::size_t i = 0;
  const std::size_t n = body.size();
  auto is_word = [](char c) { return kWordChars[static_cast<unsigned char>(c)]; };
  // A string of word characters at i (at its opening quote); its contents, or nothing.
  auto word_string = [&](bool allow_empty) -> std::optional<std::string_view> {
    if (i >= n || body[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    while (i < n && is_word(body[i]))
      ++i;
    if (i >= n || body[i] != '"' || (!allow_empty && i == start)) return std::nullopt;
    return body.substr(start, i++ - start);
  };
  auto literal = [&](std::string_view word) {
    if (body.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  SubmitFields out;
  std::vector<std::string_view> keys;
  // depth 0 is the body itself; one nested level, as in "outbound_send".
  auto object = [&](auto& self, int depth) -> bool {
    if (i >= n || body[i] != '{') return false;
    ++i;
    if (i < n && body[i] == '}') {
      ++i;
      return true;
    }
    for (;;) {
      const auto key = word_string(false);
      if (!key || i >= n || body[i] != ':') return false;
      ++i;
      if (depth == 0) {
        if (std::find(keys.begin(), keys.end(), *key) != keys.end()) return false;
        keys.push_back(*key);
      }
      std::optional<std::string_view>* wanted = nullptr;
      if (depth == 0 && *key == "route_id") wanted = &out.route_id;
      if (depth == 0 && *key == "ciphertext") wanted = &out.ciphertext;
      if (depth == 0 && *key == "replay_token") wanted = &out.replay_token;
      if (i >= n) return false;
      const char c = body[i];
      if (c == '"' && wanted != nullptr) {
        // Taken up to the next quote as it stands; the caller decodes it as hex and
        // hands the body to the general parser when that fails (escapes and the like).
        const std::size_t end = body.find('"', i + 1);
        if (end == std::string_view::npos) return false;
        *wanted = body.substr(i + 1, end - i - 1);
        i = end + 1;
      } else if (c == '"') {
        if (!word_string(true)) return false;
      } else if (wanted != nullptr) {
        return false;
      } else if (c >= '0' && c <= '9') {
        const std::size_t start = i;
        while (i < n && body[i] >= '0' && body[i] <= '9')
          ++i;
        if ((body[start] == '0' && i - start > 1) || i - start > 19) return false;
      } else if (c == '{') {
        if (depth > 0 || !self(self, depth + 1)) return false;
      } else if (!literal("true") && !literal("false")) {
        return false;
      }
      if (i >= n) return false;
      if (body[i] == '}') {
        ++i;
        return true;
      }
      if (body[i] != ',') return false;
      ++i;
    }
  };
  if (!object(object, 0) || i != n) return std::nullopt;
  return out;
}

// A signed upload: the card bytes with the key that signed them.
struct SignedCard {
  std::vector<std::uint8_t> card;
  keys::IdentityPublicKey key;
};

enum class PublishKind { Directory, Pairing };

Result<SignedCard, Response> read_signed_card(std::string_view body, std::size_t max_card,
                                              PublishKind kind) {
  const auto obj = parse_object(body);
  if (!obj) return Err{refuse(Reason::MalformedJson)};
  const std::string* card_hex = string_field(*obj, "card");
  if (card_hex == nullptr) return Err{refuse(Reason::BadCard)};
  if (card_hex->size() / 2 > max_card) return Err{refuse(Reason::CardTooLarge)};
  auto card = from_hex(*card_hex);
  if (!card) return Err{refuse(Reason::BadCard)};
  const auto pub = hex_field<32>(*obj, "identity_pub");
  if (!pub) return Err{refuse(Reason::BadIdentityPub)};
  auto key = keys::IdentityPublicKey::from_bytes(*pub);
  if (!key.ok()) return Err{refuse(Reason::BadIdentityPub)};
  const auto sig = hex_field<64>(*obj, "pop_sig");
  if (!sig) return Err{refuse(Reason::BadPopSig)};
  const auto message = kind == PublishKind::Directory ? keys::directory_publish_message(*card)
                                                      : keys::pairing_publish_message(*card);
  if (!key->verify(message, *sig).ok()) return Err{refuse(Reason::BadSignature)};
  return SignedCard{std::move(*card), std::move(key).value()};
}

std::string new_pairing_code() {
  std::array<std::uint8_t, kPairingCodeLength * 5 / 8> raw{};
  platform::crypto::random_bytes(raw);
  std::string code;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      code.push_back(kPairingAlphabet[(acc >> bits) & 0x1f]);
    }
  }
  return code;
}

std::array<std::uint8_t, 64> held_key(const AccountId& route, const MessageDigest& digest) {
  std::array<std::uint8_t, 64> key{};
  std::copy(route.begin(), route.end(), key.begin());
  std::copy(digest.begin(), digest.end(), key.begin() + 32);
  return key;
}

// The network an address belongs to, for what one holder of many addresses could
// otherwise multiply: an IPv6 /48 (the server counts IPv6 clients by their /64 already),
// an IPv4 /24; anything else stands for itself.
std::string network_of(const std::string& address) {
  const std::string_view text = std::string_view(address).substr(0, address.find('/'));
  const std::string host(text);
  std::array<std::uint8_t, 16> raw{};
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET6, host.c_str(), raw.data()) == 1) {
    std::fill(raw.begin() + 6, raw.end(), std::uint8_t{0});
    if (::inet_ntop(AF_INET6, raw.data(), out, sizeof(out)) == nullptr) return address;
    return std::string(out) + "/48";
  }
  if (::inet_pton(AF_INET, host.c_str(), raw.data()) == 1) {
    raw[3] = 0;
    if (::inet_ntop(AF_INET, raw.data(), out, sizeof(out)) == nullptr) return address;
    return std::string(out) + "/24";
  }
  return address;
}

bool is_pairing_code_text(std::string_view code) {
  if (code.empty() || code.size() > kMaxPairingCodeText) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

Reason reason_of(RouteProofError error) noexcept {
  switch (error) {
    case RouteProofError::Missing:
      return Reason::MissingRouteProof;
    case RouteProofError::BadKey:
      return Reason::BadIdentityKey;
    case RouteProofError::BadTimestamp:
      return Reason::BadTimestamp;
    case RouteProofError::Stale:
      return Reason::StaleRouteProof;
    case RouteProofError::WrongRoute:
      return Reason::RouteMismatch;
    case RouteProofError::BadSignature:
      break;
  }
  return Reason::BadRouteProof;
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 19) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  if (negative && text == "0") return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

Result<std::int64_t, RouteProofError> check_route_proof(const AccountId& route,
                                                        const Request& request, std::int64_t now,
                                                        VerifiedProofs* verified) {
  if (!request.identity_pub || !request.pop_timestamp || !request.route_pop)
    return Err{RouteProofError::Missing};
  const auto pub = from_hex_fixed<32>(*request.identity_pub);
  if (!pub) return Err{RouteProofError::BadKey};
  const auto ts = parse_timestamp(*request.pop_timestamp);
  const auto sig = from_hex_fixed<64>(*request.route_pop);
  // A proof that passed before is a valid key and a good signature over its time; the
  // answers for the rest are those of the full check.
  const bool seen = ts && sig && verified != nullptr && verified->contains({*pub, *ts, *sig});
  std::optional<keys::IdentityPublicKey> key;
  if (!seen) {
    auto decoded = keys::IdentityPublicKey::from_bytes(*pub);
    if (!decoded.ok()) return Err{RouteProofError::BadKey};
    key.emplace(std::move(decoded).value());
  }
  if (!ts) return Err{RouteProofError::BadTimestamp};
  // Unsigned differences so that timestamps near the int64 limits cannot overflow.
  const std::uint64_t skew =
      *ts >= now ? static_cast<std::uint64_t>(*ts) - static_cast<std::uint64_t>(now)
                 : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*ts);
  if (skew > static_cast<std::uint64_t>(kProofWindowS)) return Err{RouteProofError::Stale};
  if (keys::account_id_from_identity_key(*pub) != route) return Err{RouteProofError::WrongRoute};
  if (seen) return *ts;
  if (!sig) return Err{RouteProofError::BadSignature};
  const auto message = keys::relay_route_message(route, keys::kRelayRouteReadCode, *ts);
  if (!key->verify(message, *sig).ok()) return Err{RouteProofError::BadSignature};
  if (verified != nullptr) verified->add({*pub, *ts, *sig});
  return *ts;
}

const char* name_of(Refusal refusal) noexcept {
  using enum Refusal;
  switch (refusal) {
    ORVALIN_RELAY_REFUSALS(ORVALIN_LIST_TEXT_CASE)
    case Count_:
      break;
  }
  return "other";
}

std::string RefusalCounts::take_text() {
  std::string out;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    const std::uint64_t n = counts_[i].exchange(0);
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += name_of(static_cast<Refusal>(i));
    out += '=';
    out += std::to_string(n);
  }
  return out;
}

std::string_view endpoint_of(std::string_view target) noexcept {
  for (std::string_view exact :
       {kDirectoryPublish, kPairPublish, kUsernameClaim, kVrfKey, kSth, kSubmit}) {
    if (target == exact) return exact;
  }
  for (std::string_view prefix : {kDirectoryFetch, kPairFetch, kPoll, kWait, kUsername}) {
    // Without the trailing slash: what follows it is an id, a code or a name.
    if (target.starts_with(prefix)) return prefix.substr(0, prefix.size() - 1);
  }
  return "other";
}

bool RateLimiter::allow(const std::string& key, std::int64_t now, std::uint64_t cost) {
  if (limit_ == 0) return true;
  std::lock_guard lock(mu_);
  if (windows_.size() >= prune_at_) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= window_s_; });
    prune_at_ = std::max<std::size_t>(1024, windows_.size() * 2);
  }
  Window& w = windows_[key];
  if (w.count == 0 || now - w.start >= window_s_) {
    w.start = now;
    w.count = 0;
  }
  if (cost > limit_ - w.count) return false;
  w.count += cost;
  return true;
}

void RateLimiter::refund(const std::string& key, std::int64_t now, std::uint64_t cost) {
  if (limit_ == 0) return;
  std::lock_guard lock(mu_);
  const auto it = windows_.find(key);
  if (it == windows_.end() || now - it->second.start >= window_s_) return;
  it->second.count -= std::min(it->second.count, cost);
}

Service::Service(Store& store, KeyTransparency* kt, const Clock& clock, Limits limits)
    : store_(store),
      kt_(kt),
      clock_(clock),
      limits_(limits),
      pairing_publish_limit_(limits.pairing_publish_per_min, 60),
      pairing_fetch_limit_(limits.pairing_fetch_per_min, 60),
      pairing_guess_limit_(limits.pairing_guesses_per_min, 60),
      pairing_reserve_network_limit_(limits.pairing_reserve_per_network_per_min, 60),
      submit_limit_(limits.submit_per_min, 60),
      submit_route_limit_(limits.submit_per_route_per_min, 60),
      submit_bytes_limit_(limits.submit_bytes_per_min, 60),
      submit_retention_budget_(limits.submit_bytes_per_retention, limits.retention_s,
                               limits.submit_retention_addresses),
      publish_limit_(limits.publish_per_min, 60),
      pairing_publish_address_limit_(limits.pairing_publish_per_address_per_min, 60),
      claim_limit_(limits.claims_per_hour, 3600) {
  store_.set_on_delivered([this](const AccountId& route, const MessageDigest& digest) {
    release(held_key(route, digest));
  });
}

Service::~Service() {
  store_.set_on_delivered(nullptr);
}

std::size_t Service::HeldKeyHash::operator()(const HeldKey& key) const noexcept {
  // The digest half is a hash already.
  std::size_t h = 0;
  for (std::size_t i = 0; i < sizeof(h); ++i)
    h = (h << 8) | key[32 + i];
  return h;
}

Service::Hold Service::hold(const HeldKey& key, const std::string& address, std::int64_t now,
                            std::uint64_t bytes) {
  std::lock_guard lock(held_mu_);
  if (const auto it = held_.find(key); it != held_.end()) {
    // The same message again is stored once, so it is counted once.
    if (it->second.expires_at > now) return Hold::AlreadyHeld;
    submit_retention_budget_.refund(it->second.address, it->second.charge, it->second.bytes);
    forget_held(it);
  }
  const RetentionBudget::Charge charge = submit_retention_budget_.charge(address, now, bytes);
  if (!charge.taken) return Hold::Refused;
  if (limits_.submit_retention_messages == 0) return Hold::Taken;
  if (held_.size() >= limits_.submit_retention_messages) {
    // The one who holds the most gives up the memory of one of its own: that charge is no
    // longer given back, so only that address pays for having filled the table.
    const auto& heaviest = *std::prev(holders_.end());
    const auto& keys = held_by_address_.at(heaviest.second);
    forget_held(held_.find(*keys.begin()));
  }
  held_.emplace(key, Held{address, charge, bytes, now + limits_.retention_s});
  auto& mine = held_by_address_[address];
  if (!mine.empty()) holders_.erase({mine.size(), address});
  mine.insert(key);
  holders_.emplace(mine.size(), address);
  return Hold::Taken;
}

void Service::forget_held(std::unordered_map<HeldKey, Held, HeldKeyHash>::iterator it) {
  const auto by = held_by_address_.find(it->second.address);
  if (by != held_by_address_.end()) {
    holders_.erase({by->second.size(), by->first});
    by->second.erase(it->first);
    if (by->second.empty()) {
      held_by_address_.erase(by);
    } else {
      holders_.emplace(by->second.size(), by->first);
    }
  }
  held_.erase(it);
}

void Service::release(const HeldKey& key) {
  std::lock_guard lock(held_mu_);
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  submit_retention_budget_.refund(it->second.address, it->second.charge, it->second.bytes);
  forget_held(it);
}

Response Service::handle(const Request& request) {
  // The one boundary where an allocation failure or a library exception could surface;
  // it becomes a refusal instead of ending the process.
  try {
    const std::string_view t = request.target;
    const bool get = request.method == Method::Get;
    const bool post = request.method == Method::Post;
    auto only = [](bool allowed, auto&& run) -> Response {
      return allowed ? run() : refuse(Reason::MethodNotAllowed);
    };
    if (t == kDirectoryPublish)
      return only(post, [&] { return directory_publish(request.body, request.client); });
    if (starts_with(t, kDirectoryFetch))
      return only(get, [&] { return directory_fetch(t.substr(kDirectoryFetch.size())); });
    if (t == kPairPublish)
      return only(post, [&] { return pair_publish(request.body, request.client); });
    if (starts_with(t, kPairFetch))
      return only(get, [&] { return pair_fetch(t.substr(kPairFetch.size()), request.client); });
    // "claim" is itself a valid username, so the method tells a claim from a look-up.
    if (t == kUsernameClaim && post) return username_claim(request.body, request.client);
    if (starts_with(t, kUsername))
      return only(get, [&] { return username_lookup(t.substr(kUsername.size())); });
    if (t == kVrfKey) return only(get, [&] { return kt_vrf_key(); });
    if (t == kSth) return only(get, [&] { return kt_sth(); });
    if (t == kSubmit) return only(post, [&] { return relay_submit(request.body, request.client); });
    if (starts_with(t, kPoll))
      return only(get, [&] { return relay_poll(t.substr(kPoll.size()), request, false); });
    if (starts_with(t, kWait))
      return only(get, [&] { return relay_poll(t.substr(kWait.size()), request, true); });
    return refuse(Reason::NotFound);
  } catch (const std::exception&) {
    return refuse(Reason::InternalError);
  }
}

bool Service::has_pending(const AccountId& route) {
  auto pending = store_.has_pending(route, clock_.now_s());
  return pending.ok() && *pending;
}

void Service::purge() {
  const std::int64_t now = clock_.now_s();
  (void)store_.purge(now);
  // What expired is gone from the store, so its bytes are the sender's again.
  std::lock_guard lock(held_mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    const auto next = std::next(it);
    if (it->second.expires_at <= now) {
      submit_retention_budget_.refund(it->second.address, it->second.charge, it->second.bytes);
      forget_held(it);
    }
    it = next;
  }
}

void Service::checkpoint() {
  (void)store_.checkpoint();
}

bool Service::allow(RateLimiter& limiter, const std::string& key, Refusal refusal,
                    std::uint64_t cost) {
  if (limiter.allow(key, clock_.now_s(), cost)) return true;
  refusals_.add(refusal);
  return false;
}

Response Service::directory_publish(std::string_view body, std::string_view client) {
  // Counted before the signature check, which is the costly part.
  if (!allow(publish_limit_, std::string(client), Refusal::PublishRate))
    return refuse(Reason::RateLimited);
  auto signed_card = read_signed_card(body, limits_.max_card_bytes, PublishKind::Directory);
  if (!signed_card.ok()) return std::move(signed_card).error();
  const AccountId account = keys::account_id_from_identity_key(signed_card->key.to_bytes());
  auto stored = store_.put_card(account, signed_card->card, clock_.now_s());
  if (!stored.ok()) return refuse(Reason::StorageUnavailable);
  if (*stored == CardOutcome::Replaced) {
    refusals_.add(Refusal::CardReplaced);
    return refuse(Reason::CardReplaced);
  }
  return empty_object();
}

Response Service::directory_fetch(std::string_view id) {
  const auto account = from_hex_fixed<32>(id);
  if (!account) return refuse(Reason::BadAccountId);
  auto card = store_.get_card(*account);
  if (!card.ok()) return refuse(Reason::StorageUnavailable);
  if (!card->has_value()) return refuse(Reason::NotFound);
  json::Value out = json::Value::object();
  out["card"] = to_hex(**card);
  return answer(200, out);
}

Response Service::pair_publish(std::string_view body, std::string_view client) {
  if (!allow(pairing_publish_address_limit_, std::string(client), Refusal::PairingPublishRate))
    return refuse(Reason::RateLimited);
  auto signed_card = read_signed_card(body, limits_.max_card_bytes, PublishKind::Pairing);
  if (!signed_card.ok()) return std::move(signed_card).error();
  const AccountId owner = keys::account_id_from_identity_key(signed_card->key.to_bytes());
  const std::int64_t now = clock_.now_s();
  if (!allow(pairing_publish_limit_, to_hex(owner), Refusal::PairingPublishRate))
    return refuse(Reason::RateLimited);
  for (int attempt = 0; attempt < kPairingCodeAttempts; ++attempt) {
    const std::string code = new_pairing_code();
    auto stored =
        store_.put_pairing(code, owner, signed_card->card, now, now + limits_.pairing_ttl_s);
    if (!stored.ok()) return refuse(Reason::StorageUnavailable);
    if (*stored) {
      json::Value out = json::Value::object();
      out["code"] = code;
      return answer(200, out);
    }
  }
  return refuse(Reason::StorageUnavailable);
}

Response Service::pair_fetch(std::string_view code, std::string_view client) {
  const std::int64_t now = clock_.now_s();
  const std::string address(client);
  // Counted before anything else, so that malformed guesses cost as much as good ones.
  if (!allow(pairing_fetch_limit_, address, Refusal::PairingFetchRate))
    return refuse(Reason::RateLimited);
  const bool well_formed = is_pairing_code_text(code);
  // Every look-up is a guess, so the budget is taken before it; a live code found gives
  // its share back.
  bool reserve = false;
  if (!take_pairing_look(address, now, reserve)) return refuse(Reason::RateLimited);
  if (well_formed) {
    auto card = store_.take_pairing(code, now);
    if (!card.ok() || card->has_value()) give_back_pairing_look(address, now, reserve);
    if (!card.ok()) return refuse(Reason::StorageUnavailable);
    if (card->has_value()) {
      json::Value out = json::Value::object();
      out["card"] = to_hex(**card);
      return answer(200, out);
    }
  }
  // A miss from the reserve still says that the budget is spent.
  if (reserve) return refuse(Reason::RateLimited);
  return refuse(well_formed ? Reason::NotFound : Reason::BadCode);
}

bool Service::take_pairing_look(const std::string& address, std::int64_t now, bool& reserve) {
  reserve = false;
  if (pairing_guess_limit_.allow(std::string(), now)) return true;
  refusals_.add(Refusal::PairingGuesses);
  if (!pairing_reserve_network_limit_.allow(network_of(address), now)) return false;
  reserve = true;
  return true;
}

void Service::give_back_pairing_look(const std::string& address, std::int64_t now, bool reserve) {
  if (!reserve) {
    pairing_guess_limit_.refund(std::string(), now, 1);
    return;
  }
  pairing_reserve_network_limit_.refund(network_of(address), now, 1);
}

Response Service::username_claim(std::string_view body, std::string_view client) {
  if (!allow(claim_limit_, std::string(client), Refusal::ClaimRate))
    return refuse(Reason::RateLimited);
  const auto obj = parse_object(body);
  if (!obj) return refuse(Reason::MalformedJson);
  const std::string* name = string_field(*obj, "username");
  if (name == nullptr) return refuse(Reason::BadUsername);
  const auto pub = hex_field<32>(*obj, "identity_pub");
  if (!pub) return refuse(Reason::BadIdentityPub);
  auto key = keys::IdentityPublicKey::from_bytes(*pub);
  if (!key.ok()) return refuse(Reason::BadIdentityPub);
  const auto sig = hex_field<64>(*obj, "pop_sig");
  if (!sig) return refuse(Reason::BadPopSig);
  // The client normalises before signing; a name in any other form is refused rather
  // than normalised here, so the signed bytes are exactly the stored name.
  const auto normal = keys::normalize_username(*name);
  if (!normal || *normal != *name) return refuse(Reason::UsernameNotNormalized);
  if (!key->verify(keys::username_claim_message(platform::crypto::as_bytes(*name)), *sig).ok())
    return refuse(Reason::BadSignature);
  if (kt_ == nullptr) return refuse(Reason::Unavailable);

  const AccountId account = keys::account_id_from_identity_key(key->to_bytes());
  std::lock_guard lock(claim_mu_);
  auto outcome = store_.claim_username(*name, account, clock_.now_s());
  if (!outcome.ok()) return refuse(Reason::Unavailable);
  json::Value out = json::Value::object();
  switch (*outcome) {
    case ClaimOutcome::Created:
      kt_->add_username(*name, account);
      out["created"] = true;
      return answer(200, out);
    case ClaimOutcome::AlreadyOwned:
      out["created"] = false;
      return answer(200, out);
    case ClaimOutcome::Taken:
      return refuse(Reason::UsernameTaken);
    case ClaimOutcome::AccountHasOther:
      return refuse(Reason::AccountHasUsername);
  }
  return refuse(Reason::Unavailable);
}

Response Service::username_lookup(std::string_view name) {
  const auto normal = keys::normalize_username(name);
  if (!normal || *normal != name) return refuse(Reason::UsernameNotNormalized);
  if (kt_ == nullptr) return refuse(Reason::Unavailable);
  const auto found = kt_->lookup_username(name);
  if (!found) return refuse(Reason::NotFound);
  auto proof = json::parse(found->proof_json);
  ORVALIN_ASSERT(proof.ok(), "the key directory writes lookup proofs as JSON");
  json::Value out = json::Value::object();
  out["account_id"] = to_hex(found->account);
  out["epoch"] = found->epoch;
  out["root_hash"] = to_hex(found->root_hash);
  out["proof"] = std::move(proof).value();
  return answer(200, out);
}

Response Service::kt_vrf_key() {
  if (kt_ == nullptr) return refuse(Reason::Unavailable);
  json::Value out = json::Value::object();
  out["vrf_public_key"] = to_hex(kt_->vrf_public_key());
  out["log_public_key"] = to_hex(kt_->log_public_key());
  return answer(200, out);
}

Response Service::kt_sth() {
  if (kt_ == nullptr) return refuse(Reason::Unavailable);
  const SignedTreeHead sth = kt_->signed_tree_head(clock_.now_s());
  json::Value out = json::Value::object();
  out["tree_size"] = sth.tree_size;
  out["root_hash"] = to_hex(sth.root_hash);
  out["timestamp_s"] = sth.timestamp_s;
  out["log_signature"] = to_hex(sth.log_signature);
  return answer(200, out);
}

Response Service::relay_submit(std::string_view body, std::string_view client) {
  if (!allow(submit_limit_, std::string(client), Refusal::SubmitRate))
    return keep_pending(Pending::SubmitRate);
  // The client's own compact bodies are read in one pass; anything else goes through the
  // general parser, which is several times slower on a large ciphertext.
  std::optional<json::Value> obj;
  auto fields = read_plain_submit(body);
  std::optional<Blob> ciphertext;
  if (fields) {
    if (fields->ciphertext && fields->route_id && fields->replay_token &&
        fields->ciphertext->size() / 2 <= limits_.max_ciphertext_bytes &&
        from_hex_fixed<32>(*fields->route_id) && from_hex_fixed<32>(*fields->replay_token))
      ciphertext = decode_hex(*fields->ciphertext);
    if (!ciphertext) fields.reset();
  }
  if (!fields) {
    obj = parse_object(body);
    if (!obj) return refuse(Reason::MalformedJson);
    fields.emplace();
    for (auto [key, field] :
         {std::pair{"route_id", &fields->route_id}, std::pair{"ciphertext", &fields->ciphertext},
          std::pair{"replay_token", &fields->replay_token}}) {
      if (const std::string* text = string_field(*obj, key)) *field = *text;
    }
  }
  const auto route =
      fields->route_id ? from_hex_fixed<32>(*fields->route_id) : std::optional<AccountId>();
  if (!route) return refuse(Reason::BadRouteId);
  std::string route_key(client);
  route_key.append(reinterpret_cast<const char*>(route->data()), route->size());
  if (!allow(submit_route_limit_, route_key, Refusal::SubmitRouteRate))
    return keep_pending(Pending::SubmitRate);
  if (!fields->ciphertext) return refuse(Reason::BadCiphertext);
  if (fields->ciphertext->size() / 2 > limits_.max_ciphertext_bytes)
    return refuse(Reason::CiphertextTooLarge);
  if (!ciphertext) ciphertext = decode_hex(*fields->ciphertext);
  if (!ciphertext) return refuse(Reason::BadCiphertext);
  if (!fields->replay_token || !from_hex_fixed<32>(*fields->replay_token))
    return refuse(Reason::BadReplayToken);

  // Counts alone let one address fill the store with large messages in minutes. Taken
  // before the write, so that concurrent submits cannot all pass, and given back for what
  // the store did not keep.
  const std::string address(client);
  const std::uint64_t size = ciphertext->size();
  if (!allow(submit_bytes_limit_, address, Refusal::SubmitBytes, size))
    return keep_pending(Pending::SubmitBytes);
  // What the store holds stays for the retention time unless delivered, so the minute's
  // budget alone still lets one address fill the store by never pausing. Counted before
  // the write, so that a delivery racing this submit finds the charge to give back.
  const std::int64_t now = clock_.now_s();
  const MessageDigest digest = message_digest(*ciphertext);
  const HeldKey key = held_key(*route, digest);
  const Hold held = hold(key, address, now, size);
  if (held == Hold::Refused) {
    submit_bytes_limit_.refund(address, now, size);
    refusals_.add(Refusal::SubmitRetention);
    return keep_pending(Pending::SubmitRetention);
  }

  const QueueLimits queue_limits{.max_queue = limits_.max_queue_per_route,
                                 .max_queue_bytes = limits_.max_queue_bytes_per_route,
                                 .max_stored_bytes = limits_.max_stored_bytes};
  auto outcome = store_.enqueue_digested(*route, *ciphertext, digest, now,
                                         now + limits_.retention_s, queue_limits);
  if (!outcome.ok() || *outcome != EnqueueOutcome::Stored) {
    submit_bytes_limit_.refund(address, clock_.now_s(), size);
    // A duplicate of a message still queued keeps the charge: a copy of it submitted at the
    // same time may have been stored first without charging anything.
    const bool still_queued = outcome.ok() && *outcome == EnqueueOutcome::Duplicate;
    if (held == Hold::Taken && !still_queued) release(key);
  }
  // Every refusal here is a passing condition, and each tells the client to keep the
  // message and hand it over again later.
  if (!outcome.ok()) return refuse(Reason::ItemAlreadyPending);
  if (*outcome == EnqueueOutcome::QueueFull) {
    refusals_.add(Refusal::QueueFull);
    return keep_pending(Pending::QueueFull);
  }
  if (*outcome == EnqueueOutcome::StorageFull) {
    // Its own reason, not one of this sender's limits: the relay as a whole is full.
    refusals_.add(Refusal::StorageFull);
    return refuse(Reason::StorageFull);
  }
  if (*outcome == EnqueueOutcome::Stored && on_queued_) on_queued_(*route);
  return empty_object();
}

Response Service::relay_poll(std::string_view route_hex, const Request& request, bool wait) {
  const auto route = from_hex_fixed<32>(route_hex);
  if (!route) return refuse(Reason::BadRoute);
  const std::int64_t now = clock_.now_s();
  const auto ts = check_route_proof(*route, request, now, &verified_proofs_);
  if (!ts.ok()) return refuse(reason_of(ts.error()));
  if (wait) return Response{200, "{}", *route};
  auto message = store_.poll(*route, *ts, now, limits_.ack_window_s);
  if (!message.ok()) return refuse(Reason::StorageUnavailable);
  if (!message->has_value()) {
    // An empty answer to an older proof would let a client that lost its last proof time
    // wait for the clock with messages queued; it is told the time to prove past instead.
    auto newest = store_.newest_proof(*route);
    if (newest.ok() && *newest && *ts < **newest) return superseded(**newest);
    return refuse(Reason::QueueEmpty);
  }
  // Hex needs no escaping, so this is the text the JSON writer would make, without
  // building a value around the largest answer the relay gives.
  const auto& bytes = **message;
  std::string text;
  text.reserve(bytes.size() * 2 + 17);
  text += R"({"ciphertext":")";
  text += to_hex(bytes);
  text += R"("})";
  return {200, std::move(text), {}};
}

}  // namespace orvalin::relay

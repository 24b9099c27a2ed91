#pragma once

// The relay's request handling, apart from any socket: one request in, one answer out.
// The HTTP server feeds it; tests call it directly.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "orvalin/error_list.hpp"
#include "orvalin/relay/clock.hpp"
#include "orvalin/relay/rate_limiter.hpp"
#include "orvalin/relay/reason.hpp"
#include "orvalin/relay/retention_budget.hpp"
#include "orvalin/relay/store.hpp"
#include "orvalin/relay/transparency.hpp"
#include "orvalin/relay/verified_proofs.hpp"
#include "orvalin/result.hpp"

namespace orvalin::relay {

inline constexpr std::string_view kIdentityPubHeader = "x-orvalin-identity-pub";
inline constexpr std::string_view kPopTimestampHeader = "x-orvalin-pop-timestamp";
inline constexpr std::string_view kRoutePopHeader = "x-orvalin-route-pop";

// A route proof is accepted this many seconds either side of the relay's clock.
inline constexpr std::int64_t kProofWindowS = keys::kRouteProofWindowS;

struct Limits {
  std::size_t max_ciphertext_bytes = 1024 * 1024;
  std::size_t max_card_bytes = 64 * 1024;
  std::size_t max_queue_per_route = 10000;
  // Ciphertext bytes held for one route: a 32nd of the default store, so one recipient's
  // queue cannot take it, and still some forty full-size files for someone away a while.
  std::uint64_t max_queue_bytes_per_route = 256ull << 20;
  // Messages are kept this long whatever the sender's hints ask for.
  std::int64_t retention_s = 30 * 24 * 3600;
  std::int64_t pairing_ttl_s = 600;
  // Per account, per minute.
  std::uint32_t pairing_publish_per_min = 10;
  // Per client address, per minute: the codes are short, so guessing must stay slow.
  std::uint32_t pairing_fetch_per_min = 30;
  // Misses (fetches naming no live code) for all addresses together, per minute, taken
  // before the look-up: many addresses must not multiply the guesses (600 a minute against
  // 2^40 codes gives a live code odds of about 1 in 10^8 a day). A live code found gives
  // its share back.
  std::uint32_t pairing_guesses_per_min = 600;
  // While those are spent, each network (an IPv6 /48, an IPv4 /24) still has a few looks a
  // minute of its own, shared with no other network, so that someone fetching a code they
  // were given, even after a mistype, gets through however many networks flood. What it
  // costs: guesses grow with the networks a guesser holds, 600 + 3 for each a minute. In a
  // code's ten minutes 1,000 networks get about 36,000 looks, odds of 1 in 3 * 10^7 for
  // that code; a whole IPv6 /32 (65,536 networks) about 2 * 10^6, 1 in 5 * 10^5.
  std::uint32_t pairing_reserve_per_network_per_min = 3;
  // Per client address: anyone may submit, so an address is the only handle on a flood.
  std::uint32_t submit_per_min = 6000;
  // Per client address and route, so one sender cannot fill a person's queue in minutes
  // while others still get through.
  std::uint32_t submit_per_route_per_min = 600;
  // Ciphertext bytes per client address and minute, beside the count: a full-size file to
  // a full group (about 80 MiB) goes out within two minutes, while one address needs over
  // two hours, not minutes, to fill the default store.
  std::uint64_t submit_bytes_per_min = 64ull << 20;
  // Ciphertext bytes held by the relay as a whole.
  std::uint64_t max_stored_bytes = 8ull << 30;
  // Ciphertext bytes a client address may have in the store at once: a 16th of it, so
  // filling it takes at least sixteen addresses. A message counts from its submit until it
  // is delivered or expires, so an address whose messages are taken as they come is never
  // held back by it. The relay derives it from its store's size unless told otherwise.
  std::uint64_t submit_bytes_per_retention = (8ull << 30) / 16;
  // Addresses counted one by one over the retention time, at about 350 bytes each; beyond
  // them, a new address takes the place of one that holds little.
  std::size_t submit_retention_addresses = 100000;
  // Held messages remembered, in memory only, with the address they count against, at
  // about 300 bytes each, so that their bytes come back when they are delivered or expire.
  // At the cap the address that holds the most forgets one of its own: that message's
  // bytes then count against it for the whole retention time, so filling the memory costs
  // only the one who fills it.
  std::size_t submit_retention_messages = 250000;
  // Per client address: identities are free, so per-account limits alone do not hold.
  std::uint32_t publish_per_min = 120;
  std::uint32_t pairing_publish_per_address_per_min = 30;
  // Names are never released, so claims are counted per hour.
  std::uint32_t claims_per_hour = 30;
  std::int64_t ack_window_s = kAckWindowS;
};

// What the relay refused and why, counted for the log (which carries no ids), with the
// name the log prints.
#define ORVALIN_RELAY_REFUSALS(X)                     \
  X(ConnectionsTotal, "connections_total")            \
  X(ConnectionsPerAddress, "connections_per_address") \
  X(BodyBudget, "body_budget")                        \
  X(SubmitRate, "submit_rate")                        \
  X(SubmitRouteRate, "submit_route_rate")             \
  X(SubmitBytes, "submit_bytes")                      \
  X(SubmitRetention, "submit_retention")              \
  X(QueueFull, "queue_full")                          \
  X(StorageFull, "storage_full")                      \
  X(PublishRate, "publish_rate")                      \
  X(PairingPublishRate, "pairing_publish_rate")       \
  X(PairingFetchRate, "pairing_fetch_rate")           \
  X(PairingGuesses, "pairing_guesses")                \
  X(ClaimRate, "claim_rate")                          \
  X(CardReplaced, "card_replaced")

enum class Refusal : std::uint8_t {
  ORVALIN_RELAY_REFUSALS(ORVALIN_LIST_NAME) Count_,
};
const char* name_of(Refusal refusal) noexcept;

class RefusalCounts {
 public:
  void add(Refusal r) noexcept { counts_[static_cast<std::size_t>(r)].fetch_add(1); }
  std::uint64_t get(Refusal r) const noexcept {
    return counts_[static_cast<std::size_t>(r)].load();
  }
  // "name=count" for every non-zero count, separated by spaces; the counts start again.
  std::string take_text();

 private:
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::Count_)> counts_{};
};

// The endpoint a target names, without the ids, names or codes in its path.
std::string_view endpoint_of(std::string_view target) noexcept;

enum class Method : std::uint8_t { Get, Post, Other };

struct Request {
  Method method = Method::Other;
  std::string_view target;
  std::optional<std::string_view> identity_pub;
  std::optional<std::string_view> pop_timestamp;
  std::optional<std::string_view> route_pop;
  std::string_view body;
  // Who is asking, for rate limits (the peer address).
  std::string_view client;
};

struct Response {
  unsigned status = 200;
  // JSON text; empty for 204.
  std::string body;
  // Set for a long poll with nothing queued yet: the server holds the request open on
  // this route until a submit wakes it or the time runs out.
  std::optional<AccountId> wait_route;
};

enum class RouteProofError : std::uint8_t {
  Missing,
  BadKey,
  BadTimestamp,
  Stale,
  WrongRoute,
  BadSignature,
};
Reason reason_of(RouteProofError error) noexcept;

// The route proof of a poll or long poll: the key must be the route's own account key,
// the timestamp within kProofWindowS of `now`, and the signature over the relay-route
// message (kRelayRouteReadCode) must verify. On success, the proof's timestamp. A proof
// found in `verified` skips the signature check; one that passes it is added there.
Result<std::int64_t, RouteProofError> check_route_proof(const AccountId& route,
                                                        const Request& request, std::int64_t now,
                                                        VerifiedProofs* verified = nullptr);

// A decimal int64 as the client writes it: optional "-", no "+", no leading zeros.
std::optional<std::int64_t> parse_timestamp(std::string_view text) noexcept;

// The alphabet of pairing codes: upper-case letters and digits without I, O, 0 and 1,
// which people misread; 32 symbols, so 5 random bits each.
inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kPairingCodeLength = 8;

class Service {
 public:
  // `kt` may be null: the key-transparency endpoints then answer 503 and usernames cannot
  // be claimed.
  Service(Store& store, KeyTransparency* kt, const Clock& clock, Limits limits);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Response handle(const Request& request);

  // Whether a long poll on the route can be answered at once.
  bool has_pending(const AccountId& route);

  // Called after a message was queued, so that long polls on the route wake up.
  void set_on_queued(std::function<void(const AccountId&)> callback) {
    on_queued_ = std::move(callback);
  }

  // Drops expired messages and pairing codes; the server calls it now and then.
  void purge();
  // Wipes what the journal still holds of deleted messages; the server calls it often.
  void checkpoint();

  RefusalCounts& refusals() noexcept { return refusals_; }

 private:
  // Counts the event against the limiter; false (and a counted refusal) when over it.
  bool allow(RateLimiter& limiter, const std::string& key, Refusal refusal, std::uint64_t cost = 1);
  Response directory_publish(std::string_view body, std::string_view client);
  Response directory_fetch(std::string_view id);
  Response pair_publish(std::string_view body, std::string_view client);
  Response pair_fetch(std::string_view code, std::string_view client);
  Response username_claim(std::string_view body, std::string_view client);
  Response username_lookup(std::string_view name);
  Response kt_vrf_key();
  Response kt_sth();
  Response relay_submit(std::string_view body, std::string_view client);
  Response relay_poll(std::string_view route, const Request& request, bool wait);

  // A message the relay holds, keyed by its route and digest, and the charge its bytes
  // took from the address that sent it.
  using HeldKey = std::array<std::uint8_t, 64>;
  struct HeldKeyHash {
    std::size_t operator()(const HeldKey& key) const noexcept;
  };
  struct Held {
    std::string address;
    RetentionBudget::Charge charge;
    std::uint64_t bytes = 0;
    std::int64_t expires_at = 0;
  };
  enum class Hold : std::uint8_t { Taken, AlreadyHeld, Refused };
  // Charges the address for a message about to be stored, and remembers the charge.
  Hold hold(const HeldKey& key, const std::string& address, std::int64_t now, std::uint64_t bytes);
  // Gives back a held message's bytes: not stored after all, delivered or expired.
  void release(const HeldKey& key);
  // Under held_mu_: forgets the entry, keeping the count per address.
  void forget_held(std::unordered_map<HeldKey, Held, HeldKeyHash>::iterator it);
  // Whether a pairing look-up may be made now; `reserve` says it came from the reserve.
  bool take_pairing_look(const std::string& address, std::int64_t now, bool& reserve);
  void give_back_pairing_look(const std::string& address, std::int64_t now, bool reserve);

  Store& store_;
  KeyTransparency* kt_;
  const Clock& clock_;
  Limits limits_;
  RateLimiter pairing_publish_limit_;
  RateLimiter pairing_fetch_limit_;
  RateLimiter pairing_guess_limit_;
  RateLimiter pairing_reserve_network_limit_;
  RateLimiter submit_limit_;
  RateLimiter submit_route_limit_;
  RateLimiter submit_bytes_limit_;
  RetentionBudget submit_retention_budget_;
  // Memory only, so nothing links a stored message to its sender beyond this run.
  std::mutex held_mu_;
  std::unordered_map<HeldKey, Held, HeldKeyHash> held_;
  // The held entries of each address, and the addresses by how many they hold.
  std::unordered_map<std::string, std::unordered_set<HeldKey, HeldKeyHash>> held_by_address_;
  std::set<std::pair<std::size_t, std::string>> holders_;
  RateLimiter publish_limit_;
  RateLimiter pairing_publish_address_limit_;
  RateLimiter claim_limit_;
  VerifiedProofs verified_proofs_;
  RefusalCounts refusals_;
  // Keeps the order of created usernames in the store and in the tree the same.
  std::mutex claim_mu_;
  std::function<void(const AccountId&)> on_queued_;
};

}  // namespace orvalin::relay

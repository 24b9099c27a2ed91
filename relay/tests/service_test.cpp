/*
 * Runs the relay's request handler in process, over a real SQLite store and key log in a temporary
 * directory, and checks the status and body of its answers. Fixture helpers build and sign a
 * request, pass it to Service::handle and return the Response, which parsed(), reason() and
 * ciphertext_of() then read. Time comes from a manual clock starting at kNow, so windows and
 * budgets are crossed by advancing it. State carries over from call to call within a test, so the
 * order of steps is part of what is tested. open() rebuilds store, key log and service over the
 * same files, both as a restart and to apply changed limits.
 */
#include "orvalin/relay/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvalin/keys/keys.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/platform/crypto/ed25519.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/keydir/directory.hpp"
#include "orvalin/relay/sqlite_store.hpp"
#include "orvalin/relay/transparency.hpp"
#include "orvalin/test_support/files.hpp"
#include "orvalin/test_support/identity.hpp"

namespace orvalin::relay {
namespace {

namespace json = platform::json;
using platform::crypto::as_bytes;
using platform::crypto::from_hex;
using platform::crypto::to_hex;
using test_support::id_of;
using test_support::identity;
using test_support::TempDir;

// The clock starts here and proofs are signed at offsets from it, so a window's edge can be hit to
// the second whatever the machine's real time is.
constexpr std::int64_t kNow = 1'800'000'000;

std::string hex_of(std::string_view text) {
  return to_hex(as_bytes(text));
}

// A body that does not parse is recorded as a failure and gives back a default value, so the
// caller goes on to its own checks instead of unwrapping an error.
json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Every refusal is a JSON object with a string "reason"; the reason is returned.
std::string reason(const Response& r) {
  // A success that happened to carry a "reason" field must not pass for a refusal, so the status
  // is checked as well. The 404 of an empty queue counts as a refusal here.
  EXPECT_GE(r.status, 400u);
  const auto v = parsed(r);
  if (!v.is_object() || !v.contains("reason") || !v["reason"].is_string()) {
    ADD_FAILURE() << "refusal without a reason: " << r.body;
    return {};
  }
  return v["reason"].get<std::string>();
}

// The three proof fields of a request, kept as the text that is sent, so a test can corrupt one of
// them and leave the other two intact.
struct Auth {
  std::string pub;
  std::string ts;
  std::string sig;
};

// Signs for the account's own route with code 1, the code that poll and wait accept; a signature
// made with code 2 is refused. The timestamp is both signed and sent as text, so changing ts
// afterwards breaks the signature.
Auth route_auth(const keys::IdentityKeyPair& who, std::int64_t ts) {
  const auto sig = keys::sign_relay_route_pop(who, id_of(who), 1, ts);
  return {to_hex(who.public_key().to_bytes()), std::to_string(ts), to_hex(sig)};
}

// The real store, with a step run inside the first submit, between its charge and its
// write: another submit of the same message can be stored there first.
class RacingStore final : public Store {
 public:
  // The wrapper takes over the inner store's delivery hook and passes each delivery on.
  // on_delivered_ is looked up when a delivery happens, not here, so a callback set on the wrapper
  // after construction is still reached. The hook holds this wrapper's address, so the inner store
  // must deliver nothing once the wrapper is gone.
  explicit RacingStore(Store& inner) : inner_(inner) {
    inner_.set_on_delivered([this](const AccountId& route, const MessageDigest& digest) {
      if (on_delivered_) on_delivered_(route, digest);
    });
  }
  // Runs at most once; left empty, enqueues go straight through.
  std::function<void()> before_first_enqueue;

  Result<CardOutcome, StoreError> put_card(const AccountId& a, ByteView c,
                                           std::int64_t now) override {
    return inner_.put_card(a, c, now);
  }
  Result<std::optional<Blob>, StoreError> get_card(const AccountId& a) override {
    return inner_.get_card(a);
  }
  Result<bool, StoreError> put_pairing(std::string_view code, const AccountId& owner, ByteView card,
                                       std::int64_t now, std::int64_t expires_at) override {
    return inner_.put_pairing(code, owner, card, now, expires_at);
  }
  Result<std::optional<Blob>, StoreError> take_pairing(std::string_view code,
                                                       std::int64_t now) override {
    return inner_.take_pairing(code, now);
  }
  Result<ClaimOutcome, StoreError> claim_username(std::string_view name, const AccountId& a,
                                                  std::int64_t now) override {
    return inner_.claim_username(name, a, now);
  }
  Result<std::optional<UsernameRecord>, StoreError> find_username(std::string_view name) override {
    return inner_.find_username(name);
  }
  Result<std::vector<UsernameRecord>, StoreError> usernames() override {
    return inner_.usernames();
  }
  Result<EnqueueOutcome, StoreError> enqueue_digested(const AccountId& route, ByteView ciphertext,
                                                      const MessageDigest& digest, std::int64_t now,
                                                      std::int64_t expires_at,
                                                      const QueueLimits& limits) override {
    // The step is taken out and cleared before it runs. It submits through this same store, so if
    // it were still set, the nested call would start it again without end.
    if (auto step = std::exchange(before_first_enqueue, nullptr)) step();
    return inner_.enqueue_digested(route, ciphertext, digest, now, expires_at, limits);
  }
  Result<std::optional<Blob>, StoreError> poll(const AccountId& route, std::int64_t ts,
                                               std::int64_t now, std::int64_t window) override {
    return inner_.poll(route, ts, now, window);
  }
  Result<bool, StoreError> has_pending(const AccountId& route, std::int64_t now) override {
    return inner_.has_pending(route, now);
  }
  Result<std::optional<std::int64_t>, StoreError> newest_proof(const AccountId& route) override {
    return inner_.newest_proof(route);
  }
  Result<void, StoreError> purge(std::int64_t now) override { return inner_.purge(now); }
  Result<void, StoreError> checkpoint() override { return inner_.checkpoint(); }

 private:
  // Not owned: the wrapped store must outlive this object.
  Store& inner_;
};

class ServiceTest : public ::testing::Test {
 protected:
  // The work sits in open() because ASSERT_ macros need a function returning void, which a
  // constructor is not. If one fails there, GoogleTest does not run the test body.
  ServiceTest() { open(); }

  void open() {
    // Torn down from the top: the service uses the key log and the store, and the key log was
    // opened on the store. All three go before the database file is opened again, so what the new
    // service knows comes from disk, not from the old objects.
    service_.reset();
    kt_.reset();
    store_.reset();
    auto store = open_sqlite_store(dir_.file("relay.db"));
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = std::move(store).value();
    auto kt = open_key_transparency(dir_.path(), *store_);
    ASSERT_TRUE(kt.ok()) << kt.error();
    kt_ = std::move(kt).value();
    service_ = std::make_unique<Service>(*store_, kt_.get(), clock_, limits_);
    // Routes are collected as hex in a set, so repeated wake-ups of one route leave one entry. The
    // set is not cleared by open().
    service_->set_on_queued([this](const AccountId& route) { woken_.insert(to_hex(route)); });
  }

  // Without auth the three proof fields stay unset, which is how a missing proof is tested. Calls
  // that name no client share the address "c" and so share its per-address budgets; a test that
  // needs a fresh budget passes another name.
  Response get(std::string target, const Auth* auth = nullptr, std::string client = "c") {
    Request r;
    r.method = Method::Get;
    r.target = target;
    if (auth != nullptr) {
      r.identity_pub = auth->pub;
      r.pop_timestamp = auth->ts;
      r.route_pop = auth->sig;
    }
    r.client = client;
    return service_->handle(r);
  }

  Response post(std::string target, const json::Value& body, std::string client = "") {
    const std::string text = json::dump(body);
    Request r;
    r.method = Method::Post;
    r.target = target;
    r.body = text;
    r.client = client;
    return service_->handle(r);
  }

  Response submit(const AccountId& route, std::string_view ciphertext, std::string client = "") {
    // Gives each call a new replay token, so a repeated message is recognised by its content and
    // not by its token. The counter is static and runs on across the tests of one process; since
    // one byte of it is used, tokens repeat after 256 calls.
    static int counter = 0;
    std::array<std::uint8_t, 32> token{};
    token[0] = static_cast<std::uint8_t>(++counter);
    json::Value body = json::Value::object();
    body["ciphertext"] = hex_of(ciphertext);
    body["replay_token"] = to_hex(token);
    body["route_id"] = to_hex(route);
    return post("/relay/submit", body, std::move(client));
  }

  // The timestamp stands for the client's polling loop. The same ts again is that loop asking once
  // more, which acknowledges the message it was last given; a higher ts is a new loop, which
  // acknowledges nothing.
  Response poll(const keys::IdentityKeyPair& who, std::int64_t ts) {
    const Auth auth = route_auth(who, ts);
    return get("/relay/poll/" + to_hex(id_of(who)), &auth);
  }

  static std::string ciphertext_of(const Response& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto v = parsed(r);
    // "!" is not hex, so an answer without a ciphertext field decodes to nothing and comes back as
    // an empty string, which then fails the caller's comparison with the text it expects.
    const auto bytes = from_hex(v.value("ciphertext", std::string("!")));
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
  }

  // One submit of a table: from which address, to which route (1 is identity(1)'s, any
  // other a route of that byte), and the answer it must get.
  struct SubmitStep {
    const char* client;
    std::uint8_t route;
    const char* text;
    unsigned status;
    std::string body;
  };
  // Steps run in order against one service, so budgets and stored bytes build up from row to row.
  // The whole body is compared, which tells apart refusals that share a reason but differ in
  // "detail".
  void expect_submits(std::initializer_list<SubmitStep> steps) {
    for (const SubmitStep& step : steps) {
      SCOPED_TRACE(std::string(step.client) + " " + step.text);
      AccountId route = id_of(identity(1));
      // A route filled with one byte has no key pair in these tests, so nothing polls it and its
      // messages stay in the store.
      if (step.route != 1) route.fill(step.route);
      const Response r = submit(route, step.text, step.client);
      EXPECT_EQ(r.status, step.status);
      EXPECT_EQ(r.body, step.body);
    }
  }
  // An accepted submit is answered with an empty JSON object, for a new message and a duplicate
  // alike.
  static constexpr std::string_view kStored = "{}";

  // The pairing flag selects the signing function and nothing else; the body has the same shape
  // either way. A test can therefore send a correctly made signature of one kind to the endpoint
  // of the other.
  json::Value signed_card(const keys::IdentityKeyPair& who, std::string_view card, bool pairing) {
    const auto sig = pairing ? keys::sign_pairing_publish(who, as_bytes(card))
                             : keys::sign_directory_publish(who, as_bytes(card));
    json::Value body = json::Value::object();
    body["card"] = hex_of(card);
    body["identity_pub"] = to_hex(who.public_key().to_bytes());
    body["pop_sig"] = to_hex(sig);
    return body;
  }

  // The name is signed and sent exactly as given, even when it is not normalised, so a refusal of
  // "Bob" is due to the name and not to a signature that fails to match.
  Response claim(const keys::IdentityKeyPair& who, std::string_view name) {
    json::Value body = json::Value::object();
    body["identity_pub"] = to_hex(who.public_key().to_bytes());
    body["pop_sig"] = to_hex(keys::sign_username_claim(who, as_bytes(name)));
    body["username"] = std::string(name);
    return post("/username/claim", body);
  }

  // The order of these members matters: they are destroyed from the last to the first, so service_
  // goes before kt_, store_, limits_ and clock_, and the directory goes last, when the database in
  // it has been closed.
  TempDir dir_;
  ManualClock clock_{kNow};
  // Default limits. A test that changes them calls open() afterwards, so that the service is built
  // with the new values.
  Limits limits_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<KeyTransparency> kt_;
  std::unique_ptr<Service> service_;
  std::set<std::string> woken_;
};

TEST_F(ServiceTest, RouteProofFailuresAnswer401OnPollAndWait) {
  const auto alice = identity(1);
  const auto bob = identity(2);
  const std::string route = to_hex(id_of(alice));
  Auth good = route_auth(alice, kNow);
  Auth flipped = good;
  // Swapping the first digit between 0 and 1 leaves valid hex of the right length that differs
  // from the real signature, so the refusal comes from verifying it and not from decoding it.
  flipped.sig[0] = flipped.sig[0] == '0' ? '1' : '0';
  Auth other_code = good;
  other_code.sig = to_hex(keys::sign_relay_route_pop(alice, id_of(alice), 2, kNow));
  Auth signed_other_ts = good;
  // The time sent is well inside the window while the signature covers kNow, so the signature has
  // to be the check that fails.
  signed_other_ts.ts = std::to_string(kNow + 1);

  struct Case {
    const char* name;
    Auth auth;
    const char* reason;
  };
  // Each row spoils one thing, and the reason shows which check caught it. Bob's proof is valid
  // for his own route, hence route_mismatch. The window is 300 s, so 301 is the first second
  // outside it on either side. For INT64_MIN the difference from kNow does not fit in 64 bits, so
  // a plain subtraction would overflow. Cutting two hex digits leaves a signature of 63 bytes or a
  // key of 31.
  const Case cases[] = {
      {"another account's key", route_auth(bob, kNow), "route_mismatch"},
      {"stale by 301 s", route_auth(alice, kNow - 301), "stale_route_proof"},
      {"future by 301 s", route_auth(alice, kNow + 301), "stale_route_proof"},
      {"far past", route_auth(alice, INT64_MIN), "stale_route_proof"},
      {"far future", route_auth(alice, INT64_MAX), "stale_route_proof"},
      {"flipped signature", flipped, "bad_route_proof"},
      {"signature for code 2", other_code, "bad_route_proof"},
      {"signature of another timestamp", signed_other_ts, "bad_route_proof"},
      {"short signature", {good.pub, good.ts, good.sig.substr(2)}, "bad_route_proof"},
      {"short key", {good.pub.substr(2), good.ts, good.sig}, "bad_identity_key"},
      {"key not hex", {std::string(64, 'g'), good.ts, good.sig}, "bad_identity_key"},
      {"plus sign", {good.pub, "+" + good.ts, good.sig}, "bad_timestamp"},
      {"leading zero", {good.pub, "0" + good.ts, good.sig}, "bad_timestamp"},
      {"fraction", {good.pub, good.ts + ".0", good.sig}, "bad_timestamp"},
      {"empty timestamp", {good.pub, "", good.sig}, "bad_timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Poll and wait must refuse the same proofs for the same reasons, so the table runs against
    // both.
    for (const char* path : {"/relay/poll/", "/relay/wait/"}) {
      const Response r = get(path + route, &c.auth);
      EXPECT_EQ(r.status, 401u);
      EXPECT_EQ(reason(r), c.reason);
      // wait_route is what marks a response as one to be held, so a refused proof must leave it
      // unset.
      EXPECT_FALSE(r.wait_route.has_value());
    }
  }
  const Response missing = get("/relay/poll/" + route);
  EXPECT_EQ(missing.status, 401u);
  EXPECT_EQ(reason(missing), "missing_route_proof");

  // The edges of the window are inside it.
  for (std::int64_t ts : {kNow - 300, kNow + 300}) {
    // Here 404 means that the proof was accepted and the queue is empty. The earlier time goes
    // first, because a proof older than one already taken can be answered 409 instead.
    EXPECT_EQ(poll(alice, ts).status, 404u);
  }
  // A malformed route id is a bad request even when it comes with a good proof.
  EXPECT_EQ(get("/relay/poll/xyz", &good).status, 400u);
}

// A proof taken once is taken again without its signature being checked, but only for its
// own route and within its time; what differs from it in any byte is checked in full.
TEST_F(ServiceTest, AProofTakenBeforeIsStillCheckedForRouteAndTime) {
  const auto alice = identity(1);
  const auto bob = identity(2);
  const Auth good = route_auth(alice, kNow);
  const std::string alice_poll = "/relay/poll/" + to_hex(id_of(alice));
  // This first poll takes the proof after a full check; the 404 only says that the queue is empty.
  // The cases below depend on it having been accepted.
  ASSERT_EQ(get(alice_poll, &good).status, 404u);
  Auth flipped = good;
  flipped.sig[0] = flipped.sig[0] == '0' ? '1' : '0';
  Auth signed_other_ts = good;
  signed_other_ts.ts = std::to_string(kNow + 1);
  struct Case {
    const char* name;
    std::string target;
    Auth auth;
    unsigned status;
    const char* reason;
  };
  // The second row would give Alice's holder access to Bob's queue if a remembered proof skipped
  // the route comparison. The last two differ from the remembered proof in one digit of the
  // signature or in the timestamp, so neither may match it.
  const Case cases[] = {
      {"again", alice_poll, good, 404, "queue_empty"},
      {"on another route", "/relay/poll/" + to_hex(id_of(bob)), good, 401, "route_mismatch"},
      {"flipped signature", alice_poll, flipped, 401, "bad_route_proof"},
      {"signature of another timestamp", alice_poll, signed_other_ts, 401, "bad_route_proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = get(c.target, &c.auth);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(reason(r), c.reason);
  }
  // One second past the window. The bytes are the ones accepted above, so a memory that ignored
  // the clock would still let them in.
  clock_.advance(kProofWindowS + 1);
  EXPECT_EQ(reason(get(alice_poll, &good)), "stale_route_proof");
}

TEST_F(ServiceTest, TimestampsParseOnlyInTheClientsForm) {
  // Both ends of the 64-bit range have to parse, since a limit checked one digit too early would
  // lose them.
  EXPECT_EQ(parse_timestamp("0"), 0);
  EXPECT_EQ(parse_timestamp("-1"), -1);
  EXPECT_EQ(parse_timestamp("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_timestamp("-9223372036854775808"), INT64_MIN);
  // One number has one spelling: a sign, zero or space that adds nothing is refused. The two long
  // values ending in 8 and 9 are one past INT64_MAX and one below INT64_MIN, and the twenty nines
  // exceed even an unsigned 64-bit integer, so overflow must be detected rather than wrapped.
  for (const char* bad : {"", "-", "-0", "00", "01", "+1", " 1", "1 ", "9223372036854775808",
                          "-9223372036854775809", "1e3", "0x10", "99999999999999999999"}) {
    EXPECT_FALSE(parse_timestamp(bad).has_value()) << bad;
  }
}

// A served message stays queued until the proof that received it asks again; that second request
// removes it and serves the next one.
TEST_F(ServiceTest, PollLoopAcknowledgesByAskingAgainWithTheSameProof) {
  const auto alice = identity(1);
  for (const char* m : {"one", "two", "three"}) {
    EXPECT_EQ(submit(id_of(alice), m).status, 200u);
  }
  EXPECT_EQ(ciphertext_of(poll(alice, kNow)), "one");
  // The answer was lost; the next loop signs a new timestamp and gets the message again.
  EXPECT_EQ(ciphertext_of(poll(alice, kNow + 1)), "one");
  // The proof for kNow + 1 has just been given "one", so asking again acknowledges "one" and moves
  // on to "two".
  EXPECT_EQ(ciphertext_of(poll(alice, kNow + 1)), "two");
  EXPECT_EQ(ciphertext_of(poll(alice, kNow + 1)), "three");
  // This request acknowledges "three" and finds nothing behind it. The poll with a later proof at
  // the end confirms that acknowledged messages do not come back to a new loop.
  const Response empty = poll(alice, kNow + 1);
  EXPECT_EQ(empty.status, 404u);
  EXPECT_EQ(reason(empty), "queue_empty");
  EXPECT_EQ(poll(alice, kNow + 2).status, 404u);
}

TEST_F(ServiceTest, OnlyTheNewestLoopTakesAndOnlyPromptly) {
  const auto alice = identity(1);
  for (const char* m : {"one", "two", "three"})
    EXPECT_EQ(submit(id_of(alice), m).status, 200u);
  EXPECT_EQ(ciphertext_of(poll(alice, kNow)), "one");
  // The loop came back too late to count as having received the answer: served again.
  clock_.advance(kAckWindowS + 1);
  EXPECT_EQ(ciphertext_of(poll(alice, kNow)), "one");
  // Serving "one" again started a new acknowledgement window, and exactly kAckWindowS later is
  // still inside it, so this poll counts. The two advances add up to 2 * kAckWindowS + 1 seconds,
  // which has to stay within the proof window, or the proof for kNow would be refused as stale.
  clock_.advance(kAckWindowS);
  EXPECT_EQ(ciphertext_of(poll(alice, kNow)), "two");
  // An older proof (a recorded request, or a client that lost its last time) neither
  // acknowledges "two" nor takes anything. It is not told "empty", which would hide what is
  // queued, but the time to prove past.
  const auto superseded_by = [](std::int64_t newest) {
    return R"({"newest_proof_s":)" + std::to_string(newest) +
           R"(,"reason":"route_proof_superseded"})";
  };
  const Response older = poll(alice, kNow - 1);
  EXPECT_EQ(older.status, 409u);
  EXPECT_EQ(older.body, superseded_by(kNow));
  // The newest proof carries on as if the older request had not happened: it acknowledges "two"
  // and is given "three".
  EXPECT_EQ(ciphertext_of(poll(alice, kNow)), "three");
  EXPECT_EQ(poll(alice, kNow - 5).body, superseded_by(kNow));
  // "three" was served to the proof for kNow but not acknowledged, so the new loop receives it,
  // and from here on kNow is itself the older proof.
  EXPECT_EQ(poll(alice, kNow + 1).status, 200u) << "a new loop is served what is unacknowledged";
  const Response replayed = poll(alice, kNow);
  EXPECT_EQ(replayed.status, 409u);
  EXPECT_EQ(replayed.body, superseded_by(kNow + 1));
  // The newest proof acknowledges "three" and reads the empty queue as empty.
  EXPECT_EQ(poll(alice, kNow + 1).status, 404u);
}

TEST_F(ServiceTest, SubmitBodiesReadTheSameInEveryJsonForm) {
  const auto alice = identity(1);
  const std::string route = to_hex(id_of(alice));
  const std::string token(64, 'a');
  // Bodies are written out as text because post() dumps a parsed value, which would lose the
  // escapes, spacing and key order under test.
  auto raw = [&](const std::string& text) {
    Request r;
    r.method = Method::Post;
    r.target = "/relay/submit";
    r.body = text;
    return service_->handle(r);
  };
  // Escapes, white space and another key order mean the same as the plain form.
  EXPECT_EQ(raw(R"({"ciphertext":"\u0061b01","replay_token":")" + token + R"(","route_id":")" +
                route + R"("})")
                .status,
            200u);
  // Upper-case hex and an unknown extra field are both accepted. The replay token is the same as
  // in the body before, and the message is still stored, as the polls at the end show.
  EXPECT_EQ(raw("{ \"route_id\" : \"" + route + "\", \"ciphertext\":\"CD02\", \"replay_token\":\"" +
                token + "\", \"outbound_send\": {\"accepted\": true} }")
                .status,
            200u);
  // Each body is broken in one place and otherwise complete, so the reason names that field. The
  // last is a whole object followed by a stray x, which must count as malformed and not be read up
  // to the closing brace.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"ciphertext":"zz","replay_token":")" + token + R"(","route_id":")" + route + R"("})",
       "bad_ciphertext"},
      {R"({"ciphertext":"ab","replay_token":")" + token + R"(","route_id":"ab"})", "bad_route_id"},
      {R"({"ciphertext":"ab","replay_token":"ab","route_id":")" + route + R"("})",
       "bad_replay_token"},
      {R"({"ciphertext":1,"replay_token":")" + token + R"(","route_id":")" + route + R"("})",
       "bad_ciphertext"},
      {R"({"ciphertext":"ab","replay_token":")" + token + R"(","route_id":")" + route + R"("}x)",
       "malformed_json"},
  };
  for (const auto& [body, why] : refused) {
    const Response r = raw(body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(reason(r), why) << body;
  }
  EXPECT_EQ(ciphertext_of(poll(alice, kNow)), "\xab\x01");
  EXPECT_EQ(ciphertext_of(poll(alice, kNow)), "\xcd\x02");
}

TEST_F(ServiceTest, SubmitStoresDuplicatesOnceAndWakesTheRoute) {
  const auto alice = identity(1);
  const std::string route = to_hex(id_of(alice));
  EXPECT_EQ(submit(id_of(alice), "same").status, 200u);
  // The set shows that the first submit woke the route; it cannot show how many times.
  EXPECT_EQ(woken_.count(route), 1u);
  // A retry of a message whose answer was lost, with a fresh replay token.
  EXPECT_EQ(submit(id_of(alice), "same").status, 200u);
  EXPECT_EQ(ciphertext_of(poll(alice, kNow)), "same");
  // This poll acknowledges the single copy. Had the retry been stored as well, it would be served
  // here with status 200.
  EXPECT_EQ(poll(alice, kNow).status, 404u);
}

TEST_F(ServiceTest, WaitIsHeldOnlyWithAValidProofAndAnEmptyQueueIsReported) {
  const auto alice = identity(1);
  const Auth auth = route_auth(alice, kNow);
  const Response r = get("/relay/wait/" + to_hex(id_of(alice)), &auth);
  // handle() returns at once and names the route whose connection the caller is to hold; it does
  // not block. has_pending() is what tells the caller whether there is something to fetch, and it
  // turns true as soon as the submit is stored.
  ASSERT_TRUE(r.wait_route.has_value());
  EXPECT_EQ(*r.wait_route, id_of(alice));
  EXPECT_FALSE(service_->has_pending(id_of(alice)));
  ASSERT_EQ(submit(id_of(alice), "x").status, 200u);
  EXPECT_TRUE(service_->has_pending(id_of(alice)));
}

TEST_F(ServiceTest, SubmitRefusals) {
  // Small enough for one row to exceed the size cap, five bytes against four, and for a second
  // message to fill a queue.
  limits_.max_ciphertext_bytes = 4;
  limits_.max_queue_per_route = 1;
  open();
  const std::string route(64, 'a');
  const std::string token(64, 'b');
  struct Case {
    const char* name;
    json::Value body;
    unsigned status;
    const char* reason;
  };
  // Dropping two hex digits gives a route of 31 bytes. An oversized ciphertext is well formed, so
  // it gets 413 and a reason of its own instead of bad_ciphertext.
  const Case cases[] = {
      {"route of 31 bytes",
       {{"ciphertext", "00"}, {"replay_token", token}, {"route_id", route.substr(2)}},
       400,
       "bad_route_id"},
      {"odd ciphertext",
       {{"ciphertext", "0"}, {"replay_token", token}, {"route_id", route}},
       400,
       "bad_ciphertext"},
      {"ciphertext a number",
       {{"ciphertext", 5}, {"replay_token", token}, {"route_id", route}},
       400,
       "bad_ciphertext"},
      {"ciphertext over the cap",
       {{"ciphertext", "0102030405"}, {"replay_token", token}, {"route_id", route}},
       413,
       "ciphertext_too_large"},
      {"no replay token", {{"ciphertext", "00"}, {"route_id", route}}, 400, "bad_replay_token"},
      {"not an object", json::Value::array(), 400, "malformed_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = post("/relay/submit", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(reason(r), c.reason);
  }
  Request dup;
  dup.method = Method::Post;
  dup.target = "/relay/submit";
  // Written as text, because a json::Value object cannot hold one key twice. The route would be
  // too short as well, so the answer also shows that the body is judged as JSON before its fields
  // are read.
  dup.body = R"({"route_id":"00","route_id":"00"})";
  EXPECT_EQ(reason(service_->handle(dup)), "malformed_json");

  AccountId id;
  // The same route as the string of a's in the table. Its queue holds one message, so the success
  // of the next submit also shows that none of the refused bodies was stored.
  id.fill(0xaa);
  EXPECT_EQ(submit(id, "1").status, 200u);
  // A full queue is a passing condition: the client keeps the message and retries.
  const Response full = submit(id, "2");
  EXPECT_EQ(full.status, 429u);
  EXPECT_EQ(reason(full), "item_already_pending");
}

// Bytes count per address beside the submits; a full store says so in its own reason, which
// the client keeps the message for as well.
TEST_F(ServiceTest, SubmitBytesAreBudgetedPerAddressAndAFullStoreAnswersItsOwnReason) {
  // Ten bytes a minute for each address and sixteen bytes in the whole store, so either limit can
  // be reached without the other.
  limits_.submit_bytes_per_min = 10;
  limits_.max_stored_bytes = 16;
  open();
  const auto owner = identity(1);
  const std::string stored(kStored);
  const std::string budget = R"({"reason":"item_already_pending","detail":"byte_budget"})";
  const std::string full = R"({"reason":"storage_full"})";
  // Address a spends 4 + 4, is refused 3 more (11 of 10), then fits 2. The store then holds 10,
  // and b's 4 make 14, so 5 more would be 19 of 16: storage_full. Those five bytes must not stay
  // on b's account, or its next two would make 4 + 5 + 2 = 11 and be refused. At the end both
  // limits are used up and the address budget is the one reported.
  expect_submits({
      {"a", 1, "aaaa", 200, stored},
      {"a", 2, "bbbb", 200, stored},
      {"a", 3, "ccc", 429, budget},
      {"a", 3, "cc", 200, stored},
      {"b", 3, "dddd", 200, stored},
      {"b", 4, "eeeee", 507, full},
      {"b", 4, "ee", 200, stored},
      {"a", 4, "f", 429, budget},
  });
  // A minute later the address may send again, but the store is still full until its
  // owner takes a message.
  clock_.advance(60);
  // Proofs are signed at the advanced time, and the same ts is used twice so that the second poll
  // acknowledges the first.
  const std::int64_t ts = kNow + 60;
  expect_submits({{"a", 5, "gggg", 507, full}});
  EXPECT_EQ(ciphertext_of(poll(owner, ts)), "aaaa");
  // Serving "aaaa" frees nothing; this poll acknowledges it and brings the store from 16 bytes
  // down to 12, so the four bytes refused above now fit exactly.
  EXPECT_EQ(poll(owner, ts).status, 404u);
  expect_submits({{"a", 5, "gggg", 200, stored}});
}

// Bytes count per address while the relay holds them: given back when a message is
// delivered or expires, or was never stored. Addresses beyond the tracked ones share one
// budget, and a restart forgets what was counted. Routes are identity(n)'s.
TEST_F(ServiceTest, SubmitBytesCountPerAddressWhileTheRelayHoldsThem) {
  // An address may have ten bytes held at once, so the lengths of the texts below are the numbers
  // that matter, and the last letter before a refusal is the eleventh byte.
  limits_.submit_bytes_per_retention = 10;
  limits_.submit_retention_addresses = 2;
  limits_.max_queue_per_route = 2;
  open();
  enum Do { Submit, Deliver, Advance, Purge, Restart };
  // The fields mean different things per action: text is the message of a Submit and the number of
  // seconds of an Advance, and answer is the "detail" expected in a refusal. Deliver reads route,
  // while Purge and Restart read nothing.
  struct Step {
    Do what;
    const char* client = "";
    int route = 0;
    std::string text = {};
    const char* answer = "stored";  // or "retention_budget", "queue_full"
  };
  // Address a holds 4, 8 and then 10 bytes, since neither the duplicate nor the queue_full message
  // counts. When c arrives, b holds 4 against a's 10 and loses its place; when d arrives, c with 6
  // is the one to go. Delivering route 2 returns 8 bytes to a, leaving 2, so 8 more fit and a
  // ninth does not. After the restart a's count starts at 0, so delivering the ten g's must not
  // reduce the ten h's counted since.
  const std::vector<Step> steps = {
      {Submit, "a", 2, "aaaa"},
      {Submit, "a", 2, "aaaa"},  // the same message again: stored once, counted once
      {Submit, "a", 2, "bbbb"},
      {Submit, "a", 2, "cc", "queue_full"},  // not stored, so not counted
      {Submit, "a", 3, "cc"},
      {Submit, "a", 3, "d", "retention_budget"},
      // A flood just under the minute's budget gets no further a minute later.
      {Advance, "", 0, "60"},
      {Submit, "a", 4, "d", "retention_budget"},
      {Submit, "b", 4, "dddd"},
      // Beyond the two tracked addresses a newcomer takes the place of the one holding least.
      {Submit, "c", 5, "eeeeee"},
      {Submit, "c", 5, "fffff", "retention_budget"},
      {Submit, "d", 6, "ffffffffff"},
      // Delivered messages give their bytes back.
      {Deliver, "", 2},
      {Deliver, "", 5},
      {Submit, "a", 4, "dddddddd"},
      {Submit, "a", 6, "f", "retention_budget"},
      // Expired ones too, once the store has dropped them.
      {Advance, "", 0, std::to_string(limits_.retention_s)},
      {Submit, "a", 7, "g", "retention_budget"},
      {Purge},
      {Submit, "a", 7, "gggggggggg"},
      {Submit, "a", 8, "h", "retention_budget"},
      // A restart forgets the count; delivering what was held before it gives nothing back.
      {Restart},
      {Submit, "a", 8, "hhhhhhhhhh"},
      {Deliver, "", 7},
      {Submit, "a", 9, "i", "retention_budget"},
      {Deliver, "", 8},
      {Submit, "a", 9, "iiiiiiiiii"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.client + " " + step.text);
    switch (step.what) {
      case Submit: {
        const Response r = submit(id_of(identity(step.route)), step.text, step.client);
        if (std::string_view(step.answer) == "stored") {
          EXPECT_EQ(r.status, 200u) << r.body;
        } else {
          EXPECT_EQ(r.status, 429u);
          // Both the retention budget and a full queue answer with the same status and reason, so
          // the detail is what tells them apart.
          EXPECT_EQ(r.body, std::string(R"({"reason":"item_already_pending","detail":")") +
                                step.answer + "\"}");
        }
        break;
      }
      case Deliver: {
        const auto owner = identity(step.route);
        int served = 0;
        // The clock stands still during the loop, so each poll repeats one proof and acknowledges
        // the message before it. The last poll, the one that finds the queue empty, is needed too:
        // without it the final message would still be held and its bytes still counted.
        while (poll(owner, clock_.now_s()).status == 200)
          ++served;
        // A delivery step that served nothing would let the later budget rows pass or fail for the
        // wrong reason.
        EXPECT_GT(served, 0);
        break;
      }
      case Advance:
        clock_.advance(std::stoll(step.text));
        break;
      case Purge:
        // Expiry alone does not return bytes, as the refusal in the row before shows. They come
        // back when the purge drops the messages from the store.
        service_->purge();
        break;
      case Restart:
        open();
        break;
    }
  }
}

// Two submits of one message: the first is charged, the second finds it held and is
// stored before the first writes, which then hears "duplicate". The stored message keeps
// the first one's charge until it is delivered.
TEST_F(ServiceTest, ARacingDuplicateLeavesTheStoredMessageCharged) {
  limits_.submit_bytes_per_retention = 10;
  open();
  // The service from open() goes first, and the new one reaches the same store through the
  // wrapper. It has no on_queued hook, so woken_ is not filled in this test.
  service_.reset();
  RacingStore racing(*store_);
  service_ = std::make_unique<Service>(racing, kt_.get(), clock_, limits_);
  const auto bob = identity(2);
  // Runs inside the outer submit, which has already been charged eight bytes. If the nested one
  // were charged as well, it would need 16 of 10 and be refused, so its 200 shows that it was not.
  racing.before_first_enqueue = [&] {
    EXPECT_EQ(submit(id_of(bob), "aaaaaaaa", "a").status, 200u) << "the second, stored first";
  };
  EXPECT_EQ(submit(id_of(bob), "aaaaaaaa", "a").status, 200u) << "the first, a duplicate";
  // 8 + 5 = 13 is over the budget of 10. If the outer submit had given its charge back on hearing
  // "duplicate", these five bytes would be accepted while the stored eight went uncounted.
  EXPECT_EQ(reason(submit(id_of(identity(3)), "bbbbb", "a")), "item_already_pending")
      << "eight of ten bytes are still held";
  EXPECT_EQ(ciphertext_of(poll(bob, kNow)), "aaaaaaaa");
  // The acknowledging poll, which removes the message and so returns its eight bytes; the delivery
  // reaches the service through the wrapper's hook.
  EXPECT_EQ(poll(bob, kNow).status, 404u);
  EXPECT_EQ(submit(id_of(identity(3)), "bbbbb", "a").status, 200u) << "given back on delivery";
  // racing is a local and is destroyed before the fixture's members, so the service that refers to
  // it has to go first.
  service_.reset();
}

// The newest proof of a route is kept in the file: after a restart a recorded older proof
// still takes nothing and is told the time to prove past.
TEST_F(ServiceTest, ARestartKeepsTheNewestProofOfEachRoute) {
  const auto alice = identity(1);
  for (const char* m : {"one", "two", "three"})
    EXPECT_EQ(submit(id_of(alice), m).status, 200u);
  EXPECT_EQ(ciphertext_of(poll(alice, kNow - 20)), "one");
  // A newer proof is given the unacknowledged message again, and from then on the proof for kNow -
  // 20 is superseded. That is the state the restart has to preserve.
  EXPECT_EQ(ciphertext_of(poll(alice, kNow - 19)), "one");
  const std::string superseded = R"({"newest_proof_s":)" + std::to_string(kNow - 19) +
                                 R"(,"reason":"route_proof_superseded"})";
  EXPECT_EQ(poll(alice, kNow - 20).body, superseded);
  open();
  // Thirty seconds on, both proofs are still within the 300 s window, so the older one is refused
  // for being superseded and not for being stale.
  clock_.advance(30);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(poll(alice, kNow - 20).body, superseded) << "a replay after the restart";
  // After the restart and the pause, the newest proof is served "one" again, so its earlier answer
  // does not count as received. Asking once more straight away does acknowledge it and brings
  // "two".
  EXPECT_EQ(ciphertext_of(poll(alice, kNow - 19)), "one");
  EXPECT_EQ(ciphertext_of(poll(alice, kNow - 19)), "two");
  // Long after the proof window the row goes, and older proofs are stale by then anyway.
  clock_.advance(3600);
  service_->purge();
  open();
  EXPECT_EQ(reason(poll(alice, kNow - 19)), "stale_route_proof");
  // "two" was served but never acknowledged, so it outlives the purge and the second restart. The
  // proof is signed for the present moment, 30 + 3600 seconds after kNow.
  EXPECT_EQ(ciphertext_of(poll(alice, kNow + 3630)), "two");
}

TEST_F(ServiceTest, DirectoryCardsArePublishedOnlyByTheirAccount) {
  const auto alice = identity(1);
  const auto mallory = identity(3);
  const std::string card = R"({"card":"alice"})";
  EXPECT_EQ(post("/directory/publish", signed_card(alice, card, false)).status, 200u);
  const Response fetched = get("/directory/fetch/" + to_hex(id_of(alice)));
  ASSERT_EQ(fetched.status, 200u);
  EXPECT_EQ(parsed(fetched)["card"], hex_of(card));

  // Mallory can only sign for her own key, so the card lands on her own account id.
  auto forged = signed_card(mallory, "forged", false);
  // Alice's key with Mallory's signature: the key decides which account the card would belong to,
  // so the signature must be verified against that key.
  forged["identity_pub"] = to_hex(alice.public_key().to_bytes());
  EXPECT_EQ(reason(post("/directory/publish", forged)), "bad_signature");
  // A pairing signature does not serve as a directory one.
  EXPECT_EQ(reason(post("/directory/publish", signed_card(alice, card, true))), "bad_signature");
  // Both refused attempts left the published card as it was.
  EXPECT_EQ(parsed(get("/directory/fetch/" + to_hex(id_of(alice))))["card"], hex_of(card));

  // The forged card was not filed under Mallory's account either. Below, 63 digits are a malformed
  // id (400), while 64 upper-case ones are a valid id that has no card (404).
  EXPECT_EQ(reason(get("/directory/fetch/" + to_hex(id_of(mallory)))), "not_found");
  EXPECT_EQ(get("/directory/fetch/" + std::string(63, 'a')).status, 400u);
  EXPECT_EQ(get("/directory/fetch/" + std::string(64, 'A')).status, 404u);
  // A known path with the wrong method is told apart from a path that does not exist.
  EXPECT_EQ(reason(get("/directory/publish")), "method_not_allowed");
  EXPECT_EQ(reason(get("/nowhere")), "not_found");
}

TEST_F(ServiceTest, PairingCodesAreShortLivedSingleUseAndRateLimited) {
  // Three publishes and four fetches a minute, so a handful of calls reaches each limit.
  limits_.pairing_publish_per_min = 3;
  limits_.pairing_fetch_per_min = 4;
  open();
  const auto alice = identity(1);
  auto publish = [&] { return post("/pair/publish", signed_card(alice, "card", true)); };

  const Response first = publish();
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string code = parsed(first)["code"];
  ASSERT_EQ(code.size(), kPairingCodeLength);
  for (char c : code)
    EXPECT_NE(kPairingAlphabet.find(c), std::string_view::npos) << code;
  const Response got = get("/pair/fetch/" + code);
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(parsed(got)["card"], hex_of("card"));
  // The first fetch used the code up, so the second gets the same 404 as a code that never
  // existed.
  EXPECT_EQ(get("/pair/fetch/" + code).status, 404u);

  const std::string second = parsed(publish())["code"];
  EXPECT_NE(second, code);
  EXPECT_EQ(publish().status, 200u);
  // The fourth publish inside one minute, against a limit of three.
  const Response limited = publish();
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(reason(limited), "rate_limited");
  // One second before the second code's end of life it still works. The third code is then left
  // for its full lifetime and is gone, so a code is valid up to, but not at, its expiry second.
  clock_.advance(limits_.pairing_ttl_s - 1);
  EXPECT_EQ(get("/pair/fetch/" + second, nullptr, "d").status, 200u);
  const std::string third = parsed(publish())["code"];
  clock_.advance(limits_.pairing_ttl_s);
  EXPECT_EQ(get("/pair/fetch/" + third, nullptr, "d").status, 404u);
  EXPECT_EQ(reason(post("/pair/publish", signed_card(alice, "card", false))), "bad_signature");

  // Guesses from one address are counted, malformed ones included.
  EXPECT_EQ(reason(get("/pair/fetch/bad-code", nullptr, "e")), "bad_code");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(get("/pair/fetch/ZZZZZZZZ", nullptr, "e").status, 404u);
  EXPECT_EQ(get("/pair/fetch/ZZZZZZZZ", nullptr, "e").status, 429u);
  EXPECT_EQ(get("/pair/fetch/ZZZZZZZZ", nullptr, "f").status, 404u);
  clock_.advance(60);
  EXPECT_EQ(get("/pair/fetch/ZZZZZZZZ", nullptr, "e").status, 404u);
}

// Every look-up is a guess, so the budget of misses is taken before it, and a live code
// found gives its share back. Past the budget, every network has a few looks of its own, so
// no number of flooding networks leaves a real peer without its code, even after a mistype,
// while each network's guesses stay bounded.
TEST_F(ServiceTest, PairingGuessesAreBoundedInAllAndLeaveARealPeerItsCode) {
  // The overall budget of 400 misses is what is under test. An address may fetch three times and
  // the flood uses two per address, so the per-address limit does not get in the way; the publish
  // limits are raised because the test creates hundreds of live codes.
  limits_.pairing_guesses_per_min = 400;
  limits_.pairing_fetch_per_min = 3;
  limits_.pairing_publish_per_min = 1000;
  limits_.pairing_publish_per_address_per_min = 1000;
  open();
  const auto alice = identity(1);
  auto live_code = [&] {
    const Response r = post("/pair/publish", signed_card(alice, "card", true));
    EXPECT_EQ(r.status, 200u) << r.body;
    return parsed(r).value("code", std::string());
  };
  auto fetch = [&](const std::string& code, const std::string& client) {
    return get("/pair/fetch/" + code, nullptr, client).status;
  };
  // One /48 of /64s, as the server names IPv6 clients.
  auto in_flood = [](int i) { return "2001:db8:aaaa:" + std::to_string(i) + "::/64"; };
  std::size_t missed = 0;
  // Each round finds one live code and misses once. If finds used up budget too, 400 would be gone
  // after 200 rounds and the later fetches would turn to 429.
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(fetch(live_code(), in_flood(i)), 200u) << "a live code spends nothing";
    missed += fetch("ZZZZZZZ" + std::to_string(2 + i % 8), in_flood(i)) == 404u;
  }
  // All 400 misses were answered 404, so the budget is now used up exactly.
  EXPECT_EQ(missed, 400u);
  // Past the budget a miss is answered 429 and not 404, even from a client that has not asked
  // before. These misses also use up the /48's own looks, so the next fetch fails although its
  // code is live and its /64 is new.
  for (int i = 400; i < 460; ++i)
    EXPECT_EQ(fetch("ZZZZZZZZ", in_flood(i)), 429u);
  EXPECT_EQ(fetch(live_code(), in_flood(500)), 429u) << "the flood's network had its looks";
  EXPECT_EQ(fetch("bad-code", "198.51.100.7"), 429u) << "a mistype past the budget";
  EXPECT_EQ(fetch(live_code(), "198.51.100.7"), 200u) << "still leaves its code";
  EXPECT_EQ(fetch(live_code(), "2001:db8:bbbb:1::/64"), 200u);
  // Forty networks spend their own looks, three addresses each: none of that closes pairing
  // for a network that did not flood, nor for the rest of the mistype's.
  for (int n = 0; n < 40; ++n)
    for (int a = 1; a <= 3; ++a)
      EXPECT_EQ(fetch("ZZZZZZZZ", "203.0." + std::to_string(n) + "." + std::to_string(a)), 429u);
  // The address is new, but its first three numbers match those of three flooding ones, so the
  // allowance belongs to the network and changing the last number does not renew it.
  EXPECT_EQ(fetch(live_code(), "203.0.7.9"), 429u) << "that network had its looks";
  EXPECT_EQ(fetch(live_code(), "192.0.2.1"), 200u) << "a network that did not flood";
  // With the mistype above, these two make three misses from 198.51.100. The live code found in
  // between gave its look back, and the next live code from that network is refused.
  EXPECT_EQ(fetch("ZZZZZZZZ", "198.51.100.8"), 429u);
  EXPECT_EQ(fetch("ZZZZZZZZ", "198.51.100.9"), 429u);
  EXPECT_EQ(fetch(live_code(), "198.51.100.10"), 429u) << "the mistype's network spent its three";
  // The overall budget and the networks' looks start again together: a miss is 404 once more, even
  // from the network that flooded.
  clock_.advance(60);
  EXPECT_EQ(fetch("ZZZZZZZZ", in_flood(0)), 404u) << "a new minute";
  EXPECT_EQ(fetch(live_code(), "192.0.2.2"), 200u);
}

TEST_F(ServiceTest, UsernameClaimOutcomes) {
  const auto alice = identity(1);
  const auto bob = identity(2);
  auto created = [&](const Response& r) { return parsed(r)["created"]; };

  EXPECT_EQ(created(claim(alice, "alice_7")), true);
  // Repeating a claim is harmless: the same account and name succeed again and report that nothing
  // new was created, which suits a client whose first answer was lost.
  EXPECT_EQ(created(claim(alice, "alice_7")), false);
  Response r = claim(bob, "alice_7");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(reason(r), "username_taken");
  // An account holds one name, so a free name is refused as well, with a reason different from
  // that of a name held by somebody else.
  r = claim(alice, "second");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(reason(r), "account_has_username");

  // An upper-case letter, a leading space, two characters, a leading digit and a hyphen: each
  // breaks one rule of the form, and the service refuses instead of normalising the name itself.
  for (const char* unnormalised : {"Bob", " bob", "bo", "9bob", "bob-x"}) {
    SCOPED_TRACE(unnormalised);
    r = claim(bob, unnormalised);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(reason(r), "username_not_normalized");
  }
  json::Value forged = json::Value::object();
  forged["identity_pub"] = to_hex(bob.public_key().to_bytes());
  // Alice signs the name correctly but the body presents Bob's key. Bob's own claim afterwards
  // still reports created, so the refused attempt did not take the name.
  forged["pop_sig"] = to_hex(keys::sign_username_claim(alice, as_bytes("bob")));
  forged["username"] = "bob";
  r = post("/username/claim", forged);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(reason(r), "bad_signature");
  EXPECT_EQ(created(claim(bob, "bob")), true);
}

TEST_F(ServiceTest, UsernameLookupProvesAgainstTheSignedTreeHead) {
  const auto alice = identity(1);
  const auto bob = identity(2);
  const auto claimer = identity(3);
  ASSERT_EQ(claim(alice, "alice").status, 200u);
  ASSERT_EQ(claim(bob, "bob").status, 200u);
  // "claim" is a username like any other; only a POST claims.
  ASSERT_EQ(claim(claimer, "claim").status, 200u);

  const auto keys_v = parsed(get("/kt/vrf-key"));
  // The client's side of the protocol: both public keys are fetched first, and the proofs and
  // signatures below are checked with them and not with anything taken from the service object.
  const auto vrf_key = from_hex(keys_v["vrf_public_key"].get<std::string>());
  const auto log_key =
      platform::crypto::from_hex_fixed<32>(keys_v["log_public_key"].get<std::string>());
  ASSERT_TRUE(vrf_key && log_key);

  for (const auto* who : {&bob, &claimer}) {
    const std::string name = who == &bob ? "bob" : "claim";
    SCOPED_TRACE(name);
    const Response r = get("/username/" + name);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto v = parsed(r);
    std::vector<std::string> keys_in_order;
    for (const auto& [k, _] : v.items())
      keys_in_order.push_back(k);
    // The order of the fields is part of the answer and is compared as a list, not just their
    // presence.
    EXPECT_EQ(keys_in_order,
              (std::vector<std::string>{"account_id", "epoch", "root_hash", "proof"}));
    EXPECT_EQ(v["account_id"], to_hex(id_of(*who)));
    // Three claims were accepted, so both lookups, made after the last of them, are answered at
    // epoch 3.
    EXPECT_EQ(v["epoch"], 3u);
    ASSERT_TRUE(v["proof"].is_object());
    const auto root = platform::crypto::from_hex_fixed<32>(v["root_hash"].get<std::string>());
    ASSERT_TRUE(root.has_value());

    auto proof = platform::keydir::parse_lookup_proof(json::dump(v["proof"]));
    ASSERT_TRUE(proof.ok());
    const std::string label = "username:" + name;
    // The name is looked up under the label "username:" plus the name, and the verified value must
    // be the bytes of the owner's account id. This ties the plain account_id field above to the
    // tree's root.
    auto value = platform::keydir::verify_lookup(*vrf_key, *root, 3, as_bytes(label), *proof);
    ASSERT_TRUE(value.ok());
    const AccountId expected = id_of(*who);
    EXPECT_TRUE(std::equal(value->begin(), value->end(), expected.begin(), expected.end()));

    const auto sth = parsed(get("/kt/sth"));
    EXPECT_EQ(sth["tree_size"], 3u);
    // The root that the proof was checked against has to be the one in the signed head; otherwise
    // the proof would hold for a tree nobody signed.
    EXPECT_EQ(sth["root_hash"], v["root_hash"]);
    EXPECT_EQ(sth["timestamp_s"], kNow);
    const auto sig = platform::crypto::from_hex_fixed<64>(sth["log_signature"].get<std::string>());
    ASSERT_TRUE(sig.has_value());
    // The signed bytes are rebuilt from the size, root and time, so a head whose fields differ
    // from what was signed fails here. The time is still kNow because the clock has not moved.
    EXPECT_TRUE(platform::crypto::ed25519::verify_strict(*log_key,
                                                         tree_head_message(3, *root, kNow), *sig));
  }
  EXPECT_EQ(reason(get("/username/carol")), "not_found");
  EXPECT_EQ(reason(get("/username/Bob")), "username_not_normalized");
  EXPECT_EQ(reason(post("/username/bob", json::Value::object())), "method_not_allowed");

  // Restarting keeps the keys and replays the same tree.
  const std::string sth_before = get("/kt/sth").body;
  open();
  EXPECT_EQ(parsed(get("/kt/vrf-key")), keys_v);
  EXPECT_EQ(get("/kt/sth").body, sth_before);
  for (const char* file : {"kt-vrf.key", "kt-log.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file(file).c_str(), &st), 0);
    // The mask leaves just the permission bits: the owner may read and write, others have no
    // access. Each file holds the 32 raw bytes of a key and nothing else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    EXPECT_EQ(st.st_size, 32);
  }
}

TEST(TreeHeadMessage, MatchesTheSignedLayout) {
  Hash root;
  root.fill(0x11);
  const auto m = tree_head_message(1, root, 0);
  // A 17-byte label and a zero byte, the tree size in eight bytes with the lowest first, the
  // 32-byte root and the time in eight more bytes: 18 + 8 + 32 + 8 = 66. Signatures cover these
  // exact bytes, so a change of layout invalidates heads already signed.
  std::string expected = hex_of("orvalin/kt/sth/v1") + "00" + "0100000000000000" +
                         std::string(64, '1') + "0000000000000000";
  EXPECT_EQ(to_hex(m), expected);
  const auto neg = tree_head_message(0, root, -5);
  // The time starts at 18 + 8 + 32 = 58. It is signed, in two's complement with the lowest byte
  // first, so -5 is fb followed by seven ff bytes.
  EXPECT_EQ(to_hex(std::span(neg).subspan(58)), "fbffffffffffffff");
}

TEST(ServiceWithoutTransparency, DirectoryCallsAreUnavailable) {
  TempDir dir;
  auto store = open_sqlite_store(dir.file("relay.db"));
  ASSERT_TRUE(store.ok());
  ManualClock clock(kNow);
  // The null pointer stands for a relay that runs without a key log. Requests that need one must
  // get 503 instead of reaching through the pointer, and a username lookup is among them because
  // its answer carries a proof.
  Service service(**store, nullptr, clock, Limits{});
  for (const char* target : {"/kt/sth", "/kt/vrf-key", "/username/alice"}) {
    Request r;
    r.method = Method::Get;
    r.target = target;
    EXPECT_EQ(service.handle(r).status, 503u) << target;
  }
}

}  // namespace
}  // namespace orvalin::relay

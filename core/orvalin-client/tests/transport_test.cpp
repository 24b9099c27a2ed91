#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "orvalin/client/transport.hpp"
#include "orvalin/platform/http/testing/fake_server.hpp"
#include "orvalin/platform/json/json.hpp"
#include "transport/wire.hpp"

namespace orvalin::client::transport {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::FakeServer;
using platform::http::testing::RecordedRequest;
using platform::http::testing::Reply;

RelayTransportOptions short_limits() {
  RelayTransportOptions o;
  o.http.connect_timeout = 2s;
  o.http.low_speed_time = 1s;
  o.wait_timeout = 2s;
  return o;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += unit;
  return out;
}

std::int64_t local_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const auto kRoute = filled<32>(0xab);
const auto kKey = filled<32>(0x11);
const auto kSig = filled<64>(0x22);
const std::string kSthBody = R"({"tree_size":3,"root_hash":")" + std::string(64, 'c') +
                             R"(","timestamp_s":5,"log_signature":")" + std::string(128, 'd') +
                             "\"}";

// One relay answer through one operation, reduced to a comparable word.
template <class T>
std::string outcome(const TransportResult<std::optional<T>>& r) {
  if (!r.ok()) {
    switch (r.error().kind) {
      case TransportError::Network:
        return "network";
      case TransportError::Rejected:
        return "rejected:" + r.error().text;
      case TransportError::Malformed:
        return "malformed";
    }
  }
  return r->has_value() ? "present" : "absent";
}

class RelayTransportTest : public ::testing::Test {
 protected:
  void answer(Reply reply) {
    server_.set_handler([reply](const RecordedRequest&) { return reply; });
  }
  RelayTransport transport() { return RelayTransport(server_.url(), short_limits()); }

  FakeServer server_;
};

TEST_F(RelayTransportTest, BaseUrlLosesTrailingSlashesAndKeepsItsPath) {
  answer(Reply::with(404));
  for (const auto& [configured, target] : std::vector<std::pair<std::string, std::string>>{
           {server_.url() + "///", "/kt/sth"},
           {server_.url() + "/", "/kt/sth"},
           {server_.url() + "/r/v1//", "/r/v1/kt/sth"}}) {
    RelayTransport t(configured, short_limits());
    EXPECT_EQ(t.base_url().back() == '/', false);
    EXPECT_EQ(t.clock_offset(), RelayTransport::kUnmeasured);
    ASSERT_TRUE(t.kt_signed_tree_head().ok());
    EXPECT_EQ(server_.last_request().target, target);
  }
  EXPECT_EQ(RelayTransport("///").base_url(), "");
}

struct GetOperation {
  const char* name;
  std::function<std::string(RelayTransport&)> call;
  std::string target;
  std::string valid_body;
  std::string refusal;
  bool gone_is_absent = false;
};

std::vector<GetOperation> get_operations() {
  PollAuth auth{filled<64>(0x33), kKey, 42};
  return {
      {"fetch_card", [](RelayTransport& t) { return outcome(t.fetch_card(kRoute)); },
       "/directory/fetch/" + repeat("ab", 32), R"({"card":"7B7D"})", "fetch refused"},
      {"fetch_pairing", [](RelayTransport& t) { return outcome(t.fetch_pairing("ab12-cd")); },
       "/pair/fetch/AB12CD", R"({"card":""})", "pairing fetch refused"},
      {"lookup_username", [](RelayTransport& t) { return outcome(t.lookup_username(" Alice\n")); },
       "/username/alice",
       R"({"account_id":")" + repeat("00", 32) + R"(","epoch":1,"root_hash":"","proof":{}})",
       "username lookup refused"},
      {"kt_public_keys", [](RelayTransport& t) { return outcome(t.kt_public_keys()); },
       "/kt/vrf-key", R"({"vrf_public_key":"","log_public_key":")" + repeat("01", 32) + "\"}",
       "vrf-key fetch refused"},
      {"kt_signed_tree_head", [](RelayTransport& t) { return outcome(t.kt_signed_tree_head()); },
       "/kt/sth", kSthBody, "sth fetch refused"},
      {"poll", [auth](RelayTransport& t) { return outcome(t.poll(kRoute, auth)); },
       "/relay/poll/" + repeat("ab", 32), R"({"ciphertext":"00"})", "poll refused", true},
  };
}

TEST_F(RelayTransportTest, GetOperationsMapStatusesAndBodies) {
  const Reply cut = Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"card\"");
  for (const GetOperation& op : get_operations()) {
    SCOPED_TRACE(op.name);
    const std::string refused = "rejected:" + op.refusal;
    const std::vector<std::pair<Reply, std::string>> cases = {
        {Reply::with(200, op.valid_body), "present"},
        {Reply::with(203, op.valid_body), "present"},
        {Reply::with(404, R"({"reason":"x"})"), "absent"},
        {Reply::with(410), op.gone_is_absent ? "absent" : refused},
        {Reply::with(401, R"({"reason":"bad proof"})"), refused},
        {Reply::with(500, R"({"reason":"boom"})"), refused},
        // A redirect is a refusal and is never followed.
        {Reply::with(302, op.valid_body, {{"Location", "/elsewhere"}}), refused},
        {Reply::with(304, op.valid_body), refused},
        {Reply::with(200, "[]"), "malformed"},
        {Reply::with(200, "{}"), "malformed"},
        {Reply::with(200, ""), "malformed"},
        {cut, "network"},
    };
    for (const auto& [reply, expected] : cases) {
      SCOPED_TRACE(std::to_string(reply.status) + " " + reply.body);
      answer(reply);
      RelayTransport t = transport();
      const std::size_t before = server_.request_count();
      EXPECT_EQ(op.call(t), expected);
      EXPECT_EQ(server_.request_count(), before + 1);
      const RecordedRequest seen = server_.last_request();
      EXPECT_EQ(seen.method, "GET");
      EXPECT_EQ(seen.target, op.target);
      EXPECT_TRUE(seen.body.empty());
    }
  }
}

TEST_F(RelayTransportTest, GetAnswersAreReadExactly) {
  RelayTransport t = transport();
  answer(Reply::with(200, R"({"card":"7B7D","extra":[1]})"));
  EXPECT_EQ(**t.fetch_card(kRoute), (std::vector<std::uint8_t>{0x7b, 0x7d}));
  answer(Reply::with(200, R"({"ciphertext":"00FFaa"})"));
  EXPECT_EQ(**t.poll(kRoute, PollAuth{}), (std::vector<std::uint8_t>{0x00, 0xff, 0xaa}));
  answer(Reply::with(200, R"({"account_id":")" + repeat("0A", 32) +
                              R"(","epoch":9,"root_hash":"ff","proof":{"z":1,"a":[true]}})"));
  const auto lookup = t.lookup_username("bob");
  ASSERT_TRUE(lookup.ok() && lookup->has_value());
  EXPECT_EQ((*lookup)->account_id, filled<32>(0x0a));
  EXPECT_EQ((*lookup)->epoch, 9u);
  EXPECT_EQ((*lookup)->root_hash, std::vector<std::uint8_t>{0xff});
  EXPECT_EQ((*lookup)->proof, R"({"z":1,"a":[true]})");
  answer(Reply::with(200, kSthBody));
  const auto sth = t.kt_signed_tree_head();
  ASSERT_TRUE(sth.ok() && sth->has_value());
  EXPECT_EQ((*sth)->tree_size, 3u);
  EXPECT_EQ((*sth)->timestamp_s, 5);
}

TEST_F(RelayTransportTest, NamesThatCannotBeAskedForSendNothing) {
  answer(Reply::with(200, R"({"card":"00"})"));
  RelayTransport t = transport();
  for (const char* code : {"", " - -  ", "--", "\xc3\xa9"})
    EXPECT_EQ(outcome(t.fetch_pairing(code)), "absent");
  for (const char* name : {"ab", "1abc", "a-b-c", "../etc", "al ice", ""})
    EXPECT_EQ(outcome(t.lookup_username(name)), "absent");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RelayTransportTest, PollAndWaitCarryTheRouteProof) {
  PollAuth auth{filled<64>(0x5a), filled<32>(0x0f), -1};
  answer(Reply::with(404));
  RelayTransport t = transport();
  ASSERT_TRUE(t.poll(kRoute, auth).ok());
  answer(Reply::with(200));
  ASSERT_TRUE(*t.wait(kRoute, auth));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/relay/wait/" + repeat("ab", 32));
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.header("x-orvalin-identity-pub"), repeat("0f", 32));
    EXPECT_EQ(r.header("x-orvalin-pop-timestamp"), "-1");
    EXPECT_EQ(r.header("x-orvalin-route-pop"), repeat("5a", 64));
  }
  auth.timestamp = 1700000000;
  answer(Reply::with(404));
  ASSERT_TRUE(t.poll(kRoute, auth).ok());
  EXPECT_EQ(server_.last_request().header("x-orvalin-pop-timestamp"), "1700000000");
}

// A poll whose proof is older than one the relay took is told that proof's time, so the
// caller can prove past it; anything short of the exact answer stays "poll refused".
TEST_F(RelayTransportTest, PollReadsTheNewerProofTimeOfASupersededProof) {
  const std::string reason = "route_proof_superseded";
  const struct {
    Reply reply;
    std::optional<std::int64_t> newest;
  } rows[] = {
      {Reply::with(409, R"({"newest_proof_s":1700000020,"reason":"route_proof_superseded"})"),
       1'700'000'020},
      {Reply::with(409, R"({"reason":"route_proof_superseded","newest_proof_s":-5})"), -5},
      {Reply::with(409, R"({"reason":"route_proof_superseded"})"), std::nullopt},
      {Reply::with(409, R"({"newest_proof_s":"1700000020","reason":"route_proof_superseded"})"),
       std::nullopt},
      {Reply::with(409, R"({"newest_proof_s":1.5,"reason":"route_proof_superseded"})"),
       std::nullopt},
      {Reply::with(409, R"({"newest_proof_s":1700000020,"reason":"card_replaced"})"), std::nullopt},
      {Reply::with(401, R"({"newest_proof_s":1700000020,"reason":"route_proof_superseded"})"),
       std::nullopt},
  };
  RelayTransport t = transport();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.body);
    answer(row.reply);
    auto polled = t.poll(kRoute, PollAuth{});
    ASSERT_FALSE(polled.ok());
    EXPECT_EQ(polled.error().kind, TransportError::Rejected);
    EXPECT_EQ(polled.error().text, row.newest ? reason : "poll refused");
    EXPECT_EQ(polled.error().newest_proof, row.newest);
  }
  // An answer cut short may have served the message it carried.
  answer(Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ciph"));
  const auto cut = t.poll(kRoute, PollAuth{});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, TransportError::Network);
  EXPECT_FALSE(cut.error().unsent);
}

TEST_F(RelayTransportTest, WaitIsTrueOnlyForStatus200) {
  RelayTransport t = transport();
  for (const auto& [status, expected] : std::vector<std::pair<int, bool>>{
           {200, true}, {204, false}, {302, false}, {401, false}, {500, false}}) {
    SCOPED_TRACE(status);
    answer(Reply::with(status, "not even json"));
    const auto r = t.wait(kRoute, PollAuth{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, expected);
  }
  EXPECT_EQ(server_.request_count(), 5u);
}

TEST_F(RelayTransportTest, WaitGivesUpAtItsTimeOut) {
  answer(Reply::hanging());
  RelayTransportOptions options = short_limits();
  options.http.low_speed_time = 30s;
  options.wait_timeout = 300ms;
  RelayTransport t(server_.url(), options);
  const auto start = std::chrono::steady_clock::now();
  const auto r = t.wait(kRoute, PollAuth{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(RelayTransportTest, CallsToASilentRelayEndAtTheLowSpeedLimit) {
  answer(Reply::hanging());
  // libcurl averages the speed over a few seconds, so the burst of a POST body would
  // keep a limit of 1 byte per second from firing for that long.
  RelayTransportOptions options = short_limits();
  options.http.low_speed_limit = 1'000'000;
  RelayTransport t(server_.url(), options);
  const auto start = std::chrono::steady_clock::now();
  const auto fetched = t.fetch_card(kRoute);
  const auto submitted = t.submit(kRoute, kSig);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind, TransportError::Network);
  EXPECT_FALSE(fetched.error().text.empty());
  ASSERT_FALSE(submitted.ok());
  EXPECT_EQ(submitted.error().kind, TransportError::Network);
}

TEST(RelayTransportUnreachable, EveryFailureIsANetworkError) {
  std::string url;
  {
    FakeServer gone;
    url = gone.url();
  }
  RelayTransport t(url, short_limits());
  const auto fetched = t.fetch_card(kRoute);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind, TransportError::Network);
  EXPECT_TRUE(display_text(fetched.error()).starts_with("relay network error: "));
  EXPECT_EQ(t.submit(kRoute, {}).error().kind, TransportError::Network);
  EXPECT_EQ(t.claim_username(kKey, "alice", kSig).error().kind, TransportError::Network);
  // Without a connection no request reached a relay, so nothing can have been served.
  const auto polled = t.poll(kRoute, PollAuth{});
  ASSERT_FALSE(polled.ok());
  EXPECT_TRUE(polled.error().unsent);
  EXPECT_FALSE(*t.wait(kRoute, PollAuth{}));
  const std::int64_t before = local_now();
  const std::int64_t got = t.proof_time();
  EXPECT_GE(got, before);
  EXPECT_LE(got, local_now());
  EXPECT_EQ(t.clock_offset(), RelayTransport::kUnmeasured);
}

struct PostOperation {
  const char* name;
  // Runs the call; the word "ok" for a success, else the refusal.
  std::function<std::string(RelayTransport&)> call;
  std::string target;
};

std::string post_outcome(const TransportResult<void>& r) {
  if (r.ok()) return "ok";
  return r.error().kind == TransportError::Rejected  ? "rejected:" + r.error().text
         : r.error().kind == TransportError::Network ? "network"
                                                     : "malformed";
}

TEST_F(RelayTransportTest, PostRefusalsCarryTheRelaysReasonExactly) {
  const std::vector<PostOperation> ops = {
      {"submit", [](RelayTransport& t) { return post_outcome(t.submit(kRoute, kSig)); },
       "/relay/submit"},
      {"publish_card",
       [](RelayTransport& t) { return post_outcome(t.publish_card(kKey, kSig, kSig)); },
       "/directory/publish"},
      {"publish_pairing",
       [](RelayTransport& t) {
         auto r = t.publish_pairing(kKey, kSig, kSig);
         return r.ok() ? "ok" : post_outcome(Err(r.error()));
       },
       "/pair/publish"},
  };
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::with(422, R"({"reason":"card too large"})"), "rejected:card too large"},
      {Reply::with(409, R"({"reason":"item_already_pending"})"), "rejected:item_already_pending"},
      {Reply::with(400, R"({"reason":""})"), "rejected:"},
      {Reply::with(400, R"({"reason":17})"), "rejected:rejected"},
      {Reply::with(500, "not json"), "rejected:rejected"},
      {Reply::with(500, ""), "rejected:rejected"},
      {Reply::with(503, R"({"detail":"x"})"), "rejected:rejected"},
      {Reply::with(307, R"({"reason":"moved"})", {{"Location", "/elsewhere"}}), "rejected:moved"},
  };
  for (const PostOperation& op : ops) {
    SCOPED_TRACE(op.name);
    for (const auto& [reply, expected] : cases) {
      SCOPED_TRACE(std::to_string(reply.status) + " " + reply.body);
      answer(reply);
      RelayTransport t = transport();
      const std::size_t before = server_.request_count();
      EXPECT_EQ(op.call(t), expected);
      EXPECT_EQ(server_.request_count(), before + 1);
      const RecordedRequest seen = server_.last_request();
      EXPECT_EQ(seen.method, "POST");
      EXPECT_EQ(seen.target, op.target);
      EXPECT_EQ(seen.header("content-type"), "application/json");
    }
  }
}

TEST_F(RelayTransportTest, PublishSuccessReadsOnlyWhatItNeeds) {
  RelayTransport t = transport();
  const std::array<std::uint8_t, 3> card = {1, 2, 3};
  answer(Reply::with(200, "not json"));
  EXPECT_TRUE(t.publish_card(kKey, card, kSig).ok());
  EXPECT_EQ(server_.last_request().body, R"({"card":"010203","identity_pub":")" + repeat("11", 32) +
                                             R"(","pop_sig":")" + repeat("22", 64) + R"("})");
  answer(Reply::raw_bytes("HTTP/1.1 201 Created\r\nContent-Length: 40\r\n\r\ncut"));
  EXPECT_TRUE(t.publish_card(kKey, card, kSig).ok());

  answer(Reply::with(200, R"({"code":"ab-12 x"})"));
  EXPECT_EQ(*t.publish_pairing(kKey, card, kSig), "ab-12 x");
  EXPECT_EQ(server_.last_request().body, R"({"card":"010203","identity_pub":")" + repeat("11", 32) +
                                             R"(","pop_sig":")" + repeat("22", 64) + R"("})");
  for (const char* bad : {"[]", "{}", R"({"code":5})", "nope"}) {
    answer(Reply::with(200, bad));
    const auto r = t.publish_pairing(kKey, card, kSig);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TransportError::Malformed);
  }
  answer(Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"code\""));
  EXPECT_EQ(t.publish_pairing(kKey, card, kSig).error().kind, TransportError::Network);
}

TEST_F(RelayTransportTest, SubmitSendsTheSealedBytesWithAFreshReplayToken) {
  RelayTransport t = transport();
  const std::array<std::uint8_t, 2> sealed = {0xde, 0xad};
  answer(Reply::with(200, "<html>whatever</html>"));
  ASSERT_TRUE(t.submit(kRoute, sealed).ok());
  ASSERT_TRUE(t.submit(kRoute, sealed).ok());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = *platform::json::parse(requests[0].body);
  auto second = *platform::json::parse(requests[1].body);
  EXPECT_EQ(first["ciphertext"], "dead");
  EXPECT_EQ(first["route_id"], repeat("ab", 32));
  EXPECT_EQ(first["replay_token"].get<std::string>().size(), 64u);
  EXPECT_NE(first["replay_token"], second["replay_token"]);
  first.erase("replay_token");
  second.erase("replay_token");
  EXPECT_EQ(first, second);
  EXPECT_EQ(requests[0].body.find(' '), std::string::npos);
}

TEST_F(RelayTransportTest, ClaimOutcomes) {
  RelayTransport t = transport();
  const Reply cut =
      Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"created\":true");
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::with(200, R"({"created":true})"), "created"},
      {Reply::with(201, R"({"created":true,"other":0})"), "created"},
      {Reply::with(200, R"({"created":false})"), "already_owned"},
      {Reply::with(200, R"({"created":"true"})"), "already_owned"},
      {Reply::with(200, "{}"), "already_owned"},
      {Reply::with(200, ""), "already_owned"},
      {Reply::with(200, "[true]"), "already_owned"},
      {cut, "already_owned"},
      {Reply::with(409, R"({"reason":"taken"})"), "taken"},
      {Reply::with(400), "rejected"},
      {Reply::with(403), "rejected"},
      {Reply::with(503), "unavailable"},
      {Reply::with(429, R"({"reason":"slow down"})"), "error:slow down"},
      {Reply::with(500, "x"), "error:rejected"},
      {Reply::with(301, "", {{"Location", "/elsewhere"}}), "error:rejected"},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(std::to_string(reply.status) + " " + reply.body);
    answer(reply);
    const auto r = t.claim_username(kKey, "Alice", kSig);
    std::string got;
    if (!r.ok()) {
      ASSERT_EQ(r.error().kind, TransportError::Rejected);
      got = "error:" + r.error().text;
    } else {
      static const char* kWords[] = {"created", "already_owned", "taken", "rejected",
                                     "unavailable"};
      got = kWords[static_cast<int>(*r)];
    }
    EXPECT_EQ(got, expected);
  }
  const RecordedRequest seen = server_.last_request();
  EXPECT_EQ(seen.target, "/username/claim");
  // The name goes as given; normalising is the caller's business.
  EXPECT_EQ(seen.body, R"({"identity_pub":")" + repeat("11", 32) + R"(","pop_sig":")" +
                           repeat("22", 64) + R"(","username":"Alice"})");
}

TEST_F(RelayTransportTest, ProofTimeMeasuresTheRelayClockOnce) {
  const std::int64_t ahead = local_now() + 1000;
  answer(Reply::with(200, R"({"timestamp_s":)" + std::to_string(ahead) + "}"));
  RelayTransport t = transport();
  const std::int64_t first = t.proof_time();
  EXPECT_GE(first, ahead);
  EXPECT_LE(first, local_now() + 1000);
  EXPECT_GE(t.clock_offset(), 999);
  EXPECT_LE(t.clock_offset(), 1000);
  answer(Reply::with(200, R"({"timestamp_s":0})"));
  const std::int64_t second = t.proof_time();
  EXPECT_GE(second, first);
  EXPECT_LE(second, local_now() + 1000);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.last_request().target, "/kt/sth");

  // A copy keeps the measured offset; a fresh transport measures for itself.
  RelayTransport copy = t;
  EXPECT_EQ(copy.clock_offset(), t.clock_offset());
}

TEST_F(RelayTransportTest, ProofTimeFallsBackToLocalTimeAndAsksAgain) {
  RelayTransport t = transport();
  for (const Reply& reply :
       {Reply::with(500, R"({"timestamp_s":5})"), Reply::with(302, R"({"timestamp_s":5})"),
        Reply::with(200, R"({"timestamp_s":5.0})"), Reply::with(200, R"({"timestamp_s":"5"})"),
        Reply::with(200, "[]")}) {
    SCOPED_TRACE(reply.body);
    answer(reply);
    const std::int64_t before = local_now();
    const std::int64_t got = t.proof_time();
    EXPECT_GE(got, before);
    EXPECT_LE(got, local_now());
    EXPECT_EQ(t.clock_offset(), RelayTransport::kUnmeasured);
  }
  EXPECT_EQ(server_.request_count(), 5u);
  // Only the timestamp matters: the rest of the tree head is not looked at.
  answer(Reply::with(200, R"({"timestamp_s":-5,"tree_size":"junk"})"));
  const std::int64_t got = t.proof_time();
  EXPECT_LE(got, -4);
  EXPECT_NE(t.clock_offset(), RelayTransport::kUnmeasured);
}

}  // namespace
}  // namespace orvalin::client::transport

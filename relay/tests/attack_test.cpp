// The relay as an attacker meets it: the real process on loopback, one case per attack,
// each bounded in requests and time. Loopback has a whole /8 of addresses, so a case can
// attack from 127.0.0.1 while an honest client uses 127.0.0.2. Every case ends with a scan
// of the relay's log for the ids and names it used.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "relay_harness.hpp"

namespace orvalin::relay {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// A raw TCP connection from a chosen loopback address, for what no honest client sends.
class RawSocket {
 public:
  RawSocket(const std::string& from, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_), ok_(o.ok_) { o.fd_ = -1; }
  RawSocket(const RawSocket&) = delete;

  bool ok() const { return ok_; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives within `wait`, up to the peer's close.
  std::string read_for(std::chrono::milliseconds wait) {
    std::string out;
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos) break;
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::size_t resident_kib(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

std::string raw_get(const std::string& target, const Headers& h) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "x-orvalin-identity-pub: " +
         h.pub + "\r\nx-orvalin-pop-timestamp: " + h.ts + "\r\nx-orvalin-route-pop: " + h.sig +
         "\r\n\r\n";
}

std::string signed_card_body(const keys::IdentityKeyPair& who, const std::string& card,
                             bool pairing) {
  json::Value body = json::Value::object();
  body["card"] = to_hex(as_bytes(card));
  body["identity_pub"] = to_hex(who.public_key().to_bytes());
  body["pop_sig"] = to_hex(pairing ? keys::sign_pairing_publish(who, as_bytes(card))
                                   : keys::sign_directory_publish(who, as_bytes(card)));
  return json::dump(body);
}

keys::IdentityKeyPair fresh_identity() {
  std::array<std::uint8_t, 32> seed{};
  static std::uint32_t n = 1000;
  ++n;
  for (int i = 0; i < 4; ++i)
    seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return keys::IdentityKeyPair::from_secret_bytes(seed);
}

struct Env {
  RelayChild& relay;
  std::uint16_t port;
  std::string ca;  // empty for plain HTTP
  const TempDir& dir;
  Client client(const std::string& from = "127.0.0.2") const { return Client(port, ca, from); }
};

struct Case {
  const char* name;
  std::vector<std::string> flags;
  std::function<Findings(Env&)> run;
  bool tls = false;
};

Findings replayed_polls(Env& env) {
  const auto alice = identity(1);
  const AccountId route = id_of(alice);
  const std::string path = "/relay/poll/" + to_hex(route);
  Client owner = env.client("127.0.0.2");
  Client attacker = env.client("127.0.0.1");
  for (const char* m : {"a", "b"})
    EXPECT_EQ(owner.post("/relay/submit", submit_body(route, m)).status, 200u);
  // The owner's loop, which the attacker records.
  const Headers captured = proof(alice, now_s() - 20);
  EXPECT_EQ(owner.get(path, &captured).json()["ciphertext"], to_hex(as_bytes("a")));
  EXPECT_EQ(owner.get(path, &captured).json()["ciphertext"], to_hex(as_bytes("b")));
  EXPECT_EQ(owner.get(path, &captured).status, 404u);
  for (const char* m : {"c", "d"})
    EXPECT_EQ(owner.post("/relay/submit", submit_body(route, m)).status, 200u);

  // The owner's next loop makes the recorded proof worthless: replays take nothing, before
  // and after the owner's answer, and do not acknowledge what the owner was served.
  const Headers next = proof(alice, now_s() - 19);
  EXPECT_EQ(attacker.get(path, &captured).status, 200u) << "the recorded loop still serves";
  EXPECT_EQ(owner.get(path, &next).json()["ciphertext"], to_hex(as_bytes("c")));
  // A replay is told the newer proof exists, which only the owner can sign past.
  for (int i = 0; i < 5; ++i) {
    const Reply r = attacker.get(path, &captured);
    EXPECT_EQ(r.status, 409u) << r.body;
  }
  EXPECT_EQ(owner.get(path, &next).json()["ciphertext"], to_hex(as_bytes("d")));
  EXPECT_EQ(attacker.get(path, &captured).status, 409u);
  EXPECT_EQ(owner.get(path, &next).status, 404u);
  return {{to_hex(route), to_hex(alice.public_key().to_bytes()), captured.sig}, {}};
}

Findings abandoned_waits_and_idle_sockets(Env& env) {
  const auto alice = identity(2);
  const std::string target = "/relay/wait/" + to_hex(id_of(alice));
  const Headers auth = proof(alice, now_s());
  const std::size_t baseline = open_descriptors(env.relay.pid());
  // Connect, ask for a long poll, go away: the relay must notice each close.
  for (int i = 0; i < 300; ++i) {
    RawSocket s("127.0.0.1", env.port);
    EXPECT_TRUE(s.ok());
    s.send(raw_get(target, auth));
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors(env.relay.pid()) <= baseline + 4; },
                         std::chrono::seconds(10)))
      << open_descriptors(env.relay.pid()) << " descriptors open, " << baseline << " at rest";

  // Idle sockets from one address fill only that address's share. Another address than the
  // waits': the few waits the count above lets stay open end meanwhile and free their share.
  std::vector<RawSocket> idle;
  for (int i = 0; i < 120; ++i)
    idle.emplace_back("127.0.0.3", env.port);
  EXPECT_TRUE(eventually([&] { return open_descriptors(env.relay.pid()) >= baseline + 40; },
                         std::chrono::seconds(20)));
  const Reply other = env.client("127.0.0.2").post("/relay/submit", submit_body(id_of(alice), "x"));
  EXPECT_EQ(other.status, 200u) << other.body;
  const Reply same = env.client("127.0.0.3").post("/relay/submit", submit_body(id_of(alice), "y"));
  EXPECT_EQ(same.status, 0u) << "a connection beyond the address's share is refused";
  return {{to_hex(id_of(alice))}, {"connections_per_address="}};
}

Findings stalled_bodies(Env& env) {
  const pid_t pid = env.relay.pid();
  const std::size_t before = resident_kib(pid);
  constexpr std::size_t kAnnounced = 1 << 20;
  const std::string part(kAnnounced - 1, 'a');
  std::vector<RawSocket> stalled;
  std::size_t refused = 0;
  for (int i = 0; i < 24; ++i) {
    RawSocket s("127.0.0.1", env.port);
    const std::string head =
        "POST /relay/submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(kAnnounced) + "\r\n\r\n";
    s.send(head);
    s.send(part);
    if (s.read_for(std::chrono::milliseconds(300)).starts_with("HTTP/1.1 503")) ++refused;
    stalled.push_back(std::move(s));
  }
  // Chunked bodies are budgeted the same way.
  for (int i = 0; i < 4; ++i) {
    RawSocket s("127.0.0.1", env.port);
    s.send("POST /relay/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    char size[16];
    std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
    s.send(size);
    s.send(part);
    if (s.read_for(std::chrono::milliseconds(300)).starts_with("HTTP/1.1 503")) ++refused;
    stalled.push_back(std::move(s));
  }
  // 4 MiB per address: at most four of the 28 bodies can be held.
  EXPECT_GE(refused, 24u);
  const std::size_t grown_kib = resident_kib(pid) - std::min(before, resident_kib(pid));
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer keeps freed memory in quarantine, so it cannot be measured.)
  EXPECT_LT(grown_kib, 16u * 1024) << "resident memory grew by " << grown_kib << " KiB";
#else
  (void)grown_kib;
#endif
  const Reply honest =
      env.client("127.0.0.2").post("/relay/submit", submit_body(id_of(identity(3)), "hi"));
  EXPECT_EQ(honest.status, 200u) << honest.body;
  return {{}, {"body_budget="}};
}

Findings queue_and_storage_floods(Env& env) {
  const auto alice = identity(4);
  const AccountId route = id_of(alice);
  Client flood = env.client("127.0.0.1");
  std::size_t stored = 0;
  for (int i = 0; i < 80; ++i) {
    const Reply r = flood.post("/relay/submit", submit_body(route, "junk" + std::to_string(i)));
    if (r.status == 200u) {
      ++stored;
    } else {
      EXPECT_EQ(r.status, 429u);
      EXPECT_EQ(r.json()["reason"], "item_already_pending");
    }
  }
  EXPECT_EQ(stored, 20u) << "one address adds 20 a minute to one route";
  const Reply contact = env.client("127.0.0.2").post("/relay/submit", submit_body(route, "real"));
  EXPECT_EQ(contact.status, 200u) << contact.body;

  // Random routes from one address: the address's own rate, then the relay's quota.
  Client spray = env.client("127.0.0.3");
  std::size_t accepted = 0;
  std::size_t full = 0;
  for (int i = 0; i < 20; ++i) {
    const Reply r = spray.post(
        "/relay/submit",
        submit_body(id_of(fresh_identity()), std::string(4000, 'q') + std::to_string(i)));
    if (r.status == 200u) {
      ++accepted;
      continue;
    }
    // The relay's own reason, not a limit of this sender's.
    EXPECT_EQ(r.status, 507u);
    if (r.body == R"({"reason":"storage_full"})") ++full;
  }
  // 64,000 bytes of quota take 15 messages of 4 KB besides the ~120 bytes already held.
  EXPECT_EQ(accepted, 15u);
  EXPECT_EQ(full, 5u);
  Client burst = env.client("127.0.0.4");
  std::size_t allowed = 0;
  for (int i = 0; i < 50; ++i) {
    const Reply r = burst.post("/relay/submit", submit_body(id_of(fresh_identity()), "b"));
    if (r.status != 429u || r.json().value("detail", "") != "rate_limited") ++allowed;
  }
  EXPECT_EQ(allowed, 30u) << "30 submits a minute from one address";
  return {{to_hex(route)}, {"submit_route_rate=", "storage_full=", "submit_rate="}};
}

// What one submit answered, and the detail of a transient refusal.
struct Answer {
  unsigned status;
  std::string reason;
  std::string detail;
};

Answer answer_of(const Reply& r) {
  const json::Value v = r.json();
  return {r.status, v.value("reason", ""), v.value("detail", "")};
}

constexpr std::size_t kFloodMessage = 4000;

// A flood message of kFloodMessage bytes, each one different.
std::string flood_text(int n) {
  const std::string tag = std::to_string(n) + ":";
  return tag + std::string(kFloodMessage - tag.size(), 'z');
}

// Submits `count` flood messages from one address, to `route` or else to fresh routes;
// the number taken. Everything refused must be a transient refusal with one of `details`.
std::size_t flood(Env& env, const std::string& from, int count,
                  const std::optional<AccountId>& route, std::vector<std::string> details) {
  Client c = env.client(from);
  static int n = 0;
  std::size_t taken = 0;
  for (int i = 0; i < count; ++i) {
    const Answer a = answer_of(c.post(
        "/relay/submit", submit_body(route ? *route : id_of(fresh_identity()), flood_text(++n))));
    if (a.status == 200u) {
      ++taken;
      continue;
    }
    EXPECT_EQ(a.status, 429u) << from;
    EXPECT_EQ(a.reason, "item_already_pending") << from;
    EXPECT_NE(std::find(details.begin(), details.end(), a.detail), details.end())
        << from << ": " << a.detail;
  }
  return taken;
}

// Large messages to fresh routes from one address, more than the store holds: the
// address's byte budget stops it long before the store is full, and others get through.
Findings storage_flood_from_one_address(Env& env) {
  EXPECT_EQ(flood(env, "127.0.0.1", 40, std::nullopt, {"byte_budget"}), 10u)
      << "40,960 bytes a minute take ten messages of 4,000";
  const AccountId route = id_of(identity(7));
  const Reply honest =
      env.client("127.0.0.2").post("/relay/submit", submit_body(route, flood_text(0)));
  EXPECT_EQ(honest.status, 200u) << honest.body;
  const Headers auth = proof(identity(7), now_s());
  EXPECT_EQ(env.client("127.0.0.2").get("/relay/poll/" + to_hex(route), &auth).status, 200u);
  return {{to_hex(route)}, {"submit_bytes="}};
}

// Many addresses, together more than the store holds: flooding one recipient fills only
// that route's share, flooding fresh routes only each address's budget, and an honest
// sender still gets through.
Findings storage_flood_from_many_addresses(Env& env) {
  const AccountId victim = id_of(identity(8));
  std::size_t on_victim = 0;
  for (int a = 10; a < 20; ++a)
    on_victim +=
        flood(env, "127.0.0." + std::to_string(a), 12, victim, {"queue_full", "byte_budget"});
  EXPECT_EQ(on_victim, 15u) << "60,000 bytes a route take fifteen messages of 4,000";
  for (int a = 20; a < 30; ++a)
    EXPECT_EQ(flood(env, "127.0.0." + std::to_string(a), 12, std::nullopt, {"byte_budget"}), 10u);

  Client honest = env.client("127.0.0.2");
  const AccountId friend_route = id_of(identity(9));
  const Reply other = honest.post("/relay/submit", submit_body(friend_route, flood_text(0)));
  EXPECT_EQ(other.status, 200u) << other.body;
  // To the flooded route the honest sender is told to keep its message and try later.
  const Answer to_victim = answer_of(honest.post("/relay/submit", submit_body(victim, "hi")));
  EXPECT_EQ(to_victim.status, 429u);
  EXPECT_EQ(to_victim.reason, "item_already_pending");
  EXPECT_EQ(to_victim.detail, "queue_full");
  return {{to_hex(victim), to_hex(friend_route)}, {"queue_full=", "submit_bytes="}};
}

// One address sending without pause over the retention time: its budget for the whole
// time stops it, others still get through, and past the tracked addresses every newcomer
// gets a budget of its own in the place of one that holds little, while the one that holds
// most stays counted.
Findings storage_flood_over_the_retention_time(Env& env) {
  EXPECT_EQ(flood(env, "127.0.0.1", 12, std::nullopt, {"retention_budget"}), 5u)
      << "a 16th of the store, 20,000 bytes, takes five messages of 4,000";
  const auto friend_owner = identity(7);
  const AccountId friend_route = id_of(friend_owner);
  Client honest = env.client("127.0.0.2");
  // The same message handed over again is stored once and counted once.
  for (int i = 0; i < 6; ++i) {
    const Reply r = honest.post("/relay/submit", submit_body(friend_route, flood_text(0)));
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  const Headers auth = proof(friend_owner, now_s());
  EXPECT_EQ(honest.get("/relay/poll/" + to_hex(friend_route), &auth).status, 200u);

  // 127.0.0.1 and .2 are tracked; .3 and .4 fill the table.
  for (int a = 3; a <= 4; ++a)
    EXPECT_EQ(flood(env, "127.0.0." + std::to_string(a), 1, std::nullopt, {}), 1u);
  std::size_t newcomers = 0;
  for (int a = 5; a < 10; ++a)
    newcomers += flood(env, "127.0.0." + std::to_string(a), 2, std::nullopt, {"retention_budget"});
  EXPECT_EQ(newcomers, 10u) << "no newcomer is shut out by the others";
  EXPECT_EQ(flood(env, "127.0.0.1", 2, std::nullopt, {"retention_budget"}), 0u)
      << "the address holding most is not the one forgotten";
  return {{to_hex(friend_route)}, {"submit_retention="}};
}

// Small messages from one address fill the memory of held messages: the one that filled it
// forgets its own, so an honest sender whose messages are polled away gets its bytes back
// and keeps sending past its budget's worth.
Findings held_messages_flood(Env& env) {
  Client filler = env.client("127.0.0.1");
  for (int i = 0; i < 40; ++i) {
    const Reply r =
        filler.post("/relay/submit", submit_body(id_of(fresh_identity()), "s" + std::to_string(i)));
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  const auto friend_owner = identity(7);
  const AccountId friend_route = id_of(friend_owner);
  const std::string poll = "/relay/poll/" + to_hex(friend_route);
  Client honest = env.client("127.0.0.2");
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("honest message " + std::to_string(i));
    const Reply r = honest.post("/relay/submit", submit_body(friend_route, flood_text(1000 + i)));
    EXPECT_EQ(r.status, 200u) << r.body;
    const Headers auth = proof(friend_owner, now_s() + i);
    EXPECT_EQ(honest.get(poll, &auth).status, 200u);
    EXPECT_EQ(honest.get(poll, &auth).status, 404u) << "and acknowledged";
  }
  return {{to_hex(friend_route)}, {}};
}

// A route holds so many messages and so many bytes, whoever sends them, until its owner
// takes some.
Findings per_route_cap(Env& env) {
  const auto by_count = identity(10);
  const auto by_bytes = identity(11);
  struct Step {
    const keys::IdentityKeyPair& owner;
    int from;
    std::string text;
    bool taken;
  };
  auto run = [&](const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      const std::string from = "127.0.0." + std::to_string(step.from);
      SCOPED_TRACE(from + " " + std::to_string(step.text.size()) + " bytes");
      const Answer a = answer_of(
          env.client(from).post("/relay/submit", submit_body(id_of(step.owner), step.text)));
      EXPECT_EQ(a.status, step.taken ? 200u : 429u);
      EXPECT_EQ(a.detail, step.taken ? "" : "queue_full");
    }
  };
  // Take one message: served, then acknowledged by asking again.
  auto take_one = [&](const keys::IdentityKeyPair& owner) {
    const Headers auth = proof(owner, now_s());
    Client c = env.client("127.0.0.2");
    const std::string path = "/relay/poll/" + to_hex(id_of(owner));
    EXPECT_EQ(c.get(path, &auth).status, 200u);
    EXPECT_EQ(c.get(path, &auth).status, 200u);
  };
  const std::string b4000(4000, 'b');
  run({{by_count, 2, "m1", true},
       {by_count, 3, "m2", true},
       {by_count, 4, "m3", true},
       {by_count, 5, "m4", true},
       {by_count, 6, "m5", false},
       {by_bytes, 2, b4000, true},
       {by_bytes, 3, b4000 + "1", true},
       {by_bytes, 4, b4000 + "2", false},
       {by_bytes, 5, std::string(1999, 'c'), true},
       {by_bytes, 6, "x", false}});
  take_one(by_count);
  take_one(by_bytes);
  run({{by_count, 6, "m5", true},
       {by_count, 7, "m6", false},
       {by_bytes, 4, b4000 + "2", false},
       {by_bytes, 4, std::string(4000, 'd'), true}});
  return {{to_hex(id_of(by_count)), to_hex(id_of(by_bytes))}, {"queue_full="}};
}

Findings replayed_publish(Env& env) {
  const auto bob = identity(5);
  Client c = env.client();
  const std::string first = signed_card_body(bob, R"({"v":1})", false);
  EXPECT_EQ(c.post("/directory/publish", first).status, 200u);
  EXPECT_EQ(c.post("/directory/publish", first).status, 200u) << "the current card again";
  EXPECT_EQ(c.post("/directory/publish", signed_card_body(bob, R"({"v":2})", false)).status, 200u);
  const Reply replay = c.post("/directory/publish", first);
  EXPECT_EQ(replay.status, 409u);
  EXPECT_EQ(replay.json()["reason"], "card_replaced");
  EXPECT_EQ(c.get("/directory/fetch/" + to_hex(id_of(bob))).json()["card"],
            to_hex(as_bytes(R"({"v":2})")));
  return {{to_hex(id_of(bob))}, {"card_replaced=1"}};
}

Findings identity_floods(Env& env) {
  Client c = env.client("127.0.0.1");
  std::size_t created = 0;
  std::size_t pairings = 0;
  std::size_t publishes = 0;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    const auto who = fresh_identity();
    const std::string name = "flood" + std::to_string(i);
    names.push_back(name);
    json::Value claim = json::Value::object();
    claim["identity_pub"] = to_hex(who.public_key().to_bytes());
    claim["pop_sig"] = to_hex(keys::sign_username_claim(who, as_bytes(name)));
    claim["username"] = name;
    if (c.post("/username/claim", json::dump(claim)).json().value("created", false)) ++created;
    if (c.post("/pair/publish", signed_card_body(who, "{}", true)).status == 200u) ++pairings;
    if (c.post("/directory/publish", signed_card_body(who, "{}", false)).status == 200u)
      ++publishes;
  }
  EXPECT_EQ(created, 3u);
  EXPECT_EQ(pairings, 4u);
  EXPECT_EQ(publishes, 5u);
  // Guesses from many addresses share one budget.
  std::size_t answered = 0;
  for (int a = 10; a < 20; ++a) {
    Client guesser = env.client("127.0.0." + std::to_string(a));
    for (int i = 0; i < 5; ++i) {
      if (guesser.get("/pair/fetch/ABCDEFG" + std::to_string(2 + i)).status != 429u) ++answered;
    }
  }
  EXPECT_EQ(answered, 20u);
  EXPECT_EQ(env.client().get("/username/flood0").status, 200u);
  return {names, {"claim_rate=", "pairing_publish_rate=", "publish_rate=", "pairing_guesses="}};
}

bool file_holds(const std::string& file, std::string_view needle) {
  return read_text(file).find(needle) != std::string::npos;
}

Findings traces_after_delivery(Env& env) {
  const auto carol = identity(6);
  const AccountId route = id_of(carol);
  const std::string path = "/relay/poll/" + to_hex(route);
  std::string secret(3000, '\0');
  for (std::size_t i = 0; i < secret.size(); ++i)
    secret[i] = static_cast<char>('A' + (i * 7) % 26);
  Client c = env.client();
  EXPECT_EQ(c.post("/relay/submit", submit_body(route, secret)).status, 200u);
  const std::string db = env.dir.file("data") + "/relay.db";
  const std::string needle = secret.substr(1000, 64);
  const std::string route_bytes(reinterpret_cast<const char*>(route.data()), route.size());
  EXPECT_TRUE(file_holds(db + "-wal", needle) || file_holds(db, needle));
  const Headers auth = proof(carol, now_s());
  EXPECT_EQ(c.get(path, &auth).status, 200u);
  EXPECT_EQ(c.get(path, &auth).status, 404u);
  // Gone from the database and its journal, with the route that received it.
  EXPECT_TRUE(eventually(
      [&] {
        for (const std::string& f : {db, db + "-wal"}) {
          if (file_holds(f, needle) || file_holds(f, route_bytes)) return false;
        }
        return true;
      },
      std::chrono::seconds(15)));
  // A late retry of the delivered message is still recognised.
  EXPECT_EQ(c.post("/relay/submit", submit_body(route, secret)).status, 200u);
  EXPECT_EQ(c.get(path, &auth).status, 404u);
  return {{to_hex(route)}, {}};
}

Findings tls_suites(Env& env) {
  auto handshake = [&](const std::string& args) {
    const std::string cmd =
        "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(env.port) + " " + args +
        " </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  // The client's own security level would hide the weak suites; it is lowered to offer them.
  EXPECT_FALSE(handshake("-tls1_2 -cipher AES128-SHA:@SECLEVEL=0")) << "static RSA, CBC-SHA1";
  EXPECT_FALSE(handshake("-tls1_2 -cipher AES128-GCM-SHA256:@SECLEVEL=0")) << "static RSA";
  EXPECT_FALSE(handshake("-tls1_2 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0")) << "CBC-SHA1";
  EXPECT_FALSE(handshake("-tls1_2 -cipher ECDHE-RSA-AES256-SHA384:@SECLEVEL=0")) << "CBC";
  EXPECT_TRUE(handshake("-tls1_2 -cipher AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"))
      << "the AEAD suite is chosen when offered beside a weak one";
  EXPECT_TRUE(handshake("-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(handshake("-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305"));
  EXPECT_TRUE(handshake("-tls1_3"));
  return {};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"replayed polls", {}, replayed_polls},
      {"abandoned long polls and idle sockets",
       {"--max-connections-per-address", "40", "--long-poll-max-s", "25"},
       abandoned_waits_and_idle_sockets},
      {"stalled bodies",
       {"--body-budget-per-address-bytes", "4194304", "--body-budget-bytes", "8388608",
        "--idle-timeout-s", "20"},
       stalled_bodies},
      {"queue and storage floods",
       {"--submit-per-route-per-min", "20", "--submit-per-min", "30", "--max-stored-bytes",
        "64000"},
       queue_and_storage_floods},
      {"storage flood from one address",
       {"--max-ciphertext-bytes", "4096", "--submit-bytes-per-min", "40960", "--max-stored-bytes",
        "100000", "--submit-bytes-per-retention", "0"},
       storage_flood_from_one_address},
      {"storage flood from many addresses",
       {"--max-ciphertext-bytes", "4096", "--submit-bytes-per-min", "40960", "--max-queue-bytes",
        "60000", "--max-stored-bytes", "500000", "--submit-bytes-per-retention", "0"},
       storage_flood_from_many_addresses},
      {"storage flood over the retention time",
       {"--max-ciphertext-bytes", "4096", "--max-stored-bytes", "320000",
        "--submit-retention-addresses", "4"},
       storage_flood_over_the_retention_time},
      {"held messages flood",
       {"--max-ciphertext-bytes", "4096", "--max-stored-bytes", "320000",
        "--submit-retention-messages", "20"},
       held_messages_flood},
      {"per-route cap",
       {"--max-ciphertext-bytes", "4096", "--max-queue", "4", "--max-queue-bytes", "10000"},
       per_route_cap},
      {"replayed publish", {}, replayed_publish},
      {"identity floods",
       {"--claims-per-hour", "3", "--pairing-publish-per-address-per-min", "4", "--publish-per-min",
        "5", "--pairing-guesses-per-min", "20", "--pairing-fetch-per-min", "100"},
       identity_floods},
      {"traces after delivery", {}, traces_after_delivery},
      {"TLS suites", {}, tls_suites, true},
  };
  return table;
}

class RelayAttack : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RelayAttack, IsRefusedAndLeavesNoTraceInTheLog) {
  const Case& c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", dir.file("data")};
  std::string ca;
  if (c.tls) {
    // RSA, so that the static-RSA suites would be possible if they were offered.
    ASSERT_TRUE(
        test_support::make_test_certificate(dir.path(), test_support::CertificateKey::kRsa2048));
    args.insert(args.end(), {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
    ca = dir.file("cert.pem");
  }
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  RelayChild relay;
  const auto started = relay.start(args, dir.file("relay.log"));
  ASSERT_TRUE(started.port.has_value()) << started.output << read_text(dir.file("relay.log"));
  Env env{relay, *started.port, ca, dir};
  expect_log_matches(relay, dir.file("relay.log"), c.run(env));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayAttack, ::testing::Range<std::size_t>(0, cases().size()),
                         named_after(cases()));

// A data directory or key file that other users can open is refused with the reason.
TEST(RelayAttackStartup, RefusesDataOpenToOtherUsers) {
  ASSERT_FALSE(relay_binary().empty()) << "ORVALIN_RELAY_BIN is not set";
  TempDir dir;
  const std::string data = dir.file("data");
  {
    RelayChild first;
    ASSERT_TRUE(first.start({"--listen", "127.0.0.1:0", "--data", data}, dir.file("a.log")).port);
    EXPECT_EQ(first.stop(), 0);
  }
  struct Mode {
    const char* what;
    std::string path;
    mode_t mode;
  };
  const std::vector<Mode> modes = {
      {"directory 0777", data, 0777},
      {"directory 0750", data, 0750},
      {"log key 0644", data + "/kt-log.key", 0644},
      {"VRF key 0640", data + "/kt-vrf.key", 0640},
      {"database 0644", data + "/relay.db", 0644},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.what);
    struct stat st {};
    ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
    ASSERT_EQ(::chmod(m.path.c_str(), m.mode), 0);
    RelayChild relay;
    const auto r = relay.start({"--listen", "127.0.0.1:0", "--data", data}, dir.file("b.log"));
    EXPECT_FALSE(r.port.has_value());
    EXPECT_EQ(r.exit_status, 1);
    const std::string err = read_text(dir.file("b.log"));
    EXPECT_NE(err.find("open to other users"), std::string::npos) << err;
    EXPECT_NE(err.find(m.path), std::string::npos) << err;
    ASSERT_EQ(::chmod(m.path.c_str(), st.st_mode & 07777), 0);
  }
  ASSERT_TRUE(test_support::make_test_certificate(dir.path()));
  ASSERT_EQ(::chmod(dir.file("key.pem").c_str(), 0644), 0);
  RelayChild relay;
  const auto r = relay.start({"--listen", "127.0.0.1:0", "--data", data, "--tls-cert",
                              dir.file("cert.pem"), "--tls-key", dir.file("key.pem")},
                             dir.file("c.log"));
  EXPECT_FALSE(r.port.has_value());
  EXPECT_NE(read_text(dir.file("c.log")).find("readable or writable by every user"),
            std::string::npos);
  RelayChild fine;
  EXPECT_TRUE(fine.start({"--listen", "127.0.0.1:0", "--data", data}, dir.file("d.log")).port);
}

// A budget smaller than the largest message would refuse that message for ever, and its
// sender would keep handing it over.
TEST(RelayAttackStartup, RefusesByteBudgetsBelowTheLargestMessage) {
  ASSERT_FALSE(relay_binary().empty()) << "ORVALIN_RELAY_BIN is not set";
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
      {{"--max-queue-bytes", "4095"}, "--max-queue-bytes must be at least"},
      {{"--submit-bytes-per-min", "4095"}, "--submit-bytes-per-min must be 0 or at least"},
      {{"--submit-bytes-per-retention", "4095"},
       "--submit-bytes-per-retention must be 0 or at least"},
  };
  for (const auto& [flags, error] : cases) {
    SCOPED_TRACE(flags[0]);
    std::vector<std::string> args = {
        "--listen", "127.0.0.1:0", "--data", dir.file("data"), "--max-ciphertext-bytes", "4096"};
    args.insert(args.end(), flags.begin(), flags.end());
    RelayChild relay;
    const auto r = relay.start(args, dir.file("e.log"));
    EXPECT_FALSE(r.port.has_value());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(read_text(dir.file("e.log")).find(error), std::string::npos);
  }
  RelayChild fine;
  EXPECT_TRUE(fine.start({"--listen", "127.0.0.1:0", "--data", dir.file("data"),
                          "--max-ciphertext-bytes", "4096", "--max-queue-bytes", "4096",
                          "--submit-bytes-per-min", "0", "--submit-bytes-per-retention", "0"},
                         dir.file("f.log"))
                  .port);
}

}  // namespace
}  // namespace orvalin::relay

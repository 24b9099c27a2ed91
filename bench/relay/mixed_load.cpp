// Submits beside pollers against a running relay (plain HTTP on loopback): 1 KiB submits
// to random accounts from 32 connections of one address alone, then beside 32 pollers
// that drain their own queues the way the client does (one proof time per loop, asking
// again until empty), and two send -> receive pairs timed while idle and under that load:
// a bare one (a submit on a kept connection, then one poll on another) and one made as
// the desktop app makes it (the app's relay transport; the receiver drains with polls,
// then holds /relay/wait, and polls again once woken). Prints each figure with its ratio
// and the goal beside it. Usage:
//   orvalin-relay-mixed-load --port P [--seconds S] [--accounts N] [--wait 0] [--flood LIST]
// Each poll loop first waits on /relay/wait, as the client does; with --wait 0 the pollers
// ask again at once whatever they found. --flood 8,16,64 times an honest submit+poll beside
// submit floods from that many addresses instead (flood.sh).

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvalin/client/transport.hpp"
#include "orvalin/keys/keys.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/platform/crypto/encoding.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using orvalin::platform::crypto::to_hex;
using Clock = std::chrono::steady_clock;

std::uint16_t g_port = 0;
bool g_wait = true;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One keep-alive connection from `from`; request() answers the status, -1 when the
// connection broke.
class Conn {
 public:
  explicit Conn(const char* from = "127.0.0.1") : socket_(ioc_), from_(from) { connect(); }
  int request(const std::string& text, std::string* body = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(text), ec);
      if (!ec) {
        const int status = read(body);
        if (status > 0) return status;
      }
      connect();
    }
    return -1;
  }

 private:
  void connect() {
    boost::system::error_code ec;
    socket_.close(ec);
    socket_.open(tcp::v4(), ec);
    socket_.bind(tcp::endpoint(asio::ip::make_address(from_), 0), ec);
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_port), ec);
    socket_.set_option(tcp::no_delay(true), ec);
    buf_.consume(buf_.size());
  }
  int read(std::string* body) {
    boost::system::error_code ec;
    const std::size_t n = asio::read_until(socket_, buf_, "\r\n\r\n", ec);
    if (ec) return -1;
    std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    if (head.rfind("HTTP/1.1 ", 0) != 0) return -1;
    const int status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    for (auto& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = head.find("content-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    if (buf_.size() < length)
      asio::read(socket_, buf_, asio::transfer_exactly(length - buf_.size()), ec);
    if (ec) return -1;
    if (body != nullptr)
      body->assign(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + length);
    buf_.consume(length);
    return status;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  const char* from_;
  asio::streambuf buf_;
};

struct Account {
  orvalin::keys::IdentityKeyPair key;
  std::string route;
  std::string pub;
};

Account account(std::uint64_t n) {
  std::array<std::uint8_t, 32> seed{};
  for (int b = 0; b < 8; ++b)
    seed[b] = static_cast<std::uint8_t>(n >> (8 * b));
  seed[31] = 0x6b;
  auto key = orvalin::keys::IdentityKeyPair::from_secret_bytes(seed);
  const auto pub = key.public_key().to_bytes();
  const std::string route = to_hex(orvalin::keys::account_id_from_identity_key(pub));
  return {std::move(key), route, to_hex(pub)};
}

std::string poll_request(const Account& a, std::int64_t ts, const char* kind = "poll") {
  std::array<std::uint8_t, 32> id{};
  const auto raw = orvalin::keys::account_id_from_identity_key(a.key.public_key().to_bytes());
  std::copy(raw.begin(), raw.end(), id.begin());
  const auto sig =
      orvalin::keys::sign_relay_route_pop(a.key, id, orvalin::keys::kRelayRouteReadCode, ts);
  return std::string("GET /relay/") + kind + "/" + a.route +
         " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-orvalin-identity-pub: " + a.pub +
         "\r\nx-orvalin-pop-timestamp: " + std::to_string(ts) +
         "\r\nx-orvalin-route-pop: " + to_hex(sig) + "\r\n\r\n";
}

std::string submit_request(const std::string& route, std::uint64_t n, std::size_t size) {
  std::array<std::uint8_t, 32> token{};
  for (int b = 0; b < 8; ++b)
    token[b] = static_cast<std::uint8_t>(n >> (8 * b));
  std::string cipher = to_hex(token);
  cipher.resize(size * 2, 'a');
  const std::string body = R"({"ciphertext":")" + cipher + R"(","replay_token":")" + to_hex(token) +
                           R"(","route_id":")" + route + R"("})";
  return "POST /relay/submit HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
         "content-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::atomic<std::uint64_t> g_serial{1};

// The submitters' own address: a flood comes from addresses of its own, and the relay
// serves each address in its own line, so they are kept apart from the pollers and pairs.
constexpr const char* kFloodAddress = "127.0.0.2";

// Submits for `seconds` from `threads` connections, spread over `from`; the number
// acknowledged.
std::uint64_t submit_load(int threads, double seconds, const std::vector<std::string>& routes,
                          std::atomic<bool>* stop = nullptr,
                          const std::vector<std::string>& from = {kFloodAddress}) {
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> pool;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Conn c(from[static_cast<std::size_t>(t) % from.size()].c_str());
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 7919 + 1);
      while (Clock::now() < until && (stop == nullptr || !stop->load())) {
        const std::string& route = routes[rng() % routes.size()];
        if (c.request(submit_request(route, g_serial.fetch_add(1), 1024)) == 200) ++done;
      }
    });
  }
  for (auto& th : pool)
    th.join();
  return done.load();
}

// Pollers that drain their own accounts until told to stop; counts the polls.
void poll_load(const std::vector<Account>& mine, std::atomic<bool>& stop,
               std::atomic<std::uint64_t>& polls) {
  std::vector<std::thread> pool;
  for (const Account& a : mine) {
    pool.emplace_back([&] {
      Conn c;
      while (!stop.load()) {
        // A loop under the clock's time, asking again until the queue is empty; with
        // --wait held first until something is queued, as the client does.
        const std::int64_t ts = now_s();
        const std::string req = poll_request(a, ts);
        if (g_wait && c.request(poll_request(a, ts, "wait")) != 200) continue;
        for (int i = 0; i < 1000 && !stop.load(); ++i) {
          const int status = c.request(req);
          ++polls;
          if (status != 200) break;
        }
      }
    });
  }
  for (auto& th : pool)
    th.join();
}

// The seconds from a submit to the message in hand, and of them the submit's, sorted.
struct Pairs {
  std::vector<double> total;
  std::vector<double> submit;
};

void sort(Pairs& pairs) {
  std::sort(pairs.total.begin(), pairs.total.end());
  std::sort(pairs.submit.begin(), pairs.submit.end());
}

// One message sent and polled by its receiver, then acknowledged.
Pairs bare_pairs(int count, std::uint64_t tag, const std::atomic<bool>* stop = nullptr) {
  const Account receiver = account(1'000'000 + tag);
  Conn sender;
  Conn polling;
  Pairs out;
  std::int64_t last = 0;
  for (int i = 0; i < count && (stop == nullptr || !stop->load()); ++i) {
    const auto start = Clock::now();
    if (sender.request(submit_request(receiver.route, g_serial.fetch_add(1), 1024)) != 200)
      continue;
    const auto submitted = Clock::now();
    const std::int64_t ts = std::max(now_s(), last + 1);
    last = ts;
    const std::string req = poll_request(receiver, ts);
    if (polling.request(req) != 200) continue;
    out.total.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    out.submit.push_back(std::chrono::duration<double>(submitted - start).count());
    (void)polling.request(req);
  }
  sort(out);
  return out;
}

namespace transport = orvalin::client::transport;

transport::PollAuth poll_auth(const Account& a, std::int64_t ts) {
  transport::PollAuth auth;
  const auto id = orvalin::keys::account_id_from_identity_key(a.key.public_key().to_bytes());
  std::array<std::uint8_t, 32> route{};
  std::copy(id.begin(), id.end(), route.begin());
  auth.route_pop =
      orvalin::keys::sign_relay_route_pop(a.key, route, orvalin::keys::kRelayRouteReadCode, ts);
  auth.identity_pub = a.key.public_key().to_bytes();
  auth.timestamp = ts;
  return auth;
}

// What the receiver of the app's pair has done, for its sender to wait on.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t received = 0;
  Clock::time_point at;
  std::uint64_t drains = 0;
  // The drains finished when the last message came.
  std::uint64_t drains_before = 0;
};

// Pairs made as the desktop app makes them, through its relay transport (plain HTTP here,
// so without TLS). The receiver runs the app's receive loop: drain the queue under one
// proof time (never below the last one used), then hold /relay/wait, then drain again. The
// app's loop also keeps each turn to at least a second, which only delays a message sent
// within a second of the turn before; the pairs here follow each other faster than a
// person types, so that floor is left out. Each pair starts once the receiver has drained
// and had a moment to enter its wait, and ends when the poll hands it the message.
Pairs app_pairs(int count, std::uint64_t tag, const std::atomic<bool>* stop, int* lost) {
  const Account receiver = account(2'000'000 + tag);
  const auto id = orvalin::keys::account_id_from_identity_key(receiver.key.public_key().to_bytes());
  std::array<std::uint8_t, 32> route{};
  std::copy(id.begin(), id.end(), route.begin());
  const std::string url = "http://127.0.0.1:" + std::to_string(g_port);
  transport::RelayTransport sender(url);
  transport::RelayTransport receiving(url);
  // The app long-polls on a copy of its transport, beside the one its polls use.
  transport::RelayTransport waiting = receiving;
  Handoff handoff;
  std::atomic<bool> done{false};

  std::thread receive([&] {
    std::int64_t floor = 0;
    while (!done.load()) {
      const std::int64_t proof = std::max(receiving.proof_time(), floor);
      floor = proof;
      const auto auth = poll_auth(receiver, proof);
      for (;;) {
        auto polled = receiving.poll(route, auth);
        if (!polled) {
          floor = proof + 1;
          break;
        }
        if (!polled->has_value()) break;
        const auto& bytes = **polled;
        std::uint64_t serial = 0;
        if (bytes.size() >= sizeof serial) std::memcpy(&serial, bytes.data(), sizeof serial);
        const auto at = Clock::now();
        std::lock_guard lock(handoff.mu);
        handoff.received = serial;
        handoff.at = at;
        handoff.drains_before = handoff.drains;
        handoff.cv.notify_all();
      }
      {
        std::lock_guard lock(handoff.mu);
        ++handoff.drains;
        handoff.cv.notify_all();
      }
      if (done.load()) break;
      (void)waiting.wait(route, poll_auth(receiver, receiving.proof_time()));
    }
  });

  Pairs out;
  std::vector<std::uint8_t> message(1024, 'a');
  for (int i = 0; i < count && (stop == nullptr || !stop->load()); ++i) {
    {
      std::unique_lock lock(handoff.mu);
      handoff.cv.wait(lock, [&] { return handoff.drains > handoff.drains_before; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t serial = g_serial.fetch_add(1);
    std::memcpy(message.data(), &serial, sizeof serial);
    const auto start = Clock::now();
    if (!sender.submit(route, message)) continue;
    const auto submitted = Clock::now();
    std::unique_lock lock(handoff.mu);
    if (!handoff.cv.wait_for(lock, std::chrono::seconds(30),
                             [&] { return handoff.received == serial; })) {
      ++*lost;
      continue;
    }
    out.total.push_back(std::chrono::duration<double>(handoff.at - start).count());
    out.submit.push_back(std::chrono::duration<double>(submitted - start).count());
  }
  done = true;
  // The receiver may sit in its wait; a last message wakes it.
  std::memset(message.data(), 0, sizeof(std::uint64_t));
  (void)sender.submit(route, message);
  receive.join();
  sort(out);
  return out;
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

// Submit floods from each count of addresses in `counts` (127.0.1.1 on), eight connections
// of each, so that every address has as many requests in work as the relay lets one have;
// an honest bare pair from an address of its own is timed quiet and beside each flood.
int flood_main(double seconds, const std::vector<std::string>& routes,
               const std::vector<int>& counts) {
  constexpr int kPerAddress = 8;
  const auto quiet = bare_pairs(200, 3);
  const double quiet_p50 = quantile(quiet.total, 0.5);
  std::printf("honest submit+poll quiet: p50 %.1f ms, max %.1f ms (%zu pairs)\n", quiet_p50 * 1e3,
              quiet.total.empty() ? 0.0 : quiet.total.back() * 1e3, quiet.total.size());
  for (const int n : counts) {
    std::vector<std::string> from;
    for (int a = 1; a <= n; ++a)
      from.push_back("127.0.1." + std::to_string(a));
    std::atomic<bool> flooding_done{false};
    std::uint64_t flooded = 0;
    std::thread flood([&] {
      flooded = submit_load(n * kPerAddress, seconds, routes, nullptr, from);
      flooding_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto under = bare_pairs(1'000'000, 10 + static_cast<std::uint64_t>(n), &flooding_done);
    flood.join();
    const double p50 = quantile(under.total, 0.5);
    const double worst = under.total.empty() ? 0.0 : under.total.back();
    std::printf(
        "flood from %d addresses (%.0f submits/s): honest p50 %.1f ms, max %.1f ms (%zu pairs); "
        "ratio p50 %.2f (goal <= 3.00), max %s 2 s\n",
        n, static_cast<double>(flooded) / seconds, p50 * 1e3, worst * 1e3, under.total.size(),
        quiet_p50 > 0 ? p50 / quiet_p50 : 0.0, worst <= 2.0 ? "within" : "OVER");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 8;
  std::size_t accounts = 1000;
  std::vector<int> flood_counts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--port") g_port = static_cast<std::uint16_t>(std::stoi(value));
    if (flag == "--seconds") seconds = std::stod(value);
    if (flag == "--accounts") accounts = std::stoul(value);
    if (flag == "--wait") g_wait = value != "0";
    if (flag == "--flood")
      for (std::size_t at = 0; at < value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        flood_counts.push_back(std::stoi(value.substr(at, comma - at)));
        at = comma + 1;
      }
  }
  if (g_port == 0) {
    std::fputs("usage: --port P [--seconds S] [--accounts N] [--wait 0] [--flood 8,16,64]\n",
               stderr);
    return 2;
  }
  constexpr int kSubmitters = 32;
  constexpr int kPollers = 32;
  std::vector<Account> pollers;
  std::vector<std::string> routes;
  for (std::size_t i = 0; i < accounts; ++i) {
    Account a = account(i);
    routes.push_back(a.route);
    if (i < static_cast<std::size_t>(kPollers)) pollers.push_back(std::move(a));
  }
  if (!flood_counts.empty()) return flood_main(seconds, routes, flood_counts);

  int idle_lost = 0;
  int loaded_lost = 0;
  const auto idle_bare = bare_pairs(200, 1);
  const auto idle_app = app_pairs(200, 1, nullptr, &idle_lost);
  const std::uint64_t alone = submit_load(kSubmitters, seconds, routes);
  const double alone_rate = static_cast<double>(alone) / seconds;

  std::atomic<bool> stop{false};
  std::atomic<bool> loaded{false};
  std::atomic<std::uint64_t> polls{0};
  std::thread polling([&] { poll_load(pollers, stop, polls); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t polls_before = polls.load();
  // Both pairs run beside the load for as long as it lasts, and only then.
  Pairs loaded_bare;
  Pairs loaded_app;
  std::thread bare([&] { loaded_bare = bare_pairs(1000, 2, &loaded); });
  std::thread app([&] { loaded_app = app_pairs(1000, 2, &loaded, &loaded_lost); });
  const std::uint64_t beside = submit_load(kSubmitters, seconds, routes);
  loaded = true;
  const double beside_rate = static_cast<double>(beside) / seconds;
  const double poll_rate = static_cast<double>(polls.load() - polls_before) / seconds;
  bare.join();
  app.join();
  stop = true;
  polling.join();

  std::printf("submits/s alone (32 submitters, 1 KiB, %zu accounts): %.0f\n", accounts, alone_rate);
  std::printf("submits/s beside 32 pollers: %.0f (polls/s %.0f)\n", beside_rate, poll_rate);
  std::printf("ratio beside/alone: %.2f (goal >= 0.70)\n", beside_rate / alone_rate);
  const auto report = [](const char* name, const Pairs& idle, const Pairs& load, int lost) {
    const double idle_p50 = quantile(idle.total, 0.5);
    const double load_p50 = quantile(load.total, 0.5);
    std::printf("%s send->receive p50 idle: %.1f ms, p99 %.1f ms (%zu pairs; submit p50 %.1f ms)\n",
                name, idle_p50 * 1e3, quantile(idle.total, 0.99) * 1e3, idle.total.size(),
                quantile(idle.submit, 0.5) * 1e3);
    std::printf(
        "%s send->receive p50 under load: %.1f ms, p99 %.1f ms (%zu pairs; submit p50 %.1f ms)\n",
        name, load_p50 * 1e3, quantile(load.total, 0.99) * 1e3, load.total.size(),
        quantile(load.submit, 0.5) * 1e3);
    const std::string missing = lost > 0 ? ", " + std::to_string(lost) + " never received" : "";
    std::printf("%s ratio loaded/idle p50: %.2f (goal <= 2.00)%s\n", name,
                idle_p50 > 0 ? load_p50 / idle_p50 : 0.0, missing.c_str());
  };
  report("bare pair:", idle_bare, loaded_bare, 0);
  report("app pair:", idle_app, loaded_app, idle_lost + loaded_lost);
  return 0;
}

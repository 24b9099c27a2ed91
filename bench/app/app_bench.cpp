// The controller's costs as the desktop host pays them: one "send", one "poll", one
// snapshot save by log size, a poll of 100 messages made durable at 10,000 messages of
// history, and a message there and back through a local relay.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fake_relay.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/app/journal.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/keys/keys.hpp"
#include "orvalin/platform/json/json.hpp"
#include "state_dir.hpp"
#ifdef ORVALIN_BENCH_RELAY_BIN
#include "relay_process.hpp"
#endif

namespace {

namespace app = orvalin::app;
namespace tp = orvalin::client::transport;

// The tests' in-memory relay: queues by route, cards by account id.
using app::testing::fake_transport;
using app::testing::FakeRelay;

std::string send_request(const std::string& peer, const std::string& text) {
  return orvalin::platform::json::dump(
      orvalin::platform::json::Value{{"cmd", "send"}, {"peer", peer}, {"text", text}});
}

void expect(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

// Two controllers with an open session in both directions.
struct Pair {
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  app::AppController alice = app::AppController::create(fake_transport(relay));
  app::AppController bob = app::AppController::create(fake_transport(relay));
  std::string alice_id = app::hex_encode(alice.client.account_id());
  std::string bob_id = app::hex_encode(bob.client.account_id());

  bool open() {
    const std::string unit = R"({"ok":true,"result":null})";
    return alice.handle_command(R"({"cmd":"publish_self"})") == unit &&
           bob.handle_command(R"({"cmd":"publish_self"})") == unit &&
           alice.handle_command(R"({"cmd":"add_contact","account_id":")" + bob_id + "\"}") ==
               unit &&
           alice.handle_command(send_request(bob_id, "hello")) == unit &&
           bob.handle_command(R"({"cmd":"poll"})").find("hello") != std::string::npos &&
           bob.handle_command(send_request(alice_id, "hi")) == unit &&
           alice.handle_command(R"({"cmd":"poll"})").find("hi") != std::string::npos;
  }
};

constexpr const char* kText = "A message of ordinary length, about as long as a chat line.";

void BM_Send(benchmark::State& state) {
  Pair pair;
  expect(pair.open(), state, "session setup failed");
  const std::string request = send_request(pair.bob_id, kText);
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair.alice.handle_command(request));
    // The log grows by one message a send; keep it short so the loop measures the send.
    // So does bob's queue at the relay.
    if (++n % 4096 == 0) {
      state.PauseTiming();
      pair.alice.log.clear();
      pair.relay->queues[pair.bob.client.account_id()].clear();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_Send);

// One "poll" that receives one text message and acknowledges it.
void BM_PollOneMessage(benchmark::State& state) {
  Pair pair;
  expect(pair.open(), state, "session setup failed");
  const std::string request = send_request(pair.bob_id, kText);
  for (auto _ : state) {
    state.PauseTiming();
    (void)pair.alice.handle_command(request);
    pair.relay->queues[pair.alice.client.account_id()].clear();
    pair.bob.log.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(pair.bob.handle_command(R"({"cmd":"poll"})"));
  }
}
BENCHMARK(BM_PollOneMessage);

// The poll the UI sends after every delivery wait: nothing to fetch.
void BM_PollEmpty(benchmark::State& state) {
  Pair pair;
  expect(pair.open(), state, "session setup failed");
  for (auto _ : state)
    benchmark::DoNotOptimize(pair.bob.handle_command(R"({"cmd":"poll"})"));
}
BENCHMARK(BM_PollEmpty);

using orvalin::bench::controller_with_log;

// Sealing the whole state, which every save does.
void BM_SnapshotSeal(benchmark::State& state) {
  app::AppController c = controller_with_log(static_cast<std::size_t>(state.range(0)));
  orvalin::bench::seal_snapshots(state, c);
}
BENCHMARK(BM_SnapshotSeal)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A whole save as orvalin-cmd makes it: seal, write, fsync, rename, fsync the directory.
void BM_SnapshotSave(benchmark::State& state) {
  app::AppController c = controller_with_log(static_cast<std::size_t>(state.range(0)));
  const std::array<std::uint8_t, 32> key{1};
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvalin-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path file = std::filesystem::path(tmpl) / orvalin::tools::kSnapshotFile;
  for (auto _ : state) {
    auto sealed = c.to_encrypted_snapshot(key);
    if (!sealed || !orvalin::tools::write_file_atomically(file, *sealed).ok()) {
      state.SkipWithError("save failed");
      break;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(tmpl, ignored);
}
BENCHMARK(BM_SnapshotSave)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One "poll" that fetches 100 messages into a history of 10,000, made durable as
// orvalin-cmd does: with the envelope journal (argument 1: an fdatasync'd append per
// envelope and one whole save per batch) or without it (argument 0: a whole save per
// envelope). Real files in the temporary directory.
void BM_PollDurable100(benchmark::State& state) {
  const bool journal_on = state.range(0) == 1;
  Pair pair;
  expect(pair.open(), state, "session setup failed");
  app::Id peer{};
  peer.fill(0x42);
  for (std::size_t i = 0; i < 10'000; ++i)
    (void)pair.bob.push_message(app::Direction::Incoming, peer, kText, std::nullopt, std::nullopt);
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvalin-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = tmpl;
  auto journal = app::EnvelopeJournal::open(dir / orvalin::tools::kJournalFile);
  if (!journal) {
    state.SkipWithError("journal failed");
    return;
  }
  const std::array<std::uint8_t, 32> key{1};
  std::size_t saves = 0;
  pair.bob.set_durability_hook([&](app::AppController& c) -> orvalin::Result<void, std::string> {
    ++saves;
    auto sealed = c.to_encrypted_snapshot(key);
    if (!sealed) return orvalin::Err{std::string("seal failed")};
    if (auto written =
            orvalin::tools::write_file_atomically(dir / orvalin::tools::kSnapshotFile, *sealed);
        !written)
      return written;
    return journal->clear();
  });
  if (journal_on) pair.bob.set_journal_hook(app::journal_hook(*journal));
  const std::string request = send_request(pair.bob_id, kText);
  const auto history = pair.bob.log.size();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100; ++i)
      (void)pair.alice.handle_command(request);
    pair.relay->queues[pair.alice.client.account_id()].clear();
    pair.bob.log.edit_all().resize(history);
    saves = 0;
    state.ResumeTiming();
    benchmark::DoNotOptimize(pair.bob.handle_command(R"({"cmd":"poll"})"));
  }
  state.counters["saves_per_poll"] = static_cast<double>(saves);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_PollDurable100)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef ORVALIN_BENCH_RELAY_BIN
// A message from Alice to Bob and one back, each sent and then fetched by "poll", through
// a local relay over HTTPS: two send-to-receive legs a round.
void BM_RoundTripThroughRelay(benchmark::State& state) {
  ::setenv("ORVALIN_RELAY_BIN", ORVALIN_BENCH_RELAY_BIN, 0);
  // Every leg is two submits (the message and its receipt) to one route from one address,
  // faster than the relay lets a client by default.
  orvalin::e2e::RelayProcess relay(
      {"--submit-per-min", "1000000", "--submit-per-route-per-min", "1000000"});
  if (!relay.ok()) {
    state.SkipWithError(relay.failure().c_str());
    return;
  }
  auto transport = [&] {
    tp::RelayTransportOptions o;
    o.http.test_ca_file = relay.ca_file();
    return std::make_unique<tp::RelayTransport>(relay.base_url(), o);
  };
  app::AppController alice = app::AppController::create(transport());
  app::AppController bob = app::AppController::create(transport());
  const std::string alice_id = app::hex_encode(alice.client.account_id());
  const std::string bob_id = app::hex_encode(bob.client.account_id());
  const std::string unit = R"({"ok":true,"result":null})";
  const bool ready =
      alice.handle_command(R"({"cmd":"publish_self"})") == unit &&
      bob.handle_command(R"({"cmd":"publish_self"})") == unit &&
      alice.handle_command(R"({"cmd":"add_contact","account_id":")" + bob_id + "\"}") == unit;
  expect(ready, state, "setup through the relay failed");
  const std::string to_bob = send_request(bob_id, kText), to_alice = send_request(alice_id, kText);
  // Each leg (one send, then the poll that receives it) on its own, for the median leg.
  std::vector<double> legs;
  const auto leg = [&](app::AppController& from, const std::string& request,
                       app::AppController& to) {
    const auto start = std::chrono::steady_clock::now();
    const bool arrived = from.handle_command(request) == unit &&
                         to.handle_command(R"({"cmd":"poll"})").find(kText) != std::string::npos;
    legs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    return arrived;
  };
  for (auto _ : state) {
    if (!leg(alice, to_bob, bob) || !leg(bob, to_alice, alice)) {
      state.SkipWithError("a message did not arrive");
      break;
    }
  }
  if (legs.empty()) return;
  std::nth_element(legs.begin(), legs.begin() + static_cast<std::ptrdiff_t>(legs.size() / 2),
                   legs.end());
  state.counters["leg_p50_ms"] = legs[legs.size() / 2];
}
BENCHMARK(BM_RoundTripThroughRelay)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

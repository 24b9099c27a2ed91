// Submissions per second on one core, into SQLite, each answered after its fsync: straight into the
// store, and through the request handling (JSON, hex and checks) in front of it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/relay/service.hpp"
#include "orvalin/relay/sqlite_store.hpp"

namespace {

using namespace orvalin::relay;
namespace json = orvalin::platform::json;
using orvalin::platform::crypto::to_hex;

// ORVALIN_BENCH_DIR picks the disk to measure (the default temporary folder may be memory).
std::string make_dir() {
  const char* base = std::getenv("ORVALIN_BENCH_DIR");
  std::string tmpl =
      (base != nullptr ? std::string(base) : std::filesystem::temp_directory_path().string()) +
      "/orvalin-relay-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

struct Fixture {
  std::string dir = make_dir();
  std::unique_ptr<Store> store;
  Fixture() {
    auto opened = open_sqlite_store(dir + "/relay.db");
    if (!opened.ok()) std::abort();
    store = std::move(opened).value();
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

std::array<std::uint8_t, 32> counter_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// One process stands in for many clients, on a clock that does not move: the per-address
// limits would count them all as one.
Limits bench_limits() {
  Limits limits;
  limits.submit_per_min = 0;
  limits.submit_per_route_per_min = 0;
  limits.submit_bytes_per_min = 0;
  limits.submit_bytes_per_retention = 0;
  limits.max_queue_per_route = 1'000'000;
  limits.max_queue_bytes_per_route = std::numeric_limits<std::uint64_t>::max();
  return limits;
}

// The client's body for the n-th message (made unique by n) to one of 64 routes.
std::string submit_text(std::vector<std::uint8_t>& ct, std::uint64_t n) {
  const auto id = counter_bytes(n);
  std::copy(id.begin(), id.begin() + 8, ct.begin());
  json::Value body = json::Value::object();
  body["ciphertext"] = to_hex(ct);
  body["replay_token"] = to_hex(id);
  body["route_id"] = to_hex(counter_bytes(n % 64));
  return json::dump(body);
}

Request submit_request(std::string_view text) {
  Request r;
  r.method = Method::Post;
  r.target = "/relay/submit";
  r.body = text;
  return r;
}

void BM_StoreEnqueue(benchmark::State& state) {
  Fixture f;
  std::vector<std::uint8_t> ct(static_cast<std::size_t>(state.range(0)), 0x42);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto id = counter_bytes(++n);
    std::copy(id.begin(), id.begin() + 8, ct.begin());
    AccountId route = counter_bytes(n % 64);
    auto r = f.store->enqueue(route, ct, 1'800'000'000, 1'800'000'000 + 86400, 1'000'000);
    if (!r.ok()) state.SkipWithError("enqueue failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreEnqueue)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

void BM_ServiceSubmit(benchmark::State& state) {
  Fixture f;
  ManualClock clock(1'800'000'000);
  Service service(*f.store, nullptr, clock, bench_limits());
  std::vector<std::uint8_t> ct(static_cast<std::size_t>(state.range(0)), 0x42);
  std::uint64_t n = 0;
  // Kept past the iteration, so that freeing the last body is not timed.
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    text = submit_text(ct, ++n);
    state.ResumeTiming();
    if (service.handle(submit_request(text)).status != 200) {
      state.SkipWithError("submit refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceSubmit)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

// Many submitters at once, as the relay's workers run them: submits that arrive while a
// batch is being made durable share the next commit. Each one still returns only once its
// message is on disk.
void BM_ServiceSubmitConcurrent(benchmark::State& state) {
  static std::unique_ptr<Fixture> fixture;
  static std::unique_ptr<ManualClock> clock;
  static std::unique_ptr<Service> service;
  static std::atomic<std::uint64_t> counter{0};
  if (state.thread_index() == 0) {
    service.reset();
    fixture = std::make_unique<Fixture>();
    clock = std::make_unique<ManualClock>(1'800'000'000);
    service = std::make_unique<Service>(*fixture->store, nullptr, *clock, bench_limits());
  }
  std::vector<std::uint8_t> ct(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    const std::string text = submit_text(ct, ++counter);
    if (service->handle(submit_request(text)).status != 200) {
      state.SkipWithError("submit refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceSubmitConcurrent)->Arg(1024)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace

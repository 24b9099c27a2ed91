// "send" through the host's command body, the save of snapshot and mirror included, at
// growing histories; the "history" answer; and the parts of one save: sealing (serialization and
// encryption), writing, and the fsyncs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "commands.hpp"
#include "fake_relay.hpp"
#include "orvalin/platform/crypto/aead.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::bench {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;

struct Scratch {
  fs::path dir;
  Scratch() {
    // Beside the build, on the disk a user's data would be on, not in a RAM-backed /tmp.
    std::string pattern = (fs::current_path() / "orvalin-desktop-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

// Alice, with `messages` lines of history to Bob, on an in-memory relay; saved into `dir`.
std::shared_ptr<desktop::AppState> host_with_history(std::size_t messages, const fs::path& dir,
                                                     std::string& bob_hex) {
  auto relay = std::make_shared<app::testing::FakeRelay>();
  auto alice = app::AppController::create(app::testing::fake_transport(relay));
  auto bob = app::AppController::create(app::testing::fake_transport(relay));
  (void)bob.handle_command(R"({"cmd":"publish_self"})");
  bob_hex = platform::json::parse(bob.handle_command(R"({"cmd":"account_id"})"))
                .value()["result"]["account_id"];
  (void)alice.handle_command(R"({"cmd":"add_contact","account_id":")" + bob_hex + R"("})");
  app::Id peer{};
  for (std::size_t i = 0; i < 32; ++i)
    peer[i] = static_cast<std::uint8_t>(std::stoi(bob_hex.substr(2 * i, 2), nullptr, 16));
  for (std::size_t i = 0; i < messages; ++i)
    (void)alice.push_message(i % 2 == 0 ? app::Direction::Outgoing : app::Direction::Incoming, peer,
                             "A message of ordinary length, about as long as a chat line.",
                             std::nullopt, std::nullopt);
  auto state = std::make_shared<desktop::AppState>();
  state->relay = {"http://127.0.0.1:9", {}};
  state->transport = state->relay.transport();
  state->root_key = platform::crypto::random_secret<32>();
  state->snapshot_path = dir / "data" / "orvalin-snapshot.bin";
  state->mirror_path = dir / "local" / "orvalin-account.mirror";
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "local");
  state->controller = std::make_unique<desktop::ControllerLock>(std::move(alice));
  auto guard = state->controller->lock();
  desktop::attach_durability(*state, **guard);
  return state;
}

void BM_SendWithSave(benchmark::State& bench) {
  Scratch scratch;
  std::string bob;
  auto state = host_with_history(static_cast<std::size_t>(bench.range(0)), scratch.dir, bob);
  const std::string body = Value{{"cmd", "send"}, {"peer", bob}, {"text", "hello"}}.dump();
  for (auto _ : bench) {
    auto answer = desktop::command_body(*state, body);
    benchmark::DoNotOptimize(answer);
  }
  bench.counters["snapshot_bytes"] = static_cast<double>(fs::file_size(state->snapshot_path));
}
BENCHMARK(BM_SendWithSave)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// The "history" answer the UI reloads after every change to the open conversation, through
// the host's command body: the whole conversation serialized.
void BM_HistoryAnswer(benchmark::State& bench) {
  Scratch scratch;
  std::string bob;
  auto state = host_with_history(static_cast<std::size_t>(bench.range(0)), scratch.dir, bob);
  const std::string body = Value{{"cmd", "history"}, {"peer", bob}}.dump();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    auto answer = desktop::command_body(*state, body);
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryAnswer)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Sealing: the snapshot's JSON and its encryption.
void BM_Seal(benchmark::State& bench) {
  Scratch scratch;
  std::string bob;
  auto state = host_with_history(static_cast<std::size_t>(bench.range(0)), scratch.dir, bob);
  auto controller = state->controller->lock();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    auto sealed = (*controller)->to_encrypted_snapshot(state->root_key.span());
    bytes = sealed->size();
    benchmark::DoNotOptimize(sealed);
  }
  bench.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Seal)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The encryption alone, over a buffer of the size a history of that length seals to.
void BM_EncryptOnly(benchmark::State& bench) {
  Scratch scratch;
  std::string bob;
  auto state = host_with_history(static_cast<std::size_t>(bench.range(0)), scratch.dir, bob);
  auto controller = state->controller->lock();
  const std::vector<std::uint8_t> plain(
      (*controller)->to_encrypted_snapshot(state->root_key.span())->size());
  const std::array<std::uint8_t, 32> key{1};
  const std::array<std::uint8_t, 24> nonce{2};
  for (auto _ : bench)
    benchmark::DoNotOptimize(platform::crypto::xchacha20poly1305::encrypt(key, nonce, {}, plain));
}
BENCHMARK(BM_EncryptOnly)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// Writing one file the way every save does (temporary file, fsync, rename, directory
// fsync), and the same without the two fsyncs.
void write_bench(benchmark::State& bench, bool sync) {
  Scratch scratch;
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(bench.range(0)), 0x5a);
  const fs::path target = scratch.dir / "orvalin-snapshot.bin";
  for (auto _ : bench) {
    if (sync) {
      (void)platform::files::write_file_atomic(target, bytes);
    } else {
      const fs::path tmp = platform::files::temporary_path(target);
      platform::files::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      (void)!::write(fd.get(), bytes.data(), bytes.size());
      fd.close();
      ::rename(tmp.c_str(), target.c_str());
    }
  }
}
void BM_WriteSynced(benchmark::State& bench) {
  write_bench(bench, true);
}
void BM_WriteUnsynced(benchmark::State& bench) {
  write_bench(bench, false);
}
// About the sealed sizes of 10, 1,000, 10,000 and 100,000 messages.
BENCHMARK(BM_WriteSynced)
    ->Arg(4 << 10)
    ->Arg(256 << 10)
    ->Arg(2 << 20)
    ->Arg(24 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteUnsynced)
    ->Arg(4 << 10)
    ->Arg(256 << 10)
    ->Arg(2 << 20)
    ->Arg(24 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalin::bench

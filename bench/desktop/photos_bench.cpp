// A send and a receive through the desktop host's command body, each with its save of
// snapshot and mirror, in an account that holds 40 photos of 3 MB against one that holds
// none: with the photos in files of their own, a message costs what it changes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "commands.hpp"
#include "fake_relay.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/json/json.hpp"
#include "persistence.hpp"
#include "startup.hpp"

namespace orvalin::bench {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;

constexpr std::size_t kPhotoBytes = 3'000'000;

struct Scratch {
  fs::path dir;
  Scratch() {
    // Beside the build, on the disk a user's data would be on, not in a RAM-backed /tmp.
    std::string pattern = (fs::current_path() / "orvalin-photos-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

// The user's account in the desktop host, saved into the scratch folder, and a peer in
// memory on the same relay; each the other's contact, a session both ways, and `photos`
// received pictures in the user's history.
struct Accounts {
  Scratch scratch;
  std::shared_ptr<app::testing::FakeRelay> relay = std::make_shared<app::testing::FakeRelay>();
  app::AppController peer = app::AppController::create(app::testing::fake_transport(relay));
  std::shared_ptr<desktop::AppState> host = std::make_shared<desktop::AppState>();
  std::string user_hex;
  std::string peer_hex;

  explicit Accounts(std::size_t photos) {
    auto user = app::AppController::create(app::testing::fake_transport(relay));
    (void)user.handle_command(R"({"cmd":"publish_self"})");
    (void)peer.handle_command(R"({"cmd":"publish_self"})");
    user_hex = app::hex_encode(user.client.account_id());
    peer_hex = app::hex_encode(peer.client.account_id());
    (void)user.handle_command(R"({"cmd":"add_contact","account_id":")" + peer_hex + R"("})");
    (void)peer.handle_command(R"({"cmd":"add_contact","account_id":")" + user_hex + R"("})");
    host->relay = {"http://127.0.0.1:9", {}};
    host->transport = host->relay.transport();
    host->root_key = platform::crypto::random_secret<32>();
    host->snapshot_path = scratch.dir / "data" / desktop::kSnapshotFile;
    host->mirror_path = scratch.dir / "local" / desktop::kMirrorFile;
    fs::create_directories(scratch.dir / "data");
    fs::create_directories(scratch.dir / "local");
    host->content = app::folder_content_store(scratch.dir / "data" / desktop::kContentFolder);
    host->controller = std::make_unique<desktop::ControllerLock>(std::move(user));
    {
      auto guard = host->controller->lock();
      desktop::attach_durability(*host, **guard);
      const auto peer_id = peer.client.account_id();
      std::vector<std::uint8_t> photo(kPhotoBytes);
      for (std::size_t i = 0; i < photos; ++i) {
        platform::crypto::random_bytes(photo);
        (void)(*guard)->push_message(
            app::Direction::Incoming, peer_id, "\U0001F4CE photo.jpg",
            app::Attachment{"photo.jpg", "image/jpeg", platform::crypto::to_base64(photo)},
            std::nullopt);
      }
    }
    // Both sessions open, then saved.
    ask(Value{{"cmd", "send"}, {"peer", peer_hex}, {"text", "hi"}}.dump());
    (void)peer.handle_command(R"({"cmd":"poll"})");
    (void)peer.handle_command(R"({"cmd":"send","peer":")" + user_hex + R"(","text":"hi"})");
    ask(R"({"cmd":"poll"})");
    relay->queues.clear();
    // The photos' files on disk before timing starts, so their writeback does not land in
    // the figures of the heavy account only.
    const int dir = ::open(scratch.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::syncfs(dir);
      ::close(dir);
    }
  }
  void ask(const std::string& body) {
    auto answer = desktop::command_body(*host, body);
    benchmark::DoNotOptimize(answer);
  }
};

void BM_SendWithSavePhotos(benchmark::State& bench) {
  Accounts accounts(static_cast<std::size_t>(bench.range(0)));
  const std::string body =
      Value{{"cmd", "send"}, {"peer", accounts.peer_hex}, {"text", "hello"}}.dump();
  for (auto _ : bench) {
    accounts.ask(body);
    bench.PauseTiming();
    accounts.relay->queues.clear();
    bench.ResumeTiming();
  }
  bench.counters["snapshot_bytes"] =
      static_cast<double>(fs::file_size(accounts.host->snapshot_path));
}
BENCHMARK(BM_SendWithSavePhotos)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer's text is sealed outside the timing; the user's poll files it and saves.
void BM_ReceiveWithSavePhotos(benchmark::State& bench) {
  Accounts accounts(static_cast<std::size_t>(bench.range(0)));
  const std::string send = R"({"cmd":"send","peer":")" + accounts.user_hex + R"(","text":"hello"})";
  for (auto _ : bench) {
    bench.PauseTiming();
    (void)accounts.peer.handle_command(send);
    bench.ResumeTiming();
    accounts.ask(R"({"cmd":"poll"})");
  }
}
BENCHMARK(BM_ReceiveWithSavePhotos)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// The "history" answer of the conversation with the photos, read again as the page reads it
// after every change: each file is read back once, then shown from memory.
void BM_HistoryAnswerPhotos(benchmark::State& bench) {
  Accounts accounts(static_cast<std::size_t>(bench.range(0)));
  const std::string body = Value{{"cmd", "history"}, {"peer", accounts.peer_hex}}.dump();
  for (auto _ : bench)
    accounts.ask(body);
}
BENCHMARK(BM_HistoryAnswerPhotos)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// One text arriving in the open conversation as the window follows it: the poll that files
// it, then the newest page the window reads again, attachments by reference. The bytes are
// what the host hands the page for that change.
void BM_ArrivalInOpenConversationPhotos(benchmark::State& bench) {
  Accounts accounts(static_cast<std::size_t>(bench.range(0)));
  const std::string send = R"({"cmd":"send","peer":")" + accounts.user_hex + R"(","text":"hello"})";
  const std::string page =
      Value{{"cmd", "history_page"}, {"peer", accounts.peer_hex}, {"limit", 50}}.dump();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    (void)accounts.peer.handle_command(send);
    bench.ResumeTiming();
    bytes = desktop::command_body(*accounts.host, R"({"cmd":"poll"})")->size();
    bytes += desktop::command_body(*accounts.host, page)->size();
  }
  bench.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ArrivalInOpenConversationPhotos)
    ->Arg(0)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A restart as far as the conversation list the window reads first, with previews and
// unread counts: the snapshot opened from disk with its room, then the list answered. The
// light and the heavy account take turns in one loop, so a busy machine slows both alike
// and their ratio is read from the same spell.
void BM_RestartToConversationListPhotos(benchmark::State& bench) {
  std::vector<std::unique_ptr<Accounts>> both;
  both.push_back(std::make_unique<Accounts>(0));
  both.push_back(std::make_unique<Accounts>(40));
  std::array<double, 2> seconds{};
  std::array<std::size_t, 2> bytes{};
  for (auto _ : bench) {
    for (std::size_t i = 0; i < both.size(); ++i) {
      const Accounts& accounts = *both[i];
      const desktop::StatePaths paths{accounts.host->snapshot_path, accounts.host->mirror_path};
      const auto started = std::chrono::steady_clock::now();
      auto loaded = desktop::load_controller(paths, accounts.host->root_key, accounts.host->relay,
                                             [](const std::string&) {});
      if (!loaded) {
        bench.SkipWithError(loaded.error().c_str());
        return;
      }
      loaded->set_content_store(
          app::folder_content_store(accounts.scratch.dir / "data" / desktop::kContentFolder));
      bytes[i] = loaded->handle_command(R"({"cmd":"conversations"})").size();
      seconds[i] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
  }
  const auto runs = static_cast<double>(bench.iterations());
  bench.counters["light_ms"] = seconds[0] * 1e3 / runs;
  bench.counters["heavy_ms"] = seconds[1] * 1e3 / runs;
  bench.counters["light_list_bytes"] = static_cast<double>(bytes[0]);
  bench.counters["heavy_list_bytes"] = static_cast<double>(bytes[1]);
}
BENCHMARK(BM_RestartToConversationListPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvalin::bench

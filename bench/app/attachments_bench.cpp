// The cost of the largest file: sending it in chunks, receiving and joining it in one
// "poll", and every later save of the state that holds it.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fake_relay.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace {

namespace app = orvalin::app;
using app::testing::fake_transport;
using app::testing::FakeRelay;
using orvalin::platform::json::Value;

constexpr std::size_t kLargestFile = 4194304;
const std::string kUnit = R"({"ok":true,"result":null})";

std::string largest_file_b64() {
  std::vector<std::uint8_t> file(kLargestFile);
  for (std::size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  return orvalin::platform::crypto::to_base64(file);
}

// Two controllers with an open session in both directions.
struct Pair {
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  app::AppController alice = app::AppController::create(fake_transport(relay));
  app::AppController bob = app::AppController::create(fake_transport(relay));
  std::string bob_id = app::hex_encode(bob.client.account_id());

  bool open() {
    const std::string hello =
        orvalin::platform::json::dump(Value{{"cmd", "send"}, {"peer", bob_id}, {"text", "hello"}});
    return alice.handle_command(R"({"cmd":"publish_self"})") == kUnit &&
           bob.handle_command(R"({"cmd":"publish_self"})") == kUnit &&
           alice.handle_command(R"({"cmd":"add_contact","account_id":")" + bob_id + "\"}") ==
               kUnit &&
           alice.handle_command(hello) == kUnit &&
           bob.handle_command(R"({"cmd":"poll"})").find("hello") != std::string::npos &&
           alice.handle_command(R"({"cmd":"poll"})").find(R"("ok":true)") != std::string::npos;
  }
  std::string attachment_request(const std::string& data_b64) const {
    return orvalin::platform::json::dump(Value{{"cmd", "send_attachment"},
                                               {"peer", bob_id},
                                               {"name", "large.bin"},
                                               {"mime", "application/octet-stream"},
                                               {"data_b64", data_b64}});
  }
  void drop_queues() {
    for (auto& [route, queue] : relay->queues)
      queue.clear();
  }
};

// "send_attachment" of a 4 MiB file: decode, 11 chunks encoded, sealed and submitted.
void BM_SendLargestAttachment(benchmark::State& state) {
  Pair pair;
  if (!pair.open()) state.SkipWithError("session setup failed");
  const std::string request = pair.attachment_request(largest_file_b64());
  for (auto _ : state) {
    const std::string answer = pair.alice.handle_command(request);
    if (answer.find(R"("pending":false)") == std::string::npos) {
      state.SkipWithError("send failed");
      break;
    }
    state.PauseTiming();
    pair.alice.log.clear();
    pair.drop_queues();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargestFile));
}
BENCHMARK(BM_SendLargestAttachment)->Unit(benchmark::kMillisecond);

// One "poll" that opens the 11 chunks, joins the file and acknowledges it.
void BM_ReceiveLargestAttachment(benchmark::State& state) {
  Pair pair;
  if (!pair.open()) state.SkipWithError("session setup failed");
  const std::string request = pair.attachment_request(largest_file_b64());
  for (auto _ : state) {
    state.PauseTiming();
    pair.drop_queues();
    pair.bob.log.clear();
    (void)pair.alice.handle_command(request);
    state.ResumeTiming();
    const std::string answer = pair.bob.handle_command(R"({"cmd":"poll"})");
    if (answer.find(R"("att":{)") == std::string::npos) {
      state.SkipWithError("the file did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargestFile));
}
BENCHMARK(BM_ReceiveLargestAttachment)->Unit(benchmark::kMillisecond);

// Every save after a 4 MiB file arrived seals it again with the rest of the state.
void BM_SnapshotWithLargestAttachment(benchmark::State& state) {
  app::AppController c = app::AppController::create(fake_transport(std::make_shared<FakeRelay>()));
  app::Id peer{};
  peer.fill(0x42);
  (void)c.push_message(app::Direction::Incoming, peer, "\U0001F4CE large.bin",
                       app::Attachment{"large.bin", "application/octet-stream", largest_file_b64()},
                       std::nullopt);
  orvalin::bench::seal_snapshots(state, c);
}
BENCHMARK(BM_SnapshotWithLargestAttachment)->Unit(benchmark::kMillisecond);

// A controller holding `mib` MiB of chunks of partly received files, in files of ten.
app::AppController controller_with_partial_files(std::int64_t mib) {
  app::AppController c = app::AppController::create(fake_transport(std::make_shared<FakeRelay>()));
  const std::string chunk = largest_file_b64().substr(0, 524288);  // 384 KiB of file
  const auto chunks = static_cast<std::uint32_t>(mib * 8 / 3);
  for (std::uint32_t i = 0; i < chunks; ++i) {
    app::Id sender{};
    sender.fill(static_cast<std::uint8_t>(i / 10));
    app::PartialAttachment& file = c.partial_attachments[{sender, std::to_string(i / 10 % 2)}];
    file.name = "large.bin";
    file.total = 11;
    file.chunks[i % 10] = chunk;
  }
  return c;
}

// Every save while files are being reassembled seals their chunks with the rest: the
// argument is the MiB of chunks held, up to the 64 MiB all partial files may take.
void BM_SnapshotWithPartialFiles(benchmark::State& state) {
  app::AppController c = controller_with_partial_files(state.range(0));
  orvalin::bench::seal_snapshots(state, c);
}
BENCHMARK(BM_SnapshotWithPartialFiles)
    ->Arg(4)
    ->Arg(20)
    ->Arg(40)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

// The start that opens such a snapshot: unsealing, parsing and restoring the chunks.
void BM_OpenSnapshotWithPartialFiles(benchmark::State& state) {
  const std::array<std::uint8_t, 32> key{1};
  auto sealed = controller_with_partial_files(state.range(0)).to_encrypted_snapshot(key);
  if (!sealed) state.SkipWithError("the snapshot did not seal");
  for (auto _ : state) {
    auto opened = app::AppController::from_encrypted_snapshot(
        fake_transport(std::make_shared<FakeRelay>()), *sealed, key);
    if (!opened) {
      state.SkipWithError("the snapshot did not open");
      break;
    }
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenSnapshotWithPartialFiles)
    ->Arg(4)
    ->Arg(20)
    ->Arg(40)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

}  // namespace

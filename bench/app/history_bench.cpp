// What one "history" answer costs the controller by the length of the conversation: the
// web UI asks for it after every change of that conversation, and the desktop host hands
// the answer text to the page as it is.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"
#include "orvalin/app/controller.hpp"

namespace {

void BM_HistoryAnswer(benchmark::State& state) {
  auto c = orvalin::bench::controller_with_log(static_cast<std::size_t>(state.range(0)));
  // The seeded peer's id is 32 bytes of 0x42.
  std::string peer;
  for (int i = 0; i < 32; ++i)
    peer += "42";
  const std::string ask = R"({"cmd":"history","peer":")" + peer + "\"}";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = c.handle_command(ask);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  if (bytes < 50 * static_cast<std::size_t>(state.range(0)))
    state.SkipWithError("the answer does not hold the conversation");
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryAnswer)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

#pragma once

// What the controller benchmarks share: a controller whose log holds ordinary chat lines,
// and the timing of one snapshot seal.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>

#include "fake_relay.hpp"
#include "orvalin/app/controller.hpp"

namespace orvalin::bench {

// A controller on the tests' in-memory relay with `messages` lines to one peer, alternately
// sent and received.
inline app::AppController controller_with_log(std::size_t messages) {
  app::AppController c = app::AppController::create(
      app::testing::fake_transport(std::make_shared<app::testing::FakeRelay>()));
  app::Id peer{};
  peer.fill(0x42);
  for (std::size_t i = 0; i < messages; ++i)
    (void)c.push_message(i % 2 == 0 ? app::Direction::Outgoing : app::Direction::Incoming, peer,
                         "A message of ordinary length, about as long as a chat line.",
                         std::nullopt, std::nullopt);
  return c;
}

// Seals the controller's whole state once per iteration, as every save does, and reports
// the snapshot's size.
inline void seal_snapshots(benchmark::State& state, app::AppController& c) {
  const std::array<std::uint8_t, 32> key{1};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sealed = c.to_encrypted_snapshot(key);
    bytes = sealed ? sealed->size() : 0;
    benchmark::DoNotOptimize(sealed);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}

}  // namespace orvalin::bench

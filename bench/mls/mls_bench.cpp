// The group engine's operations at the group sizes the application allows (up to 16),
// and adding a member to a group of 256 for scale. Operations that move a group to its
// next epoch start each iteration from a saved blob, with the restore outside the timing.

#include <benchmark/benchmark.h>

#include <vector>

#include "orvalin/mls/engine.hpp"

namespace {

using namespace orvalin::mls;

MlsEngine engine(std::uint8_t n) {
  return *MlsEngine::create(Bytes(32, n));
}

GroupId group_id(std::uint8_t n) {
  GroupId id{};
  id.fill(n);
  return id;
}

// A group of `size` members, all in step; members[0] created it.
struct Group {
  GroupId id = group_id(1);
  std::vector<MlsEngine> members;

  explicit Group(std::size_t size) {
    members.push_back(engine(1));
    (void)members[0].create_group(id);
    for (std::size_t i = 1; i < size; ++i) {
      MlsEngine joiner = engine(static_cast<std::uint8_t>(i + 1));
      const AddedMember added =
          *members[0].add_member(id, *joiner.fresh_key_package(), joiner.identity());
      for (std::size_t m = 1; m < members.size(); ++m)
        (void)members[m].apply_commit(id, added.commit);
      (void)joiner.join_from_welcome(added.welcome);
      members.push_back(std::move(joiner));
    }
  }
};

// The creator's engine of a group of `size` members that it added one by one. Nobody else
// commits, so the creator's state is the same as in a Group, without keeping every other
// member in step: that is quadratic and too slow to set up at 256.
MlsEngine creator_of(std::size_t size, const GroupId& id) {
  MlsEngine creator = engine(1);
  (void)creator.create_group(id);
  for (std::size_t i = 1; i < size; ++i) {
    // Distinct from every fill-pattern identity engine() gives.
    Bytes identity(32, 0);
    identity[0] = static_cast<std::uint8_t>(i >> 8);
    identity[1] = static_cast<std::uint8_t>(i);
    MlsEngine joiner = *MlsEngine::create(identity);
    (void)creator.add_member(id, *joiner.fresh_key_package(), joiner.identity());
  }
  return creator;
}

void CreateGroup(benchmark::State& state) {
  MlsEngine e = engine(1);
  const GroupId id = group_id(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.create_group(id));
    state.PauseTiming();
    (void)e.leave_local(id);
    state.ResumeTiming();
  }
}
BENCHMARK(CreateGroup);

// Grows a group of range(0) - 1 members to range(0).
void AddMember(benchmark::State& state) {
  const GroupId id = group_id(1);
  const auto size = static_cast<std::size_t>(state.range(0)) - 1;
  const MlsEngine built = creator_of(size, id);
  // An engine that refused to grow that far would otherwise be timed at a smaller size.
  const auto roster = built.roster(id);
  if (!roster || roster->size() != size) {
    state.SkipWithError("the group did not reach its size");
    return;
  }
  const SecretBytes saved = *built.export_state();
  MlsEngine joiner = engine(200);
  for (auto _ : state) {
    state.PauseTiming();
    MlsEngine creator = *MlsEngine::import_state(saved);
    const Bytes kp = *joiner.fresh_key_package();
    state.ResumeTiming();
    auto added = creator.add_member(id, kp, joiner.identity());
    if (!added) state.SkipWithError("add_member failed");
    benchmark::DoNotOptimize(added);
  }
}
BENCHMARK(AddMember)->Arg(2)->Arg(8)->Arg(16)->Arg(256);

void ProcessCommit(benchmark::State& state) {
  Group g(static_cast<std::size_t>(state.range(0)));
  MlsEngine joiner = engine(200);
  const Bytes commit =
      g.members[0].add_member(g.id, *joiner.fresh_key_package(), joiner.identity())->commit;
  const SecretBytes saved = *g.members.back().export_state();
  for (auto _ : state) {
    state.PauseTiming();
    MlsEngine member = *MlsEngine::import_state(saved);
    state.ResumeTiming();
    benchmark::DoNotOptimize(member.apply_commit(g.id, commit));
  }
}
BENCHMARK(ProcessCommit)->Arg(2)->Arg(16);

void JoinFromWelcome(benchmark::State& state) {
  Group g(static_cast<std::size_t>(state.range(0)) - 1);
  MlsEngine joiner = engine(200);
  const Bytes welcome =
      g.members[0].add_member(g.id, *joiner.fresh_key_package(), joiner.identity())->welcome;
  const SecretBytes saved = *joiner.export_state();
  for (auto _ : state) {
    state.PauseTiming();
    MlsEngine fresh = *MlsEngine::import_state(saved);
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh.join_from_welcome(welcome));
  }
}
BENCHMARK(JoinFromWelcome)->Arg(2)->Arg(16);

void EncryptApplication(benchmark::State& state) {
  Group g(2);
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state)
    benchmark::DoNotOptimize(g.members[0].send(g.id, plaintext));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EncryptApplication)->Arg(100)->Arg(4096);

void DecryptApplication(benchmark::State& state) {
  Group g(2);
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes message = *g.members[0].send(g.id, plaintext);
    state.ResumeTiming();
    benchmark::DoNotOptimize(g.members[1].receive(g.id, message));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DecryptApplication)->Arg(100)->Arg(4096);

// The creator of a full group that it formed one add at a time: every one of its past
// epochs is still kept, each with its roster.
void ExportFullGroup(benchmark::State& state) {
  const Group g(16);
  for (auto _ : state) {
    const SecretBytes blob = *g.members[0].export_state();
    benchmark::DoNotOptimize(blob);
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
  }
}
BENCHMARK(ExportFullGroup);

// Every receive loads and saves the group's state, past epochs and all.
void ReceiveInFullGroup(benchmark::State& state) {
  Group g(16);
  const Bytes plaintext(100, 0x42);
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes message = *g.members[1].send(g.id, plaintext);
    state.ResumeTiming();
    benchmark::DoNotOptimize(g.members[0].receive(g.id, message));
  }
}
BENCHMARK(ReceiveInFullGroup);

// One engine that belongs to 16 groups of 4.
void ExportImportSixteenGroups(benchmark::State& state) {
  MlsEngine e = engine(1);
  std::vector<MlsEngine> others;
  for (std::uint8_t i = 0; i < 3; ++i)
    others.push_back(engine(static_cast<std::uint8_t>(i + 2)));
  for (std::uint8_t gid = 1; gid <= 16; ++gid) {
    (void)e.create_group(group_id(gid));
    for (MlsEngine& o : others) {
      const AddedMember added = *e.add_member(group_id(gid), *o.fresh_key_package(), o.identity());
      (void)o.join_from_welcome(added.welcome);
    }
  }
  for (auto _ : state) {
    const SecretBytes blob = *e.export_state();
    benchmark::DoNotOptimize(MlsEngine::import_state(blob));
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
  }
}
BENCHMARK(ExportImportSixteenGroups);

}  // namespace

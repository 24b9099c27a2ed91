// Our Olm against libolm on the same operations, both in protocol version 1. Each pair is
// named Ours/<operation> and Libolm/<operation>; compare.sh prints the ratios.

#include <benchmark/benchmark.h>

#include "orvalin/platform/olm/account.hpp"
#include "support/libolm_peer.hpp"

namespace {

using namespace orvalin::platform::olm;
using testing::LibolmAccount;
using testing::LibolmSession;

constexpr std::array<std::uint8_t, 32> kPickleKey = {7};
constexpr std::string_view kLibolmPickleKey = "benchmark pickle key";
constexpr auto kV1 = ProtocolVersion::kV1;

struct OursPair {
  Account alice = Account::create();
  Account bob = Account::create();
  std::optional<Session> a;
  std::optional<Session> b;
  OursPair() {
    const auto key = bob.generate_one_time_keys(1).at(0);
    a.emplace(alice.create_outbound_session(kV1, bob.curve25519_key(), key).value());
    const std::uint8_t hello[] = {'h', 'i'};
    auto inbound =
        bob.create_inbound_session(kV1, alice.curve25519_key(), a->encrypt(hello).value());
    b.emplace(std::move(inbound.value().session));
    (void)a->decrypt(b->encrypt(hello).value()).value();
  }
};

struct LibolmPair {
  LibolmAccount alice;
  LibolmAccount bob;
  LibolmSession a;
  LibolmSession b;
  LibolmPair() {
    const auto key = bob.one_time_key();
    const auto bob_identity = bob.curve25519_key();
    a.outbound(alice, bob_identity, key);
    const std::uint8_t hello[] = {'h', 'i'};
    auto first = a.encrypt(hello);
    b.inbound(bob, alice.curve25519_key(), first.bytes);
    (void)b.decrypt(first.type, first.bytes);
    auto reply = b.encrypt(hello);
    (void)a.decrypt(reply.type, reply.bytes);
  }
};

void Ours_AccountCreate(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Account::create());
}
void Libolm_AccountCreate(benchmark::State& state) {
  for (auto _ : state) {
    LibolmAccount account;
    benchmark::DoNotOptimize(account.get());
  }
}

void Ours_OutboundSession(benchmark::State& state) {
  auto alice = Account::create();
  auto bob = Account::create();
  const auto key = bob.generate_one_time_keys(1).at(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(alice.create_outbound_session(kV1, bob.curve25519_key(), key));
  }
}
void Libolm_OutboundSession(benchmark::State& state) {
  LibolmAccount alice;
  LibolmAccount bob;
  const auto key = bob.one_time_key();
  const auto identity = bob.curve25519_key();
  for (auto _ : state) {
    LibolmSession session;
    benchmark::DoNotOptimize(session.outbound(alice, identity, key));
  }
}

// Inbound creation includes the first decryption on both sides; the fallback key lets the
// same pre-key message be accepted on every iteration.
void Ours_InboundSession(benchmark::State& state) {
  auto alice = Account::create();
  auto bob = Account::create();
  const auto key = bob.generate_fallback_key();
  const std::uint8_t hello[] = {'h', 'i'};
  const auto first =
      alice.create_outbound_session(kV1, bob.curve25519_key(), key).value().encrypt(hello).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bob.create_inbound_session(kV1, alice.curve25519_key(), first));
  }
}
void Libolm_InboundSession(benchmark::State& state) {
  LibolmAccount alice;
  LibolmAccount bob;
  auto random = testing::random_vector(olm_account_generate_fallback_key_random_length(bob.get()));
  olm_account_generate_fallback_key(bob.get(), random.data(), random.size());
  std::string json(olm_account_unpublished_fallback_key_length(bob.get()), '\0');
  olm_account_unpublished_fallback_key(bob.get(), json.data(), json.size());
  const auto key = testing::key_from_base64(testing::json_string_values(json).back());
  LibolmSession sender;
  sender.outbound(alice, bob.curve25519_key(), key);
  const std::uint8_t hello[] = {'h', 'i'};
  const auto first = sender.encrypt(hello);
  const auto alice_identity = alice.curve25519_key();
  for (auto _ : state) {
    LibolmSession session;
    session.inbound(bob, alice_identity, first.bytes);
    benchmark::DoNotOptimize(session.decrypt(first.type, first.bytes));
  }
}

void Ours_Encrypt(benchmark::State& state) {
  OursPair pair;
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state)
    benchmark::DoNotOptimize(pair.a->encrypt(plaintext));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void Libolm_Encrypt(benchmark::State& state) {
  LibolmPair pair;
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state)
    benchmark::DoNotOptimize(pair.a.encrypt(plaintext));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One message each way per iteration keeps both chains moving as in a conversation.
void Ours_EncryptDecrypt(benchmark::State& state) {
  OursPair pair;
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair.b->decrypt(pair.a->encrypt(plaintext).value()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void Libolm_EncryptDecrypt(benchmark::State& state) {
  LibolmPair pair;
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    auto message = pair.a.encrypt(plaintext);
    benchmark::DoNotOptimize(pair.b.decrypt(message.type, message.bytes));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Ours_SessionPickleRestore(benchmark::State& state) {
  OursPair pair;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Session::from_pickle(pair.a->pickle(kPickleKey), kPickleKey));
  }
}
void Libolm_SessionPickleRestore(benchmark::State& state) {
  LibolmPair pair;
  for (auto _ : state) {
    LibolmSession restored;
    benchmark::DoNotOptimize(restored.unpickle(kLibolmPickleKey, pair.a.pickle(kLibolmPickleKey)));
  }
}

void Ours_AccountPickleRestore(benchmark::State& state) {
  auto account = Account::create();
  account.generate_one_time_keys(kMaxOneTimeKeys);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Account::from_pickle(account.pickle(kPickleKey), kPickleKey));
  }
}
void Libolm_AccountPickleRestore(benchmark::State& state) {
  LibolmAccount account;
  auto random = testing::random_vector(
      olm_account_generate_one_time_keys_random_length(account.get(), kMaxOneTimeKeys));
  olm_account_generate_one_time_keys(account.get(), kMaxOneTimeKeys, random.data(), random.size());
  for (auto _ : state) {
    LibolmAccount restored;
    benchmark::DoNotOptimize(restored.unpickle(kLibolmPickleKey, account.pickle(kLibolmPickleKey)));
  }
}

}  // namespace

BENCHMARK(Ours_AccountCreate);
BENCHMARK(Libolm_AccountCreate);
BENCHMARK(Ours_OutboundSession);
BENCHMARK(Libolm_OutboundSession);
BENCHMARK(Ours_InboundSession);
BENCHMARK(Libolm_InboundSession);
BENCHMARK(Ours_Encrypt)->Arg(100)->Arg(64 * 1024);
BENCHMARK(Libolm_Encrypt)->Arg(100)->Arg(64 * 1024);
BENCHMARK(Ours_EncryptDecrypt)->Arg(64)->Arg(100)->Arg(64 * 1024);
BENCHMARK(Libolm_EncryptDecrypt)->Arg(64)->Arg(100)->Arg(64 * 1024);
BENCHMARK(Ours_SessionPickleRestore);
BENCHMARK(Libolm_SessionPickleRestore);
BENCHMARK(Ours_AccountPickleRestore);
BENCHMARK(Libolm_AccountPickleRestore);

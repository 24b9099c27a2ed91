// Sending and receiving one message of an open session, sealing and restoring the client
// pickle, and opening a first message while the account keeps many cards' keys beside one:
// the facade's per-message and per-save costs.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "orvalin/client/client.hpp"
#include "orvalin/client/frame.hpp"
#include "orvalin/session/hybrid.hpp"

namespace {

using namespace orvalin::client;
namespace pq = orvalin::session::pq_ratchet;

// Directory calls are never made once both sides hold each other's keys.
class NoRelay final : public Transport {
 public:
  using Blob = std::vector<std::uint8_t>;
  transport::TransportResult<void> submit(transport::Route, transport::Bytes) override {
    return {};
  }
  transport::TransportResult<std::optional<Blob>> poll(transport::Route, const PollAuth&) override {
    return std::optional<Blob>();
  }
  transport::TransportResult<void> publish_card(transport::PublicKeyBytes, transport::Bytes,
                                                transport::SignatureBytes) override {
    return {};
  }
  transport::TransportResult<std::optional<Blob>> fetch_card(
      std::span<const std::uint8_t, 32>) override {
    return std::optional<Blob>();
  }
  std::int64_t proof_time() override { return 0; }
  transport::TransportResult<bool> wait(transport::Route, const PollAuth&) override {
    return false;
  }
  transport::TransportResult<std::string> publish_pairing(transport::PublicKeyBytes,
                                                          transport::Bytes,
                                                          transport::SignatureBytes) override {
    return std::string();
  }
  transport::TransportResult<std::optional<Blob>> fetch_pairing(std::string_view) override {
    return std::optional<Blob>();
  }
  transport::TransportResult<UsernameClaimOutcome> claim_username(
      transport::PublicKeyBytes, std::string_view, transport::SignatureBytes) override {
    return UsernameClaimOutcome::Unavailable;
  }
  transport::TransportResult<std::optional<transport::UsernameLookup>> lookup_username(
      std::string_view) override {
    return std::optional<transport::UsernameLookup>();
  }
  transport::TransportResult<std::optional<transport::KtPublicKeys>> kt_public_keys() override {
    return std::optional<transport::KtPublicKeys>();
  }
  transport::TransportResult<std::optional<transport::SignedTreeHead>> kt_signed_tree_head()
      override {
    return std::optional<transport::SignedTreeHead>();
  }
};

struct Pair {
  NoRelay relay;
  OrvalinClient alice = OrvalinClient::create();
  OrvalinClient bob = OrvalinClient::create();
  Pair() {
    const ContactCard card = alice.publish_card();
    auto first = bob.initiate(card, std::vector<std::uint8_t>{'h', 'i'});
    // Alice holds Bob's verified keys from a card of his, so his first message is
    // checked without the directory; accepting it replaces her own start.
    const ContactCard bob_card = bob.publish_card();
    (void)alice.initiate(bob_card, std::vector<std::uint8_t>{'x'});
    if (!first || !alice.receive(relay, first->sealed)) std::abort();
  }
};

void BM_SendReceive(benchmark::State& state) {
  Pair p;
  const std::vector<std::uint8_t> text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    auto sealed = p.bob.send(p.alice.account_id(), text);
    auto got = p.alice.receive(p.relay, *sealed);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendReceive)->Arg(64)->Arg(4096)->Arg(393216);

void BM_PickleRoundTrip(benchmark::State& state) {
  Pair p;
  const std::array<std::uint8_t, 32> key{1};
  for (auto _ : state) {
    auto restored = OrvalinClient::from_encrypted_pickle(p.alice.to_encrypted_pickle(key), key);
    benchmark::DoNotOptimize(restored);
  }
  state.counters["pickle_bytes"] = static_cast<double>(p.alice.to_encrypted_pickle(key).size());
}
BENCHMARK(BM_PickleRoundTrip);

// A first message built from the newest card (the usual case), from the oldest kept one,
// and one that fits no kept key (what each of a flood of bad first messages costs).
enum Built : int { kNewest, kOldest, kNone };

void BM_OpenFirstMessage(benchmark::State& state) {
  const auto cards = static_cast<std::size_t>(state.range(0));
  const auto built = static_cast<Built>(state.range(1));
  NoRelay relay;
  const std::array<std::uint8_t, 32> key{7};
  auto alice = OrvalinClient::create();
  auto bob = OrvalinClient::create();
  std::vector<ContactCard> published;
  for (std::size_t i = 0; i < cards; ++i)
    published.push_back(alice.publish_card());
  // Alice holds Bob's verified keys, as she does for a contact.
  const ContactCard bob_card = bob.publish_card();
  (void)alice.initiate(bob_card, std::vector<std::uint8_t>{'x'});
  const auto pristine = alice.to_encrypted_pickle(key);

  // Bob's keys on a message built for a card of someone else: it fits no kept key.
  const ContactCard other = OrvalinClient::create().publish_card();
  auto maker = orvalin::session::LocalSessionAccount::create();
  auto stray =
      pq::HybridRatchetSession::initiate(maker, other.bundle, std::vector<std::uint8_t>{1});
  if (!stray) std::abort();
  const auto bad = seal_to(alice.device_public_key(),
                           initiation_frame(bob.account_id(), bob_card.bundle.curve25519,
                                            bob.device_public_key(), stray->message.to_bytes()))
                       .value();

  std::size_t accepted = 0;
  for (auto _ : state) {
    if (built == kNone) {
      benchmark::DoNotOptimize(alice.receive(relay, bad));
      continue;
    }
    state.PauseTiming();
    // A card accepts a bounded number of first messages; start again well before it.
    if (++accepted % (kMaxFirstMessagesPerCard / 2) == 0)
      alice = OrvalinClient::from_encrypted_pickle(pristine, key).value();
    const ContactCard& card = built == kNewest ? published.back() : published.front();
    auto first = bob.initiate(card, std::vector<std::uint8_t>{'h', 'i'});
    state.ResumeTiming();
    auto got = alice.receive(relay, first->sealed);
    if (!got) std::abort();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_OpenFirstMessage)
    ->ArgNames({"cards", "built"})
    ->ArgsProduct({{1, static_cast<long>(kMaxKeptCards)}, {kNewest, kOldest, kNone}});

}  // namespace

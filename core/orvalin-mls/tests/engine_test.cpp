#include "orvalin/mls/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "group.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/mls/cipher_suite.hpp"
#include "orvalin/platform/mls/hpke.hpp"
#include "support.hpp"

namespace orvalin::mls {
namespace {

namespace pm = platform::mls;
using testing::account_id;
using testing::as_string;
using testing::error_of;
using testing::Group;
using testing::group_id;
using testing::make_engine;
using testing::text;

TEST(MlsErrorText, FixedTextsInOrder) {
  EXPECT_EQ(static_cast<int>(MlsError::SignatureKeyGeneration), 0);
  EXPECT_EQ(static_cast<int>(MlsError::StateRejected), 18);
  EXPECT_EQ(error_text(MlsError::JoinFromWelcome), "MLS join-from-Welcome failed");
  EXPECT_EQ(error_text(MlsError::GroupNotFound), "MLS group not found in engine storage");
  EXPECT_EQ(error_text(MlsError::ProviderEvidence), "MLS provider-evidence derivation failed");
}

TEST(MlsEngine, TwoMembersTalkBothWays) {
  MlsEngine a = make_engine(1), b = make_engine(2);
  Group g{group_id(1), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  EXPECT_EQ(*a.roster(g.id), std::vector<Bytes>{account_id(1)});
  g.add(a, b);
  EXPECT_EQ(*a.roster(g.id), g.identities());
  EXPECT_EQ(*b.roster(g.id), g.identities());
  g.expect_all_talk();
  // Several in a row, and out of order within the tolerance.
  std::vector<Bytes> sent;
  for (int i = 0; i < 4; ++i)
    sent.push_back(*a.send(g.id, text(testing::numbered("m", i))));
  sent[0].push_back(0x99);  // bytes after the message are not read
  for (int i : {3, 0, 2, 1}) {
    auto got = b.receive(g.id, sent[i]);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(as_string(got->plaintext), testing::numbered("m", i));
  }
  // Each message opens once.
  EXPECT_EQ(error_of(b.receive(g.id, sent[0])), MlsError::Decryption);
}

TEST(MlsEngine, RosterListsNewMemberBeforeAnyoneApplies) {
  MlsEngine a = make_engine(1), b = make_engine(2);
  const GroupId id = group_id(1);
  ASSERT_TRUE(a.create_group(id).ok());
  auto added = a.add_member(id, *b.fresh_key_package(), b.identity());
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->identity, b.identity());
  EXPECT_EQ(*a.roster(id), (std::vector<Bytes>{account_id(1), account_id(2)}));
}

TEST(MlsEngine, ThreeMembersAddRemoveAndTheRemovedSeesItselfGone) {
  MlsEngine a = make_engine(1), b = make_engine(2), c = make_engine(3);
  Group g{group_id(2), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  g.add(a, b);
  g.add(a, c);
  g.expect_all_talk();

  g.remove(a, b);
  const std::vector<Bytes> left{account_id(1), account_id(3)};
  EXPECT_EQ(*a.roster(g.id), left);
  EXPECT_EQ(*c.roster(g.id), left);
  EXPECT_EQ(*b.roster(g.id), left);
  EXPECT_EQ(error_of(b.send(g.id, text("still here?"))), MlsError::Encryption);
  g.expect_all_talk();
  auto after = a.send(g.id, text("after removal"));
  EXPECT_EQ(error_of(b.receive(g.id, *after)), MlsError::Decryption);
  EXPECT_EQ(error_of(b.apply_commit(g.id, *a.remove_member(g.id, c.identity()))),
            MlsError::CommitProcessing);
}

TEST(MlsEngine, CommitsFromAnyMemberKeepEveryoneInStep) {
  MlsEngine a = make_engine(1), b = make_engine(2), c = make_engine(3), d = make_engine(4);
  Group g{group_id(3), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  g.add(a, b);
  g.add(b, c);  // a member who did not create the group commits
  g.add(c, d);
  g.expect_all_talk();
  g.remove(c, a);
  g.expect_all_talk();
  EXPECT_EQ(*d.roster(g.id), (std::vector<Bytes>{account_id(2), account_id(3), account_id(4)}));
}

TEST(MlsEngine, SixteenMembers) {
  std::vector<MlsEngine> engines;
  for (std::uint8_t i = 1; i <= 16; ++i)
    engines.push_back(make_engine(i));
  Group g{group_id(4), {&engines[0]}};
  ASSERT_TRUE(engines[0].create_group(g.id).ok());
  for (std::size_t i = 1; i < engines.size(); ++i) {
    g.add(engines[0], engines[i]);
    if (HasFatalFailure()) return;
  }
  for (MlsEngine* m : g.members)
    EXPECT_EQ(*m->roster(g.id), g.identities());
  g.remove(engines[0], engines[5]);
  g.remove(engines[9], engines[15]);
  g.expect_all_talk();
  // The freed leaf is taken again.
  MlsEngine late = make_engine(99);
  g.add(engines[0], late);
  EXPECT_EQ((*late.roster(g.id))[5], account_id(99));
}

// A group forming one add at a time moves on by a commit per member, while the members
// already in write at once: their messages must still open after the whole burst.
TEST(MlsEngine, MessagesOfPastEpochsOpenUpToTheBound) {
  MlsEngine a = make_engine(1), b = make_engine(2), c = make_engine(3), x = make_engine(4);
  Group g{group_id(5), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  g.add(a, b);
  g.add(a, c);
  auto kept = c.send(g.id, text("kept"));
  auto too_old = c.send(g.id, text("too old"));
  ASSERT_TRUE(kept.ok() && too_old.ok());

  // Sixteen members take fifteen adds.
  ASSERT_GE(detail::kPastEpochs, 15u);
  // a commits kPastEpochs times, adding and removing x; x joins from the first Welcome.
  const auto commit = [&](MlsEngine& committer, bool add) -> std::optional<AddedMember> {
    if (!add) {
      EXPECT_TRUE(committer.remove_member(g.id, x.identity()).ok());
      return std::nullopt;
    }
    auto added = committer.add_member(g.id, *x.fresh_key_package(), x.identity());
    if (!added) {
      ADD_FAILURE() << error_text(added.error());
      return std::nullopt;
    }
    return std::move(*added);
  };
  const std::optional<AddedMember> first = commit(a, true);
  ASSERT_TRUE(first && x.join_from_welcome(first->welcome).ok());
  for (std::size_t i = 1; i < detail::kPastEpochs; ++i)
    (void)commit(a, i % 2 == 0);
  // Whoever joined after the message was sent cannot read it.
  EXPECT_EQ(error_of(x.receive(g.id, *kept)), MlsError::Decryption);

  // Saved and loaded with every past epoch it keeps.
  auto reloaded = MlsEngine::import_state(*a.export_state());
  ASSERT_TRUE(reloaded.ok());
  auto opened = reloaded->receive(g.id, *kept);
  ASSERT_TRUE(opened.ok()) << error_text(opened.error());
  EXPECT_EQ(as_string(opened->plaintext), "kept");
  EXPECT_EQ(opened->sender, c.identity());

  // One commit more and the epoch it was sent in is forgotten.
  (void)commit(*reloaded, detail::kPastEpochs % 2 == 0);
  EXPECT_EQ(error_of(reloaded->receive(g.id, *too_old)), MlsError::Decryption);
}

TEST(MlsEngine, PastEpochsOpenApplicationMessagesButNotCommits) {
  MlsEngine a = make_engine(1), b = make_engine(2), c = make_engine(3), d = make_engine(4),
            e = make_engine(5);
  Group g{group_id(7), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  g.add(a, b);
  auto at1 = b.send(g.id, text("epoch 1"));
  g.add(a, c);
  auto at2 = b.send(g.id, text("epoch 2"));
  g.add(a, d);
  auto at3 = b.send(g.id, text("epoch 3"));
  // A commit made at epoch 3 (by a copy of b) races a's; whoever is past it refuses it.
  auto b_blob = b.export_state();
  ASSERT_TRUE(b_blob.ok());
  auto b_copy = MlsEngine::import_state(*b_blob);
  ASSERT_TRUE(b_copy.ok());
  auto stale = b_copy->remove_member(g.id, d.identity());
  ASSERT_TRUE(stale.ok()) << error_text(stale.error());
  auto replayed = a.remove_member(g.id, d.identity());
  ASSERT_TRUE(replayed.ok());
  ASSERT_TRUE(b.apply_commit(g.id, *replayed).ok());
  ASSERT_TRUE(c.apply_commit(g.id, *replayed).ok());
  g.members = {&a, &b, &c};
  EXPECT_EQ(error_of(a.apply_commit(g.id, *stale)), MlsError::CommitProcessing);
  EXPECT_EQ(error_of(c.apply_commit(g.id, *stale)), MlsError::CommitProcessing);
  EXPECT_EQ(error_of(b.apply_commit(g.id, *replayed)), MlsError::CommitProcessing);
  g.add(a, e);
  // a is at epoch 5 now, and every epoch b wrote in still opens.
  const std::pair<const decltype(at1)*, const char*> sent_at[] = {
      {&at1, "epoch 1"}, {&at2, "epoch 2"}, {&at3, "epoch 3"}};
  for (const auto& [sent, body] : sent_at) {
    auto opened = a.receive(g.id, **sent);
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    EXPECT_EQ(as_string(opened->plaintext), body);
  }
  // c is at epoch 5 as well and has not read at3 yet; it opens there once only.
  EXPECT_TRUE(c.receive(g.id, *at3).ok());
  EXPECT_EQ(error_of(c.receive(g.id, *at3)), MlsError::Decryption);
}

TEST(MlsEngine, UnknownGroupIsGroupNotFoundEverywhere) {
  MlsEngine a = make_engine(1), b = make_engine(2);
  const GroupId id = group_id(8);
  const Bytes kp = *b.fresh_key_package();
  EXPECT_EQ(error_of(a.add_member(id, kp, b.identity())), MlsError::GroupNotFound);
  EXPECT_EQ(error_of(a.remove_member(id, b.identity())), MlsError::GroupNotFound);
  EXPECT_EQ(error_of(a.apply_commit(id, text("x"))), MlsError::GroupNotFound);
  EXPECT_EQ(error_of(a.send(id, text("x"))), MlsError::GroupNotFound);
  EXPECT_EQ(error_of(a.receive(id, text("x"))), MlsError::GroupNotFound);
  EXPECT_EQ(error_of(a.roster(id)), MlsError::GroupNotFound);
  EXPECT_EQ(error_of(a.leave_local(id)), MlsError::GroupNotFound);

  ASSERT_TRUE(a.create_group(id).ok());
  ASSERT_TRUE(a.leave_local(id).ok());
  EXPECT_EQ(error_of(a.roster(id)), MlsError::GroupNotFound);
  EXPECT_EQ(error_of(a.send(id, text("x"))), MlsError::GroupNotFound);
  EXPECT_EQ(error_of(a.leave_local(id)), MlsError::GroupNotFound);
}

TEST(MlsEngine, CreatingAnExistingGroupFailsAndLeavesItAlone) {
  MlsEngine a = make_engine(1), b = make_engine(2);
  Group g{group_id(9), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  g.add(a, b);
  EXPECT_EQ(error_of(a.create_group(g.id)), MlsError::GroupCreation);
  EXPECT_EQ(*a.roster(g.id), g.identities());
  g.expect_all_talk();
}

// A key package signed with its own key but carrying the given credential.
Bytes crafted_key_package(const pm::Credential& credential) {
  const auto seed = platform::crypto::random_secret<32>();
  const platform::crypto::ed25519::SigningKey signer(seed.span());
  const auto init = pm::hpke::derive_key_pair(Bytes(32, 1));
  const auto leaf = pm::hpke::derive_key_pair(Bytes(32, 2));
  pm::KeyPackage kp;
  kp.cipher_suite = pm::kCipherSuite;
  kp.init_key.assign(init.public_key.begin(), init.public_key.end());
  kp.leaf_node =
      detail::make_key_package_leaf(credential, signer, leaf.public_key, detail::unix_now());
  kp.signature = pm::sign_with_label(signer, "KeyPackageTBS", pm::key_package_tbs(kp));
  return pm::serialize(kp);
}

TEST(MlsEngine, AddMemberChecksTheKeyPackageBeforeCommitting) {
  MlsEngine a = make_engine(1), b = make_engine(2), c = make_engine(3);
  Group g{group_id(10), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  g.add(a, b);

  Bytes kp = *c.fresh_key_package();
  Bytes bad_signature = kp;
  bad_signature.back() ^= 1;
  pm::Credential x509;
  x509.credential_type = pm::CredentialType::X509;
  x509.certificates = {Bytes(8, 1)};
  struct Case {
    const char* name;
    Bytes key_package;
    Bytes expected;
    MlsError error;
  };
  const std::vector<Case> cases{
      {"not a key package", text("nope"), c.identity(), MlsError::Parse},
      {"empty", {}, c.identity(), MlsError::Parse},
      {"cut short", Bytes(kp.begin(), kp.end() - 1), c.identity(), MlsError::Parse},
      {"bad signature", bad_signature, c.identity(), MlsError::AddMember},
      {"other identity", kp, account_id(4), MlsError::AddMember},
      {"identity prefix", kp, Bytes(31, 3), MlsError::AddMember},
      {"not basic", crafted_key_package(x509), c.identity(), MlsError::NotBasicCredential},
      {"a member's key package again", *b.fresh_key_package(), b.identity(), MlsError::AddMember},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(error_of(a.add_member(g.id, k.key_package, k.expected)), k.error);
  }
  // Nothing was committed: b still follows a, and extra bytes after a key package are fine.
  Bytes padded = kp;
  padded.push_back(0xee);
  auto added = a.add_member(g.id, padded, c.identity());
  ASSERT_TRUE(added.ok());
  added->commit.push_back(0);
  added->welcome.push_back(0);
  ASSERT_TRUE(b.apply_commit(g.id, added->commit).ok());
  ASSERT_TRUE(c.join_from_welcome(added->welcome).ok());
  g.members.push_back(&c);
  g.expect_all_talk();
}

TEST(MlsEngine, MessagesGoOnlyThroughTheirOwnEntry) {
  MlsEngine a = make_engine(1), b = make_engine(2), c = make_engine(3);
  Group g{group_id(11), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  g.add(a, b);
  auto added = a.add_member(g.id, *c.fresh_key_package(), c.identity());
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(error_of(b.receive(g.id, added->commit)), MlsError::Decryption);
  EXPECT_EQ(error_of(b.receive(g.id, added->welcome)), MlsError::Parse);
  ASSERT_TRUE(b.apply_commit(g.id, added->commit).ok());  // the epoch did not move
  auto message = b.send(g.id, text("hi"));
  EXPECT_EQ(error_of(a.apply_commit(g.id, *message)), MlsError::CommitProcessing);
  EXPECT_EQ(error_of(a.apply_commit(g.id, added->welcome)), MlsError::Parse);
  EXPECT_EQ(as_string(a.receive(g.id, *message)->plaintext), "hi");
  EXPECT_EQ(error_of(a.remove_member(g.id, account_id(7))), MlsError::MemberNotFound);
  EXPECT_EQ(error_of(a.remove_member(g.id, a.identity())), MlsError::RemoveMember);
  EXPECT_EQ(error_of(b.join_from_welcome(*message)), MlsError::Parse);
}

// Every truncation and every single-bit flip of an input is refused, and the refusals
// leave the engine able to take the genuine input afterwards.
template <class Try>
void expect_every_damage_refused(const Bytes& genuine, Try attempt) {
  for (std::size_t len = 0; len < genuine.size(); ++len) {
    SCOPED_TRACE(testing::numbered("cut to ", len));
    EXPECT_FALSE(attempt(Bytes(genuine.begin(), genuine.begin() + len)));
  }
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    Bytes flipped = genuine;
    flipped[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    SCOPED_TRACE(testing::numbered("flip in byte ", i));
    EXPECT_FALSE(attempt(flipped));
  }
}

TEST(MlsEngine, DamagedCommitsWelcomesAndMessagesAreRefused) {
  MlsEngine a = make_engine(1), b = make_engine(2), c = make_engine(3);
  Group g{group_id(12), {&a}};
  ASSERT_TRUE(a.create_group(g.id).ok());
  g.add(a, b);
  auto added = a.add_member(g.id, *c.fresh_key_package(), c.identity());
  ASSERT_TRUE(added.ok());

  expect_every_damage_refused(added->commit,
                              [&](const Bytes& m) { return b.apply_commit(g.id, m).ok(); });
  ASSERT_TRUE(b.apply_commit(g.id, added->commit).ok());
  expect_every_damage_refused(added->welcome,
                              [&](const Bytes& m) { return c.join_from_welcome(m).ok(); });
  ASSERT_TRUE(c.join_from_welcome(added->welcome).ok());

  auto message = c.send(g.id, text("intact"));
  expect_every_damage_refused(*message, [&](const Bytes& m) { return b.receive(g.id, m).ok(); });
  EXPECT_EQ(as_string(b.receive(g.id, *message)->plaintext), "intact");
}

TEST(MlsEngine, WelcomeNeverReplacesAnExistingGroup) {
  MlsEngine a = make_engine(1), b = make_engine(2);
  const GroupId id = group_id(13);
  ASSERT_TRUE(a.create_group(id).ok());
  ASSERT_TRUE(b.create_group(id).ok());
  auto added = a.add_member(id, *b.fresh_key_package(), b.identity());
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(error_of(b.join_from_welcome(added->welcome)), MlsError::JoinFromWelcome);
  EXPECT_EQ(*b.roster(id), std::vector<Bytes>{b.identity()});
  // Once b has let its own group go, the same Welcome still works.
  ASSERT_TRUE(b.leave_local(id).ok());
  ASSERT_TRUE(b.join_from_welcome(added->welcome).ok());
  EXPECT_EQ(error_of(b.join_from_welcome(added->welcome)), MlsError::JoinFromWelcome);
}

TEST(MlsEngine, WelcomeWithAShortGroupIdStoresNothing) {
  MlsEngine b = make_engine(2);
  const Bytes kp_bytes = *b.fresh_key_package();
  const auto seed = platform::crypto::random_secret<32>();
  const platform::crypto::ed25519::SigningKey signer(seed.span());
  pm::Credential credential;
  credential.identity = account_id(1);
  const detail::GroupState state =
      detail::create_group(Bytes(16, 5), credential, signer, detail::unix_now());
  std::vector<pm::Proposal> proposals(1);
  proposals[0].body.emplace<pm::Add>().key_package = *pm::deserialize<pm::KeyPackage>(kp_bytes);
  auto commit = detail::commit_own(state, std::move(proposals), signer);
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(error_of(b.join_from_welcome(*commit->welcome)), MlsError::BadIdentifier);
  auto blob = b.export_state();
  ASSERT_TRUE(blob.ok());
  const std::string_view prefix = "group/";
  EXPECT_EQ(std::search(blob->begin(), blob->end(), prefix.begin(), prefix.end()), blob->end());
}

TEST(MlsGroup, AMessageOfAnotherGroupIsWrongGroup) {
  const auto seed = platform::crypto::random_secret<32>();
  const platform::crypto::ed25519::SigningKey signer(seed.span());
  pm::Credential credential;
  credential.identity = account_id(1);
  detail::GroupState mine =
      detail::create_group(Bytes(32, 1), credential, signer, detail::unix_now());
  detail::GroupState other =
      detail::create_group(Bytes(32, 2), credential, signer, detail::unix_now());
  auto sealed = detail::seal_application(other, text("elsewhere"), signer);
  ASSERT_TRUE(sealed.ok());
  auto message = pm::deserialize<pm::MlsMessage>(*sealed);
  ASSERT_TRUE(message.ok());
  const auto& priv = std::get<pm::PrivateMessage>(message->body);
  EXPECT_EQ(detail::open_application(mine, priv).error(), pm::Error::WrongGroup);
  EXPECT_EQ(detail::apply_commit(mine, priv, detail::unix_now()).error(), pm::Error::WrongGroup);
}

TEST(MlsEngine, StoredKeyPackagesAreCapped) {
  MlsEngine a = make_engine(1), b = make_engine(2);
  const GroupId id = group_id(14);
  ASSERT_TRUE(a.create_group(id).ok());
  const Bytes oldest = *b.fresh_key_package();
  for (std::size_t i = 0; i < kMaxStoredKeyPackages; ++i)
    ASSERT_TRUE(b.fresh_key_package().ok());
  const Bytes newest = *b.fresh_key_package();
  auto stale = a.add_member(id, oldest, b.identity());
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(error_of(b.join_from_welcome(stale->welcome)), MlsError::JoinFromWelcome);
  ASSERT_TRUE(a.leave_local(id).ok());
  ASSERT_TRUE(a.create_group(id).ok());
  auto fresh = a.add_member(id, newest, b.identity());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(b.join_from_welcome(fresh->welcome).ok());
}

}  // namespace
}  // namespace orvalin::mls

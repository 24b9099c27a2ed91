#pragma once

// One group's whole state as the engine stores it, and the protocol steps over it: group
// creation, commits of our own (Add or Remove by value, always with a path), commits of
// other members, Welcome in both directions and application messages.
//
// Every step works on values: it takes the state and returns the next one, so the caller
// stores nothing until the step, and everything it produces, has succeeded.

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "orvalin/platform/crypto/ed25519.hpp"
#include "orvalin/platform/mls/key_schedule.hpp"
#include "orvalin/platform/mls/ratchet_tree.hpp"
#include "orvalin/platform/mls/treekem.hpp"
#include "sender_keys.hpp"

namespace orvalin::mls::detail {

using Signer = platform::crypto::ed25519::SigningKey;

// What a past epoch keeps: enough to open and attribute application messages sent in it.
struct PastEpoch {
  pm::GroupContext context;
  pm::RatchetTree tree;
  SecretBytes sender_data_secret;
  SenderKeys keys;
};

// How many past epochs still open application messages (RFC 9420 section 15.2 lets a
// member keep them), so that a message sent while commits were on their way is not lost.
// A full group of 16 forms by one commit per member added, and a member who writes as
// soon as it joined reaches the others after all of them: 16 covers that burst. Each
// kept epoch is a key that could open old traffic, so the count stays bounded; states
// saved with fewer past epochs still load.
inline constexpr std::size_t kPastEpochs = 16;

struct GroupState {
  pm::GroupContext context;
  pm::Tree tree;
  std::uint32_t own_leaf = 0;
  // False once a commit removed us: the roster stays readable, nothing can be sent.
  bool active = true;
  pm::treekem::PrivateKeys private_keys;
  SecretBytes init_secret;
  SecretBytes sender_data_secret;
  Bytes interim_transcript_hash;
  SenderKeys keys;
  std::deque<PastEpoch> past;  // newest first
};

SecretBytes encode_state(const GroupState& state);
Result<GroupState, pm::Error> decode_state(ByteView bytes);

// A key package with the private keys that opening a Welcome for it needs.
struct StoredKeyPackage {
  Bytes key_package;  // the KeyPackage structure
  std::uint64_t not_after = 0;
  std::uint64_t sequence = 0;  // the order of making, for dropping the oldest
  SecretBytes init_private;
  SecretBytes encryption_private;
};
SecretBytes encode_key_package(const StoredKeyPackage& kp);
Result<StoredKeyPackage, pm::Error> decode_key_package(ByteView bytes);

// The validity window of our leaves and key packages: an hour back, 84 days ahead.
inline constexpr std::uint64_t kLifetimeBefore = 3600;
inline constexpr std::uint64_t kLifetimeAfter = 7'257'600;

pm::Capabilities default_capabilities();
std::uint64_t unix_now();

// A key package leaf (or the creator's first leaf) signed with `signer`.
pm::LeafNode make_key_package_leaf(const pm::Credential& credential, const Signer& signer,
                                   ByteView encryption_key, std::uint64_t now);

GroupState create_group(ByteView group_id, const pm::Credential& credential, const Signer& signer,
                        std::uint64_t now);

struct OwnCommit {
  Bytes commit;                  // MLSMessage carrying a PrivateMessage
  std::optional<Bytes> welcome;  // MLSMessage carrying a Welcome, when members were added
  GroupState next;
};
Result<OwnCommit, pm::Error> commit_own(const GroupState& state,
                                        std::vector<pm::Proposal> proposals, const Signer& signer);

// Errors of the caller's vocabulary are kept apart by the caller from the message's type.
Result<GroupState, pm::Error> apply_commit(const GroupState& state,
                                           const pm::PrivateMessage& message, std::uint64_t now);

Result<Bytes, pm::Error> seal_application(GroupState& state, ByteView plaintext,
                                          const Signer& signer);
struct Opened {
  pm::Credential sender;
  SecretBytes plaintext;
};
Result<Opened, pm::Error> open_application(GroupState& state, const pm::PrivateMessage& message);

// Joins from a Welcome with the key package it names; the group id is not checked here.
Result<GroupState, pm::Error> join(const pm::Welcome& welcome, const StoredKeyPackage& kp);

}  // namespace orvalin::mls::detail

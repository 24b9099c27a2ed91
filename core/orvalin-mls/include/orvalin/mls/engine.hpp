#pragma once

// The MLS group engine of one account: suite 1 groups of basic credentials, kept wholly
// in a key/value storage so that the engine can be saved as one blob and rebuilt.
//
// Every group operation loads the group's record, acts on a copy and writes the record
// back only when everything it hands out (commit, Welcome) is already serialized.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "orvalin/mls/error.hpp"
#include "orvalin/platform/crypto/ed25519.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/mls/messages.hpp"
#include "orvalin/result.hpp"

namespace orvalin::mls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using platform::crypto::SecretBytes;
using GroupId = std::array<std::uint8_t, 32>;

// Stateless: every primitive of suite 1 comes from platform/mls and platform/crypto.
struct CryptoProvider {};

// Byte-wise order, a key that is a prefix of another first. Spelled out because g++ 12
// warns falsely on the memcmp that vector's own operator< becomes.
struct KeyOrder {
  bool operator()(const Bytes& a, const Bytes& b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};

class SealableProvider {
 public:
  using Storage = std::map<Bytes, SecretBytes, KeyOrder>;

  static SealableProvider create(Storage storage);

  std::optional<SecretBytes> read(ByteView key) const;
  void write(ByteView key, SecretBytes value);
  void remove(ByteView key);
  // Every entry whose key starts with the prefix, in key order.
  std::vector<std::pair<Bytes, SecretBytes>> entries(ByteView prefix = {}) const;
  const CryptoProvider& crypto() const noexcept { return crypto_; }

 private:
  struct Shared {
    mutable std::shared_mutex lock;
    Storage storage;
  };
  explicit SealableProvider(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::unique_ptr<Shared> shared_;
  CryptoProvider crypto_;
};

struct AddedMember {
  Bytes commit;
  Bytes welcome;
  Bytes identity;
};

struct ReceivedMessage {
  Bytes sender;
  SecretBytes plaintext;
};

class MlsEngine {
 public:
  static Result<MlsEngine, MlsError> create(ByteView identity);

  Result<void, MlsError> create_group(const GroupId& group_id);
  Result<Bytes, MlsError> fresh_key_package();
  Result<AddedMember, MlsError> add_member(const GroupId& group_id, ByteView key_package,
                                           ByteView expected_identity);
  Result<Bytes, MlsError> remove_member(const GroupId& group_id, ByteView identity);
  Result<void, MlsError> apply_commit(const GroupId& group_id, ByteView message);
  Result<Bytes, MlsError> send(const GroupId& group_id, ByteView plaintext);
  Result<ReceivedMessage, MlsError> receive(const GroupId& group_id, ByteView message);
  Result<GroupId, MlsError> join_from_welcome(ByteView welcome);
  Result<std::vector<Bytes>, MlsError> roster(const GroupId& group_id) const;
  Result<void, MlsError> leave_local(const GroupId& group_id);

  // The blob holds every group secret and the signature key, so it lives in wiped memory.
  Result<SecretBytes, MlsError> export_state() const;
  static Result<MlsEngine, MlsError> import_state(ByteView blob);

  const Bytes& identity() const noexcept { return identity_; }

 private:
  MlsEngine(SealableProvider provider, platform::crypto::ed25519::SigningKey signer, Bytes identity)
      : provider_(std::move(provider)),
        signer_(std::move(signer)),
        identity_(std::move(identity)) {}

  platform::mls::Credential credential() const;
  // Drops expired key packages and the oldest past the cap; gives the next sequence number.
  std::uint64_t prune_key_packages(std::uint64_t now);

  SealableProvider provider_;
  platform::crypto::ed25519::SigningKey signer_;
  Bytes identity_;
};

namespace engine {
// The identity of a basic credential; every identity the engine reports goes through it.
Result<Bytes, MlsError> credential_identity(const platform::mls::Credential& credential);
}  // namespace engine

// How many unused key packages the engine keeps; the oldest go first past this.
inline constexpr std::size_t kMaxStoredKeyPackages = 32;

}  // namespace orvalin::mls

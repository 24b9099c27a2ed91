#include "orvalin/relay/transparency.hpp"

#include <shared_mutex>
#include <utility>

#include "key_file.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/platform/keydir/directory.hpp"

namespace orvalin::relay {
namespace {

namespace keydir = platform::keydir;
namespace crypto = platform::crypto;
namespace files = platform::files;
using Secret = crypto::SecretArray<32>;

constexpr std::string_view kTreeHeadLabel = "orvalin/kt/sth/v1";

std::vector<std::uint8_t> label_of(std::string_view name) {
  const std::string label = "username:" + std::string(name);
  return {label.begin(), label.end()};
}

class KeydirTransparency final : public KeyTransparency {
 public:
  KeydirTransparency(keydir::KeyDirectory directory, const Secret& log_seed)
      : directory_(std::move(directory)), log_key_(log_seed.span()) {}

  std::vector<std::uint8_t> vrf_public_key() const override {
    const auto& pk = directory_.vrf_public_key();
    return {pk.begin(), pk.end()};
  }

  crypto::ed25519::PublicKey log_public_key() const override { return log_key_.public_key(); }

  void add_username(std::string_view name, const AccountId& account) override {
    std::unique_lock lock(mu_);
    auto inserted = directory_.insert(label_of(name), account);
    ORVALIN_ASSERT(inserted.ok(), "a username the store created is new to the key directory");
  }

  std::optional<UsernameAnswer> lookup_username(std::string_view name) const override {
    std::shared_lock lock(mu_);
    auto found = directory_.lookup(label_of(name));
    if (!found || found->value.size() != 32) return std::nullopt;
    UsernameAnswer out;
    std::copy(found->value.begin(), found->value.end(), out.account.begin());
    out.epoch = found->epoch;
    out.root_hash = found->root_hash;
    out.proof_json = keydir::serialize_lookup_proof(found->proof);
    return out;
  }

  SignedTreeHead signed_tree_head(std::int64_t now) const override {
    SignedTreeHead sth;
    {
      std::shared_lock lock(mu_);
      sth.tree_size = directory_.epoch();
      sth.root_hash = directory_.root_hash();
    }
    sth.timestamp_s = now;
    const auto message = tree_head_message(sth.tree_size, sth.root_hash, sth.timestamp_s);
    sth.log_signature = log_key_.sign(message);
    return sth;
  }

 private:
  mutable std::shared_mutex mu_;
  keydir::KeyDirectory directory_;
  crypto::ed25519::SigningKey log_key_;
};

}  // namespace

TreeHeadMessage tree_head_message(std::uint64_t tree_size, const Hash& root_hash,
                                  std::int64_t timestamp_s) noexcept {
  TreeHeadMessage m{};
  std::size_t at = 0;
  for (char c : kTreeHeadLabel)
    m[at++] = static_cast<std::uint8_t>(c);
  m[at++] = 0x00;
  for (int i = 0; i < 8; ++i)
    m[at++] = static_cast<std::uint8_t>(tree_size >> (8 * i));
  for (std::uint8_t b : root_hash)
    m[at++] = b;
  const auto ts = static_cast<std::uint64_t>(timestamp_s);
  for (int i = 0; i < 8; ++i)
    m[at++] = static_cast<std::uint8_t>(ts >> (8 * i));
  return m;
}

Result<std::unique_ptr<KeyTransparency>, std::string> open_key_transparency(
    const std::string& data_dir, Store& store) {
  auto vrf_seed = load_or_create_key(data_dir, "kt-vrf.key");
  if (!vrf_seed.ok()) return Err{vrf_seed.error()};
  auto log_seed = load_or_create_key(data_dir, "kt-log.key");
  if (!log_seed.ok()) return Err{log_seed.error()};
  auto names = store.usernames();
  if (!names.ok()) return Err{std::string("cannot read the usernames from the store")};
  std::vector<keydir::KeyDirectory::Entry> entries;
  entries.reserve(names->size());
  for (const auto& rec : *names) {
    entries.push_back({label_of(rec.name), {rec.account.begin(), rec.account.end()}});
  }
  auto directory = keydir::KeyDirectory::restore(keydir::vrf::SecretKey(vrf_seed->span()), entries);
  if (!directory.ok()) return Err{std::string("the stored usernames do not rebuild the directory")};
  return std::unique_ptr<KeyTransparency>(
      std::make_unique<KeydirTransparency>(std::move(directory).value(), *log_seed));
}

}  // namespace orvalin::relay

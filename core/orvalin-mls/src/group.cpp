#include "group.hpp"

#include <algorithm>
#include <chrono>

#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/mls/cipher_suite.hpp"
#include "orvalin/platform/mls/framing.hpp"
#include "orvalin/platform/mls/hpke.hpp"
#include "orvalin/platform/mls/welcome.hpp"

namespace orvalin::mls::detail {
namespace {

namespace tm = pm::tree_math;
namespace crypto = platform::crypto;

constexpr std::uint8_t kStateVersion = 1;
constexpr std::uint8_t kKeyPackageRecordVersion = 1;

SecretBytes zero_secret() {
  return SecretBytes(pm::kHashSize, 0);
}

SecretBytes secret_of(const crypto::SecretArray<32>& a) {
  return SecretBytes(a.data(), a.data() + a.size());
}

bool is_ancestor(tm::NodeIndex ancestor, tm::LeafIndex leaf, std::uint32_t n_leaves) {
  const auto path = tm::direct_path(tm::leaf_to_node(leaf), n_leaves);
  return std::find(path.begin(), path.end(), ancestor) != path.end();
}

const Bytes* node_public_key(const pm::Tree& tree, tm::NodeIndex x) {
  if (x >= tree.node_width() || !tree.node(x)) return nullptr;
  const pm::Node& node = *tree.node(x);
  if (const auto* leaf = std::get_if<pm::LeafNode>(&node.value)) return &leaf->encryption_key;
  return &std::get<pm::ParentNode>(node.value).encryption_key;
}

void push_past(std::deque<PastEpoch>& past, PastEpoch epoch) {
  epoch.keys.forget_handshake();
  past.push_front(std::move(epoch));
  while (past.size() > kPastEpochs)
    past.pop_back();
}

PastEpoch current_epoch(const GroupState& state) {
  return PastEpoch{state.context, state.tree.to_wire(), state.sender_data_secret, state.keys};
}

Bytes wrap(pm::PrivateMessage message) {
  pm::MlsMessage out;
  out.body.emplace<pm::PrivateMessage>(std::move(message));
  return pm::serialize(out);
}

// Keys that still sit on a node of the tree with the same public key; the rest were
// blanked or replaced by the commit.
pm::treekem::PrivateKeys surviving_keys(const pm::treekem::PrivateKeys& keys,
                                        const pm::Tree& tree) {
  pm::treekem::PrivateKeys out;
  for (const auto& [node, priv] : keys) {
    const Bytes* pub = node_public_key(tree, node);
    auto derived = pm::hpke::public_key_of(priv);
    if (pub != nullptr && derived && std::ranges::equal(*derived, *pub)) {
      out.emplace(node, priv);
    }
  }
  return out;
}

void add_path_keys(pm::treekem::PrivateKeys& keys,
                   const std::vector<std::pair<tm::NodeIndex, SecretBytes>>& path_secrets) {
  for (const auto& [node, ps] : path_secrets) {
    keys.insert_or_assign(node, secret_of(pm::treekem::node_key_pair(ps).private_key));
  }
}

}  // namespace

std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

pm::Capabilities default_capabilities() {
  pm::Capabilities caps;
  caps.versions = {pm::kProtocolVersionMls10};
  caps.cipher_suites = {pm::kCipherSuite};
  caps.credentials = {static_cast<std::uint16_t>(pm::CredentialType::Basic)};
  return caps;
}

pm::LeafNode make_key_package_leaf(const pm::Credential& credential, const Signer& signer,
                                   ByteView encryption_key, std::uint64_t now) {
  pm::LeafNode leaf;
  leaf.encryption_key.assign(encryption_key.begin(), encryption_key.end());
  leaf.signature_key.assign(signer.public_key().begin(), signer.public_key().end());
  leaf.credential = credential;
  leaf.capabilities = default_capabilities();
  leaf.leaf_node_source = pm::LeafNodeSource::KeyPackage;
  leaf.lifetime = {now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
  leaf.signature = pm::sign_with_label(signer, "LeafNodeTBS", pm::leaf_node_tbs(leaf, {}, 0));
  return leaf;
}

SecretBytes encode_state(const GroupState& s) {
  pm::Writer w;
  w.u8(kStateVersion);
  pm::encode(w, s.context);
  pm::encode(w, s.tree.to_wire());
  w.u32(s.own_leaf);
  w.u8(s.active ? 1 : 0);
  w.u32(static_cast<std::uint32_t>(s.private_keys.size()));
  for (const auto& [node, priv] : s.private_keys) {
    w.u32(node);
    w.opaque(priv);
  }
  w.opaque(s.init_secret);
  w.opaque(s.sender_data_secret);
  w.opaque(s.interim_transcript_hash);
  s.keys.encode(w);
  w.u8(static_cast<std::uint8_t>(s.past.size()));
  for (const PastEpoch& p : s.past) {
    pm::encode(w, p.context);
    pm::encode(w, p.tree);
    w.opaque(p.sender_data_secret);
    p.keys.encode(w);
  }
  return w.take_secret();
}

Result<GroupState, pm::Error> decode_state(ByteView bytes) {
  pm::Reader r(bytes);
  if (r.u8() != kStateVersion) return Err(pm::Error::UnknownSelector);
  GroupState s;
  pm::decode(r, s.context);
  pm::RatchetTree wire;
  pm::decode(r, wire);
  s.own_leaf = r.u32();
  s.active = r.u8() != 0;
  const std::uint32_t n_keys = r.u32();
  for (std::uint32_t i = 0; i < n_keys && r.ok(); ++i) {
    const std::uint32_t node = r.u32();
    s.private_keys.insert_or_assign(node, r.opaque_secret());
  }
  s.init_secret = r.opaque_secret();
  s.sender_data_secret = r.opaque_secret();
  s.interim_transcript_hash = r.opaque_bytes();
  s.keys.decode(r);
  const std::uint8_t n_past = r.u8();
  if (n_past > kPastEpochs) r.fail(pm::Error::BadLength);
  for (std::uint8_t i = 0; i < n_past && r.ok(); ++i) {
    PastEpoch& p = s.past.emplace_back();
    pm::decode(r, p.context);
    pm::decode(r, p.tree);
    p.sender_data_secret = r.opaque_secret();
    p.keys.decode(r);
  }
  if (r.ok() && r.remaining() != 0) r.fail(pm::Error::TrailingBytes);
  if (!r.ok()) return Err(r.error());
  auto tree = pm::Tree::from_wire(wire);
  if (!tree) return Err(tree.error());
  s.tree = std::move(*tree);
  // Records come from our own export, but a damaged blob must fail here, not in an
  // assertion deep inside a later step.
  if (!s.tree.structure_valid()) return Err(pm::Error::InvalidTree);
  const auto secret_sized = [](const SecretBytes& b) { return b.size() == pm::kHashSize; };
  if (s.active) {
    if (s.tree.leaf(s.own_leaf) == nullptr || !secret_sized(s.init_secret) ||
        !secret_sized(s.sender_data_secret) || s.interim_transcript_hash.size() != pm::kHashSize) {
      return Err(pm::Error::BadLength);
    }
  }
  for (const auto& [node, priv] : s.private_keys) {
    if (!secret_sized(priv)) return Err(pm::Error::BadLength);
  }
  for (const PastEpoch& p : s.past) {
    if (!secret_sized(p.sender_data_secret)) return Err(pm::Error::BadLength);
  }
  return s;
}

SecretBytes encode_key_package(const StoredKeyPackage& kp) {
  pm::Writer w;
  w.u8(kKeyPackageRecordVersion);
  w.opaque(kp.key_package);
  w.u64(kp.not_after);
  w.u64(kp.sequence);
  w.opaque(kp.init_private);
  w.opaque(kp.encryption_private);
  return w.take_secret();
}

Result<StoredKeyPackage, pm::Error> decode_key_package(ByteView bytes) {
  pm::Reader r(bytes);
  if (r.u8() != kKeyPackageRecordVersion) return Err(pm::Error::UnknownSelector);
  StoredKeyPackage kp;
  kp.key_package = r.opaque_bytes();
  kp.not_after = r.u64();
  kp.sequence = r.u64();
  kp.init_private = r.opaque_secret();
  kp.encryption_private = r.opaque_secret();
  if (r.ok() && r.remaining() != 0) r.fail(pm::Error::TrailingBytes);
  if (!r.ok()) return Err(r.error());
  return kp;
}

GroupState create_group(ByteView group_id, const pm::Credential& credential, const Signer& signer,
                        std::uint64_t now) {
  const auto leaf_secret = crypto::random_secret<32>();
  const pm::hpke::KeyPair pair = pm::hpke::derive_key_pair(leaf_secret.span());
  GroupState s;
  s.own_leaf = s.tree.add(make_key_package_leaf(credential, signer, pair.public_key, now));
  s.private_keys.emplace(tm::leaf_to_node(s.own_leaf), secret_of(pair.private_key));

  s.context.cipher_suite = pm::kCipherSuite;
  s.context.group_id.assign(group_id.begin(), group_id.end());
  s.context.epoch = 0;
  s.context.tree_hash = s.tree.root_hash();
  // Epoch 0 is known only to the creator: its secrets start from a fresh init_secret and
  // an all-zero commit secret (RFC 9420 section 11).
  const auto init = crypto::random_secret<32>();
  pm::EpochSecrets e =
      pm::derive_epoch_secrets(init.span(), zero_secret(), pm::zero_psk_secret(), s.context);
  const Bytes tag = pm::confirmation_tag(e.confirmation_key, s.context.confirmed_transcript_hash);
  s.interim_transcript_hash = pm::interim_transcript_hash(s.context.confirmed_transcript_hash, tag);
  s.init_secret = std::move(e.init_secret);
  s.sender_data_secret = std::move(e.sender_data_secret);
  s.keys = SenderKeys(e.encryption_secret, s.tree.leaf_count());
  return s;
}

Result<OwnCommit, pm::Error> commit_own(const GroupState& state,
                                        std::vector<pm::Proposal> proposals, const Signer& signer) {
  if (!state.active) return Err(pm::Error::WrongSender);
  // RFC 9420 section 12.3: removes before adds.
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const pm::Proposal& a, const pm::Proposal& b) {
                     return std::holds_alternative<pm::Remove>(a.body) &&
                            !std::holds_alternative<pm::Remove>(b.body);
                   });
  pm::Tree tree = state.tree;
  std::vector<tm::LeafIndex> joiners;
  std::vector<pm::KeyPackage> added;
  for (const pm::Proposal& p : proposals) {
    if (const auto* remove = std::get_if<pm::Remove>(&p.body)) {
      if (remove->removed == state.own_leaf) return Err(pm::Error::WrongSender);
      auto removed = tree.remove(remove->removed);
      if (!removed) return Err(removed.error());
    } else if (const auto* add = std::get_if<pm::Add>(&p.body)) {
      joiners.push_back(tree.add(add->key_package.leaf_node));
      added.push_back(add->key_package);
    } else {
      return Err(pm::Error::UnknownSelector);
    }
  }

  pm::GroupContext context = state.context;
  context.epoch += 1;
  auto path = pm::treekem::create_update_path(
      tree, state.own_leaf, *state.tree.leaf(state.own_leaf), signer, context, joiners);
  if (!path) return Err(path.error());

  pm::FramedContent framed;
  framed.group_id = state.context.group_id;
  framed.epoch = state.context.epoch;
  framed.sender = pm::Sender{pm::SenderType::Member, state.own_leaf};
  auto& commit = framed.content.emplace<pm::Commit>();
  for (pm::Proposal& p : proposals) {
    commit.proposals.emplace_back().value.emplace<pm::Proposal>(std::move(p));
  }
  commit.path = path->path;
  pm::AuthenticatedContent content =
      pm::sign_content(pm::WireFormat::PrivateMessage, framed, state.context, signer);

  context.confirmed_transcript_hash =
      pm::confirmed_transcript_hash(state.interim_transcript_hash, content);
  pm::EpochSecrets e = pm::derive_epoch_secrets(state.init_secret, path->commit_secret,
                                                pm::zero_psk_secret(), context);
  content.auth.confirmation_tag =
      pm::confirmation_tag(e.confirmation_key, context.confirmed_transcript_hash);

  OwnCommit out;
  GroupState& next = out.next;
  next.past = state.past;
  PastEpoch old = current_epoch(state);
  auto protected_commit = protect(content, old.keys, old.sender_data_secret);
  if (!protected_commit) return Err(protected_commit.error());
  out.commit = wrap(std::move(*protected_commit));
  push_past(next.past, std::move(old));

  if (!joiners.empty()) {
    pm::GroupInfo info;
    info.group_context = context;
    info.extensions.push_back(
        pm::Extension{pm::kExtensionRatchetTree, pm::serialize(tree.to_wire())});
    info.confirmation_tag = content.auth.confirmation_tag;
    info.signer = state.own_leaf;
    info.signature = pm::sign_with_label(signer, "GroupInfoTBS", pm::group_info_tbs(info));

    pm::MlsMessage message;
    auto& welcome = message.body.emplace<pm::Welcome>();
    welcome.cipher_suite = pm::kCipherSuite;
    welcome.encrypted_group_info = pm::seal_group_info(info, e.welcome_secret);
    for (std::size_t i = 0; i < joiners.size(); ++i) {
      pm::GroupSecrets secrets;
      secrets.joiner_secret = e.joiner_secret;
      for (const auto& [node, ps] : path->path_secrets) {
        if (is_ancestor(node, joiners[i], tree.leaf_count())) {
          secrets.path_secret = ps;
          break;
        }
      }
      auto sealed =
          pm::seal_group_secrets(added[i].init_key, welcome.encrypted_group_info, secrets);
      if (!sealed) return Err(sealed.error());
      welcome.secrets.push_back(pm::EncryptedGroupSecrets{
          pm::make_key_package_ref(pm::serialize(added[i])), std::move(*sealed)});
    }
    out.welcome = pm::serialize(message);
  }

  next.interim_transcript_hash =
      pm::interim_transcript_hash(context.confirmed_transcript_hash, content.auth.confirmation_tag);
  next.context = std::move(context);
  next.own_leaf = state.own_leaf;
  next.private_keys.emplace(tm::leaf_to_node(state.own_leaf), path->leaf_private_key);
  add_path_keys(next.private_keys, path->path_secrets);
  next.init_secret = std::move(e.init_secret);
  next.sender_data_secret = std::move(e.sender_data_secret);
  next.keys = SenderKeys(e.encryption_secret, tree.leaf_count());
  next.tree = std::move(tree);
  return out;
}

Result<GroupState, pm::Error> apply_commit(const GroupState& state,
                                           const pm::PrivateMessage& message, std::uint64_t now) {
  if (!state.active) return Err(pm::Error::WrongSender);
  if (message.group_id != state.context.group_id) return Err(pm::Error::WrongGroup);
  // Handshake messages are accepted for the current epoch only (RFC 9420 section 6).
  if (message.epoch != state.context.epoch) return Err(pm::Error::GenerationConsumed);
  if (message.content_type != pm::ContentType::Commit) return Err(pm::Error::WrongContentType);

  PastEpoch old = current_epoch(state);
  auto content = unprotect(message, old.keys, old.sender_data_secret);
  if (!content) return Err(content.error());
  const std::uint32_t sender = content->content.sender.index;
  const pm::LeafNode* sender_leaf = state.tree.leaf(sender);
  if (sender_leaf == nullptr || sender == state.own_leaf) return Err(pm::Error::WrongSender);
  if (!pm::verify_content(*content, state.context, sender_leaf->signature_key)) {
    return Err(pm::Error::BadSignature);
  }
  const auto* commit = std::get_if<pm::Commit>(&content->content.content);
  if (commit == nullptr) return Err(pm::Error::WrongContentType);
  if (content->auth.confirmation_tag.size() != pm::kHashSize) return Err(pm::Error::BadMac);

  // RFC 9420 section 12.2, for the proposals this engine takes: Add and Remove by value.
  std::vector<std::uint32_t> removes;
  std::vector<const pm::KeyPackage*> adds;
  for (const pm::ProposalOrRef& por : commit->proposals) {
    const auto* proposal = std::get_if<pm::Proposal>(&por.value);
    if (proposal == nullptr) return Err(pm::Error::UnknownSelector);
    if (const auto* remove = std::get_if<pm::Remove>(&proposal->body)) {
      if (state.tree.leaf(remove->removed) == nullptr || remove->removed == sender ||
          std::find(removes.begin(), removes.end(), remove->removed) != removes.end()) {
        return Err(pm::Error::LeafOutOfRange);
      }
      removes.push_back(remove->removed);
    } else if (const auto* add = std::get_if<pm::Add>(&proposal->body)) {
      auto valid = pm::validate_key_package(add->key_package, now);
      if (!valid) return Err(valid.error());
      if (add->key_package.leaf_node.credential.credential_type != pm::CredentialType::Basic) {
        return Err(pm::Error::InvalidKeyPackage);
      }
      adds.push_back(&add->key_package);
    } else {
      return Err(pm::Error::UnknownSelector);
    }
  }
  if (!commit->path && (!removes.empty() || adds.empty())) return Err(pm::Error::InvalidTree);

  pm::Tree tree = state.tree;
  for (const std::uint32_t leaf : removes) {
    auto removed = tree.remove(leaf);
    if (!removed) return Err(removed.error());
  }
  // Signature keys are unique among members (RFC 9420 section 7.3); encryption and init
  // keys are left to the tree's structure check below.
  for (const pm::KeyPackage* kp : adds) {
    for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
      const pm::LeafNode* leaf = tree.leaf(i);
      if (leaf != nullptr && leaf->signature_key == kp->leaf_node.signature_key) {
        return Err(pm::Error::InvalidKeyPackage);
      }
    }
  }
  std::vector<tm::LeafIndex> joiners;
  for (const pm::KeyPackage* kp : adds)
    joiners.push_back(tree.add(kp->leaf_node));

  if (commit->path) {
    const pm::LeafNode& leaf = commit->path->leaf_node;
    // The committer may refresh its keys, never its identity.
    if (leaf.credential != sender_leaf->credential) return Err(pm::Error::WrongSender);
    if (!pm::verify_leaf_node(leaf, state.context.group_id, sender)) {
      return Err(pm::Error::BadSignature);
    }
    auto merged = pm::treekem::merge_update_path(tree, sender, *commit->path);
    if (!merged) return Err(merged.error());
  }
  if (!tree.structure_valid()) return Err(pm::Error::InvalidTree);

  pm::GroupContext context = state.context;
  context.epoch += 1;
  context.tree_hash = tree.root_hash();
  const Bytes provisional = pm::serialize(context);
  context.confirmed_transcript_hash =
      pm::confirmed_transcript_hash(state.interim_transcript_hash, *content);

  GroupState next;
  next.past = state.past;
  push_past(next.past, std::move(old));
  next.own_leaf = state.own_leaf;

  if (std::find(removes.begin(), removes.end(), state.own_leaf) != removes.end()) {
    // Removed: the path was not encrypted to us, so the new epoch's secrets stay unknown.
    next.active = false;
    next.context = std::move(context);
    next.tree = std::move(tree);
    return next;
  }

  SecretBytes commit_secret = zero_secret();
  std::vector<std::pair<tm::NodeIndex, SecretBytes>> path_secrets;
  if (commit->path) {
    auto decrypted = pm::treekem::decrypt_update_path(tree, sender, *commit->path, state.own_leaf,
                                                      state.private_keys, provisional, joiners);
    if (!decrypted) return Err(decrypted.error());
    commit_secret = std::move(decrypted->commit_secret);
    path_secrets = std::move(decrypted->path_secrets);
  }
  pm::EpochSecrets e =
      pm::derive_epoch_secrets(state.init_secret, commit_secret, pm::zero_psk_secret(), context);
  if (!pm::verify_confirmation_tag(e.confirmation_key, context.confirmed_transcript_hash,
                                   content->auth.confirmation_tag)) {
    return Err(pm::Error::BadMac);
  }

  next.private_keys = surviving_keys(state.private_keys, tree);
  add_path_keys(next.private_keys, path_secrets);
  next.interim_transcript_hash = pm::interim_transcript_hash(context.confirmed_transcript_hash,
                                                             content->auth.confirmation_tag);
  next.context = std::move(context);
  next.init_secret = std::move(e.init_secret);
  next.sender_data_secret = std::move(e.sender_data_secret);
  next.keys = SenderKeys(e.encryption_secret, tree.leaf_count());
  next.tree = std::move(tree);
  return next;
}

Result<Bytes, pm::Error> seal_application(GroupState& state, ByteView plaintext,
                                          const Signer& signer) {
  if (!state.active) return Err(pm::Error::WrongSender);
  pm::FramedContent framed;
  framed.group_id = state.context.group_id;
  framed.epoch = state.context.epoch;
  framed.sender = pm::Sender{pm::SenderType::Member, state.own_leaf};
  framed.content.emplace<pm::ApplicationData>().data.assign(plaintext.begin(), plaintext.end());
  const pm::AuthenticatedContent content =
      pm::sign_content(pm::WireFormat::PrivateMessage, framed, state.context, signer);
  auto message = protect(content, state.keys, state.sender_data_secret);
  if (!message) return Err(message.error());
  return wrap(std::move(*message));
}

Result<Opened, pm::Error> open_application(GroupState& state, const pm::PrivateMessage& message) {
  if (message.group_id != state.context.group_id) return Err(pm::Error::WrongGroup);
  if (message.content_type != pm::ContentType::Application) return Err(pm::Error::WrongContentType);
  const pm::GroupContext* context = nullptr;
  const pm::Tree* tree = nullptr;
  std::optional<pm::Tree> past_tree;
  SenderKeys* keys = nullptr;
  const SecretBytes* sender_data_secret = nullptr;
  if (state.active && message.epoch == state.context.epoch) {
    context = &state.context;
    tree = &state.tree;
    keys = &state.keys;
    sender_data_secret = &state.sender_data_secret;
  } else {
    for (PastEpoch& p : state.past) {
      if (p.context.epoch != message.epoch) continue;
      auto t = pm::Tree::from_wire(p.tree);
      if (!t) return Err(t.error());
      past_tree = std::move(*t);
      context = &p.context;
      tree = &*past_tree;
      keys = &p.keys;
      sender_data_secret = &p.sender_data_secret;
      break;
    }
  }
  if (context == nullptr) return Err(pm::Error::GenerationConsumed);

  auto content = unprotect(message, *keys, *sender_data_secret);
  if (!content) return Err(content.error());
  const pm::LeafNode* sender = tree->leaf(content->content.sender.index);
  if (sender == nullptr) return Err(pm::Error::WrongSender);
  if (!pm::verify_content(*content, *context, sender->signature_key)) {
    return Err(pm::Error::BadSignature);
  }
  auto* data = std::get_if<pm::ApplicationData>(&content->content.content);
  if (data == nullptr) return Err(pm::Error::WrongContentType);
  Opened out{sender->credential, crypto::to_secret(data->data)};
  crypto::wipe(data->data);
  return out;
}

Result<GroupState, pm::Error> join(const pm::Welcome& welcome, const StoredKeyPackage& stored) {
  if (welcome.cipher_suite != pm::kCipherSuite) return Err(pm::Error::UnsupportedCipherSuite);
  auto kp = pm::deserialize<pm::KeyPackage>(stored.key_package);
  if (!kp) return Err(kp.error());
  auto secrets = pm::open_group_secrets(welcome, pm::make_key_package_ref(stored.key_package),
                                        stored.init_private);
  if (!secrets) return Err(secrets.error());
  if (!secrets->psks.empty()) return Err(pm::Error::UnknownSelector);
  const SecretBytes psk = pm::zero_psk_secret();
  auto info =
      pm::open_group_info(welcome, pm::welcome_secret_from_joiner(secrets->joiner_secret, psk));
  if (!info) return Err(info.error());
  const pm::GroupContext& context = info->group_context;
  if (context.version != pm::kProtocolVersionMls10 || context.cipher_suite != pm::kCipherSuite) {
    return Err(pm::Error::UnsupportedCipherSuite);
  }

  const pm::Extension* tree_ext = nullptr;
  for (const pm::Extension& e : info->extensions) {
    if (e.extension_type != pm::kExtensionRatchetTree) continue;
    if (tree_ext != nullptr) return Err(pm::Error::InvalidTree);
    tree_ext = &e;
  }
  if (tree_ext == nullptr) return Err(pm::Error::InvalidTree);
  auto wire = pm::deserialize<pm::RatchetTree>(tree_ext->extension_data);
  if (!wire) return Err(wire.error());
  auto tree = pm::Tree::from_wire(*wire);
  if (!tree) return Err(tree.error());
  // The structure check bounds what the hash checks walk, so it goes first.
  if (!tree->structure_valid() || tree->root_hash() != context.tree_hash ||
      !tree->parent_hashes_valid() || !tree->leaf_signatures_valid(context.group_id)) {
    return Err(pm::Error::InvalidTree);
  }
  const pm::LeafNode* signer = tree->leaf(info->signer);
  if (signer == nullptr) return Err(pm::Error::WrongSender);
  if (!pm::verify_group_info(*info, signer->signature_key)) return Err(pm::Error::BadSignature);

  std::uint32_t own = 0;
  while (own < tree->leaf_count() &&
         !(tree->leaf(own) != nullptr && *tree->leaf(own) == kp->leaf_node)) {
    ++own;
  }
  if (own == tree->leaf_count() || own == info->signer) return Err(pm::Error::InvalidTree);

  GroupState s;
  s.private_keys.emplace(tm::leaf_to_node(own), stored.encryption_private);
  if (secrets->path_secret) {
    const auto path = tree->filtered_direct_path(info->signer);
    auto it = std::find_if(path.begin(), path.end(), [&](tm::NodeIndex n) {
      return is_ancestor(n, own, tree->leaf_count());
    });
    if (it == path.end()) return Err(pm::Error::InvalidTree);
    SecretBytes ps = *secrets->path_secret;
    for (; it != path.end(); ++it) {
      const pm::ParentNode* node = tree->parent(*it);
      pm::hpke::KeyPair pair = pm::treekem::node_key_pair(ps);
      if (node == nullptr || !std::ranges::equal(pair.public_key, node->encryption_key)) {
        return Err(pm::Error::InvalidPublicKey);
      }
      s.private_keys.insert_or_assign(*it, secret_of(pair.private_key));
      ps = pm::treekem::next_path_secret(ps);
    }
  }

  pm::EpochSecrets e = pm::derive_epoch_secrets_from_joiner(secrets->joiner_secret, psk, context);
  if (!pm::verify_confirmation_tag(e.confirmation_key, context.confirmed_transcript_hash,
                                   info->confirmation_tag)) {
    return Err(pm::Error::BadMac);
  }
  s.context = context;
  s.own_leaf = own;
  s.interim_transcript_hash =
      pm::interim_transcript_hash(context.confirmed_transcript_hash, info->confirmation_tag);
  s.init_secret = std::move(e.init_secret);
  s.sender_data_secret = std::move(e.sender_data_secret);
  s.keys = SenderKeys(e.encryption_secret, tree->leaf_count());
  s.tree = std::move(*tree);
  return s;
}

}  // namespace orvalin::mls::detail

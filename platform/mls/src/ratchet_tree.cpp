#include "orvalin/platform/mls/ratchet_tree.hpp"

#include <algorithm>
#include <bit>
#include <set>
#include <string>

#include "orvalin/platform/mls/cipher_suite.hpp"
#include "orvalin/platform/mls/welcome.hpp"

namespace orvalin::platform::mls {
namespace {

const Bytes* node_parent_hash(const Node& node) {
  if (const auto* p = std::get_if<ParentNode>(&node.value)) return &p->parent_hash;
  const auto& leaf = std::get<LeafNode>(node.value);
  return leaf.leaf_node_source == LeafNodeSource::Commit ? &leaf.parent_hash : nullptr;
}

const Bytes& node_encryption_key(const Node& node) {
  if (const auto* p = std::get_if<ParentNode>(&node.value)) return p->encryption_key;
  return std::get<LeafNode>(node.value).encryption_key;
}

}  // namespace

Result<Tree, Error> Tree::from_wire(const RatchetTree& wire) {
  const std::size_t n = wire.nodes.size();
  // A width that is not odd, or a trailing blank, is not how any tree truncates.
  if (n == 0 || n % 2 == 0 || !wire.nodes.back()) return Err(Error::InvalidTree);
  if (n > tree_math::node_width(std::uint32_t{1} << 31)) return Err(Error::InvalidTree);
  for (std::size_t i = 0; i < n; ++i) {
    if (!wire.nodes[i]) continue;
    const bool leaf_slot = i % 2 == 0;
    if (leaf_slot != (wire.nodes[i]->node_type() == NodeType::Leaf)) {
      return Err(Error::InvalidTree);
    }
  }
  Tree tree;
  tree.n_leaves_ = std::bit_ceil(static_cast<std::uint32_t>((n + 1) / 2));
  tree.nodes_ = wire.nodes;
  tree.nodes_.resize(tree.node_width());
  return tree;
}

RatchetTree Tree::to_wire() const {
  RatchetTree out{nodes_};
  while (!out.nodes.empty() && !out.nodes.back())
    out.nodes.pop_back();
  return out;
}

const std::optional<Node>& Tree::node(NodeIndex x) const {
  ORVALIN_ASSERT(x < nodes_.size(), "a node index lies inside the tree");
  return nodes_[x];
}

const LeafNode* Tree::leaf(LeafIndex leaf) const {
  if (leaf >= n_leaves_) return nullptr;
  const auto& n = nodes_[tree_math::leaf_to_node(leaf)];
  return n ? std::get_if<LeafNode>(&n->value) : nullptr;
}

const ParentNode* Tree::parent(NodeIndex x) const {
  if (x >= nodes_.size() || !nodes_[x]) return nullptr;
  return std::get_if<ParentNode>(&nodes_[x]->value);
}

bool Tree::in_subtree(NodeIndex root, NodeIndex x) const {
  const std::uint32_t k = tree_math::level(root);
  const NodeIndex half = (NodeIndex{1} << k) - 1;
  return x + half >= root && x <= root + half;
}

Bytes Tree::tree_hash_excluding(NodeIndex x, const std::vector<LeafIndex>& excluded) const {
  Writer w;
  if (tree_math::is_leaf(x)) {
    const LeafIndex index = tree_math::node_to_leaf(x);
    const bool removed = std::find(excluded.begin(), excluded.end(), index) != excluded.end();
    w.u8(static_cast<std::uint8_t>(NodeType::Leaf));
    w.u32(index);
    const LeafNode* l = leaf(index);
    w.present(l != nullptr && !removed);
    if (l != nullptr && !removed) encode(w, *l);
  } else {
    w.u8(static_cast<std::uint8_t>(NodeType::Parent));
    const ParentNode* p = parent(x);
    w.present(p != nullptr);
    if (p != nullptr) {
      ParentNode copy = *p;
      std::erase_if(copy.unmerged_leaves, [&](LeafIndex u) {
        return std::find(excluded.begin(), excluded.end(), u) != excluded.end();
      });
      encode(w, copy);
    }
    w.opaque(tree_hash_excluding(*tree_math::left(x), excluded));
    w.opaque(tree_hash_excluding(*tree_math::right(x), excluded));
  }
  return hash(w.view());
}

Bytes Tree::tree_hash(NodeIndex x) const {
  ORVALIN_ASSERT(x < nodes_.size(), "a node index lies inside the tree");
  return tree_hash_excluding(x, {});
}

Bytes Tree::root_hash() const {
  return tree_hash(tree_math::root(n_leaves_));
}

std::vector<Tree::NodeIndex> Tree::resolution(NodeIndex x) const {
  std::vector<NodeIndex> out;
  if (nodes_[x]) {
    out.push_back(x);
    if (const ParentNode* p = parent(x)) {
      for (const LeafIndex u : p->unmerged_leaves)
        out.push_back(tree_math::leaf_to_node(u));
    }
    return out;
  }
  if (tree_math::is_leaf(x)) return out;
  out = resolution(*tree_math::left(x));
  const auto right = resolution(*tree_math::right(x));
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

Bytes Tree::parent_hash(NodeIndex p, NodeIndex s) const {
  const ParentNode* node = parent(p);
  ORVALIN_ASSERT(node != nullptr, "a parent hash is taken of a non-blank parent");
  Writer w;
  w.opaque(node->encryption_key);
  w.opaque(node->parent_hash);
  w.opaque(tree_hash_excluding(s, node->unmerged_leaves));
  return hash(w.view());
}

std::vector<Tree::NodeIndex> Tree::filtered_direct_path(LeafIndex leaf) const {
  std::vector<NodeIndex> out;
  NodeIndex child = tree_math::leaf_to_node(leaf);
  for (const NodeIndex p : tree_math::direct_path(child, n_leaves_)) {
    const NodeIndex copath_child = *tree_math::sibling(child, n_leaves_);
    if (!resolution(copath_child).empty()) out.push_back(p);
    child = p;
  }
  return out;
}

bool Tree::parent_hashes_valid() const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* node = parent(p);
    if (node == nullptr) continue;
    int chains = 0;
    for (const bool left_is_child : {true, false}) {
      const NodeIndex c = left_is_child ? *tree_math::left(p) : *tree_math::right(p);
      const NodeIndex s = left_is_child ? *tree_math::right(p) : *tree_math::left(p);
      const Bytes expected = parent_hash(p, s);
      const std::vector<NodeIndex> res = resolution(c);
      std::set<NodeIndex> unmerged_below;
      for (const LeafIndex u : node->unmerged_leaves) {
        const NodeIndex un = tree_math::leaf_to_node(u);
        if (in_subtree(c, un)) unmerged_below.insert(un);
      }
      for (const NodeIndex d : res) {
        const Bytes* ph = node_parent_hash(*nodes_[d]);
        if (ph == nullptr || *ph != expected) continue;
        std::set<NodeIndex> rest(res.begin(), res.end());
        rest.erase(d);
        if (rest == unmerged_below) ++chains;
      }
    }
    if (chains != 1) return false;
  }
  return true;
}

bool Tree::structure_valid() const {
  // Keyed as strings: GCC 12 misreads the bounds of vector<uint8_t>'s ordering.
  std::set<std::string> encryption_keys;
  std::set<std::string> signature_keys;
  const auto key_of = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  for (NodeIndex x = 0; x < nodes_.size(); ++x) {
    if (!nodes_[x]) continue;
    if (!encryption_keys.insert(key_of(node_encryption_key(*nodes_[x]))).second) return false;
    if (const auto* l = std::get_if<LeafNode>(&nodes_[x]->value)) {
      if (!signature_keys.insert(key_of(l->signature_key)).second) return false;
      continue;
    }
    const auto& unmerged = std::get<ParentNode>(nodes_[x]->value).unmerged_leaves;
    // Each leaf below x at most once: this also bounds the work below by the tree's size.
    const std::set<LeafIndex> distinct(unmerged.begin(), unmerged.end());
    if (distinct.size() != unmerged.size() ||
        unmerged.size() > (std::size_t{1} << tree_math::level(x))) {
      return false;
    }
    for (const LeafIndex u : unmerged) {
      if (leaf(u) == nullptr) return false;
      const NodeIndex un = tree_math::leaf_to_node(u);
      if (!in_subtree(x, un) || un == x) return false;
      for (const NodeIndex between : tree_math::direct_path(un, n_leaves_)) {
        if (between == x) break;
        const ParentNode* b = parent(between);
        if (b != nullptr && std::find(b->unmerged_leaves.begin(), b->unmerged_leaves.end(), u) ==
                                b->unmerged_leaves.end()) {
          return false;
        }
      }
    }
  }
  return true;
}

bool Tree::leaf_signatures_valid(ByteView group_id) const {
  for (LeafIndex i = 0; i < n_leaves_; ++i) {
    const LeafNode* l = leaf(i);
    if (l != nullptr && !verify_leaf_node(*l, group_id, i)) return false;
  }
  return true;
}

// In place rather than through a temporary Node: GCC 12 reports the moved-from variant
// as maybe-uninitialized (PR 80635) under the sanitizer build.
void Tree::set_leaf(LeafIndex leaf, LeafNode node) {
  const NodeIndex x = tree_math::leaf_to_node(leaf);
  ORVALIN_ASSERT(x < nodes_.size(), "a leaf index lies inside the tree");
  nodes_[x].emplace().value.emplace<LeafNode>(std::move(node));
}

void Tree::set_parent(NodeIndex x, ParentNode node) {
  ORVALIN_ASSERT(x < nodes_.size() && !tree_math::is_leaf(x),
                 "a parent index lies inside the tree");
  nodes_[x].emplace().value.emplace<ParentNode>(std::move(node));
}

void Tree::blank_direct_path(LeafIndex leaf) {
  for (const NodeIndex p : tree_math::direct_path(tree_math::leaf_to_node(leaf), n_leaves_)) {
    nodes_[p].reset();
  }
}

Tree::LeafIndex Tree::add(const LeafNode& leaf_node) {
  LeafIndex index = 0;
  while (index < n_leaves_ && nodes_[tree_math::leaf_to_node(index)])
    ++index;
  if (index == n_leaves_) {
    ORVALIN_ASSERT(n_leaves_ < (std::uint32_t{1} << 31), "a tree has fewer than 2^31 leaves");
    n_leaves_ = n_leaves_ == 0 ? 1 : 2 * n_leaves_;
    nodes_.resize(node_width());
  }
  const NodeIndex x = tree_math::leaf_to_node(index);
  for (const NodeIndex p : tree_math::direct_path(x, n_leaves_)) {
    if (nodes_[p]) std::get<ParentNode>(nodes_[p]->value).unmerged_leaves.push_back(index);
  }
  set_leaf(index, leaf_node);
  return index;
}

Result<void, Error> Tree::update(LeafIndex index, const LeafNode& leaf_node) {
  if (leaf(index) == nullptr) return Err(Error::LeafOutOfRange);
  set_leaf(index, leaf_node);
  blank_direct_path(index);
  return {};
}

Result<void, Error> Tree::remove(LeafIndex index) {
  if (leaf(index) == nullptr) return Err(Error::LeafOutOfRange);
  nodes_[tree_math::leaf_to_node(index)].reset();
  blank_direct_path(index);
  truncate();
  return {};
}

void Tree::truncate() {
  while (n_leaves_ > 1) {
    const std::uint32_t half = n_leaves_ / 2;
    bool right_blank = true;
    for (LeafIndex i = half; i < n_leaves_ && right_blank; ++i)
      right_blank = leaf(i) == nullptr;
    if (!right_blank) break;
    n_leaves_ = half;
    nodes_.resize(node_width());
  }
}

}  // namespace orvalin::platform::mls

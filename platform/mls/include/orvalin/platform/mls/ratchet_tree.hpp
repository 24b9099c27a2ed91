#pragma once

// The public ratchet tree (RFC 9420 section 7): tree hashes, parent hashes, resolutions,
// the validation a joiner runs (section 12.4.3.1) and the changes that Add, Update and
// Remove proposals make (section 12.1).

#include <optional>
#include <vector>

#include "orvalin/platform/mls/messages.hpp"
#include "orvalin/platform/mls/tree_math.hpp"

namespace orvalin::platform::mls {

class Tree {
 public:
  using NodeIndex = tree_math::NodeIndex;
  using LeafIndex = tree_math::LeafIndex;

  // A tree as the ratchet_tree extension carries it: leaves at even positions, parents at
  // odd ones, the last node not blank. InvalidTree otherwise.
  static Result<Tree, Error> from_wire(const RatchetTree& wire);
  // The truncated array form: trailing blank nodes dropped.
  RatchetTree to_wire() const;

  std::uint32_t leaf_count() const noexcept { return n_leaves_; }
  std::uint32_t node_width() const noexcept { return tree_math::node_width(n_leaves_); }
  const std::optional<Node>& node(NodeIndex x) const;
  const LeafNode* leaf(LeafIndex leaf) const;
  const ParentNode* parent(NodeIndex x) const;

  Bytes root_hash() const;
  Bytes tree_hash(NodeIndex x) const;
  // Node indices; unmerged leaves follow the parent that lists them.
  std::vector<NodeIndex> resolution(NodeIndex x) const;
  // The parent hash of p with copath child s, over the original sibling tree hash.
  Bytes parent_hash(NodeIndex p, NodeIndex s) const;
  // The direct path of a leaf without the nodes whose copath child has an empty resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;

  // Every non-blank parent is parent-hash valid (RFC 9420 section 7.9.2).
  bool parent_hashes_valid() const;
  // The structural checks of section 12.4.3.1 other than leaf contents: unmerged leaves
  // are non-blank descendants listed on every non-blank node between, and no two nodes
  // share an HPKE key. Run it before the hash checks: it bounds the unmerged-leaf lists
  // that they walk.
  bool structure_valid() const;
  bool leaf_signatures_valid(ByteView group_id) const;

  // Section 12.1.1: the leftmost blank leaf, or a new one after doubling the tree.
  LeafIndex add(const LeafNode& leaf_node);
  // Section 12.1.2: the leaf is replaced and its direct path blanked.
  Result<void, Error> update(LeafIndex leaf, const LeafNode& leaf_node);
  // Section 12.1.3: the leaf and its direct path blanked, then the tree truncated.
  Result<void, Error> remove(LeafIndex leaf);

  void set_leaf(LeafIndex leaf, LeafNode node);
  void set_parent(NodeIndex x, ParentNode node);
  void blank_direct_path(LeafIndex leaf);

 private:
  Bytes tree_hash_excluding(NodeIndex x, const std::vector<LeafIndex>& excluded) const;
  bool in_subtree(NodeIndex root, NodeIndex x) const;
  void truncate();

  std::uint32_t n_leaves_ = 0;
  std::vector<std::optional<Node>> nodes_;
};

}  // namespace orvalin::platform::mls

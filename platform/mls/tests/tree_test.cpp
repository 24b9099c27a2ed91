#include "orvalin/platform/mls/ratchet_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/mls/treekem.hpp"
#include "orvalin/test_support/bytes.hpp"

namespace orvalin::platform::mls {
namespace {

using test_support::hex;

Node leaf_node(std::uint8_t tag) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, tag);
  leaf.signature_key = Bytes(32, static_cast<std::uint8_t>(tag + 100));
  return Node{leaf};
}

Node parent_node(std::uint8_t tag) {
  return Node{ParentNode{Bytes(32, tag), {}, {}}};
}

TEST(Tree, FromWireRefusesShapesNoTruncationMakes) {
  const struct {
    const char* name;
    std::vector<std::optional<Node>> nodes;
  } cases[] = {
      {"empty", {}},
      {"even width", {leaf_node(1), parent_node(2)}},
      {"trailing blank", {leaf_node(1), std::nullopt, std::nullopt}},
      {"parent in a leaf slot", {parent_node(1)}},
      {"leaf in a parent slot", {leaf_node(1), leaf_node(2), leaf_node(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = Tree::from_wire(RatchetTree{c.nodes});
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error(), Error::InvalidTree);
  }
}

TEST(Tree, AddFillsBlanksThenGrowsAndRemoveTruncates) {
  auto tree = Tree::from_wire(RatchetTree{{leaf_node(1)}});
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->add(std::get<LeafNode>(leaf_node(2).value)), 1u);
  EXPECT_EQ(tree->add(std::get<LeafNode>(leaf_node(3).value)), 2u);
  EXPECT_EQ(tree->leaf_count(), 4u);
  ASSERT_TRUE(tree->remove(1).ok());
  EXPECT_EQ(tree->add(std::get<LeafNode>(leaf_node(4).value)), 1u);
  ASSERT_TRUE(tree->remove(2).ok());
  EXPECT_EQ(tree->leaf_count(), 2u);
  EXPECT_EQ(tree->to_wire().nodes.size(), 3u);
  EXPECT_EQ(tree->remove(3).error(), Error::LeafOutOfRange);
  ASSERT_TRUE(tree->remove(1).ok());
  EXPECT_EQ(tree->remove(1).error(), Error::LeafOutOfRange);
  EXPECT_EQ(tree->leaf_count(), 1u);
}

TEST(Tree, DuplicateEncryptionKeysAreRefused) {
  auto tree = Tree::from_wire(RatchetTree{{leaf_node(1), std::nullopt, leaf_node(1)}});
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(tree->structure_valid());
}

TEST(Tree, UnmergedLeafOutsideItsParentIsRefused) {
  Node root = parent_node(9);
  std::get<ParentNode>(root.value).unmerged_leaves = {5};
  auto tree = Tree::from_wire(RatchetTree{{leaf_node(1), std::move(root), leaf_node(2)}});
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(tree->structure_valid());
}

// From treekem.json (the official vectors): an UpdatePath whose keys were changed no
// longer matches the parent hash its leaf signed.
TEST(TreeKem, MergeRefusesAlteredPathKeys) {
  std::ifstream in("tests/vectors/treekem.json");
  ASSERT_TRUE(in) << "run from platform/mls";
  const auto doc = nlohmann::json::parse(in);
  const auto& c = doc.at(1);
  auto wire = deserialize<RatchetTree>(hex(c.at("ratchet_tree").get<std::string>()));
  ASSERT_TRUE(wire.ok());
  auto tree = Tree::from_wire(*wire);
  ASSERT_TRUE(tree.ok());
  const auto& u = c.at("update_paths").at(0);
  const auto sender = u.at("sender").get<std::uint32_t>();
  auto path = deserialize<UpdatePath>(hex(u.at("update_path").get<std::string>()));
  ASSERT_TRUE(path.ok());

  Tree good = *tree;
  ASSERT_TRUE(treekem::merge_update_path(good, sender, *path).ok());

  UpdatePath altered = *path;
  ASSERT_FALSE(altered.nodes.empty());
  altered.nodes.back().encryption_key[0] ^= 1;
  Tree bad = *tree;
  EXPECT_EQ(treekem::merge_update_path(bad, sender, altered).error(), Error::BadParentHash);
  EXPECT_EQ(bad.root_hash(), tree->root_hash());

  UpdatePath short_path = *path;
  short_path.nodes.pop_back();
  EXPECT_EQ(treekem::merge_update_path(bad, sender, short_path).error(), Error::BadLength);
}

}  // namespace
}  // namespace orvalin::platform::mls

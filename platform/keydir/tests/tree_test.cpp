#include "orvalin/platform/keydir/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "test_util.hpp"

namespace orvalin::platform::keydir {
namespace {

using Leaves = std::map<Index, std::vector<std::uint8_t>>;

bool bit(const Index& index, std::size_t i) {
  return ((index[i / 8] >> (7 - i % 8)) & 1u) != 0;
}

// The tree hash straight from its definition: empty, a lone leaf, or a node of the two
// halves.
Hash reference_hash(const std::vector<const Leaves::value_type*>& leaves, std::size_t depth) {
  if (leaves.empty()) return empty_hash();
  if (leaves.size() == 1) return leaf_hash(leaves[0]->first, leaves[0]->second);
  std::vector<const Leaves::value_type*> halves[2];
  for (const auto* leaf : leaves)
    halves[bit(leaf->first, depth) ? 1 : 0].push_back(leaf);
  return node_hash(reference_hash(halves[0], depth + 1), reference_hash(halves[1], depth + 1));
}

Hash reference_hash(const Leaves& leaves) {
  std::vector<const Leaves::value_type*> all;
  for (const auto& leaf : leaves)
    all.push_back(&leaf);
  return reference_hash(all, 0);
}

Index random_index(std::mt19937_64& rng) {
  Index out;
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

// Indices that share long prefixes, so branches sit far below their parents and the
// empty levels between them are hashed.
std::vector<Index> clustered_indices() {
  std::vector<Index> out;
  Index base{};
  base.fill(0xa5);
  for (std::size_t split : {255u, 200u, 130u, 129u, 8u, 7u, 0u}) {
    Index i = base;
    i[split / 8] = static_cast<std::uint8_t>(i[split / 8] ^ (0x80u >> (split % 8)));
    out.push_back(i);
  }
  out.push_back(base);
  return out;
}

void expect_every_proof_verifies(const SparseMerkleTree& tree, const Leaves& leaves) {
  for (const auto& [index, value] : leaves) {
    auto found = tree.lookup(index);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value, value);
    auto h = tree_hash_from_proof(index, value, found->proof);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, tree.tree_hash());
  }
}

TEST(Tree, EmptyTree) {
  SparseMerkleTree tree;
  EXPECT_EQ(tree.size(), 0u);
  EXPECT_EQ(tree.tree_hash(), empty_hash());
  EXPECT_EQ(tree.root_hash(), root_hash(0, empty_hash()));
  EXPECT_FALSE(tree.lookup(Index{}).has_value());
}

TEST(Tree, SingleLeafHasAnEmptyPath) {
  SparseMerkleTree tree;
  Index index{};
  index[0] = 0x80;
  const std::vector<std::uint8_t> value = {1, 2, 3};
  ASSERT_TRUE(tree.insert(index, value).ok());
  EXPECT_EQ(tree.tree_hash(), leaf_hash(index, value));
  auto found = tree.lookup(index);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->proof.depth, 0u);
  EXPECT_TRUE(found->proof.siblings.empty());
}

TEST(Tree, MatchesTheDefinitionAfterEveryInsert) {
  std::mt19937_64 rng(42);
  std::vector<Index> indices = clustered_indices();
  for (int i = 0; i < 120; ++i)
    indices.push_back(random_index(rng));

  SparseMerkleTree tree;
  Leaves leaves;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::uint8_t> value(32, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(tree.insert(indices[i], value).ok());
    leaves[indices[i]] = value;
    EXPECT_EQ(tree.size(), i + 1);
    ASSERT_EQ(tree.tree_hash(), reference_hash(leaves));
    EXPECT_EQ(tree.root_hash(), root_hash(i + 1, tree.tree_hash()));
    if (i < 12 || i % 40 == 0) expect_every_proof_verifies(tree, leaves);
  }
  expect_every_proof_verifies(tree, leaves);
  EXPECT_FALSE(tree.lookup(random_index(rng)).has_value());
}

TEST(Tree, DuplicateIndexChangesNothing) {
  SparseMerkleTree tree;
  const Index a{}, b = [] {
    Index i{};
    i[31] = 1;
    return i;
  }();
  ASSERT_TRUE(tree.insert(a, std::vector<std::uint8_t>{1}).ok());
  ASSERT_TRUE(tree.insert(b, std::vector<std::uint8_t>{2}).ok());
  const Hash before = tree.root_hash();
  auto again = tree.insert(a, std::vector<std::uint8_t>{9});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), KeydirError::DuplicateLabel);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.root_hash(), before);
  EXPECT_EQ(tree.lookup(a)->value, std::vector<std::uint8_t>{1});
}

// A relay rebuilds by replaying its entries; the tree hash depends only on the set.
TEST(Tree, InsertionOrderDoesNotChangeTheTreeHash) {
  std::mt19937_64 rng(5);
  std::vector<Index> indices = clustered_indices();
  for (int i = 0; i < 40; ++i)
    indices.push_back(random_index(rng));
  SparseMerkleTree forward, shuffled;
  for (const Index& i : indices)
    ASSERT_TRUE(forward.insert(i, i).ok());
  std::shuffle(indices.begin(), indices.end(), rng);
  for (const Index& i : indices)
    ASSERT_TRUE(shuffled.insert(i, i).ok());
  EXPECT_EQ(forward.root_hash(), shuffled.root_hash());
}

class TreeProofTampering : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(9);
    std::vector<Index> indices;
    for (int i = 0; i < 64; ++i) {
      indices.push_back(random_index(rng));
      ASSERT_TRUE(tree_.insert(indices.back(), std::vector<std::uint8_t>(32, 7)).ok());
    }
    // A leaf whose path has both listed and empty siblings.
    for (const Index& index : indices) {
      index_ = index;
      proof_ = tree_.lookup(index)->proof;
      if (proof_.siblings.size() >= 3 && proof_.siblings.size() < proof_.depth) break;
    }
    ASSERT_GE(proof_.siblings.size(), 3u);
    ASSERT_LT(proof_.siblings.size(), proof_.depth);
  }
  // Refused, or at least not leading to the tree hash.
  void expect_rejected(const Index& index, std::span<const std::uint8_t> value,
                       const MerkleProof& proof) {
    auto h = tree_hash_from_proof(index, value, proof);
    if (h.ok()) {
      EXPECT_NE(*h, tree_.tree_hash());
    }
  }
  void expect_malformed(const MerkleProof& proof) {
    auto h = tree_hash_from_proof(index_, value_, proof);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), KeydirError::MalformedProof);
  }

  SparseMerkleTree tree_;
  Index index_{};
  std::vector<std::uint8_t> value_ = std::vector<std::uint8_t>(32, 7);
  MerkleProof proof_;
};

TEST_F(TreeProofTampering, HonestProofVerifies) {
  auto h = tree_hash_from_proof(index_, value_, proof_);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, tree_.tree_hash());
}

TEST_F(TreeProofTampering, WrongValueOrIndex) {
  expect_rejected(index_, {}, proof_);
  expect_rejected(index_, std::span(value_).first(31), proof_);
  auto longer = value_;
  longer.push_back(7);
  expect_rejected(index_, longer, proof_);
  auto flipped = value_;
  flipped[5] ^= 0x10;
  expect_rejected(index_, flipped, proof_);
  for (std::size_t b = 0; b < kIndexBits; b += 17) {
    SCOPED_TRACE(b);
    Index other = index_;
    other[b / 8] ^= static_cast<std::uint8_t>(0x80u >> (b % 8));
    expect_rejected(other, value_, proof_);
  }
}

TEST_F(TreeProofTampering, SiblingsChanged) {
  for (std::size_t i = 0; i < proof_.siblings.size(); ++i) {
    SCOPED_TRACE(i);
    MerkleProof p = proof_;
    p.siblings[i][0] ^= 1;
    expect_rejected(index_, value_, p);
  }
  MerkleProof missing = proof_;
  missing.siblings.pop_back();
  expect_malformed(missing);
  MerkleProof extra = proof_;
  extra.siblings.push_back(proof_.siblings[0]);
  expect_malformed(extra);
  MerkleProof swapped = proof_;
  std::swap(swapped.siblings[0], swapped.siblings[1]);
  expect_rejected(index_, value_, swapped);
}

TEST_F(TreeProofTampering, NonCanonicalShapesRefused) {
  MerkleProof too_deep = proof_;
  too_deep.depth = 257;
  expect_malformed(too_deep);

  MerkleProof bit_past_depth = proof_;
  bit_past_depth.bitmap[31] |= 1;
  bit_past_depth.siblings.push_back(proof_.siblings[0]);
  expect_malformed(bit_past_depth);

  // One level deeper with an empty last sibling: the same hash, had it been accepted.
  MerkleProof sunk = proof_;
  sunk.depth = static_cast<std::uint16_t>(proof_.depth + 1);
  expect_malformed(sunk);

  // The empty hash listed as if it were a sibling.
  MerkleProof listed_empty = proof_;
  std::size_t level = 0;
  while (listed_empty.bitmap[level / 8] & (0x80u >> (level % 8)))
    ++level;
  ASSERT_LT(level, proof_.depth);
  listed_empty.bitmap[level / 8] |= static_cast<std::uint8_t>(0x80u >> (level % 8));
  std::size_t before = 0;
  for (std::size_t i = 0; i < level; ++i)
    before += (listed_empty.bitmap[i / 8] >> (7 - i % 8)) & 1u;
  listed_empty.siblings.insert(listed_empty.siblings.begin() + static_cast<long>(before),
                               empty_hash());
  expect_malformed(listed_empty);

  MerkleProof shallower = proof_;
  shallower.depth = static_cast<std::uint16_t>(proof_.depth - 1);
  shallower.bitmap[(proof_.depth - 1) / 8] &=
      static_cast<std::uint8_t>(~(0x80u >> ((proof_.depth - 1) % 8)));
  shallower.siblings.pop_back();
  auto h = tree_hash_from_proof(index_, value_, shallower);
  if (h.ok()) {
    EXPECT_NE(*h, tree_.tree_hash());
  }
}

// The constructions themselves, so that another implementation can match them byte for
// byte: each is SHA-256 of its label, a zero byte and its fields.
TEST(TreeHashes, Constructions) {
  using testing::bytes_of;
  auto labelled = [](std::string_view label, std::vector<std::uint8_t> fields) {
    std::vector<std::uint8_t> m = bytes_of(label);
    m.push_back(0);
    m.insert(m.end(), fields.begin(), fields.end());
    return crypto::sha256(m);
  };
  EXPECT_EQ(empty_hash(), labelled("orvalin/kt/empty/v1", {}));
  Hash l{}, r{};
  l.fill(1);
  r.fill(2);
  std::vector<std::uint8_t> lr(l.begin(), l.end());
  lr.insert(lr.end(), r.begin(), r.end());
  EXPECT_EQ(node_hash(l, r), labelled("orvalin/kt/node/v1", lr));
  std::vector<std::uint8_t> leaf(l.begin(), l.end());
  leaf.insert(leaf.end(), {3, 0, 0, 0, 9, 8, 7});
  EXPECT_EQ(leaf_hash(l, std::vector<std::uint8_t>{9, 8, 7}), labelled("orvalin/kt/leaf/v1", leaf));
  std::vector<std::uint8_t> root = {0x02, 0x01, 0, 0, 0, 0, 0, 0};
  root.insert(root.end(), r.begin(), r.end());
  EXPECT_EQ(root_hash(0x0102, r), labelled("orvalin/kt/root/v1", root));
  EXPECT_NE(root_hash(1, r), root_hash(2, r));
  vrf::Output beta{};
  beta.fill(4);
  EXPECT_EQ(index_of(beta), labelled("orvalin/kt/index/v1", std::vector<std::uint8_t>(64, 4)));
}

}  // namespace
}  // namespace orvalin::platform::keydir

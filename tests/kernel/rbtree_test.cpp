// Intrusive red-black tree: ordering, links and balance after inserts and erases.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <linux/rbtree.h>
#include <linux/slab.h>

namespace {

struct item {
  u64 key;
  struct rb_node node;
};

u64 key_of(const struct rb_node* node) {
  return rb_entry(node, struct item, node)->key;
}

// The descent every caller writes: returns false if the key is already in the tree.
bool insert(struct rb_root* root, struct item* it) {
  struct rb_node** link = &root->rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    u64 key = key_of(parent);
    if (it->key == key) return false;
    link = it->key < key ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&it->node, parent, link);
  rb_insert_color(&it->node, root);
  return true;
}

struct rb_node* find(const struct rb_root* root, u64 key) {
  struct rb_node* node = root->rb_node;
  while (node && key_of(node) != key) node = key < key_of(node) ? node->rb_left : node->rb_right;
  return node;
}

// Checks the subtree under node against every red-black rule and its links; appends its keys in
// order. Returns the subtree's black height, or -1 with a description in error.
int check_subtree(const struct rb_node* node, const struct rb_node* parent, std::vector<u64>& keys,
                  std::string& error) {
  if (!node) return 1;
  std::ostringstream out;
  if (rb_parent(node) != parent) out << "key " << key_of(node) << " has a wrong parent link; ";
  if (rb_is_red(node) && parent && rb_is_red(parent))
    out << "red key " << key_of(node) << " under a red parent; ";
  if (!out.str().empty()) {
    error = out.str();
    return -1;
  }
  int left = check_subtree(node->rb_left, node, keys, error);
  if (left < 0) return -1;
  keys.push_back(key_of(node));
  int right = check_subtree(node->rb_right, node, keys, error);
  if (right < 0) return -1;
  if (left != right) {
    error = "black heights differ below key " + std::to_string(key_of(node));
    return -1;
  }
  return left + (rb_is_black(node) ? 1 : 0);
}

// Empty when the tree is a valid red-black tree holding exactly expected.
std::string check_tree(const struct rb_root* root, const std::set<u64>& expected) {
  std::vector<u64> keys;
  std::string error;
  if (root->rb_node && !rb_is_black(root->rb_node)) return "the root is red";
  if (check_subtree(root->rb_node, nullptr, keys, error) < 0) return error;
  if (keys != std::vector<u64>(expected.begin(), expected.end()))
    return "in-order keys differ from the expected set";
  std::vector<u64> walked;
  for (struct rb_node* n = rb_first(root); n; n = rb_next(n)) walked.push_back(key_of(n));
  if (walked != keys) return "rb_first/rb_next walk differs from the in-order keys";
  return "";
}

int height(const struct rb_node* node) {
  if (!node) return 0;
  return 1 + std::max(height(node->rb_left), height(node->rb_right));
}

TEST(RbTree, ZeroFilledRootIsAnEmptyTree) {
  struct record {
    int id;
    struct rb_root root;
  };
  auto* rec = static_cast<record*>(kzalloc(sizeof(record), GFP_KERNEL));
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(RB_EMPTY_ROOT(&rec->root));
  EXPECT_EQ(rb_first(&rec->root), nullptr);
  EXPECT_EQ(rb_last(&rec->root), nullptr);

  item a{7, {}};
  ASSERT_TRUE(insert(&rec->root, &a));
  EXPECT_FALSE(RB_EMPTY_ROOT(&rec->root));
  EXPECT_EQ(check_tree(&rec->root, {7}), "");
  rb_erase(&a.node, &rec->root);
  EXPECT_TRUE(RB_EMPTY_ROOT(&rec->root));
  kfree(rec);

  struct rb_root fresh = RB_ROOT;
  EXPECT_TRUE(RB_EMPTY_ROOT(&fresh));
}

// Inserts and erases mirrored into std::set; the whole tree is checked after every step.
TEST(RbTree, RandomInsertsAndErasesMatchOracle) {
  constexpr u64 kKeys = 512;  // small key space so erases hit and duplicates happen
  std::vector<item> items(kKeys);
  for (u64 k = 0; k < kKeys; ++k) items[k].key = k;

  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    struct rb_root root = RB_ROOT;
    std::set<u64> oracle;
    for (int step = 0; step < 20000; ++step) {
      u64 key = rng() % kKeys;
      // Lean towards inserts early so the tree grows deep, then towards erases.
      bool do_insert = rng() % 100 < (step < 10000 ? 65u : 35u);
      if (do_insert) {
        bool fresh = !oracle.count(key);
        ASSERT_EQ(insert(&root, &items[key]), fresh) << "seed " << seed << " step " << step;
        oracle.insert(key);
      } else {
        struct rb_node* node = find(&root, key);
        ASSERT_EQ(node != nullptr, oracle.count(key) == 1u) << "seed " << seed << " step " << step;
        if (!node) continue;
        rb_erase(node, &root);
        oracle.erase(key);
      }
      ASSERT_EQ(check_tree(&root, oracle), "") << "seed " << seed << " step " << step;
    }
  }
}

enum class NodeShape { kRoot, kLeaf, kOneChild, kSuccessorIsRightChild, kSuccessorDeeper };

NodeShape shape_of(const struct rb_node* node) {
  if (!rb_parent(node)) return NodeShape::kRoot;
  if (!node->rb_left && !node->rb_right) return NodeShape::kLeaf;
  if (!node->rb_left || !node->rb_right) return NodeShape::kOneChild;
  return node->rb_right->rb_left ? NodeShape::kSuccessorDeeper : NodeShape::kSuccessorIsRightChild;
}

// Erases every key in turn from a fresh copy of the same trees, so each position (root, leaf,
// one child, two children with near or deep successor) is exercised; also erases down to empty.
TEST(RbTree, EraseFromEveryPosition) {
  const std::vector<std::vector<u64>> orders = {
      {8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
      {20, 10, 30, 5, 15, 25, 35, 12, 17, 27, 33, 16},
      {1},
      {1, 2},
  };
  std::set<NodeShape> seen;
  for (const auto& order : orders) {
    for (u64 victim : order) {
      std::vector<item> items;
      for (u64 k : order) items.push_back({k, {}});
      struct rb_root root = RB_ROOT;
      for (auto& it : items) ASSERT_TRUE(insert(&root, &it));
      std::set<u64> oracle(order.begin(), order.end());
      ASSERT_EQ(check_tree(&root, oracle), "");

      struct rb_node* node = find(&root, victim);
      ASSERT_NE(node, nullptr);
      seen.insert(shape_of(node));
      rb_erase(node, &root);
      oracle.erase(victim);
      ASSERT_EQ(check_tree(&root, oracle), "") << "erasing " << victim;
      EXPECT_EQ(find(&root, victim), nullptr);

      // Then empty the tree from the front, as a map teardown does.
      while (struct rb_node* first = rb_first(&root)) {
        oracle.erase(key_of(first));
        rb_erase(first, &root);
        ASSERT_EQ(check_tree(&root, oracle), "");
      }
      EXPECT_TRUE(RB_EMPTY_ROOT(&root));
    }
  }
  EXPECT_EQ(seen.size(), 5u) << "not every node position was erased";
}

TEST(RbTree, MillionAscendingKeysStayBalanced) {
  constexpr u64 kCount = 1000000;
  auto items = std::make_unique<item[]>(kCount);
  struct rb_root root = RB_ROOT;
  // Ascending keys always go down the right edge: the worst case for an unbalanced tree.
  for (u64 k = 0; k < kCount; ++k) {
    items[k].key = k;
    ASSERT_TRUE(insert(&root, &items[k]));
  }
  int h = height(root.rb_node);
  EXPECT_LE(h, 2 * std::log2(kCount + 1.0));
  std::set<u64> oracle;
  for (u64 k = 0; k < kCount; ++k) oracle.insert(oracle.end(), k);
  EXPECT_EQ(check_tree(&root, oracle), "");

  u64 expected = 0;
  while (struct rb_node* first = rb_first(&root)) {
    ASSERT_EQ(key_of(first), expected++);
    rb_erase(first, &root);
  }
  EXPECT_EQ(expected, kCount);
  EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

TEST(RbTree, NextAndPrevWalkBothWays) {
  std::vector<u64> keys = {50, 20, 80, 10, 30, 70, 90, 25, 35, 60, 75, 5};
  std::vector<item> items;
  for (u64 k : keys) items.push_back({k, {}});
  struct rb_root root = RB_ROOT;
  for (auto& it : items) ASSERT_TRUE(insert(&root, &it));
  std::set<u64> sorted(keys.begin(), keys.end());

  std::vector<u64> forward, backward;
  for (struct rb_node* n = rb_first(&root); n; n = rb_next(n)) forward.push_back(key_of(n));
  for (struct rb_node* n = rb_last(&root); n; n = rb_prev(n)) backward.push_back(key_of(n));
  EXPECT_EQ(forward, std::vector<u64>(sorted.begin(), sorted.end()));
  EXPECT_EQ(backward, std::vector<u64>(sorted.rbegin(), sorted.rend()));

  // From every node, one step each way lands on its neighbours in key order.
  for (auto& it : items) {
    auto pos = sorted.find(it.key);
    struct rb_node* next = rb_next(&it.node);
    struct rb_node* prev = rb_prev(&it.node);
    if (std::next(pos) == sorted.end())
      EXPECT_EQ(next, nullptr);
    else
      EXPECT_EQ(next ? key_of(next) : 0, *std::next(pos)) << "after " << it.key;
    if (pos == sorted.begin())
      EXPECT_EQ(prev, nullptr);
    else
      EXPECT_EQ(prev ? key_of(prev) : 0, *std::prev(pos)) << "before " << it.key;
  }

  item loose{1, {}};
  RB_CLEAR_NODE(&loose.node);
  EXPECT_TRUE(RB_EMPTY_NODE(&loose.node));
  EXPECT_FALSE(RB_EMPTY_NODE(&items[0].node));
  EXPECT_EQ(rb_next(&loose.node), nullptr);
  EXPECT_EQ(rb_prev(&loose.node), nullptr);
}

TEST(RbTree, ReplaceNodeKeepsShape) {
  std::vector<item> items;
  for (u64 k = 1; k <= 9; ++k) items.push_back({k, {}});
  struct rb_root root = RB_ROOT;
  for (auto& it : items) ASSERT_TRUE(insert(&root, &it));
  std::set<u64> oracle = {1, 2, 3, 4, 5, 6, 7, 8, 9};

  // Replace the root and an inner node with stand-ins carrying the same keys.
  for (u64 key : {key_of(root.rb_node), u64{8}}) {
    item stand_in{key, {}};
    struct rb_node* victim = find(&root, key);
    ASSERT_NE(victim, nullptr);
    int color = rb_color(victim);
    rb_replace_node(victim, &stand_in.node, &root);
    EXPECT_EQ(find(&root, key), &stand_in.node);
    EXPECT_EQ(rb_color(&stand_in.node), color);
    EXPECT_EQ(check_tree(&root, oracle), "");
    // Put the original back before stand_in goes out of scope.
    rb_replace_node(&stand_in.node, victim, &root);
    EXPECT_EQ(check_tree(&root, oracle), "");
  }
}

}  // namespace

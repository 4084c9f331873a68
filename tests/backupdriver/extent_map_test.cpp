// The extent map and its node cache: exact-match lookups, unique keys, balance, node life.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <backupdriver/chunk.h>
#include <linux/rbtree.h>
#include <linux/slab.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>

namespace {

constexpr const char* kCache = "qv_extent_node";

int height(const rb_node* n) {
  return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
}

std::vector<u64> keys_in_order(extent_map* em) {
  std::vector<u64> keys;
  for (rb_node* n = rb_first(&em->root); n; n = rb_next(n))
    keys.push_back(rb_entry(n, extent_node, node)->key);
  return keys;
}

// The cache exists for each test, as after load; nothing is left allocated at the end.
class ExtentMap : public testing::Test {
 protected:
  void SetUp() override {
    sim::log::clear();
    ASSERT_EQ(extent_init_slabs(), 1);
    ASSERT_EQ(init_extent_map(&em_), 1);
  }
  void TearDown() override {
    free_extent_map(em_);
    EXPECT_EQ(sim::memory::cache_live(kCache), 0);
    extent_destory_slabs();
  }
  u64 value_of(u64 key) {
    extent_node* en = extent_search(em_, key);
    return en ? en->value : ~0ULL;
  }

  extent_map* em_ = nullptr;
  sim::fault::Scope faults_;
};

TEST_F(ExtentMap, SearchFindsExactKeysOnly) {
  EXPECT_EQ(extent_search(em_, 0), nullptr);  // empty map
  extent_node* three = nullptr;
  for (u64 key : {5, 3, 8}) {
    extent_node* en = extent_add(em_, key, key * 100);
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(en->key, key);
    if (key == 3) three = en;
  }
  EXPECT_EQ(extent_search(em_, 3), three);
  EXPECT_EQ(value_of(3), 300u);
  EXPECT_EQ(value_of(5), 500u);
  EXPECT_EQ(value_of(8), 800u);
  for (u64 missing : {0, 2, 4, 6, 7, 9}) EXPECT_EQ(extent_search(em_, missing), nullptr) << missing;
  EXPECT_EQ(keys_in_order(em_), (std::vector<u64>{3, 5, 8}));
  EXPECT_TRUE(sim::log::texts().empty());
}

TEST_F(ExtentMap, DuplicateKeyIsRefusedAndTheFirstValueStands) {
  extent_node* first = extent_add(em_, 7, 70);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(extent_add(em_, 7, 71), nullptr);
  EXPECT_EQ(extent_search(em_, 7), first);
  EXPECT_EQ(first->value, 70u);
  EXPECT_EQ(sim::memory::cache_live(kCache), 1);  // the refused node went back
  EXPECT_TRUE(sim::log::texts().empty());

  // The tree-level insert says which it was and leaves the second node unlinked.
  auto* twin = static_cast<extent_node*>(kmem_cache_alloc(extent_node_slab, GFP_KERNEL));
  twin->key = 7;
  twin->value = 72;
  EXPECT_EQ(extent_insert(em_, twin), 0);
  EXPECT_EQ(_extent_insert(&em_->root, twin), 0);
  EXPECT_EQ(keys_in_order(em_), std::vector<u64>{7});
  kmem_cache_free(extent_node_slab, twin);
}

TEST_F(ExtentMap, ExtremeKeysAreOrdinaryAndOrderIsUnsigned) {
  const u64 top = ~0ULL;
  for (u64 key : {top, 0ULL, 1ULL << 63, (1ULL << 63) - 1, top - 1, 1ULL})
    ASSERT_NE(extent_add(em_, key, key ^ 0x55), nullptr) << key;
  EXPECT_EQ(value_of(0), 0x55u);
  EXPECT_EQ(value_of(top), top ^ 0x55);
  EXPECT_EQ(extent_add(em_, top, 1), nullptr);
  EXPECT_EQ(extent_add(em_, 0, 1), nullptr);
  EXPECT_EQ(keys_in_order(em_),
            (std::vector<u64>{0, 1, (1ULL << 63) - 1, 1ULL << 63, top - 1, top}));
}

TEST_F(ExtentMap, MillionAscendingKeysStayBalanced) {
  constexpr u64 kKeys = 1'000'000;
  // A red-black tree of n nodes is at most 2 log2(n + 1) high; a chain would be n. Checked as it
  // grows, so a tree that does not rebalance fails early instead of crawling.
  for (u64 key = 0; key < kKeys; ++key) {
    ASSERT_NE(extent_add(em_, key, key + 1), nullptr);
    u64 n = key + 1;
    if ((n & (n - 1)) == 0 || n == kKeys) {
      ASSERT_LE(height(em_->root.rb_node), 2 * std::log2(n + 1.0)) << n << " keys";
    }
  }
  EXPECT_GE(height(em_->root.rb_node), 20);
  for (u64 key = 0; key < kKeys; key += 997) ASSERT_EQ(value_of(key), key + 1) << key;
  EXPECT_EQ(value_of(kKeys - 1), kKeys);
  EXPECT_EQ(extent_search(em_, kKeys), nullptr);
  EXPECT_EQ(sim::memory::cache_live(kCache), static_cast<long>(kKeys));
  free_extent_map(em_);
  em_ = nullptr;
  EXPECT_EQ(sim::memory::cache_live(kCache), 0);
}

TEST_F(ExtentMap, FreeingAnEmptyMapFreesOnlyTheRecord) {
  long kmalloc_before = sim::memory::kmalloc_live();
  free_extent_map(em_);
  em_ = nullptr;
  EXPECT_EQ(sim::memory::kmalloc_live(), kmalloc_before - 1);
  free_extent_map(nullptr);
}

TEST_F(ExtentMap, NodeAllocationFailureLogsTheNodeSize) {
  ASSERT_NE(extent_add(em_, 1, 10), nullptr);
  sim::fault::fail_nth("kmem_cache_alloc", 1, kCache);
  EXPECT_EQ(extent_add(em_, 2, 20), nullptr);
  const std::string msg =
      "vsk: ERROR: Failed to allocate extent size: " + std::to_string(sizeof(extent_node)) + "\n";
  EXPECT_EQ(sim::log::texts(), std::vector<std::string>{msg});
  EXPECT_TRUE(sim::log::contains(3, msg));
  EXPECT_EQ(keys_in_order(em_), std::vector<u64>{1});
  EXPECT_NE(extent_add(em_, 2, 20), nullptr);
}

TEST_F(ExtentMap, MapRecordFailureReturnsZeroSilently) {
  sim::fault::fail_nth("kmalloc", 1);
  extent_map* untouched = reinterpret_cast<extent_map*>(0x1);
  EXPECT_EQ(init_extent_map(&untouched), 0);
  EXPECT_EQ(untouched, reinterpret_cast<extent_map*>(0x1));
  EXPECT_TRUE(sim::log::texts().empty());
}

// Threads add overlapping key sets and search meanwhile: each key is added by exactly one of
// them and every search sees either nothing or the node that stands.
TEST_F(ExtentMap, ConcurrentAddsOfOneKeyLeaveOneNode) {
  constexpr int kThreads = 8;
  constexpr u64 kKeys = 4000;
  std::vector<std::atomic<int>> winners(kKeys);
  std::atomic<int> bad_search{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (u64 i = 0; i < kKeys; ++i) {
        u64 key = (i * 7 + t * 13) % kKeys;  // every thread covers every key, in its own order
        if (extent_add(em_, key, key * 3)) ++winners[key];
        extent_node* en = extent_search(em_, (key * 31) % kKeys);
        if (en && en->value != en->key * 3) ++bad_search;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad_search.load(), 0);
  for (u64 key = 0; key < kKeys; ++key) ASSERT_EQ(winners[key].load(), 1) << key;
  EXPECT_EQ(sim::memory::cache_live(kCache), static_cast<long>(kKeys));
  EXPECT_EQ(keys_in_order(em_).size(), kKeys);
}

// The cache as load and unload see it.
class ExtentCache : public testing::Test {
 protected:
  void SetUp() override { sim::log::clear(); }
  void TearDown() override { extent_destory_slabs(); }
  sim::fault::Scope faults_;
};

TEST_F(ExtentCache, CreatedAsReclaimableNodeSizedAndDestroyedOnce) {
  ASSERT_EQ(extent_init_slabs(), 1);
  ASSERT_NE(extent_node_slab, nullptr);
  bool listed = false;
  for (auto& info : sim::memory::slabinfo()) {
    if (info.name != kCache) continue;
    listed = true;
    EXPECT_EQ(info.object_size, sizeof(extent_node));
    EXPECT_EQ(info.flags, SLAB_RECLAIM_ACCOUNT);
    EXPECT_EQ(info.live, 0);
  }
  EXPECT_TRUE(listed);
  extent_destory_slabs();
  EXPECT_EQ(extent_node_slab, nullptr);
  EXPECT_EQ(sim::memory::cache_live(kCache), -1);
  extent_destory_slabs();  // as the second run of the unload sequence
  EXPECT_EQ(extent_node_slab, nullptr);
  EXPECT_TRUE(sim::log::texts().empty());
}

TEST_F(ExtentCache, CreationFailureIsLoggedAndLeavesNoCache) {
  sim::fault::fail_nth("kmem_cache_create", 1, kCache);
  EXPECT_EQ(extent_init_slabs(), 0);
  EXPECT_EQ(extent_node_slab, nullptr);
  EXPECT_EQ(sim::log::texts(),
            std::vector<std::string>{"vsk: ERROR: Failed to create extent_node slab!\n"});
  EXPECT_TRUE(sim::log::contains(3, "vsk: ERROR: Failed to create extent_node slab!\n"));
  EXPECT_EQ(sim::memory::cache_live(kCache), -1);
  extent_destory_slabs();  // nothing to destroy
}

}  // namespace

// The general allocator, object caches and pages, with their accounting and failures.
#include <gtest/gtest.h>

#include <cstring>

#include <linux/mm.h>
#include <linux/slab.h>
#include <sim/bugs.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>

namespace {

// Exercises kmalloc and its relatives, named object caches and single pages against the
// simulator's own accounting. Most tests take a snapshot or a live count, allocate, check the
// change, free, and check that the balance is back. Failures come either from a bad request, which
// may leave a bug report, or from a fault rule registered under an allocator's name. Bug reports
// collect in shared state until take_bug_reports empties it, so a test that provokes one takes it
// before it ends.
TEST(Kmalloc, CountsLiveObjectsAndRefusesHugeSizes) {
  auto before = sim::memory::snapshot();
  void* a = kmalloc(100, GFP_KERNEL);
  char* z = static_cast<char*>(kzalloc(64, GFP_NOIO));
  ASSERT_TRUE(a && z);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0);
  EXPECT_NE(sim::memory::leaks_since(before), "");
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_EQ(sim::bug_report_count(), 0u) << "asked not to warn";
  // The same size without __GFP_NOWARN still fails, but now leaves exactly one report. The limit
  // is 4194304 bytes, so the text must name 4194305.
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
  auto warnings = sim::take_bug_reports();
  ASSERT_EQ(warnings.size(), 1u) << "a caller bug, as the kernel's warning says";
  EXPECT_EQ(warnings[0].kind, "WARNING");
  EXPECT_NE(warnings[0].text.find("4194305 bytes"), std::string::npos) << warnings[0].text;
  void* big = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
  EXPECT_NE(big, nullptr);
  kfree(big);
  kfree(a);
  kfree(z);
  kfree(nullptr);
  EXPECT_EQ(sim::memory::leaks_since(before), "");
}

// As __kmalloc's ZERO_SIZE_PTR for a size of 0: not null (callers that test for null see no
// failure), freeable, counted nowhere, and it faults when dereferenced.
TEST(Kmalloc, ZeroSizeAnswersZeroSizePtr) {
  auto before = sim::memory::snapshot();
  void* a = kmalloc(0, GFP_KERNEL);
  void* z = kzalloc(0, GFP_NOIO);
  void* c = kcalloc(0, 8, GFP_KERNEL);
  EXPECT_EQ(a, ZERO_SIZE_PTR);
  EXPECT_EQ(z, ZERO_SIZE_PTR);
  EXPECT_EQ(c, ZERO_SIZE_PTR);
  EXPECT_TRUE(ZERO_OR_NULL_PTR(a));
  // An ordinary address must answer false, or the macro would hide real pointers.
  EXPECT_FALSE(ZERO_OR_NULL_PTR(&before));
  EXPECT_EQ(ksize(a), 0u);
  EXPECT_EQ(sim::memory::leaks_since(before), "");
  kfree(a);
  kfree(a);  // no object behind it, so no double free either
  EXPECT_EQ(sim::bug_report_count(), 0u);
  // This style runs the death test's child by starting the test binary again, not by a bare fork.
  // The volatile store in the child cannot be optimised away.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(*static_cast<volatile char*>(z) = 1, "");
}

TEST(Kmalloc, DoubleFreeIsReported) {
  void* a = kmalloc(8, GFP_KERNEL);
  kfree(a);
  kfree(a);
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_NE(bugs[0].text.find("double free"), std::string::npos);
}

TEST(Kmalloc, InjectedFailure) {
  sim::fault::Scope scope;
  // Only the first kmalloc from here fails; the second, of the same size, succeeds.
  sim::fault::fail_nth("kmalloc", 1);
  EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
  void* ok = kmalloc(8, GFP_KERNEL);
  EXPECT_NE(ok, nullptr);
  kfree(ok);
}

TEST(Cache, ListedWithLiveCountsAndAligned) {
  // Static, so the constructor lambda needs no capture and still converts to a plain function
  // pointer.
  static int ctor_calls = 0;
  kmem_cache* c =
      kmem_cache_create("test_cache", 24, 0, SLAB_HWCACHE_ALIGN, [](void*) { ++ctor_calls; });
  ASSERT_NE(c, nullptr);
  void* a = kmem_cache_alloc(c, GFP_KERNEL);
  void* b = kmem_cache_alloc(c, GFP_ATOMIC);
  // The objects are 24 bytes, so a multiple of 64 comes from SLAB_HWCACHE_ALIGN and not from the
  // size.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  EXPECT_EQ(ctor_calls, 2);
  EXPECT_EQ(sim::memory::cache_live("test_cache"), 2);
  EXPECT_NE(sim::memory::slabinfo_text().find("test_cache 2 24"), std::string::npos);
  kmem_cache_free(c, a);
  kmem_cache_free(c, b);
  EXPECT_EQ(sim::memory::cache_live("test_cache"), 0);
  kmem_cache_destroy(c);
  // -1 means no cache of that name, while 0 above meant a listed cache with nothing live.
  EXPECT_EQ(sim::memory::cache_live("test_cache"), -1);
  kmem_cache_destroy(nullptr);
}

TEST(Cache, DestroyWithLiveObjectsIsReportedAndKept) {
  sim::log::clear();
  kmem_cache* c = kmem_cache_create("leaky_cache", 16, 0, 0, nullptr);
  void* a = kmem_cache_alloc(c, GFP_KERNEL);
  kmem_cache_destroy(c);
  EXPECT_TRUE(
      sim::log::contains(3, "kmem_cache_destroy leaky_cache: Slab cache still has objects\n"));
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "slab");
  EXPECT_EQ(sim::memory::cache_live("leaky_cache"), 1);
  // The refused destroy left the cache in place, so the object can still go back to it. With none
  // live, the second destroy removes it.
  kmem_cache_free(c, a);
  kmem_cache_destroy(c);
  EXPECT_EQ(sim::memory::cache_live("leaky_cache"), -1);
}

TEST(Cache, FailuresMatchTheCacheName) {
  sim::fault::Scope scope;
  // The second argument limits the rule to one cache name, so "accepted" is created while the rule
  // is active.
  sim::fault::fail_every("kmem_cache_create", "refused");
  EXPECT_EQ(kmem_cache_create("refused", 8, 0, 0, nullptr), nullptr);
  kmem_cache* c = kmem_cache_create("accepted", 8, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  sim::fault::fail_every("kmem_cache_alloc", "accepted");
  EXPECT_EQ(kmem_cache_alloc(c, GFP_KERNEL), nullptr);
  sim::fault::clear();
  kmem_cache_destroy(c);
}

TEST(Pages, FreshPrivateIsZeroAndAddressCanFail) {
  auto before = sim::memory::snapshot();
  struct page* pg = alloc_page(GFP_NOFS | __GFP_NOWARN);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(page_private(pg), 0u);
  set_page_private(pg, 7);
  void* data = page_address(pg);
  ASSERT_NE(data, nullptr);
  std::memset(data, 0, PAGE_SIZE);
  // Measured against the snapshot, so pages live before the test do not count.
  EXPECT_EQ(sim::memory::pages_live() - before.counters["page"], 1);
  {
    sim::fault::Scope scope;
    sim::fault::fail_nth("page_address", 1);
    EXPECT_EQ(page_address(pg), nullptr);
    // Only the first lookup fails; the next gives the same address as before, so the failure did
    // not disturb the page.
    EXPECT_EQ(page_address(pg), data);
    // The fault point is named alloc_pages, though the call it fails here is alloc_page.
    sim::fault::fail_nth("alloc_pages", 1);
    EXPECT_EQ(alloc_page(GFP_KERNEL), nullptr);
  }
  __free_page(pg);
  EXPECT_EQ(sim::memory::leaks_since(before), "");
}

}  // namespace

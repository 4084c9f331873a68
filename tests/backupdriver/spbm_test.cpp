// The sparse paged bitmap: range limits, page life, failures, contexts, threads, and an oracle.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <backupdriver/chunk.h>
#include <host/context.h>
#include <linux/mm.h>
#include <linux/preempt.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <sim/bugs.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>

namespace {

constexpr u64 kPageBits = 32768;

std::string out_of_range(u64 bit, u64 bits) {
  return "vsk: ERROR: SET BIT OUT OF RANGE " + std::to_string(bit) +
         " >=  " + std::to_string(bits) + "\n";
}

const std::string kAllocFailure = "vsk: ERROR: SET BIT ALLOC PAGE FAILURE\n";
const std::string kAddressFailure = "vsk: ERROR: page_address has failed us!\n";
const std::string kSetError = "vsk: ERROR: SET BIT HAD ERROR!\n";
const std::string kCheckAddressFailure = "vsk: ERROR: FAILED TO GET PAGE PTR!\n";

long table_pages(const sp_bitmap* spbm) {
  long n = 0;
  for (u32 i = 0; i < spbm->pages; ++i) n += spbm->pt[i] != nullptr;
  return n;
}

unsigned long page_count(const sp_bitmap* spbm, u32 page_nr) {
  return spbm->pt[page_nr] ? page_private(spbm->pt[page_nr]) : 0;
}

// Every table page holds as many set bits as its count says, and at least one; the spare's
// count is 0. Returns a description of the first broken rule, empty when all hold.
std::string broken_invariant(const sp_bitmap* spbm) {
  for (u32 i = 0; i < spbm->pages; ++i) {
    const struct page* pg = spbm->pt[i];
    if (!pg) continue;
    const auto* words = static_cast<const u64*>(pg->virtual_);
    unsigned long ones = 0;
    for (size_t w = 0; w < PAGE_SIZE / 8; ++w) ones += std::popcount(words[w]);
    if (ones != page_private(pg))
      return "page " + std::to_string(i) + " holds " + std::to_string(ones) + " bits, count " +
             std::to_string(page_private(pg));
    if (ones == 0) return "empty page " + std::to_string(i) + " in the table";
  }
  if (spbm->cache && page_private(spbm->cache) != 0) return "spare page with a nonzero count";
  return {};
}

// Each test starts with an empty log and ends with nothing left allocated.
class Spbm : public testing::Test {
 protected:
  void SetUp() override {
    sim::log::clear();
    sim::fault::reset_counts();
    before_ = sim::memory::snapshot();
  }
  void TearDown() override {
    free_spbm(spbm_);
    spbm_ = nullptr;
  }
  sp_bitmap* make(u64 bits) {
    EXPECT_EQ(init_spbm(&spbm_, bits), 0);
    return spbm_;
  }
  static long pages_since(const sim::memory::Snapshot& s) {
    auto it = s.counters.find("page");
    return sim::memory::pages_live() - (it == s.counters.end() ? 0 : it->second);
  }
  long pages_allocated() const { return pages_since(before_); }

  sp_bitmap* spbm_ = nullptr;
  sim::memory::Snapshot before_;
  sim::fault::Scope faults_;
};

struct RangeCase {
  u64 bits;
  u32 table_entries;
};

class SpbmRange : public Spbm, public testing::WithParamInterface<RangeCase> {};

TEST_P(SpbmRange, LastBitWorksAndLimitIsRefusedByEveryOperation) {
  const auto [n, entries] = GetParam();
  sp_bitmap* b = make(n);
  EXPECT_EQ(b->pages, entries);
  EXPECT_EQ(b->div, kPageBits);
  EXPECT_EQ(b->bits, n);
  EXPECT_EQ(ksize(b->pt), entries * sizeof(struct page*));
  if (n > 0) {
    EXPECT_EQ(spbm_check_bit(b, n - 1), 0);
    EXPECT_EQ(spbm_set_bit(b, n - 1), 1);
    EXPECT_EQ(spbm_check_bit(b, n - 1), 1);
    EXPECT_EQ(spbm_unset_bit(b, n - 1), 1);
    EXPECT_EQ(spbm_check_bit(b, n - 1), 0);
  }
  EXPECT_TRUE(sim::log::texts().empty());
  for (u64 bit : {n, n + 1, ~0ULL}) {
    sim::log::clear();
    EXPECT_EQ(spbm_set_bit(b, bit), -1);
    EXPECT_EQ(spbm_unset_bit(b, bit), -1);
    EXPECT_EQ(spbm_check_bit(b, bit), -1);
    EXPECT_EQ(sim::log::count(out_of_range(bit, n)), 3u) << sim::log::dump();
    EXPECT_TRUE(sim::log::contains(3, out_of_range(bit, n)));
    EXPECT_EQ(sim::log::texts().size(), 3u);
  }
  EXPECT_EQ(table_pages(b), 0);
  // A refused set still leaves the page it allocated as the spare.
  EXPECT_NE(b->cache, nullptr);
  EXPECT_EQ(pages_allocated(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpbmRange,
                         testing::Values(RangeCase{0, 1}, RangeCase{1, 1}, RangeCase{32767, 1},
                                         RangeCase{32768, 2}, RangeCase{32769, 2},
                                         RangeCase{65535, 2}, RangeCase{65536, 3},
                                         RangeCase{268435457, 8193},
                                         // The largest table kmalloc serves: 4 MiB.
                                         RangeCase{(1ULL << 34) - 1, 524288}));

TEST_F(Spbm, TableForOneTebibyteOfFourKibibyteBlocks) {
  sp_bitmap* b = make(268435457);
  EXPECT_EQ(ksize(b->pt), 65544u);
  EXPECT_EQ(pages_allocated(), 0);
}

// A table beyond what kmalloc serves is refused as a failed allocation is, before the allocator
// is asked (it would warn); from 2^47 - 32768 bits on, a 32-bit entry count would also wrap
// to a table far too small for the bits it must hold.
TEST_F(Spbm, BitCountsWithoutAServableTableAreRefusedUnlogged) {
  for (u64 bits : {1ULL << 34, (1ULL << 47) - 32768, 1ULL << 47, (1ULL << 47) + 1, ~0ULL}) {
    sp_bitmap* untouched = reinterpret_cast<sp_bitmap*>(0x1);
    EXPECT_EQ(init_spbm(&untouched, bits), 1) << bits;
    EXPECT_EQ(untouched, reinterpret_cast<sp_bitmap*>(0x1)) << bits;
    if (untouched != reinterpret_cast<sp_bitmap*>(0x1)) free_spbm(untouched);
    EXPECT_EQ(sim::memory::leaks_since(before_), "") << bits;
    EXPECT_EQ(sim::bug_report_count(), 0u) << bits << ": the allocator was asked";
  }
  EXPECT_TRUE(sim::log::texts().empty());
}

TEST_F(Spbm, NeighbouringBitsAcrossAPageBoundaryUseTwoPages) {
  sp_bitmap* b = make(3 * kPageBits);
  EXPECT_EQ(spbm_set_bit(b, 32767), 1);
  EXPECT_EQ(spbm_set_bit(b, 32768), 1);
  ASSERT_NE(b->pt[0], nullptr);
  ASSERT_NE(b->pt[1], nullptr);
  EXPECT_NE(b->pt[0], b->pt[1]);
  EXPECT_EQ(page_count(b, 0), 1u);
  EXPECT_EQ(page_count(b, 1), 1u);
  EXPECT_EQ(b->cache, nullptr);  // each set used the page it allocated
  EXPECT_EQ(pages_allocated(), 2);
  EXPECT_EQ(spbm_check_bit(b, 32766), 0);
  EXPECT_EQ(spbm_check_bit(b, 32769), 0);
  // Bit 32767 is the top bit of the last byte of page 0, 32768 the bottom bit of page 1.
  EXPECT_EQ(static_cast<u8*>(b->pt[0]->virtual_)[4095], 0x80);
  EXPECT_EQ(static_cast<u8*>(b->pt[1]->virtual_)[0], 0x01);
  EXPECT_EQ(broken_invariant(b), "");
}

TEST_F(Spbm, SetTwiceCountsOnceAndOneClearEmptiesThePage) {
  sp_bitmap* b = make(kPageBits);
  EXPECT_EQ(spbm_set_bit(b, 100), 1);
  EXPECT_EQ(spbm_set_bit(b, 100), 1);
  EXPECT_EQ(page_count(b, 0), 1u);
  // The second set allocated a page although page 0 was present: it is now the spare.
  ASSERT_NE(b->cache, nullptr);
  EXPECT_EQ(pages_allocated(), 2);
  EXPECT_EQ(spbm_unset_bit(b, 100), 1);
  EXPECT_EQ(b->pt[0], nullptr);
  EXPECT_EQ(spbm_check_bit(b, 100), 0);
  // A spare was already held, so the emptied page went back to the allocator.
  EXPECT_EQ(pages_allocated(), 1);
  EXPECT_TRUE(sim::log::texts().empty());
}

TEST_F(Spbm, ClearsNeverAllocate) {
  sp_bitmap* b = make(2 * kPageBits);
  EXPECT_EQ(spbm_unset_bit(b, 5), 1);  // page never allocated
  EXPECT_EQ(sim::fault::calls("alloc_pages"), 0u);
  EXPECT_EQ(pages_allocated(), 0);
  EXPECT_EQ(b->pt[0], nullptr);

  ASSERT_EQ(spbm_set_bit(b, 7), 1);
  struct page* present = b->pt[0];
  sim::fault::reset_counts();
  EXPECT_EQ(spbm_unset_bit(b, 8), 1);  // clear bit in a present page
  EXPECT_EQ(b->pt[0], present);
  EXPECT_EQ(page_count(b, 0), 1u);
  EXPECT_EQ(spbm_check_bit(b, 7), 1);
  EXPECT_EQ(sim::fault::calls("alloc_pages"), 0u);
}

TEST_F(Spbm, SparePageIsKeptReusedAndFreedWhenASecondPageEmpties) {
  sp_bitmap* b = make(8 * kPageBits);
  ASSERT_EQ(spbm_set_bit(b, 0 * kPageBits + 1), 1);
  ASSERT_EQ(spbm_set_bit(b, 1 * kPageBits + 1), 1);
  ASSERT_EQ(b->cache, nullptr);
  struct page* first = b->pt[0];

  // Kept: the emptied page becomes the spare.
  ASSERT_EQ(spbm_unset_bit(b, 0 * kPageBits + 1), 1);
  EXPECT_EQ(b->cache, first);
  EXPECT_EQ(page_private(first), 0u);
  EXPECT_EQ(pages_allocated(), 2);

  // Reused: the next range that needs a page takes it, with no trip to the allocator, and it
  // enters the table zeroed.
  static_cast<u8*>(first->virtual_)[9] = 0xff;
  sim::fault::reset_counts();
  ASSERT_EQ(spbm_set_bit(b, 2 * kPageBits + 3), 1);
  EXPECT_EQ(sim::fault::calls("alloc_pages"), 0u);
  EXPECT_EQ(b->pt[2], first);
  EXPECT_EQ(b->cache, nullptr);
  EXPECT_EQ(spbm_check_bit(b, 2 * kPageBits + 72), 0);
  EXPECT_EQ(broken_invariant(b), "");

  // A set with no spare allocates one even though its page is present.
  ASSERT_EQ(spbm_set_bit(b, 2 * kPageBits + 4), 1);
  EXPECT_EQ(sim::fault::calls("alloc_pages"), 1u);
  ASSERT_NE(b->cache, nullptr);
  EXPECT_EQ(pages_allocated(), 3);

  // Freed: page 1 empties while a spare is held.
  struct page* spare = b->cache;
  ASSERT_EQ(spbm_unset_bit(b, 1 * kPageBits + 1), 1);
  EXPECT_EQ(b->pt[1], nullptr);
  EXPECT_EQ(b->cache, spare);
  EXPECT_EQ(pages_allocated(), 2);
  EXPECT_EQ(spbm_check_bit(b, 1 * kPageBits + 1), 0);
}

TEST_F(Spbm, FreeReleasesTablePagesAndSpare) {
  sp_bitmap* b = make(4 * kPageBits);
  for (u64 p = 0; p < 4; ++p) ASSERT_EQ(spbm_set_bit(b, p * kPageBits + p), 1);
  ASSERT_EQ(spbm_set_bit(b, 0), 1);
  ASSERT_EQ(table_pages(b), 4);
  ASSERT_NE(b->cache, nullptr);
  free_spbm(b);
  spbm_ = nullptr;
  EXPECT_EQ(pages_allocated(), 0);
  free_spbm(nullptr);
}

TEST_F(Spbm, CreationFailuresLeaveNothingBehind) {
  for (unsigned nth : {1u, 2u}) {  // the record, then the table
    sim::fault::fail_nth("kmalloc", nth);
    sp_bitmap* untouched = reinterpret_cast<sp_bitmap*>(0x1);
    EXPECT_EQ(init_spbm(&untouched, 1000), 1) << nth;
    EXPECT_EQ(untouched, reinterpret_cast<sp_bitmap*>(0x1));
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
    sim::fault::clear();
  }
  EXPECT_TRUE(sim::log::texts().empty());
}

struct AllocFailureCase {
  const char* name;
  u64 bit;
};

class SpbmAllocFailure : public Spbm, public testing::WithParamInterface<AllocFailureCase> {};

// The allocation comes before anything is looked at, so even a bit out of range answers 0 and
// logs only the allocation failure.
TEST_P(SpbmAllocFailure, ReturnsZeroLogsOnlyItsMessageAndChangesNothing) {
  sp_bitmap* b = make(2 * kPageBits);
  ASSERT_EQ(spbm_set_bit(b, 10), 1);  // page 0 present, no spare
  ASSERT_EQ(b->cache, nullptr);
  sim::log::clear();
  sim::fault::fail_nth("alloc_pages", 1);
  EXPECT_EQ(spbm_set_bit(b, GetParam().bit), 0);
  ASSERT_EQ(sim::log::texts(), std::vector<std::string>{kAllocFailure});
  EXPECT_TRUE(sim::log::contains(3, kAllocFailure));
  EXPECT_EQ(table_pages(b), 1);
  EXPECT_EQ(page_count(b, 0), 1u);
  EXPECT_EQ(b->cache, nullptr);
  EXPECT_EQ(spbm_check_bit(b, 10), 1);
  if (GetParam().bit < b->bits) {
    EXPECT_EQ(spbm_check_bit(b, GetParam().bit), 0);
  }
  EXPECT_FALSE(spin_is_locked_by_me(&b->lock));
  EXPECT_FALSE(in_atomic());
}

INSTANTIATE_TEST_SUITE_P(Bits, SpbmAllocFailure,
                         testing::Values(AllocFailureCase{"PresentPage", 11},
                                         AllocFailureCase{"AbsentPage", kPageBits + 1},
                                         AllocFailureCase{"OutOfRange", 2 * kPageBits}),
                         [](const auto& info) { return info.param.name; });

enum class Op { Set, Unset, Check };

struct AddressFailureCase {
  const char* name;
  Op op;
  u64 bit;
  int result;
  std::vector<std::string> log;
  int bit_after;  // spbm_check_bit of `bit` once addressing works again
};

class SpbmAddressFailure : public Spbm, public testing::WithParamInterface<AddressFailureCase> {};

TEST_P(SpbmAddressFailure, AnswersAndLogsAndKeepsTheBitmapConsistent) {
  const AddressFailureCase& c = GetParam();
  sp_bitmap* b = make(2 * kPageBits);
  ASSERT_EQ(spbm_set_bit(b, 10), 1);  // page 0 present, no spare
  sim::log::clear();
  sim::fault::fail_nth("page_address", 1);
  int r = c.op == Op::Set     ? spbm_set_bit(b, c.bit)
          : c.op == Op::Unset ? spbm_unset_bit(b, c.bit)
                              : spbm_check_bit(b, c.bit);
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(sim::log::texts(), c.log);
  for (auto& text : c.log) EXPECT_TRUE(sim::log::contains(3, text));
  sim::fault::clear();
  EXPECT_EQ(spbm_check_bit(b, c.bit), c.bit_after);
  EXPECT_EQ(spbm_check_bit(b, 10), 1);
  EXPECT_EQ(table_pages(b), 1);  // a page that could not be addressed never enters the table
  EXPECT_EQ(broken_invariant(b), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ops, SpbmAddressFailure,
    testing::Values(
        AddressFailureCase{"SetInPresentPage", Op::Set, 11, 0, {kAddressFailure, kSetError}, 0},
        AddressFailureCase{
            "SetInAbsentPage", Op::Set, kPageBits + 1, 0, {kAddressFailure, kSetError}, 0},
        AddressFailureCase{"UnsetInPresentPage", Op::Unset, 10, 0, {kAddressFailure, kSetError}, 1},
        AddressFailureCase{"UnsetInAbsentPage", Op::Unset, kPageBits + 1, 1, {}, 0},
        AddressFailureCase{"CheckSetBit", Op::Check, 10, 0, {kCheckAddressFailure}, 1},
        AddressFailureCase{"CheckAbsentPage", Op::Check, kPageBits + 1, 0, {}, 0}),
    [](const auto& info) { return info.param.name; });

// Completion handlers set bits with no spare held; the allocation there must not sleep (the
// stand-in reports a sleep in atomic context, which fails the test).
TEST_F(Spbm, SetWithoutSpareFromCompletionContextDoesNotSleep) {
  sp_bitmap* b = make(4 * kPageBits);
  {
    sim::IrqScope irq;
    EXPECT_EQ(spbm_set_bit(b, 1), 1);
    EXPECT_EQ(spbm_set_bit(b, kPageBits + 1), 1);
    EXPECT_EQ(spbm_unset_bit(b, 1), 1);
    EXPECT_EQ(spbm_check_bit(b, kPageBits + 1), 1);
  }
  DEFINE_SPINLOCK(outer);
  unsigned long flags;
  spin_lock_irqsave(&outer, flags);
  EXPECT_EQ(spbm_set_bit(b, 2 * kPageBits + 1), 1);  // takes the spare
  ASSERT_EQ(b->cache, nullptr);
  EXPECT_EQ(spbm_set_bit(b, 3 * kPageBits + 1), 1);  // allocates under the caller's lock
  spin_unlock_irqrestore(&outer, flags);
  EXPECT_EQ(sim::take_bug_reports().size(), 0u);
  EXPECT_EQ(table_pages(b), 3);
  EXPECT_EQ(broken_invariant(b), "");
}

TEST_F(Spbm, SetFromThreadContextMaySleep) {
  // The sleeping allocation is the normal path; in atomic context it would be reported.
  sp_bitmap* b = make(kPageBits);
  sim::fault::fail_every("alloc_pages");
  EXPECT_EQ(spbm_set_bit(b, 3), 0);
  sim::fault::clear();
  EXPECT_EQ(spbm_set_bit(b, 3), 1);
}

// Threads owning interleaved bits of the same and neighbouring pages set, test and clear them
// in rounds; some act as completion handlers. Each round ends with known contents.
TEST_F(Spbm, ThreadsOnSharedAndNeighbouringPagesKeepCountsConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  constexpr u64 kBitsPerThread = 256;
  sp_bitmap* b = make(4 * kPageBits);
  // Thread t owns bits t, t + 8, t + 16, ... spread over pages 0 to 3 by a page-sized stride.
  auto bit_of = [](int t, u64 i) { return (i % 4) * kPageBits + (i / 4) * kThreads + t + 32760; };
  std::atomic<int> failures{0};
  for (int round = 0; round < kRounds; ++round) {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::unique_ptr<sim::IrqScope> irq;
        start.arrive_and_wait();
        for (u64 i = 0; i < kBitsPerThread; ++i) {
          u64 bit = bit_of(t, i) % (4 * kPageBits);
          if (spbm_set_bit(b, bit) != 1 || spbm_check_bit(b, bit) != 1) ++failures;
        }
        if (t % 2) irq = std::make_unique<sim::IrqScope>();  // clears as completions do
        for (u64 i = 0; i < kBitsPerThread; ++i) {
          if (i % 3 == 0) continue;  // these stay set
          u64 bit = bit_of(t, i) % (4 * kPageBits);
          if (spbm_unset_bit(b, bit) != 1 || spbm_check_bit(b, bit) != 0) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(broken_invariant(b), "") << "round " << round;
    for (int t = 0; t < kThreads; ++t)
      for (u64 i = 0; i < kBitsPerThread; ++i)
        ASSERT_EQ(spbm_check_bit(b, bit_of(t, i) % (4 * kPageBits)), i % 3 == 0 ? 1 : 0);
    // Leave the next round an empty bitmap, so pages keep entering and leaving the table.
    for (int t = 0; t < kThreads; ++t)
      for (u64 i = 0; i < kBitsPerThread; i += 3)
        ASSERT_EQ(spbm_unset_bit(b, bit_of(t, i) % (4 * kPageBits)), 1);
    ASSERT_EQ(table_pages(b), 0);
    ASSERT_LE(pages_allocated(), 1);
  }
}

// Setters race for one empty range: one page enters the table, the others become the spare or
// go back to the allocator.
TEST_F(Spbm, SettersRacingForAnEmptyRangeInstallOnePage) {
  constexpr int kThreads = 8;
  sp_bitmap* b = make(3 * kPageBits);
  for (int round = 0; round < 200; ++round) {
    const u64 base = (round % 3) * kPageBits;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        ok += spbm_set_bit(b, base + 97 * t);
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(ok.load(), kThreads);
    ASSERT_EQ(table_pages(b), 1);
    ASSERT_EQ(page_count(b, round % 3), static_cast<unsigned long>(kThreads));
    ASSERT_LE(pages_allocated(), 2);  // the page and at most one spare
    ASSERT_EQ(broken_invariant(b), "");
    std::vector<std::thread> clearers;
    for (int t = 0; t < kThreads; ++t)
      clearers.emplace_back([&, t] { ASSERT_EQ(spbm_unset_bit(b, base + 97 * t), 1); });
    for (auto& th : clearers) th.join();
    ASSERT_EQ(table_pages(b), 0);
    ASSERT_NE(b->cache, nullptr);
    ASSERT_EQ(pages_allocated(), 1);
  }
}

// Every set and clear is mirrored into a plain bit array and compared after each step, at sizes
// on page and table boundaries. Bits are drawn mostly near page edges so pages fill and empty.
class SpbmOracle : public Spbm, public testing::WithParamInterface<u64> {};

TEST_P(SpbmOracle, MatchesAPlainBitArray) {
  const u64 n = GetParam();
  sp_bitmap* b = make(n);
  std::vector<bool> shadow(n);
  std::vector<unsigned long> per_page(b->pages);
  std::mt19937_64 rng(n * 7919 + 1);

  std::vector<u64> candidates = {0, 1, 7, 8, n, n + 1};
  for (u64 edge = 0; edge <= n + kPageBits; edge += kPageBits)
    for (u64 d : {edge - 1, edge, edge + 1}) candidates.push_back(d);
  if (n) candidates.push_back(n - 1);
  auto draw = [&]() -> u64 {
    if (rng() % 4 == 0) return n ? rng() % (n + 2) : rng() % 3;
    return candidates[rng() % candidates.size()];
  };

  for (int step = 0; step < 3000; ++step) {
    u64 bit = draw();
    bool set = rng() % 2;
    int r = set ? spbm_set_bit(b, bit) : spbm_unset_bit(b, bit);
    if (bit >= n) {
      ASSERT_EQ(r, -1) << "step " << step;
      ASSERT_EQ(spbm_check_bit(b, bit), -1);
    } else {
      ASSERT_EQ(r, 1) << "step " << step << " bit " << bit;
      if (shadow[bit] != set) per_page[bit / kPageBits] += set ? 1 : -1;
      shadow[bit] = set;
      for (u64 probe : {bit - 1, bit, bit + 1})
        if (probe < n) {
          ASSERT_EQ(spbm_check_bit(b, probe), shadow[probe] ? 1 : 0) << probe;
        }
    }
    for (u32 p = 0; p < b->pages; ++p) {
      ASSERT_EQ(b->pt[p] != nullptr, per_page[p] != 0) << "step " << step << " page " << p;
      ASSERT_EQ(page_count(b, p), per_page[p]) << "step " << step << " page " << p;
    }
    ASSERT_LE(pages_allocated(), table_pages(b) + 1);
    if (step % 500 == 0) {
      ASSERT_EQ(broken_invariant(b), "");
      for (u64 i = 0; i < n; ++i) ASSERT_EQ(spbm_check_bit(b, i), shadow[i] ? 1 : 0) << i;
    }
  }
  ASSERT_EQ(broken_invariant(b), "");
  for (u64 i = 0; i < n; ++i) ASSERT_EQ(spbm_check_bit(b, i), shadow[i] ? 1 : 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpbmOracle,
                         testing::Values(0, 1, 8, 32767, 32768, 32769, 65535, 65536, 98305));

}  // namespace

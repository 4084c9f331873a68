// Saved request functions: the table, reference and mapping counts, and the queue swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kernel/block.h>
#include <linux/blkdev.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <machine/machine.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>
#include <sim/task.h>

#include "backupdriver/mrf.h"
#include "backupdriver/partitioned_disk.h"
#include "support/driver_log.h"
#include "support/eventually.h"

namespace {

using testing_support::driver_log;
using testing_support::LogLines;

constexpr int ERR = LOGLEVEL_ERR;
constexpr int WARN = LOGLEVEL_WARNING;
constexpr int INFO = LOGLEVEL_INFO;

// The bucket by the formula, computed apart from the kernel's hash helpers.
unsigned expected_bucket(unsigned major, unsigned minor) {
  u64 value = (u64)(u32)((major << 20) | minor);
  return (unsigned)((value * 0x61C8864680B583EBULL) >> 52);
}

int times_in_bucket(const saved_mrf* smrf, unsigned bucket) {
  int n = 0;
  for (list_head* p = mrf_hash[bucket].next; p != &mrf_hash[bucket]; p = p->next)
    if (list_entry(p, saved_mrf, list) == smrf) ++n;
  return n;
}

// Every bucket holding the record, as (bucket, times) pairs.
std::vector<std::pair<unsigned, int>> buckets_holding(const saved_mrf* smrf) {
  std::vector<std::pair<unsigned, int>> out;
  for (unsigned b = 0; b < MRF_HASH_SIZE; ++b)
    if (int n = times_in_bucket(smrf, b)) out.emplace_back(b, n);
  return out;
}

blk_qc_t cow_fn(struct request_queue*, struct bio* bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}
blk_qc_t other_fn(struct request_queue*, struct bio* bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}
blk_qc_t third_fn(struct request_queue*, struct bio* bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

using testing_support::kDiskFn;
using TestDisk = testing_support::PartitionedDisk;

// A printf-formatted expected line (chained std::string + trips a GCC 12 -O3 false warning).
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buf[256];
  snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
}

std::string stopping(int major, int minor) {
  return format("vsk: INFO: Stopping mapping (%d,%d).\n", major, minor);
}

class MrfTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_mrf_hash(), 1);
    sim::log::clear();
  }
  void TearDown() override {
    free_mrf_hash();
    EXPECT_EQ(mrf_hash, nullptr);
  }

  sim::fault::Scope faults_;
};

std::string flushing(int major, int first_minor, int last_minor) {
  return format("vsk: INFO: Flushing devices (%d,%d)->(%d)\n", major, first_minor, last_minor);
}

const std::pair<int, std::string> kDoneFlushing{INFO, "vsk: INFO: Done flushing devices.\n"};

// What the last unset of a disk with 16 minors logs; `foreign`: the queue held another function.
LogLines last_unset_log(int major, int first_minor, bool foreign = false) {
  LogLines out{{INFO, stopping(major, first_minor)}};
  if (foreign)
    out.emplace_back(INFO, format("vsk: INFO: Not resetting mapping because mapping has changed "
                                  "on device (%d,%d)!\n",
                                  major, first_minor));
  out.emplace_back(INFO, flushing(major, first_minor, first_minor + 15));
  out.push_back(kDoneFlushing);
  return out;
}
const std::pair<int, std::string> kStarting{INFO, "vsk: INFO: Starting mapping.\n"};
const std::pair<int, std::string> kUnchanged{INFO, "vsk: INFO: Mapping unchanged.\n"};
const std::pair<int, std::string> kParent{INFO,
                                          "vsk: INFO: Using parent block device for mapping.\n"};
const std::pair<int, std::string> kKeptMapped{
    ERR, "vsk: ERROR: Freeing of smrf while mapped, will not allow!\n"};

TEST(MrfHashTable, CreatedEmptyFreedOnceAndAllocationFailureReported) {
  sim::log::clear();
  {
    sim::fault::Scope faults;
    sim::fault::fail_nth("kmalloc", 1);
    EXPECT_EQ(init_mrf_hash(), 0);
    EXPECT_EQ(mrf_hash, nullptr);
  }
  long long bytes_before = sim::memory::kmalloc_live_bytes();
  ASSERT_EQ(init_mrf_hash(), 1);
  ASSERT_NE(mrf_hash, nullptr);
  for (unsigned b = 0; b < MRF_HASH_SIZE; ++b) ASSERT_TRUE(list_empty(&mrf_hash[b])) << b;
  EXPECT_EQ(sim::memory::kmalloc_live_bytes() - bytes_before,
            (long long)(MRF_HASH_SIZE * sizeof(struct list_head)));
  free_mrf_hash();
  EXPECT_EQ(mrf_hash, nullptr);
  free_mrf_hash();
  EXPECT_EQ(mrf_hash, nullptr);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(MrfTest, RecordsAreLinkedInTheBucketOfTheirDeviceNumber) {
  // Pins the formula itself: 0x800000 * 0x61C8864680B583EB mod 2^64 = 0x23405AC1F5800000.
  ASSERT_EQ(expected_bucket(8, 0), 0x234u);
  struct Case {
    const char* name;
    int major, first_minor;
  } cases[] = {
      {"sda", 8, 0}, {"sdb", 8, 16}, {"dm", 253, 3}, {"nvme", 259, 64}, {"big", 4095, 1 << 19}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDisk d(c.name, c.major, c.first_minor, 1);
    struct block_device* bdev = d.open();
    saved_mrf* smrf = get_smrf(d.disk());
    ASSERT_NE(smrf, nullptr);
    EXPECT_EQ(buckets_holding(smrf), (std::vector<std::pair<unsigned, int>>{}));
    ASSERT_EQ(set_mrf(smrf, bdev, cow_fn), 0);
    EXPECT_EQ(
        buckets_holding(smrf),
        (std::vector<std::pair<unsigned, int>>{{expected_bucket(c.major, c.first_minor), 1}}));
    EXPECT_EQ(find_smrf(d.disk()), smrf);
    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_EQ(buckets_holding(smrf), (std::vector<std::pair<unsigned, int>>{}));
    EXPECT_EQ(find_smrf(d.disk()), nullptr);
    put_smrf(smrf);
  }
}

TEST_F(MrfTest, TwoDisksInOneBucketAreEachFoundByTheirOwnNumbers) {
  int other_minor = -1;
  for (int m = 16; m < (1 << 20); m += 16)
    if (expected_bucket(8, m) == expected_bucket(8, 0)) {
      other_minor = m;
      break;
    }
  ASSERT_GT(other_minor, 0);
  const unsigned bucket = expected_bucket(8, 0);
  TestDisk a("sda", 8, 0, 16);
  TestDisk b("sdx", 8, other_minor, 16);
  saved_mrf* ra = get_smrf(a.disk());
  saved_mrf* rb = get_smrf(b.disk());
  ASSERT_EQ(set_mrf(ra, a.open(), cow_fn), 0);
  ASSERT_EQ(set_mrf(rb, b.open(), cow_fn), 0);
  // Insertion is at the head.
  EXPECT_EQ(mrf_hash[bucket].next, &rb->list);
  EXPECT_EQ(mrf_hash[bucket].next->next, &ra->list);
  EXPECT_EQ(find_smrf(a.disk()), ra);
  EXPECT_EQ(find_smrf(b.disk()), rb);
  EXPECT_EQ(get_mrf_fn(a.disk()), kDiskFn);

  EXPECT_EQ(unset_mrf(rb), 0);
  EXPECT_EQ(find_smrf(a.disk()), ra);
  EXPECT_EQ(find_smrf(b.disk()), nullptr);
  EXPECT_EQ(a.queue_fn(), &cow_fn);
  EXPECT_EQ(b.queue_fn(), kDiskFn);
  EXPECT_EQ(unset_mrf(ra), 0);
  EXPECT_TRUE(list_empty(&mrf_hash[bucket]));
  put_smrf(ra);
  put_smrf(rb);
}

TEST_F(MrfTest, TwoPartitionsShareOneRecordAndOneSwap) {
  TestDisk d("sdc", 8, 32, 16, {1, 2});
  struct block_device* p1 = d.open(1);
  struct block_device* p2 = d.open(2);
  ASSERT_TRUE(p1 && p2);

  saved_mrf* first = get_smrf(d.disk());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(atomic_read(&first->count), 1);
  EXPECT_EQ(atomic_read(&first->mapped), 0);
  EXPECT_EQ(first->major, 8);
  EXPECT_EQ(first->minor, 32);
  EXPECT_EQ(d.queue_fn(), kDiskFn);
  EXPECT_EQ(set_mrf(first, p1, cow_fn), 0);
  EXPECT_EQ(driver_log(), (LogLines{kParent, kStarting}));
  EXPECT_EQ(d.queue_fn(), &cow_fn);
  EXPECT_EQ(first->mrf, kDiskFn);
  EXPECT_EQ(first->omrf, &cow_fn);
  EXPECT_EQ(get_mrf_fn(d.disk()), kDiskFn);

  sim::log::clear();
  saved_mrf* second = get_smrf(d.disk());
  EXPECT_EQ(second, first);
  EXPECT_EQ(atomic_read(&first->count), 2);
  EXPECT_EQ(set_mrf(second, p2, cow_fn), 0);
  EXPECT_EQ(driver_log(), (LogLines{kParent, kUnchanged}));
  EXPECT_EQ(atomic_read(&first->mapped), 2);
  EXPECT_EQ(first->mrf, kDiskFn);

  sim::log::clear();
  EXPECT_EQ(unset_mrf(first), 0);
  EXPECT_EQ(driver_log(), LogLines{});
  EXPECT_EQ(d.queue_fn(), &cow_fn);
  EXPECT_EQ(find_smrf(d.disk()), first);

  EXPECT_EQ(unset_mrf(second), 0);
  EXPECT_EQ(driver_log(), last_unset_log(8, 32));
  EXPECT_EQ(d.queue_fn(), kDiskFn);
  EXPECT_EQ(find_smrf(d.disk()), nullptr);
  EXPECT_EQ(atomic_read(&first->mapped), 0);

  sim::log::clear();
  put_smrf(first);
  EXPECT_EQ(atomic_read(&second->count), 1);
  put_smrf(second);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(MrfTest, UnmappedDiskGivesEachCallerItsOwnRecord) {
  TestDisk d("sdd", 8, 48, 16);
  saved_mrf* a = get_smrf(d.disk());
  saved_mrf* b = get_smrf(d.disk());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(atomic_read(&a->count), 1);
  EXPECT_EQ(atomic_read(&b->count), 1);
  EXPECT_EQ(find_smrf(d.disk()), nullptr);
  grab_smrf(a);
  EXPECT_EQ(atomic_read(&a->count), 2);
  put_smrf(a);
  put_smrf(a);
  put_smrf(b);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(MrfTest, MappingOneRecordTwiceLinksItOnce) {
  TestDisk d("sde", 8, 64, 16);
  struct block_device* whole = d.open();
  saved_mrf* smrf = get_smrf(d.disk());
  EXPECT_EQ(set_mrf(smrf, whole, cow_fn), 0);
  EXPECT_EQ(set_mrf(smrf, whole, cow_fn), 0);
  // A whole disk is its own container: no parent message.
  EXPECT_EQ(driver_log(), (LogLines{kStarting, kUnchanged}));
  EXPECT_EQ(atomic_read(&smrf->mapped), 2);
  EXPECT_EQ(buckets_holding(smrf),
            (std::vector<std::pair<unsigned, int>>{{expected_bucket(8, 64), 1}}));
  inc_mapped(nullptr);
  inc_mapped(smrf);
  EXPECT_EQ(atomic_read(&smrf->mapped), 3);
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(d.queue_fn(), &cow_fn);
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(d.queue_fn(), kDiskFn);
  put_smrf(smrf);
}

TEST_F(MrfTest, LastPutOfARecordInUseKeepsIt) {
  TestDisk d("sdf", 8, 80, 16);
  struct block_device* whole = d.open();
  saved_mrf* smrf = get_smrf(d.disk());
  ASSERT_EQ(set_mrf(smrf, whole, cow_fn), 0);

  sim::log::clear();
  put_smrf(smrf);
  EXPECT_EQ(driver_log(), LogLines{kKeptMapped});
  // Still whole and still found: ASan would catch a freed record here.
  EXPECT_EQ(atomic_read(&smrf->count), 0);
  EXPECT_EQ(get_mrf_fn(d.disk()), kDiskFn);
  EXPECT_EQ(get_smrf(d.disk()), smrf);
  EXPECT_EQ(atomic_read(&smrf->count), 1);

  // Users are checked first.
  sim::log::clear();
  atomic_set(&smrf->users, 1);
  put_smrf(smrf);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, "vsk: ERROR: Freeing of smrf while users, will not allow!\n"}}));
  atomic_set(&smrf->users, 0);
  grab_smrf(smrf);

  EXPECT_EQ(unset_mrf(smrf), 0);
  sim::log::clear();
  put_smrf(smrf);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(MrfTest, SetMrfRefusals) {
  TestDisk d("sdg", 8, 96, 16);
  TestDisk idle("sdz", 8, 240, 16);
  struct block_device* whole = d.open();
  saved_mrf* smrf = get_smrf(d.disk());
  // Nobody has it open, so it has no disk.
  struct block_device* closed = bdget(idle.devt());
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(closed->bd_disk, nullptr);

  struct Case {
    const char* name;
    saved_mrf* smrf;
    struct block_device* bdev;
    make_request_fn* fn;
    bool drop_queue;
    const char* message;
  } cases[] = {
      {"no record", nullptr, whole, cow_fn, false, "vsk: ERROR: Starting mapping with no smrf!\n"},
      {"no record, no function", nullptr, nullptr, nullptr, false,
       "vsk: ERROR: Starting mapping with no smrf!\n"},
      {"no function", smrf, nullptr, nullptr, false, "vsk: ERROR: Starting mappig to NULL!.\n"},
      {"no block device", smrf, nullptr, cow_fn, false,
       "vsk: ERROR: Can not start mapping: No block device!\n"},
      {"device not open", smrf, closed, cow_fn, false,
       "vsk: ERROR: Can not start mapping: No disk!\n"},
      {"disk without queue", smrf, whole, cow_fn, true,
       "vsk: ERROR: Can not start mapping: No queue!\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::log::clear();
    if (c.drop_queue) d.disk()->queue = nullptr;
    EXPECT_EQ(set_mrf(c.smrf, c.bdev, c.fn), 1);
    d.disk()->queue = d.queue();
    EXPECT_EQ(driver_log(), (LogLines{{ERR, c.message}}));
    EXPECT_EQ(d.queue_fn(), kDiskFn);
    EXPECT_EQ(atomic_read(&smrf->mapped), 0);
    EXPECT_EQ(smrf->mrf, nullptr);
    EXPECT_EQ(find_smrf(d.disk()), nullptr);
  }
  bdput(closed);
  put_smrf(smrf);
}

TEST_F(MrfTest, MismatchedNumbersAreReportedAndTheMappingGoesOn) {
  TestDisk a("sdh", 8, 112, 16);
  TestDisk b("sdi", 8, 128, 16);
  a.open();
  saved_mrf* smrf = get_smrf(a.disk());
  EXPECT_EQ(set_mrf(smrf, b.open(), cow_fn), 0);
  EXPECT_EQ(driver_log(),
            (LogLines{{WARN,
                       "vsk: INFO: Starting mapping MRF with mismatched device numbers (8,128) -> "
                       "(8,112).\n"},
                      kStarting}));
  EXPECT_EQ(b.queue_fn(), &cow_fn);
  EXPECT_EQ(a.queue_fn(), kDiskFn);
  // Filed under the record's own numbers.
  EXPECT_EQ(find_smrf(a.disk()), smrf);
  EXPECT_EQ(find_smrf(b.disk()), nullptr);

  // Unmapping goes by the record's numbers, so it finds a, whose queue was never ours.
  sim::log::clear();
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(driver_log(), last_unset_log(8, 112, true));
  EXPECT_EQ(b.queue_fn(), &cow_fn);
  b.set_queue_fn(kDiskFn);
  put_smrf(smrf);
}

TEST_F(MrfTest, MappingAgainOverAForeignFunctionRestarts) {
  TestDisk d("sdj", 8, 144, 16);
  struct block_device* whole = d.open();
  saved_mrf* smrf = get_smrf(d.disk());
  ASSERT_EQ(set_mrf(smrf, whole, cow_fn), 0);

  // Some other module took the queue after us.
  d.set_queue_fn(other_fn);
  sim::log::clear();
  EXPECT_EQ(set_mrf(smrf, whole, cow_fn), 0);
  EXPECT_EQ(driver_log(), (LogLines{{INFO, "vsk: INFO: Restarting mapping.\n"}}));
  EXPECT_EQ(smrf->mrf, &other_fn);
  EXPECT_EQ(d.queue_fn(), &cow_fn);
  EXPECT_EQ(get_mrf_fn(d.disk()), &other_fn);

  // A replacement other than the one we put in last.
  sim::log::clear();
  EXPECT_EQ(set_mrf(smrf, whole, third_fn), 0);
  EXPECT_EQ(driver_log(), (LogLines{{WARN, "vsk: INFO: New mapping differs from old!\n"},
                                    {INFO, "vsk: INFO: Restarting mapping.\n"}}));
  EXPECT_EQ(smrf->mrf, &cow_fn);
  EXPECT_EQ(smrf->omrf, &third_fn);
  EXPECT_EQ(d.queue_fn(), &third_fn);
  EXPECT_EQ(atomic_read(&smrf->mapped), 3);
  EXPECT_EQ(buckets_holding(smrf).size(), 1u);

  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(d.queue_fn(), &cow_fn);
  d.set_queue_fn(kDiskFn);
  put_smrf(smrf);
}

TEST_F(MrfTest, ForeignFunctionAtUnsetIsLeftInPlace) {
  TestDisk d("sdk", 8, 160, 16);
  saved_mrf* smrf = get_smrf(d.disk());
  ASSERT_EQ(set_mrf(smrf, d.open(), cow_fn), 0);
  d.set_queue_fn(other_fn);

  sim::log::clear();
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(driver_log(), last_unset_log(8, 160, true));
  EXPECT_EQ(d.queue_fn(), &other_fn);
  EXPECT_EQ(find_smrf(d.disk()), nullptr);
  put_smrf(smrf);
}

// The last unset that cannot reach the queue leaves the record linked and the queue calling
// the replacement, which still needs the original: the last put must not free it.
TEST_F(MrfTest, UnsetThatCannotReachTheQueueKeepsTheRecordUntilMappedAgain) {
  struct Case {
    const char* name;
    int result;
    int level;
    std::string message;
  } cases[] = {
      {"device not found", 0, WARN, "vsk: INFO: Could not find (8,176) for unmapping!\n"},
      {"device offline", 1, WARN, "vsk: INFO: Device (8,176) is offline.\n"},
      {"no queue", 1, ERR, "vsk: ERROR: Could not get device queue for (8,176)!\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDisk d("sdl", 8, 176, 16);
    struct block_device* whole = d.open();
    saved_mrf* smrf = get_smrf(d.disk());
    ASSERT_EQ(set_mrf(smrf, whole, cow_fn), 0);

    sim::log::clear();
    std::string name = c.name;
    if (name == "device not found") sim::fault::fail_nth("bdget", 1);
    if (name == "device offline") d.close(whole);
    if (name == "no queue") d.disk()->queue = nullptr;
    EXPECT_EQ(unset_mrf(smrf), c.result);
    d.disk()->queue = d.queue();
    sim::fault::clear();
    EXPECT_EQ(driver_log(), (LogLines{{INFO, stopping(8, 176)}, {c.level, c.message}}));
    EXPECT_EQ(atomic_read(&smrf->mapped), 0);
    EXPECT_EQ(d.queue_fn(), &cow_fn);
    EXPECT_EQ(find_smrf(d.disk()), smrf);
    EXPECT_EQ(get_mrf_fn(d.disk()), kDiskFn);

    sim::log::clear();
    put_smrf(smrf);
    EXPECT_EQ(driver_log(), LogLines{kKeptMapped});
    EXPECT_EQ(get_mrf_fn(d.disk()), kDiskFn);

    // The next session on the disk takes the record up again and can end the mapping.
    if (name == "device offline") whole = d.open();
    saved_mrf* again = get_smrf(d.disk());
    EXPECT_EQ(again, smrf);
    sim::log::clear();
    EXPECT_EQ(set_mrf(again, whole, cow_fn), 0);
    EXPECT_EQ(driver_log(), LogLines{kUnchanged});
    EXPECT_EQ(unset_mrf(again), 0);
    EXPECT_EQ(d.queue_fn(), kDiskFn);
    EXPECT_EQ(find_smrf(d.disk()), nullptr);
    sim::log::clear();
    put_smrf(again);
    EXPECT_EQ(driver_log(), LogLines{});
  }
}

// Unload frees the table even when a disk's last unset could not reach its queue (nobody had
// the disk open): the queue still calls the replacement, which looks the disk up on every
// request. With no table there is nothing to find, and nothing to follow.
TEST_F(MrfTest, LookupsAfterTheTableIsFreedFindNothing) {
  TestDisk d("sdp", 8, 240, 16);
  struct block_device* whole = d.open();
  saved_mrf* smrf = get_smrf(d.disk());
  ASSERT_EQ(set_mrf(smrf, whole, cow_fn), 0);
  d.close(whole);
  ASSERT_EQ(unset_mrf(smrf), 1);  // offline: the queue keeps cow_fn, the record stays linked
  free_mrf_hash();

  sim::log::clear();
  d.open();  // the disk is used again; its requests still reach the replacement
  EXPECT_EQ(get_mrf_fn(d.disk()), nullptr);
  EXPECT_EQ(find_smrf(d.disk()), nullptr);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: Could not find mrf for device (8,240)\n"}}));

  // Put back what unload could not, so the fixture's leak check sees the rest.
  d.set_queue_fn(kDiskFn);
  kfree(smrf);
  ASSERT_EQ(init_mrf_hash(), 1);
}

TEST_F(MrfTest, GetMrfFnFailures) {
  EXPECT_EQ(get_mrf_fn(nullptr), nullptr);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, "vsk: ERROR: Get make request function for null disk!\n"}}));
  sim::log::clear();
  EXPECT_EQ(find_smrf(nullptr), nullptr);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: get_smrf: no disk!\n"}}));
  sim::log::clear();
  EXPECT_EQ(get_smrf(nullptr), nullptr);  // logs once and makes no record
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: get_smrf: no disk!\n"}}));

  TestDisk d("sdm", 8, 192, 16);
  sim::log::clear();
  EXPECT_EQ(get_mrf_fn(d.disk()), nullptr);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: Could not find mrf for device (8,192)\n"}}));

  // Our function was in the queue before the first mapping: nothing was saved.
  d.set_queue_fn(cow_fn);
  saved_mrf* smrf = get_smrf(d.disk());
  sim::log::clear();
  ASSERT_EQ(set_mrf(smrf, d.open(), cow_fn), 0);
  EXPECT_EQ(driver_log(), LogLines{kUnchanged});
  EXPECT_EQ(find_smrf(d.disk()), smrf);
  sim::log::clear();
  EXPECT_EQ(get_mrf_fn(d.disk()), nullptr);
  EXPECT_EQ(driver_log(), LogLines{});

  // It never put anything in the queue, so it takes nothing out.
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(d.queue_fn(), &cow_fn);
  EXPECT_EQ(find_smrf(d.disk()), nullptr);
  d.set_queue_fn(kDiskFn);
  put_smrf(smrf);
}

TEST_F(MrfTest, RecordAllocationFailure) {
  TestDisk d("sdn", 8, 208, 16);
  sim::fault::fail_nth("kmalloc", 1);
  EXPECT_EQ(get_smrf(d.disk()), nullptr);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, format("vsk: ERROR: Failed to allocate saved_mrf, size: %zu.\n",
                                   sizeof(saved_mrf))}}));

  // A mapped record is found, not allocated.
  saved_mrf* smrf = get_smrf(d.disk());
  ASSERT_NE(smrf, nullptr);
  ASSERT_EQ(set_mrf(smrf, d.open(), cow_fn), 0);
  sim::fault::fail_every("kmalloc");
  EXPECT_EQ(get_smrf(d.disk()), smrf);
  sim::fault::clear();
  EXPECT_EQ(atomic_read(&smrf->count), 2);
  EXPECT_EQ(unset_mrf(smrf), 0);
  put_smrf(smrf);
  put_smrf(smrf);
}

// A file system stand-in that only records its write-backs: (device, wait) per sync_fs call.
std::vector<std::pair<kernel_dev_t, int>> synced;
int record_sync(struct super_block* sb, int wait) {
  synced.emplace_back(sb->s_bdev->bd_dev, wait);
  return 0;
}
const struct super_operations recording_ops = [] {
  struct super_operations ops = {};
  ops.sync_fs = record_sync;
  return ops;
}();

TEST_F(MrfTest, LastUnsetFlushesTheDiskAndEachPartitionOnceInMinorOrder) {
  TestDisk d("sda", 8, 0, 16, {1, 2, 5});
  struct block_device* whole = d.open();
  // Mounted on the partitions first, so the order of the flush is not the order of mounting.
  const int mounted[] = {5, 2, 1, 0};
  struct super_block supers[4] = {};
  for (int i = 0; i < 4; ++i) {
    supers[i].s_op = &recording_ops;
    struct block_device* b = mounted[i] ? d.open(mounted[i]) : whole;
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(sim::block::mount_super(&supers[i], b), 0);
  }
  saved_mrf* smrf = get_smrf(d.disk());
  ASSERT_EQ(set_mrf(smrf, whole, cow_fn), 0);

  sim::log::clear();
  synced.clear();
  sim::fault::reset_counts();
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(driver_log(), (LogLines{{INFO, stopping(8, 0)},
                                    {INFO, "vsk: INFO: Flushing devices (8,0)->(15)\n"},
                                    kDoneFlushing}));
  const kernel_dev_t sda = 8u << 20;
  EXPECT_EQ(synced, (std::vector<std::pair<kernel_dev_t, int>>{{sda, 0},
                                                               {sda, 1},
                                                               {sda + 1, 0},
                                                               {sda + 1, 1},
                                                               {sda + 2, 0},
                                                               {sda + 2, 1},
                                                               {sda + 5, 0},
                                                               {sda + 5, 1}}));
  // The disk's own look-up, then one per minor.
  EXPECT_EQ(sim::fault::calls("bdget"), 17u);

  for (auto& sb : supers) EXPECT_EQ(sim::block::unmount_super(&sb), 0);
  put_smrf(smrf);
}

// A replacement that passes every bio on to the disk's original, as the request paths do.
std::atomic<long> forwarded{0};
blk_qc_t forward_fn(struct request_queue* q, struct bio* bio) {
  make_request_fn* mrf = get_mrf_fn(bio->bi_disk);
  if (!mrf) {
    bio->bi_status = BLK_STS_IOERR;
    bio_endio(bio);
    return BLK_QC_T_NONE;
  }
  forwarded.fetch_add(1);
  return mrf(q, bio);
}

// Two sessions on two partitions of a RAM disk, each with a mounted file system.
TEST_F(MrfTest, SessionsOnTwoPartitionsOfARamDiskShareTheSwap) {
  sim::Machine m;
  sim::Disk* disk =
      m.add_disk(sim::DiskConfig::ram("sda", 1 << 16).part(2048, 16384).part(18432, 16384));
  ASSERT_NE(disk, nullptr);
  sim::FileSystem* fs1 = m.mount("sda1", 4096);
  sim::FileSystem* fs2 = m.mount("sda2", 4096);
  ASSERT_TRUE(fs1 && fs2);
  make_request_fn* ram_fn = disk->queue()->make_request_fn;
  std::vector<unsigned char> blk(4096, 0x5a);

  saved_mrf* first = get_smrf(disk->gendisk());
  ASSERT_EQ(set_mrf(first, fs1->bdev(), forward_fn), 0);
  saved_mrf* second = get_smrf(disk->gendisk());
  ASSERT_EQ(second, first);
  ASSERT_EQ(set_mrf(second, fs2->bdev(), forward_fn), 0);
  EXPECT_EQ(driver_log(), (LogLines{kParent, kStarting, kParent, kUnchanged}));
  EXPECT_EQ(disk->queue()->make_request_fn, &forward_fn);

  // While mapped, write-back goes through the replacement to the RAM disk.
  forwarded.store(0);
  auto writes = disk->writes();
  ASSERT_EQ(fs1->write_block(0, blk.data()), 0);
  ASSERT_EQ(fs1->sync(), 0);
  EXPECT_EQ(forwarded.load(), 1);
  EXPECT_EQ(disk->writes(), writes + 1);

  // The first stop neither swaps back nor flushes.
  ASSERT_EQ(fs1->write_block(1, blk.data()), 0);
  ASSERT_EQ(fs2->write_block(1, blk.data()), 0);
  sim::log::clear();
  EXPECT_EQ(unset_mrf(first), 0);
  EXPECT_EQ(driver_log(), LogLines{});
  EXPECT_EQ(fs1->dirty_blocks(), 1u);
  EXPECT_EQ(disk->queue()->make_request_fn, &forward_fn);

  // The last one gives the RAM disk its function back, then flushes both file systems.
  forwarded.store(0);
  writes = disk->writes();
  EXPECT_EQ(unset_mrf(second), 0);
  EXPECT_EQ(driver_log(), last_unset_log(8, 0));
  EXPECT_EQ(disk->queue()->make_request_fn, ram_fn);
  EXPECT_EQ(fs1->dirty_blocks(), 0u);
  EXPECT_EQ(fs2->dirty_blocks(), 0u);
  EXPECT_EQ(disk->writes(), writes + 2);
  EXPECT_EQ(forwarded.load(), 0);

  put_smrf(first);
  put_smrf(second);
}

// Races forced with sync points, on a disk opened whole with a record of its own.
class MrfRace : public MrfTest {
 protected:
  void SetUp() override {
    MrfTest::SetUp();
    if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
    smrf_ = get_smrf(d_.disk());
  }

  TestDisk d_{"sda", 8, 0, 16};
  struct block_device* whole_ = d_.open();  // before the fixture's leak baseline
  saved_mrf* smrf_ = nullptr;
  sim::sync::Scope sync_;
};

// The swap as the request paths see it. A request submitted at the moment the replacement has
// entered the queue (from the thread that swapped it in) goes through the replacement, which
// finds the saved function.
TEST_F(MrfRace, ARequestEnteringTheReplacementAsItIsSwappedInFindsTheSavedFunction) {
  blocktest::Completion done;
  sim::sync::set_callback("set_mrf:swapped", [&](void*) {
    struct bio* bio = blocktest::sized_bio(d_.disk(), REQ_OP_WRITE, 0, 8);
    done.attach(bio);
    generic_make_request(bio);
  });
  forwarded.store(0);
  ASSERT_EQ(set_mrf(smrf_, whole_, forward_fn), 0);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, BLK_STS_OK);
  EXPECT_EQ(forwarded.load(), 1);
  EXPECT_EQ(driver_log(), (LogLines{kStarting}));
  EXPECT_EQ(unset_mrf(smrf_), 0);
  put_smrf(smrf_);
}

// forward_fn, held inside the replacement before its look-up while the test wants it there.
blk_qc_t held_forward_fn(struct request_queue* q, struct bio* bio) {
  sim::sync::process("test:in_replacement", bio);
  return forward_fn(q, bio);
}

// A call of the replacement that began before the last unset is still running when the queue
// gets its function back: the record stays in the table until that call is done. The test lets
// the call go on once the unset has either finished or started waiting for it.
TEST_F(MrfRace, ACallOfTheReplacementRunningAtTheLastUnsetStillFindsTheSavedFunction) {
  ASSERT_EQ(set_mrf(smrf_, whole_, held_forward_fn), 0);
  std::atomic<bool> waiting{false}, unset{false};
  sim::sync::set_callback("blk_mq_freeze_queue:wait", [&](void*) { waiting = true; });
  sim::sync::pause("test:in_replacement");
  blocktest::Completion done;
  sim::TaskThread request(sim::create_process("writer"), [&] {
    struct bio* bio = blocktest::sized_bio(d_.disk(), REQ_OP_WRITE, 0, 8);
    done.attach(bio);
    generic_make_request(bio);
  });
  ASSERT_TRUE(sim::sync::wait_paused("test:in_replacement"));
  sim::TaskThread stop(sim::create_process("vsk-stop"), [&] {
    EXPECT_EQ(unset_mrf(smrf_), 0);
    unset = true;
  });
  EXPECT_TRUE(testutil::eventually([&] { return unset || waiting; }));
  EXPECT_FALSE(unset) << "the record left the table under a running call";
  sim::sync::resume("test:in_replacement");
  request.join();
  stop.join();
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, BLK_STS_OK);
  EXPECT_EQ(d_.queue_fn(), kDiskFn);
  EXPECT_EQ(find_smrf(d_.disk()), nullptr);
  put_smrf(smrf_);
}

// The snapshot device's path looks the origin up outside the origin's queue: a look-up that has
// released the table's lock when the last holder unmaps and frees the record still answers
// with the function it found.
TEST_F(MrfRace, ALookUpAnswersWhatItFoundUnderTheLockWhenTheRecordGoesRightAfter) {
  ASSERT_EQ(set_mrf(smrf_, whole_, cow_fn), 0);
  sim::sync::pause("get_mrf_fn:unlocked");
  make_request_fn* found = nullptr;
  sim::TaskThread reader(sim::create_process("vsk-read"), [&] { found = get_mrf_fn(d_.disk()); });
  ASSERT_TRUE(sim::sync::wait_paused("get_mrf_fn:unlocked"));
  EXPECT_EQ(unset_mrf(smrf_), 0);
  put_smrf(smrf_);  // the last reference: the record is freed
  sim::sync::resume("get_mrf_fn:unlocked");
  reader.join();
  EXPECT_EQ(found, kDiskFn);
}

// Unload frees the table while a request path may be walking a bucket: the walker holds the
// table's lock, and the table stays until the walk is done.
TEST_F(MrfRace, TheTableIsFreedOnlyOnceNoWalkHoldsItsLock) {
  put_smrf(smrf_);  // never mapped: freed, and the table is empty
  sim::sync::pause("__find_smrf:locked");
  sim::TaskThread walker(sim::create_process("writer"),
                         [&] { EXPECT_EQ(find_smrf(d_.disk()), nullptr); });
  ASSERT_TRUE(sim::sync::wait_paused("__find_smrf:locked"));
  std::atomic<bool> freed{false};
  sim::TaskThread unload(sim::create_process("rmmod"), [&] {
    free_mrf_hash();
    freed = true;
  });
  testutil::let_others_run();
  EXPECT_FALSE(freed);
  EXPECT_NE(mrf_hash, nullptr) << "taken away under a walk";
  sim::sync::resume("__find_smrf:locked");
  walker.join();
  unload.join();
  EXPECT_EQ(mrf_hash, nullptr);
}

}  // namespace

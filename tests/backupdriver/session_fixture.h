#pragma once
// Sessions on a test disk, built, started and stopped the way creation, start and stop do it,
// with the module state they need (the global locks, the request-function table, the extent
// node cache) set up as load does. Everything is torn down and checked for leaks at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <backupdriver/chunk.h>
#include <backupdriver/cow.h>
#include <backupdriver/mrf.h>
#include <backupdriver/session.h>
#include <backupdriver/vskdriver.h>
#include <kernel/block.h>
#include <linux/blkdev.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>

#include "backupdriver/session_builder.h"
#include "kernel/block_test_disk.h"
#include "support/driver_log.h"

namespace sessiontest {

using testing_support::driver_log;
using testing_support::LogLines;

constexpr int ERR = LOGLEVEL_ERR;
constexpr int INFO = LOGLEVEL_INFO;

// Stands in for cow_request in the disk's queue.
inline blk_qc_t intercept_fn(struct request_queue*, struct bio* bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}
inline make_request_fn* const kDiskFn = &blocktest::TestDisk::request_fn;

// A disk (8, first_minor) with 16 minors and partitions 1 and 2, each kPartSectors long at
// partno * kPartSectors; the partitions are held open, as a mounted file system would.
class PartitionedDisk {
 public:
  static constexpr sector_t kPartSectors = 2048;

  PartitionedDisk(const char* name, int first_minor)
      : base_(name, 8, first_minor, 16, 3 * kPartSectors) {
    for (int p = 1; p <= 2; ++p)
      EXPECT_EQ(sim::block::add_partition(base_.disk(), p, p * kPartSectors, kPartSectors), 0);
    base_.add();
    for (int p = 1; p <= 2; ++p) {
      struct block_device* b = bdget(devt(p));
      EXPECT_NE(b, nullptr);
      if (b && blkdev_get(b, FMODE_READ, nullptr) == 0) open_.push_back(b);
    }
  }
  PartitionedDisk(const PartitionedDisk&) = delete;
  PartitionedDisk& operator=(const PartitionedDisk&) = delete;
  ~PartitionedDisk() {
    for (auto* b : open_) blkdev_put(b, FMODE_READ);
  }

  struct gendisk* disk() const {
    return base_.disk();
  }
  kernel_dev_t devt(int partno) const { return base_.devt(partno); }
  make_request_fn* queue_fn() const { return base_.queue()->make_request_fn; }
  // The held-open block device of partition 1 or 2.
  struct block_device* part_bdev(int partno) const {
    return open_.at(partno - 1);
  }
  sector_t start(int partno) const { return partno * kPartSectors; }

 private:
  blocktest::TestDisk base_;
  std::vector<struct block_device*> open_;
};

class SessionTest : public testing::Test {
 public:
  void SetUp() override {
    before_ = sim::memory::snapshot();
    sema_init(&workLock, 1);
    sema_init(&session_list_lock, 1);
    sema_init(&session_work_lock, 1);
    session_count = 0;
    ASSERT_EQ(init_mrf_hash(), 1);
    ASSERT_EQ(extent_init_slabs(), 1);
    disk_ = new PartitionedDisk("sda", 0);
    sim::log::clear();
  }
  void TearDown() override {
    while (!started_.empty()) stop(started_.back());
    down(&workLock);
    stop_all_cts();
    up(&workLock);
    EXPECT_TRUE(list_empty(&session_list_head));
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_EQ(disk_->queue_fn(), kDiskFn);
    delete disk_;
    delete other_disk_;
    free_mrf_hash();
    extent_destory_slabs();
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
  }

  PartitionedDisk& other_disk() {
    if (!other_disk_) other_disk_ = new PartitionedDisk("sdb", 16);
    return *other_disk_;
  }

  // A complete, unstarted session on partition `partno` of `d`, with 4096-byte blocks; change
  // tracking attached when `mode` asks for it.
  struct cow_session* make(int partno, int mode = USER_SPACE_FILE, PartitionedDisk* d = nullptr) {
    if (!d) d = disk_;
    struct cow_session* cs = build_session(d->disk(), partno, d->devt(partno), 4096, mode);
    if (mode & CHANGE_TRACKING) {
      down(&workLock);
      EXPECT_EQ(attach_cts_session(cs), 0);
      up(&workLock);
    }
    return cs;
  }

  // Maps the origin, registers the session with its change tracking and gives it its id.
  void start(struct cow_session* cs, int id) {
    register_session(cs, id, intercept_fn);
    started_.push_back(cs);
  }

  // Stop, removal from the registry and release.
  void stop(struct cow_session* cs) {
    std::erase(started_, cs);
    atomic_inc(&cs->sd);
    unregister_session(cs);
    down(&workLock);
    put_cow_session(cs);
    up(&workLock);
  }

  // A data-less request on `d` (default: the main disk) at a sector counted from the disk's
  // start.
  struct bio* request(unsigned op, sector_t sector, PartitionedDisk* d = nullptr) {
    return blocktest::sized_bio((d ? d : disk_)->disk(), op, sector, 8);
  }

  PartitionedDisk* disk_ = nullptr;
  PartitionedDisk* other_disk_ = nullptr;
  std::vector<struct cow_session*> started_;
  sim::memory::Snapshot before_;
  sim::fault::Scope faults_;
};

inline std::string disabled(int major, int minor, u64 start, u64 nr) {
  return "vsk: INFO: CTS has been disabled " + std::to_string(major) + "." + std::to_string(minor) +
         "[" + std::to_string(start) + "+" + std::to_string(nr) + "]\n";
}

}  // namespace sessiontest

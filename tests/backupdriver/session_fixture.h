#pragma once
// Sessions on a test disk, built, started and stopped the way creation, start and stop do it,
// with the module state they need (the global locks, the request-function table, the extent
// node cache) set up as load does. Everything is torn down and checked for leaks at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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
#include <sim/module.h>

#include "backupdriver/partitioned_disk.h"
#include "backupdriver/session_builder.h"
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
using testing_support::kDiskFn;
using testing_support::PartitionedDisk;

class SessionTest : public testing::Test {
 public:
  // Fixtures that reach the driver through its control device load the module, which sets up
  // the same state, instead.
  explicit SessionTest(bool load_module = false) : load_module_(load_module) {}

  void SetUp() override {
    if (load_module_) {
      ASSERT_EQ(sim::insmod("vskdriver"), 0);
    } else {
      sema_init(&workLock, 1);
      sema_init(&session_list_lock, 1);
      sema_init(&session_work_lock, 1);
      session_count = 0;
      ASSERT_EQ(init_mrf_hash(), 1);
      ASSERT_EQ(extent_init_slabs(), 1);
    }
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
    if (load_module_) {
      EXPECT_EQ(sim::rmmod("vskdriver"), 0);
    } else {
      free_mrf_hash();
      extent_destory_slabs();
    }
  }

  PartitionedDisk& other_disk() {
    if (!other_disk_) other_disk_ = new PartitionedDisk("sdb", 16);
    return *other_disk_;
  }

  // A complete, unstarted session on partition `partno` of `d` (4096-byte blocks, from its
  // mounted file system), made by creation itself; change tracking attached when `mode` asks.
  struct cow_session* make(int partno, int mode = USER_SPACE_FILE, PartitionedDisk* d = nullptr) {
    if (!d) d = disk_;
    struct snap_shot_request ssr;
    std::memset(&ssr, 0, sizeof ssr);
    ssr.major = MAJOR(d->devt(partno));
    ssr.minor = MINOR(d->devt(partno));
    ssr.mode = mode;
    std::snprintf(ssr.backing_file, sizeof ssr.backing_file, "/snap/%s", d->disk()->disk_name);
    down(&workLock);
    struct cow_session* cs = new_cow_session(&ssr);
    up(&workLock);
    EXPECT_NE(cs, nullptr);
    return cs;
  }

  // Maps the origin, registers the session with its change tracking and gives it its id.
  void start(struct cow_session* cs, int id) {
    register_session(cs, id, intercept_fn);
    started_.push_back(cs);
  }

  // Releases a session that never started, as a failed creation does.
  void release(struct cow_session* cs) {
    down(&workLock);
    put_cow_session(cs);
    up(&workLock);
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
  sim::fault::Scope faults_;
  bool load_module_;
};

// Someone sleeps in down(sem).
inline bool has_waiter(struct semaphore* sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  bool waiting = !list_empty(&sem->wait_list);
  spin_unlock_irqrestore(&sem->lock, flags);
  return waiting;
}

inline std::string disabled(int major, int minor, u64 start, u64 nr) {
  return "vsk: INFO: CTS has been disabled " + std::to_string(major) + "." + std::to_string(minor) +
         "[" + std::to_string(start) + "+" + std::to_string(nr) + "]\n";
}

}  // namespace sessiontest

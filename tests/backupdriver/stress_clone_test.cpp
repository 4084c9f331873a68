// Snapshot devices under concurrency: opens, I/O, renames and closes by several tasks racing with
// shutdown requests; creation and destruction from several threads beside lock-free readers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <backupdriver/clone.h>
#include <linux/sched.h>

#include "backupdriver/clone_fixture.h"

namespace {

using clonetest::CloneTest;
using clonetest::node;

// Counts a task out however it leaves, so the thread waiting for them all does not wait forever.
struct Leaving {
  std::atomic<int>& running;
  ~Leaving() { running.fetch_sub(1); }
};

TEST_F(CloneTest, StressOpensAndClosesAgainstShutdownKeepTheCountsSound) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica* r = get_blkdev_replica(1);
  constexpr int kRounds = 300;
  const char* names[] = {"bkp-a", "tar", "bkp-b", "dd"};
  std::vector<std::unique_ptr<testutil::UserProcess>> procs;
  for (const char* name : names) procs.push_back(process(name, owner_->task()));
  // Holds the device open throughout, so every shutdown meanwhile is refused.
  auto holder = process("holder", owner_->task());
  int held = holder->open(node(1));
  ASSERT_GE(held, 0);

  std::atomic<int> running{static_cast<int>(procs.size())};
  int refused = 0;
  {
    std::vector<std::unique_ptr<sim::TaskThread>> threads;
    for (std::size_t i = 0; i < procs.size(); ++i) {
      testutil::UserProcess* p = procs[i].get();
      threads.push_back(std::make_unique<sim::TaskThread>(p->task(), [&, p, i] {
        Leaving leaving{running};
        for (int n = 0; n < kRounds; ++n) {
          int fd = p->open(node(1));
          ASSERT_GE(fd, 0);
          EXPECT_EQ(p->pread(fd, 4096, (n % 64) * 4096), 4096);
          // The close may come under another name; it uncounts what the open counted.
          if (n % 3 == 0) set_task_comm(p->task(), n % 2 ? "bkp-renamed" : "renamed");
          EXPECT_EQ(p->close(fd), 0);
          set_task_comm(p->task(), names[i]);
        }
      }));
    }
    while (running.load() > 0) {
      EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
      ++refused;
    }
  }
  EXPECT_EQ(atomic_read(&r->users), 1);
  EXPECT_EQ(atomic_read(&r->users_bkp), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 1);
  EXPECT_EQ(holder->close(held), 0);
  EXPECT_EQ(blkdev_shutdown(1), 0);
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(r->disk, nullptr);
  EXPECT_EQ(atomic_read(&r->sd), refused + 1);
}

// Shutdown let through while opens come and go: an open that waited for it is counted after it,
// and every close still finds its record.
TEST_F(CloneTest, StressShutdownAmidOpensLeavesNoCountBehind) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica* r = get_blkdev_replica(1);
  const char* names[] = {"bkp-a", "tar", "bkp-b", "dd"};
  constexpr int kMostRounds = 3000;
  std::vector<std::unique_ptr<testutil::UserProcess>> procs;
  for (const char* name : names) procs.push_back(process(name, owner_->task()));
  std::atomic<int> running{static_cast<int>(procs.size())};
  {
    std::vector<std::unique_ptr<sim::TaskThread>> threads;
    for (auto& proc : procs) {
      testutil::UserProcess* p = proc.get();
      threads.push_back(std::make_unique<sim::TaskThread>(p->task(), [&running, p] {
        Leaving leaving{running};
        for (int n = 0; n < kMostRounds; ++n) {
          int fd = p->open(node(1));
          if (fd < 0) {
            // The disk, or its node, is gone; or, while others hold the device open, the open
            // found the disk before the shutdown took it from the replica: a later open is not
            // retried, and its restart code reaches the caller as EINTR.
            EXPECT_TRUE(fd == -ENXIO || fd == -ENOENT || fd == -EINTR) << fd;
            return;
          }
          long got = p->pread(fd, 4096, 0);
          EXPECT_TRUE(got == 4096 || got == -EIO) << got;
          EXPECT_EQ(p->close(fd), 0);
        }
      }));
    }
    while (blkdev_shutdown(1) != 0) {
      if (running.load() == 0) {
        // No opener is left: this one must go through.
        EXPECT_EQ(blkdev_shutdown(1), 0);
        break;
      }
    }
  }
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&r->users_bkp), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(device_users_head, nullptr);
}

TEST_F(CloneTest, StressCreationAndDestructionBesideReaders) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::mutex m;
  std::set<int> live;
  std::atomic<bool> done{false};
  {
    sim::TaskThread reader(sim::create_process("reader"), [&] {
      while (!done.load()) {
        for (int id = 1; id <= kThreads + 1; ++id) {
          struct blkdev_replica* r = find_clone(MKDEV(CLONE_MAJOR, id));
          (void)r;
          EXPECT_LE(next_replica(), MAX_CLONES);
          struct request_queue* q = get_clone_queue(id);
          (void)q;
        }
      }
    });
    std::vector<std::unique_ptr<sim::TaskThread>> makers;
    for (int t = 0; t < kThreads; ++t) {
      makers.push_back(std::make_unique<sim::TaskThread>(owner_->task(), [&] {
        for (int n = 0; n < kRounds; ++n) {
          int id = blkdev_clone(cs_->dev, cs_, &clonetest::Images::request);
          ASSERT_GE(id, 1);
          ASSERT_LE(id, kThreads);
          {
            std::lock_guard lock(m);
            EXPECT_TRUE(live.insert(id).second) << id;
          }
          EXPECT_EQ(get_blkdev_replica(id)->disk->first_minor, id);
          {
            std::lock_guard lock(m);
            live.erase(id);
          }
          EXPECT_EQ(blkdev_unclone(id), 0);
        }
      }));
    }
    makers.clear();
    done.store(true);
  }
  EXPECT_EQ(atomic_read(&clone_count), 0);
  EXPECT_EQ(sim::block::blkdev_major_name(CLONE_MAJOR), std::nullopt);
}

}  // namespace

// generic_make_request: the per-task dispatch loop, request-function swaps, partition remapping
// and the end-of-device check, blk_cleanup_queue, and freezing a queue.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <kernel/block.h>
#include <sim/bugs.h>
#include <sim/log.h>
#include <sim/bugs.h>
#include <sim/memory.h>
#include <sim/task.h>

#include "block_test_disk.h"

namespace {

using blocktest::Completion;
using blocktest::sized_bio;
using blocktest::TestDisk;

class BlockSubmit : public testing::Test {
 protected:
};

const char* name_of(struct bio* bio) {
  return static_cast<const char*>(bio->bi_private);
}

struct bio* named_bio(TestDisk& d, const char* name) {
  struct bio* bio = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
  bio->bi_private = const_cast<char*>(name);
  return bio;
}

// Each request function records the bio it got and what it saw; "up" submits more bios from
// inside its request function.
TEST_F(BlockSubmit, BiosFromARequestFunctionRunAfterItLowerQueuesFirst) {
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  TestDisk low1("low1", 251, 0, 1, 1000);
  TestDisk low2("low2", 252, 0, 1, 1000);
  TestDisk up("up", 250, 0, 1, 1000);
  auto record = [&](struct bio* bio) {
    order.push_back(name_of(bio));
    threads.push_back(std::this_thread::get_id());
  };
  auto complete = [&](struct request_queue*, struct bio* bio) {
    record(bio);
    bio_put(bio);
    return BLK_QC_T_NONE;
  };
  low1.set_handler(complete);
  low2.set_handler(complete);
  up.set_handler([&](struct request_queue*, struct bio* bio) {
    record(bio);
    std::string name = name_of(bio);
    if (name == "A") {
      for (auto [disk, child] : {std::pair{&up, "S1"}, {&low1, "L1"}, {&up, "S2"}, {&low2, "L2"}})
        generic_make_request(named_bio(*disk, child));
      // Queued, not dispatched: nothing ran while this function runs.
      EXPECT_EQ(order.size(), 1u);
      EXPECT_NE(current->bio_list, nullptr);
      EXPECT_EQ(bio_list_size(&current->bio_list[0]), 4u);
    } else if (name == "S1") {
      // While a request function runs, [0] holds only what this call submitted, [1] the bios
      // that were waiting before it.
      EXPECT_TRUE(bio_list_empty(&current->bio_list[0]));
      EXPECT_EQ(bio_list_size(&current->bio_list[1]), 1u);
      if (struct bio* waiting = bio_list_peek(&current->bio_list[1])) {
        EXPECT_STREQ(name_of(waiting), "S2");
      }
      generic_make_request(named_bio(up, "X"));
      generic_make_request(named_bio(low1, "L3"));
    }
    bio_put(bio);
    return BLK_QC_T_NONE;
  });
  low1.add();
  low2.add();
  up.add();

  EXPECT_EQ(current->bio_list, nullptr);
  generic_make_request(named_bio(up, "A"));
  EXPECT_EQ(current->bio_list, nullptr);

  // After A: its lower bios, then its same-queue bios. After S1: L3 (lower) and X (same) go
  // before S2, which was already waiting.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "L1", "L2", "S1", "L3", "X", "S2"}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// The cookie of the request function comes back to the outermost submitter.
TEST_F(BlockSubmit, ReturnsTheCookieOfTheRequestFunction) {
  TestDisk d("cookie", 250, 0, 1, 1000, [](struct request_queue*, struct bio* bio) {
    bio_put(bio);
    return (blk_qc_t)42;
  });
  d.add();
  EXPECT_EQ(generic_make_request(sized_bio(d.disk(), REQ_OP_READ, 0, 8)), 42u);
}

// As generic_make_request_checks, which begins with might_sleep(): a submission under a spin lock
// is reported even when the bio would only be queued.
TEST_F(BlockSubmit, SubmittingMaySleep) {
  TestDisk d("sleepy", 250, 0, 1, 1000, [](struct request_queue*, struct bio* bio) {
    bio_put(bio);
    return BLK_QC_T_NONE;
  });
  d.add();
  DEFINE_SPINLOCK(lock);
  struct bio* bio = sized_bio(d.disk(), REQ_OP_READ, 0, 8);
  spin_lock(&lock);
  generic_make_request(bio);
  spin_unlock(&lock);
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "sleep-in-atomic");
  generic_make_request(sized_bio(d.disk(), REQ_OP_READ, 0, 8));
  EXPECT_EQ(sim::bug_report_count(), 0u);
}

// As lockdep's fs_reclaim annotation (fs_reclaim_acquire): inside a request function reclaim must
// not enter a file system, whose write-back could come back to this queue. Allocations that
// allow it are reported; GFP_NOFS, GFP_NOIO and GFP_ATOMIC are not. Outside, GFP_KERNEL is fine.
TEST_F(BlockSubmit, FileSystemReclaimingAllocationInsideARequestFunctionIsReported) {
  struct kmem_cache* cache = kmem_cache_create("gfp_probe", 64, 8, 0, nullptr);
  ASSERT_NE(cache, nullptr);
  struct Case {
    const char* name;
    std::function<void(gfp_t)> alloc_and_free;
  } allocators[] = {
      {"kmalloc", [](gfp_t gfp) { kfree(kmalloc(32, gfp)); }},
      {"kmem_cache_alloc", [cache](gfp_t gfp) { kmem_cache_free(cache, kmem_cache_alloc(cache, gfp)); }},
      {"alloc_page", [](gfp_t gfp) { __free_page(alloc_page(gfp)); }},
      {"bio_alloc", [](gfp_t gfp) { bio_put(bio_alloc(gfp, 1)); }},
  };
  const struct {
    gfp_t gfp;
    bool reported;
  } flags[] = {{GFP_KERNEL, true}, {GFP_NOFS, false}, {GFP_NOIO, false}, {GFP_ATOMIC, false}};
  for (const auto& a : allocators) {
    for (const auto& f : flags) {
      SCOPED_TRACE(testing::Message() << a.name << " gfp 0x" << std::hex << f.gfp);
      TestDisk d("alloc", 250, 0, 1, 1000, [&](struct request_queue*, struct bio* bio) {
        a.alloc_and_free(f.gfp);
        bio_put(bio);
        return BLK_QC_T_NONE;
      });
      d.add();
      generic_make_request(sized_bio(d.disk(), REQ_OP_READ, 0, 8));
      auto bugs = sim::take_bug_reports();
      ASSERT_EQ(bugs.size(), f.reported ? 1u : 0u);
      if (f.reported) {
        EXPECT_EQ(bugs[0].kind, "gfp");
      }
      a.alloc_and_free(f.gfp);  // the same call outside a request function
      EXPECT_EQ(sim::bug_report_count(), 0u);
    }
  }
  kmem_cache_destroy(cache);
}

blk_qc_t counting_fn_a(struct request_queue* q, struct bio* bio);
blk_qc_t counting_fn_b(struct request_queue* q, struct bio* bio);
std::atomic<int> calls_a, calls_b;

blk_qc_t counting_fn_a(struct request_queue* q, struct bio* bio) {
  ++calls_a;
  if (bio->bi_private) {
    // Swap to b and hand the bio back, as an interceptor does on its first call.
    bio->bi_private = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&q->queue_lock, flags);
    q->make_request_fn = counting_fn_b;
    spin_unlock_irqrestore(&q->queue_lock, flags);
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }
  bio_put(bio);
  return BLK_QC_T_NONE;
}

blk_qc_t counting_fn_b(struct request_queue*, struct bio* bio) {
  ++calls_b;
  bio_put(bio);
  return BLK_QC_T_NONE;
}

TEST_F(BlockSubmit, SwappedRequestFunctionGetsEveryLaterBio) {
  calls_a = calls_b = 0;
  TestDisk d("swap", 250, 0, 1, 1000);
  d.add();
  d.queue()->make_request_fn = counting_fn_a;
  generic_make_request(sized_bio(d.disk(), REQ_OP_READ, 0, 8));
  EXPECT_EQ(calls_a, 1);

  struct bio* trigger = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
  trigger->bi_private = trigger;  // marks the bio that swaps
  generic_make_request(trigger);
  EXPECT_EQ(calls_a, 2);
  EXPECT_EQ(calls_b, 1);  // the resubmitted bio already went to b

  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t)
    submitters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) generic_make_request(sized_bio(d.disk(), REQ_OP_WRITE, 8, 8));
    });
  for (auto& t : submitters) t.join();
  EXPECT_EQ(calls_a, 2);
  EXPECT_EQ(calls_b, 201);
}

// Capacity 1000; partition 1 at sector 100, 200 sectors. Bios past the end of what they address
// fail with an I/O error and never reach the request function; partition bios arrive with
// disk sectors.
TEST_F(BlockSubmit, PartitionRemapAndEndOfDevice) {
  struct Seen {
    sector_t sector;
    int partno;
  };
  std::vector<Seen> seen;
  TestDisk d("sdt", 250, 16, 4, 1000, [&](struct request_queue*, struct bio* bio) {
    seen.push_back({bio->bi_iter.bi_sector, bio->bi_partno});
    bio_endio(bio);
    return BLK_QC_T_NONE;
  });
  ASSERT_EQ(sim::block::add_partition(d.disk(), 1, 100, 200), 0);
  d.add();

  struct Case {
    u8 partno;
    sector_t sector;
    unsigned sectors;
    bool dispatched;
    sector_t disk_sector;
  } cases[] = {
      {0, 0, 8, true, 0},   {0, 992, 8, true, 992}, {0, 993, 8, false, 0}, {0, 1000, 1, false, 0},
      {1, 0, 8, true, 100}, {1, 192, 8, true, 292}, {1, 193, 8, false, 0}, {1, 0, 201, false, 0},
      {1, 50, 0, true, 50}, {2, 0, 8, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "partno " << (int)c.partno << " sector " << c.sector
                                    << " sectors " << c.sectors);
    seen.clear();
    Completion done;
    struct bio* bio = sized_bio(d.disk(), REQ_OP_WRITE, c.sector, c.sectors, c.partno);
    done.attach(bio);
    generic_make_request(bio);
    EXPECT_EQ(done.calls, 1);
    if (c.dispatched) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].sector, c.disk_sector);
      EXPECT_EQ(seen[0].partno, 0);
      EXPECT_EQ(done.status, BLK_STS_OK);
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(done.status, BLK_STS_IOERR);
    }
  }
  EXPECT_TRUE(sim::log::contains(6, "attempt to access beyond end of device\n"));
}

// Operations a queue did not declare fail with BLK_STS_NOTSUPP; an empty flush to a disk
// without a write cache completes at once.
TEST_F(BlockSubmit, UnsupportedOperationsAndEmptyFlush) {
  int dispatched = 0;
  TestDisk d("ops", 250, 0, 1, 1000, [&](struct request_queue*, struct bio* bio) {
    ++dispatched;
    bio_endio(bio);
    return BLK_QC_T_NONE;
  });
  d.add();
  auto submit = [&](unsigned opf, unsigned sectors) {
    Completion done;
    struct bio* bio = sized_bio(d.disk(), opf, 0, sectors);
    done.attach(bio);
    generic_make_request(bio);
    EXPECT_EQ(done.calls, 1);
    return done.status;
  };
  EXPECT_EQ(submit(REQ_OP_DISCARD, 8), BLK_STS_NOTSUPP);
  EXPECT_EQ(submit(REQ_OP_WRITE_ZEROES, 8), BLK_STS_NOTSUPP);
  EXPECT_EQ(submit(REQ_OP_WRITE | REQ_PREFLUSH, 0), BLK_STS_OK);
  EXPECT_EQ(dispatched, 0);

  blk_queue_flag_set(QUEUE_FLAG_DISCARD, d.queue());
  blk_queue_max_write_zeroes_sectors(d.queue(), 64);
  blk_queue_write_cache(d.queue(), true, false);
  EXPECT_EQ(submit(REQ_OP_DISCARD, 8), BLK_STS_OK);
  EXPECT_EQ(submit(REQ_OP_WRITE_ZEROES, 8), BLK_STS_OK);
  EXPECT_EQ(submit(REQ_OP_WRITE | REQ_PREFLUSH, 0), BLK_STS_OK);
  EXPECT_EQ(dispatched, 3);
}

// A disk whose request function completes every bio, the first only once the test releases it.
struct FirstCallHeld {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  TestDisk d{"busy", 250, 0, 1, 1000, [this](struct request_queue*, struct bio* bio) {
               if (calls++ == 0) {
                 entered.set_value();
                 released.wait();
               }
               bio_endio(bio);
               return BLK_QC_T_NONE;
             }};
  Completion first;

  FirstCallHeld() { d.add(); }
  // Submits the first bio from a thread of its own; returns once its call runs.
  std::thread start_first() {
    std::thread t([this] {
      struct bio* bio = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
      first.attach(bio);
      generic_make_request(bio);
    });
    entered.get_future().wait();
    return t;
  }
};

TEST_F(BlockSubmit, CleanupWaitsForRunningCallsAndStopsNewOnes) {
  FirstCallHeld held;
  TestDisk& d = held.d;
  std::atomic<int>& calls = held.calls;
  std::promise<void>& release = held.release;
  std::thread submitter = held.start_first();
  EXPECT_EQ(sim::block::queue_calls_in_flight(d.queue()), 1);

  std::atomic<bool> cleaned{false};
  std::thread cleaner([&] {
    d.cleanup_queue();
    cleaned = true;
  });
  // The cleaner cannot finish while the call runs, however long we give it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleaned);
  release.set_value();
  submitter.join();
  cleaner.join();
  EXPECT_TRUE(cleaned);

  Completion done;
  struct bio* late = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
  done.attach(late);
  generic_make_request(late);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, BLK_STS_IOERR);
  EXPECT_EQ(calls, 1);
}

// A freeze waits for the running call and holds back the bios dispatched meanwhile until the
// last unfreeze; they then run, none is failed.
TEST_F(BlockSubmit, FreezeWaitsForRunningCallsAndHoldsNewOnesUntilTheLastUnfreeze) {
  FirstCallHeld held;
  TestDisk& d = held.d;
  std::atomic<int>& calls = held.calls;
  struct request_queue* q = d.queue();
  std::thread running = held.start_first();
  std::atomic<bool> frozen{false};
  std::thread freezer([&] {
    blk_mq_freeze_queue(q);
    frozen = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(frozen) << "frozen while a call runs";
  std::thread later([&] {
    Completion done;
    struct bio* bio = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
    done.attach(bio);
    generic_make_request(bio);
    EXPECT_EQ(done.status, BLK_STS_OK);
  });
  held.release.set_value();
  running.join();
  freezer.join();
  EXPECT_TRUE(frozen);
  blk_mq_freeze_queue(q);  // nested: no call runs, so it returns at once
  blk_mq_unfreeze_queue(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls, 1) << "a bio ran while the queue was frozen";
  EXPECT_EQ(sim::block::queue_calls_in_flight(q), 0);
  blk_mq_unfreeze_queue(q);
  later.join();
  EXPECT_EQ(calls, 2);

  blk_mq_unfreeze_queue(q);
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_NE(bugs[0].text.find("not frozen"), std::string::npos) << bugs[0].text;
}

// A bio waiting for a frozen queue to thaw fails once the queue is torn down instead.
TEST_F(BlockSubmit, CleanupFailsTheBiosWaitingForAThaw) {
  TestDisk d("frozen", 250, 0, 1, 1000);
  d.add();
  blk_mq_freeze_queue(d.queue());
  Completion done;
  std::thread waiting([&] {
    struct bio* bio = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
    done.attach(bio);
    generic_make_request(bio);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(done.calls, 0) << "dispatched to a frozen queue";
  d.cleanup_queue();
  waiting.join();
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, BLK_STS_IOERR);
}

}  // namespace

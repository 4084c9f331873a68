// Sync points: dependencies between points, callbacks, pause and resume, bounded waits, and
// waiting in atomic context.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <linux/blkdev.h>
#include <linux/spinlock.h>
#include <sim/bugs.h>
#include <host/context.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>

#include "block_test_disk.h"
#include "support/eventually.h"

namespace {

using blocktest::Completion;
using blocktest::sized_bio;
using blocktest::TestDisk;

class SyncPoint : public testing::Test {
 protected:
  void SetUp() override {
    if (!sim::sync::compiled_in) GTEST_SKIP() << "sync points are compiled out of this build";
  }
  sim::sync::Scope points_;
};

bool is_write(void* bio) {
  return op_is_write(bio_op(static_cast<struct bio*>(bio)));
}

// What the swapped-in request function saw, in arrival order.
struct Arrivals {
  std::vector<std::string> ops;
  bool read_completed_when_write_came = false;
  std::atomic<bool> read_completed{false};
};
Arrivals* arrivals;

blk_qc_t swapped_fn(struct request_queue*, struct bio* bio) {
  const bool write = is_write(bio);
  arrivals->ops.push_back(write ? "write" : "read");
  if (write) arrivals->read_completed_when_write_came = arrivals->read_completed.load();
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

void read_end_io(struct bio* bio) {
  arrivals->read_completed = true;
  bio_put(bio);
  sim::sync::process("test:read_completed", nullptr);
}

// The write is submitted first and held before its queue's request function is looked up; the
// function is swapped meanwhile, and the write reaches the new one only after the read, submitted
// later, completed. A callback narrows the shared dispatch point to writes.
TEST_F(SyncPoint, DependencyHoldsAWriteUntilALaterReadCompleted) {
  Arrivals seen;
  arrivals = &seen;
  std::vector<std::string> original;
  TestDisk d("sp", 250, 0, 1, 1000, [&](struct request_queue*, struct bio* bio) {
    original.push_back(is_write(bio) ? "write" : "read");
    bio_endio(bio);
    return BLK_QC_T_NONE;
  });
  d.add();

  std::atomic<bool> write_at_dispatch{false};
  sim::sync::set_callback("generic_make_request:dispatch", [&](void* bio) {
    if (!is_write(bio)) return;
    write_at_dispatch = true;
    sim::sync::process("test:write_dispatch", bio);
  });
  sim::sync::load_dependency({{"test:read_completed", "test:write_dispatch"}});

  Completion write_done;
  std::thread writer([&] {
    struct bio* bio = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
    write_done.attach(bio);
    generic_make_request(bio);
  });
  ASSERT_TRUE(testutil::eventually([&] { return write_at_dispatch.load(); }));
  {
    unsigned long flags;
    spin_lock_irqsave(&d.queue()->queue_lock, flags);
    d.queue()->make_request_fn = swapped_fn;
    spin_unlock_irqrestore(&d.queue()->queue_lock, flags);
  }
  testutil::let_others_run();  // a write not held would overtake here
  std::thread reader([&] {
    struct bio* bio = sized_bio(d.disk(), REQ_OP_READ, 0, 8);
    bio->bi_end_io = read_end_io;
    generic_make_request(bio);
  });
  reader.join();
  writer.join();

  EXPECT_TRUE(original.empty());
  EXPECT_EQ(seen.ops, (std::vector<std::string>{"read", "write"}));
  EXPECT_TRUE(seen.read_completed_when_write_came);
  EXPECT_EQ(write_done.calls, 1);
  EXPECT_EQ(write_done.status, BLK_STS_OK);
}

// A callback at bio_endio sees the bio before its owner does and can fail it; only the bios it
// picks fail.
TEST_F(SyncPoint, CallbackInjectsAnErrorBeforeEndIo) {
  TestDisk d("sp", 250, 0, 1, 1000);
  d.add();
  std::vector<void*> seen;
  sim::sync::set_callback("bio_endio:before_end_io", [&](void* arg) {
    seen.push_back(arg);
    auto* bio = static_cast<struct bio*>(arg);
    if (is_write(bio)) bio->bi_status = BLK_STS_IOERR;
  });

  Completion read, write;
  struct bio* r = sized_bio(d.disk(), REQ_OP_READ, 0, 8);
  struct bio* w = sized_bio(d.disk(), REQ_OP_WRITE, 8, 8);
  read.attach(r);
  write.attach(w);
  generic_make_request(r);
  generic_make_request(w);
  EXPECT_EQ(seen, (std::vector<void*>{r, w}));
  EXPECT_EQ(read.status, BLK_STS_OK);
  EXPECT_EQ(write.status, BLK_STS_IOERR);
  EXPECT_EQ(write.calls, 1);

  sim::sync::clear_callback("bio_endio:before_end_io");
  Completion again;
  struct bio* w2 = sized_bio(d.disk(), REQ_OP_WRITE, 8, 8);
  again.attach(w2);
  generic_make_request(w2);
  EXPECT_EQ(again.status, BLK_STS_OK);
  EXPECT_EQ(seen.size(), 2u);
}

// A pause holds the submitter before dispatch, then lets it go; later bios pass freely.
TEST_F(SyncPoint, PauseHoldsTheNextThreadOnlyUntilResumed) {
  std::atomic<int> served{0};
  TestDisk d("sp", 250, 0, 1, 1000, [&](struct request_queue*, struct bio* bio) {
    ++served;
    bio_endio(bio);
    return BLK_QC_T_NONE;
  });
  d.add();
  sim::sync::pause("generic_make_request:dispatch");
  Completion first;
  std::thread submitter([&] {
    struct bio* bio = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
    first.attach(bio);
    generic_make_request(bio);
  });
  ASSERT_TRUE(sim::sync::wait_paused("generic_make_request:dispatch"));
  testutil::let_others_run();
  EXPECT_EQ(served, 0);
  sim::sync::resume("generic_make_request:dispatch");
  submitter.join();
  EXPECT_EQ(served, 1);
  EXPECT_EQ(first.calls, 1);

  // The pause was for one thread: the next one is not held.
  Completion second;
  struct bio* bio = sized_bio(d.disk(), REQ_OP_READ, 0, 8);
  second.attach(bio);
  generic_make_request(bio);
  EXPECT_EQ(served, 2);
  EXPECT_EQ(second.calls, 1);
}

// No wait of the machinery hangs a test: each gives up after the limit with a report naming the
// point, and the thread goes on.
TEST_F(SyncPoint, EveryWaitGivesUpWithAReportInsteadOfHanging) {
  TestDisk d("sp", 250, 0, 1, 1000);
  d.add();
  sim::sync::set_wait_limit(std::chrono::milliseconds(50));

  struct Case {
    const char* what;
    std::function<void()> arm;
    const char* expect;
  };
  const Case cases[] = {
      {"dependency never fired",
       [] {
         sim::sync::load_dependency({{"test:never", "generic_make_request:enter"}});
       },
       "at \"generic_make_request:enter\" for \"test:never\", which no thread passed"},
      {"pause never resumed", [] { sim::sync::pause("generic_make_request:enter"); },
       "held at \"generic_make_request:enter\" for 50 ms and never resumed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arm();
    Completion done;
    struct bio* bio = sized_bio(d.disk(), REQ_OP_WRITE, 0, 8);
    done.attach(bio);
    generic_make_request(bio);
    EXPECT_EQ(done.calls, 1);
    auto bugs = sim::take_bug_reports();
    ASSERT_EQ(bugs.size(), 1u);
    EXPECT_EQ(bugs[0].kind, "syncpoint");
    EXPECT_NE(bugs[0].text.find(c.expect), std::string::npos) << bugs[0].text;
    sim::sync::load_dependency({});
  }

  EXPECT_FALSE(sim::sync::wait_paused("test:nobody_comes"));
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_NE(bugs[0].text.find("no thread reached paused \"test:nobody_comes\""), std::string::npos)
      << bugs[0].text;
}

// clear() lets every waiting and held thread go, so a test that fails midway strands nobody.
TEST_F(SyncPoint, ClearReleasesWaitingAndHeldThreads) {
  sim::sync::load_dependency({{"test:never", "test:waits"}});
  sim::sync::pause("test:held");
  std::thread waiter([] { sim::sync::process("test:waits", nullptr); });
  std::thread held([] { sim::sync::process("test:held", nullptr); });
  ASSERT_TRUE(sim::sync::wait_paused("test:held"));
  sim::sync::clear();
  waiter.join();
  held.join();
  EXPECT_EQ(sim::bug_report_count(), 0u);
}

// A completion handler held at a point with a spin lock taken is not sleeping in atomic context;
// a callback that really sleeps there still is.
TEST_F(SyncPoint, WaitingInInterruptContextIsNotASleepButACallbackSleepIs) {
  TestDisk d("sp", 250, 0, 1, 1000);
  d.add();
  sim::sync::load_dependency({{"test:go", "bio_endio:before_end_io"}});
  sim::sync::pause("bio_endio:before_end_io");

  Completion done;
  struct bio* bio = sized_bio(d.disk(), REQ_OP_READ, 0, 8);
  done.attach(bio);
  std::thread irq([&] {
    DEFINE_SPINLOCK(lock);
    sim::IrqScope in_irq;
    spin_lock(&lock);
    bio_endio(bio);
    spin_unlock(&lock);
  });
  testutil::let_others_run();  // lets the handler wait for "test:go"
  sim::sync::process("test:go", nullptr);
  ASSERT_TRUE(sim::sync::wait_paused("bio_endio:before_end_io"));
  EXPECT_EQ(done.calls, 0);
  sim::sync::resume("bio_endio:before_end_io");
  irq.join();
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(sim::bug_report_count(), 0u);

  sim::sync::set_callback("bio_endio:before_end_io", [](void*) { might_sleep(); });
  struct bio* again = sized_bio(d.disk(), REQ_OP_READ, 0, 8);
  done.attach(again);
  std::thread irq2([&] {
    sim::IrqScope in_irq;
    bio_endio(again);
  });
  irq2.join();
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "sleep-in-atomic");
}

}  // namespace

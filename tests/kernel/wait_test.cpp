// Wait queues and completions: what wakes whom, results of timed waits, and no lost wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <linux/completion.h>
#include <linux/jiffies.h>
#include <linux/semaphore.h>
#include <linux/wait.h>
#include <sim/bugs.h>
#include <host/context.h>
#include <sim/task.h>
#include <support/eventually.h>

namespace {

using testutil::eventually;
using testutil::let_others_run;

int queued(wait_queue_head_t* wq) {
  unsigned long flags;
  int n = 0;
  struct list_head* pos;
  spin_lock_irqsave(&wq->lock, flags);
  list_for_each(pos, &wq->head) {
    ++n;
  }
  spin_unlock_irqrestore(&wq->lock, flags);
  return n;
}

TEST(WaitQueue, TimedWaitsReturnTheJiffiesLeft) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> ready{false};
  unsigned long before = jiffies;
  sim::TaskThread waker(sim::create_process("waker"), [&] {
    let_others_run();
    ready = true;
    wake_up(&wq);
  });
  long left = wait_event_interruptible_timeout(wq, ready.load(), 30000);
  unsigned long waited = jiffies - before;
  waker.join();
  ASSERT_GE(left, 1);
  EXPECT_LE(left, 30000);
  EXPECT_GE(left, 30000 - static_cast<long>(waited));  // what is left is what was not used
  EXPECT_FALSE(waitqueue_active(&wq));                 // the waiter left the queue
}

TEST(WaitQueue, ConditionAlreadyTrueReturnsAtOnce) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  struct completion done;
  init_completion(&done);
  complete(&done);
  // The kernel's values: the whole timeout, or 1 when that was 0.
  EXPECT_EQ(wait_event_timeout(wq, true, 777), 777);
  EXPECT_EQ(wait_event_interruptible_timeout(wq, true, 0), 1);
  EXPECT_EQ(wait_event_interruptible_timeout(wq, false, 0), 0);
  EXPECT_EQ(wait_event_interruptible(wq, 1 + 1 == 2), 0);
  EXPECT_EQ(wait_for_completion_timeout(&done, 777), 777u);
  EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitQueue, ConditionIsTestedAgainAtEveryWakeUp) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<int> stage{0};
  std::atomic<int> tests{0};
  std::atomic<bool> woke{false};
  sim::TaskThread sleeper(sim::create_process("sleeper"), [&] {
    wait_event(wq, (tests.fetch_add(1), stage.load() == 3));
    woke = true;
  });
  for (int s = 1; s <= 2; ++s) {
    int seen = tests.load();
    EXPECT_TRUE(eventually([&] { return waitqueue_active(&wq); }));
    stage = s;
    wake_up(&wq);
    EXPECT_TRUE(eventually([&] { return tests.load() > seen; }));  // woken, tested, still false
    let_others_run();
    EXPECT_FALSE(woke.load());
  }
  stage = 3;
  wake_up(&wq);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(WaitQueue, InterruptibleWakeUpLeavesUninterruptibleSleepers) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> go{false};
  std::atomic<int> tests{0};
  std::atomic<bool> done{false};
  sim::TaskThread sleeper(sim::create_process("sleeper"), [&] {
    wait_event(wq, (tests.fetch_add(1), go.load()));
    done = true;
  });
  // Queued and tested again after queueing (the second test): it sleeps from then on.
  EXPECT_TRUE(eventually([&] { return waitqueue_active(&wq) && tests.load() >= 2; }));
  int seen = tests.load();
  go = true;
  wake_up_interruptible_all(&wq);  // not for TASK_UNINTERRUPTIBLE sleepers
  let_others_run();
  EXPECT_EQ(tests.load(), seen);
  EXPECT_FALSE(done.load());
  wake_up_all(&wq);
  sleeper.join();
  EXPECT_TRUE(done.load());
}

TEST(Completion, EachCompleteLetsExactlyOneWaitThrough) {
  DECLARE_COMPLETION(done);
  constexpr int kWaiters = 6, kCompletes = 3;
  std::atomic<int> passed{0};
  {
    task_struct* proc = sim::create_process("waiters");
    std::vector<sim::TaskThread> waiters;
    for (int w = 0; w < kWaiters; ++w)
      waiters.emplace_back(sim::create_thread(proc, "waiter"), [&] {
        wait_for_completion(&done);
        passed.fetch_add(1);
      });
    // (Failures below are EXPECTs: the waiters must still be released at the end.)
    // All asleep first, so that each complete() has to pick a different one to wake.
    EXPECT_TRUE(eventually([&] { return queued(&done.wait) == kWaiters; }));
    for (int i = 0; i < kCompletes; ++i) complete(&done);
    EXPECT_TRUE(eventually([&] { return passed.load() == kCompletes; }));
    let_others_run();
    EXPECT_EQ(passed.load(), kCompletes);
    EXPECT_FALSE(completion_done(&done));
    EXPECT_FALSE(try_wait_for_completion(&done));
    complete_all(&done);
  }
  EXPECT_EQ(passed.load(), kWaiters);
  // complete_all() lasts until reinit_completion().
  EXPECT_TRUE(try_wait_for_completion(&done));
  EXPECT_TRUE(try_wait_for_completion(&done));
  EXPECT_EQ(wait_for_completion_timeout(&done, 10), 10u);
  reinit_completion(&done);
  EXPECT_FALSE(completion_done(&done));
  EXPECT_EQ(wait_for_completion_timeout(&done, 0), 0u);
}

TEST(Completion, CompletesFromInterruptContextWithoutBugs) {
  struct completion done;
  init_completion(&done);
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> flag{false};
  unsigned long left = 0;
  long woken = 0;
  sim::TaskThread waiter(sim::create_process("waiter"), [&] {
    left = wait_for_completion_timeout(&done, msecs_to_jiffies(30000));
    woken = wait_event_timeout(wq, flag.load(), 30000);
  });
  sim::TaskThread endio(sim::create_kthread("irq"), [&] {
    let_others_run();
    sim::IrqScope irq;  // a bio completion: must not sleep
    complete(&done);
    flag = true;
    wake_up(&wq);
  });
  waiter.join();
  endio.join();
  EXPECT_GE(left, 1u);
  EXPECT_GE(woken, 1);
  EXPECT_EQ(sim::bug_report_count(), 0u);
}

TEST(Completion, ZeroFilledThenInitialised) {
  struct Record {
    struct completion io_thread_done;
    wait_queue_head_t io_wait;
  };
  Record rec;
  std::memset(&rec, 0, sizeof rec);
  init_completion(&rec.io_thread_done);
  init_waitqueue_head(&rec.io_wait);
  complete(&rec.io_thread_done);
  EXPECT_GE(wait_for_completion_timeout(&rec.io_thread_done, 30000), 1u);
  EXPECT_FALSE(waitqueue_active(&rec.io_wait));
}

// Threads hand a turn back and forth many times. A lost wake-up leaves a waiter asleep until its
// timeout; the wait then still succeeds (the condition is tested once more), so a stall shows
// only as a wait that used up its whole time. The first stall stops the run.
constexpr int kRounds = 5000;
constexpr long kStallJiffies = 2000;

struct StallWatch {
  std::atomic<int> stalls{0};
  bool stopped() const { return stalls.load() != 0; }
  // Times one wait; true when it succeeded without stalling.
  template <typename Wait>
  bool ok(Wait wait) {
    unsigned long start = jiffies;
    bool done = wait();
    if (time_after_eq(jiffies, start + kStallJiffies)) stalls.fetch_add(1);
    return done && !stopped();
  }
};

TEST(NoLostWakeUp, WaitQueuePingPong) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<int> turn{0};
  StallWatch watch;
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; ++i) {
      if (!watch.ok([&] { return wait_event_timeout(wq, turn.load() == me, kStallJiffies) > 0; }))
        break;
      turn = 1 - me;
      wake_up(&wq);
    }
  };
  {
    sim::TaskThread a(sim::create_process("ping"), [&] { player(0); });
    sim::TaskThread b(sim::create_process("pong"), [&] { player(1); });
  }
  EXPECT_EQ(watch.stalls.load(), 0);
}

TEST(NoLostWakeUp, CompletionProducerConsumer) {
  DECLARE_COMPLETION(item);
  DECLARE_COMPLETION(space);  // the producer waits too, so both sides sleep often
  StallWatch watch;
  {
    sim::TaskThread consumer(sim::create_process("consumer"), [&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!watch.ok([&] { return wait_for_completion_timeout(&item, kStallJiffies) > 0; })) break;
        complete(&space);
      }
    });
    sim::TaskThread producer(sim::create_process("producer"), [&] {
      for (int i = 0; i < kRounds; ++i) {
        complete(&item);
        if (!watch.ok([&] { return wait_for_completion_timeout(&space, kStallJiffies) > 0; }))
          break;
      }
    });
  }
  EXPECT_EQ(watch.stalls.load(), 0);
  EXPECT_FALSE(completion_done(&item));  // every complete was consumed once
  EXPECT_FALSE(completion_done(&space));
}

TEST(NoLostWakeUp, SemaphorePingPong) {
  struct semaphore to_a, to_b;
  sema_init(&to_a, 1);
  sema_init(&to_b, 0);
  StallWatch watch;
  auto player = [&](struct semaphore* mine, struct semaphore* theirs) {
    for (int i = 0; i < kRounds; ++i) {
      if (!watch.ok([&] { return down_timeout(mine, kStallJiffies) == 0; })) break;
      up(theirs);
    }
  };
  {
    sim::TaskThread a(sim::create_process("ping"), [&] { player(&to_a, &to_b); });
    sim::TaskThread b(sim::create_process("pong"), [&] { player(&to_b, &to_a); });
  }
  EXPECT_EQ(watch.stalls.load(), 0);
  EXPECT_EQ(down_trylock(&to_a), 0);  // the last up went back to the first player
  EXPECT_EQ(down_trylock(&to_b), 1);
}

}  // namespace

// Which waits a signal ends, which ignore it, what an ignored signal does, and which primitives
// may not be called in atomic context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <sim/bugs.h>
#include <sim/clock.h>
#include <host/context.h>
#include <sim/task.h>
#include <support/eventually.h>

namespace {

using testing::Eq;
using testing::Ge;
using testing::Gt;
using testutil::eventually;
using testutil::let_others_run;

constexpr int kSigUsr1 = 10;

// Everything a wait can block on, each in its blocking state: a semaphore at count 0, a mutex
// held by another task, a queue whose condition is false, a completion never completed.
struct Blockers {
  struct semaphore sem;
  struct mutex mtx;
  task_struct* holder = sim::create_process("holder");
  wait_queue_head_t wq;
  std::atomic<bool> cond{false};
  struct completion done;

  Blockers() {
    sema_init(&sem, 0);
    mutex_init(&mtx);
    init_waitqueue_head(&wq);
    init_completion(&done);
    sim::CurrentScope as(holder);
    mutex_lock(&mtx);
  }
  ~Blockers() {
    sim::CurrentScope as(holder);
    if (mutex_is_locked(&mtx)) mutex_unlock(&mtx);
  }
  void release_all() {
    up(&sem);
    {
      sim::CurrentScope as(holder);
      mutex_unlock(&mtx);
    }
    cond = true;
    wake_up_all(&wq);
    complete_all(&done);
  }
};

struct WaitCase {
  const char* name;
  std::function<long(Blockers&)> wait;
  testing::Matcher<long> with_signal;
};

// The mutex waits unlock again when they got it, so that the holder can clean up.
long locked_then_unlocked(Blockers& b, int ret) {
  if (ret == 0) mutex_unlock(&b.mtx);
  return ret;
}

const WaitCase kInterruptible[] = {
    {"down_interruptible", [](Blockers& b) { return long{down_interruptible(&b.sem)}; },
     Eq(-EINTR)},
    {"mutex_lock_interruptible",
     [](Blockers& b) { return locked_then_unlocked(b, mutex_lock_interruptible(&b.mtx)); },
     Eq(-EINTR)},
    {"wait_event_interruptible",
     [](Blockers& b) { return long{wait_event_interruptible(b.wq, b.cond.load())}; },
     Eq(-ERESTARTSYS)},
    {"wait_event_interruptible_timeout",
     [](Blockers& b) { return wait_event_interruptible_timeout(b.wq, b.cond.load(), 30000); },
     Eq(-ERESTARTSYS)},
    {"wait_for_completion_interruptible",
     [](Blockers& b) { return long{wait_for_completion_interruptible(&b.done)}; },
     Eq(-ERESTARTSYS)},
};

// Uninterruptible waits: a signal changes nothing, they end when released.
const WaitCase kUninterruptible[] = {
    {"down", [](Blockers& b) { return down(&b.sem), 0L; }, Eq(0)},
    {"mutex_lock", [](Blockers& b) { return mutex_lock(&b.mtx), locked_then_unlocked(b, 0); },
     Eq(0)},
    {"wait_event", [](Blockers& b) { return wait_event(b.wq, b.cond.load()), 0L; }, Eq(0)},
    {"wait_event_timeout",
     [](Blockers& b) { return wait_event_timeout(b.wq, b.cond.load(), 600000); }, Gt(0)},
    {"wait_event_timeout without a limit",
     [](Blockers& b) { return wait_event_timeout(b.wq, b.cond.load(), MAX_SCHEDULE_TIMEOUT); },
     Gt(0)},
    {"wait_for_completion", [](Blockers& b) { return wait_for_completion(&b.done), 0L; }, Eq(0)},
    {"wait_for_completion_timeout",
     [](Blockers& b) { return long(wait_for_completion_timeout(&b.done, 600000)); }, Gt(0)},
    {"wait_for_completion_timeout without a limit",
     [](Blockers& b) { return long(wait_for_completion_timeout(&b.done, MAX_SCHEDULE_TIMEOUT)); },
     Gt(0)},
    {"down_timeout", [](Blockers& b) { return long{down_timeout(&b.sem, 600000)}; }, Eq(0)},
};

// Runs `c` in a thread of its own process, signals it while it waits, and returns when it
// ended. Sets `*ended_by_signal` when it ended within `patience` of the signal, before being
// released.
long run_and_signal(const WaitCase& c, std::chrono::milliseconds patience, bool* ended_by_signal) {
  Blockers b;
  std::atomic<bool> finished{false};
  long ret = 1234567;
  task_struct* waiter = sim::create_process("waiter");
  sim::TaskThread t(waiter, [&] {
    ret = c.wait(b);
    finished = true;
  });
  let_others_run();  // most likely asleep by now; a signal before the sleep must work too
  EXPECT_TRUE(sim::send_signal(waiter, kSigUsr1));
  *ended_by_signal = eventually([&] { return finished.load(); }, patience);
  b.release_all();  // a wait that ignored the signal ends here
  t.join();
  return ret;
}

TEST(Signal, EndsInterruptibleWaits) {
  for (const auto& c : kInterruptible) {
    SCOPED_TRACE(c.name);
    bool by_signal = false;
    long ret = run_and_signal(c, std::chrono::seconds(10), &by_signal);
    EXPECT_TRUE(by_signal);
    EXPECT_THAT(ret, c.with_signal);
  }
}

TEST(Signal, UninterruptibleWaitsIgnoreIt) {
  for (const auto& c : kUninterruptible) {
    SCOPED_TRACE(c.name);
    bool by_signal = true;
    long ret = run_and_signal(c, std::chrono::milliseconds(100), &by_signal);
    EXPECT_FALSE(by_signal);
    EXPECT_THAT(ret, c.with_signal);
  }
}

// A signal already pending when the wait starts: same results, at once. Timed waits without
// interruption run their time out instead. Scaled so that those take milliseconds.
TEST(Signal, PendingBeforeTheWait) {
  sim::clock::ScaleScope fast(1000);
  struct Case {
    const char* name;
    std::function<long(Blockers&)> wait;
    testing::Matcher<long> expected;
  };
  const Case cases[] = {
      {"msleep_interruptible", [](Blockers&) { return long(msleep_interruptible(30000)); }, Gt(0)},
      {"schedule_timeout_interruptible",
       [](Blockers&) { return schedule_timeout_interruptible(30000); }, Gt(0)},
      {"down_timeout", [](Blockers& b) { return long{down_timeout(&b.sem, 50)}; }, Eq(-ETIME)},
      {"wait_event_timeout",
       [](Blockers& b) { return wait_event_timeout(b.wq, b.cond.load(), 50); }, Eq(0)},
      {"wait_for_completion_timeout",
       [](Blockers& b) { return long(wait_for_completion_timeout(&b.done, 50)); }, Eq(0)},
      {"msleep",
       [](Blockers&) {
         unsigned long start = jiffies;
         msleep(50);
         return long(jiffies - start);
       },
       Ge(50)},
  };
  auto check = [](const char* name, const std::function<long(Blockers&)>& wait,
                  const testing::Matcher<long>& expected) {
    SCOPED_TRACE(name);
    Blockers b;
    task_struct* me = sim::create_process("agent");
    sim::CurrentScope as(me);
    ASSERT_TRUE(sim::send_signal(me, kSigUsr1));
    EXPECT_THAT(wait(b), expected);
    EXPECT_TRUE(signal_pending(me));  // waits report signals, they do not take them
  };
  for (const auto& c : kInterruptible) check(c.name, c.wait, c.with_signal);
  for (const auto& c : cases) check(c.name, c.wait, c.expected);
}

TEST(Signal, IgnoredSignalWakesNothing) {
  sim::clock::ScaleScope fast(1000);
  task_struct* agent = sim::create_process("agent");
  agent->sighand->action[kSigUsr1 - 1].sa.sa_handler = SIG_IGN;
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> asleep{false};
  long timed = 1, slept = 1;
  sim::TaskThread t(agent, [&] {
    asleep = true;
    timed = wait_event_interruptible_timeout(wq, false, 30000);  // 30 ms at this scale
    slept = long(msleep_interruptible(100));
  });
  ASSERT_TRUE(eventually([&] { return asleep.load(); }));
  unsigned long token = sim::wake_token(agent);
  EXPECT_FALSE(sim::send_signal(agent, kSigUsr1));
  EXPECT_EQ(sim::wake_token(agent), token);
  t.join();
  EXPECT_EQ(timed, 0);  // ran its time out
  EXPECT_EQ(slept, 0);
  EXPECT_FALSE(signal_pending(agent));
}

// Primitives that may sleep report a call in atomic context even when they would not block;
// the others may be called there.
TEST(AtomicContext, SleepingPrimitivesAreReported) {
  struct Case {
    const char* name;
    std::function<void()> call;
    bool may_sleep;
  };
  struct semaphore sem;
  sema_init(&sem, 1);
  DEFINE_MUTEX(mtx);
  DECLARE_RWSEM(rw);
  DECLARE_WAIT_QUEUE_HEAD(wq);
  DECLARE_COMPLETION(done);
  const Case cases[] = {
      {"down",
       [&] {
         down(&sem);
         up(&sem);
       },
       true},
      {"down_interruptible",
       [&] {
         EXPECT_EQ(down_interruptible(&sem), 0);
         up(&sem);
       },
       true},
      {"mutex_lock",
       [&] {
         mutex_lock(&mtx);
         mutex_unlock(&mtx);
       },
       true},
      {"down_read",
       [&] {
         down_read(&rw);
         up_read(&rw);
       },
       true},
      {"down_write",
       [&] {
         down_write(&rw);
         up_write(&rw);
       },
       true},
      {"wait_event", [&] { wait_event(wq, true); }, true},
      {"wait_for_completion",
       [&] {
         complete(&done);
         wait_for_completion(&done);
       },
       true},
      {"msleep", [&] { msleep(0); }, true},
      {"down_trylock",
       [&] {
         EXPECT_EQ(down_trylock(&sem), 0);
         up(&sem);
       },
       false},
      {"down_read_trylock",
       [&] {
         EXPECT_EQ(down_read_trylock(&rw), 1);
         up_read(&rw);
       },
       false},
      {"complete",
       [&] {
         complete(&done);
         EXPECT_TRUE(try_wait_for_completion(&done));
       },
       false},
      {"wake_up",
       [&] {
         wake_up(&wq);
         wake_up_interruptible_all(&wq);
       },
       false},
      {"udelay",
       [&] {
         udelay(10);
         mdelay(1);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      sim::IrqScope irq;
      c.call();
    }
    auto bugs = sim::take_bug_reports();
    ASSERT_EQ(bugs.size(), c.may_sleep ? 1u : 0u);
    if (c.may_sleep) {
      EXPECT_EQ(bugs[0].kind, "sleep-in-atomic");
    }
  }
  // Under a spin lock too.
  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);
  down(&sem);
  spin_unlock(&lock);
  up(&sem);
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "sleep-in-atomic");
}

}  // namespace

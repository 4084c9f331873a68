// Timed waits, sleeps and clocks on the scaled kernel clock.
#include <gtest/gtest.h>

#include <functional>

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/timekeeping.h>
#include <linux/wait.h>
#include <sim/clock.h>

namespace {

// Each wait runs its full kernel time out (measured in jiffies) and reports the timeout; at this
// scale the 30 s ones take milliseconds of host time.
TEST(Timeout, WaitsRunOutOnTheScaledClock) {
  sim::clock::ScaleScope fast(1000);
  struct semaphore sem;
  // The count of 0, the completion nobody completes and the constant false conditions leave the
  // timeout as the only way out of each wait.
  sema_init(&sem, 0);
  DECLARE_WAIT_QUEUE_HEAD(wq);
  DECLARE_COMPLETION(done);
  struct Case {
    const char* name;
    // A lower bound in jiffies. The table treats one millisecond as one jiffy, so ssleep(2) needs
    // 2000; with a slower tick the sleeps given in milliseconds would span fewer jiffies and miss
    // their bound.
    long jiffies_needed;
    std::function<long()> wait;
    long expected;
  };
  const Case cases[] = {
      {"wait_for_completion_timeout 30000 ms", 30000,
       [&] { return long(wait_for_completion_timeout(&done, msecs_to_jiffies(30000))); }, 0},
      {"wait_event_interruptible_timeout 5000", 5000,
       [&] { return wait_event_interruptible_timeout(wq, false, 5000); }, 0},
      {"wait_event_timeout 5000", 5000, [&] { return wait_event_timeout(wq, false, 5000); }, 0},
      {"down_timeout 30000", 30000, [&] { return long{down_timeout(&sem, 30000)}; }, -ETIME},
      {"schedule_timeout 1000", 1000, [&] { return schedule_timeout(1000); }, 0},
      {"msleep 1000", 1000, [&] { return msleep(1000), 0L; }, 0},
      {"msleep_interruptible 1000", 1000, [&] { return long(msleep_interruptible(1000)); }, 0},
      {"ssleep 2", 2000, [&] { return ssleep(2), 0L; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the wait starts, so the difference covers all of it. Only a lower bound is
    // checked, because a busy host may return late, and time_after_eq still compares correctly if
    // jiffies wraps.
    unsigned long start = jiffies;
    EXPECT_EQ(c.wait(), c.expected);
    EXPECT_TRUE(time_after_eq(jiffies, start + c.jiffies_needed))
        << "returned after " << (jiffies - start) << " jiffies";
  }
}

TEST(Delay, BusyWaitsAreAllowedUnderSpinLocksAndFollowTheClock) {
  sim::clock::ScaleScope fast(1000);
  DEFINE_SPINLOCK(lock);
  unsigned long flags;
  unsigned long start = jiffies;
  // Interrupts are off and a lock is held from here, so the delays have to spin. The 2000 ms of
  // mdelay alone make up the 2000 jiffies expected below; the other two add less than one.
  spin_lock_irqsave(&lock, flags);
  mdelay(2000);
  udelay(500);
  ndelay(100);
  spin_unlock_irqrestore(&lock, flags);
  EXPECT_TRUE(time_after_eq(jiffies, start + 2000));  // test main: no sleep-in-atomic report
}

TEST(Timekeeping, ClocksFollowTheScaledClock) {
  sim::clock::ScaleScope fast(1000);
  struct timespec64 coarse0, real0, real1;
  // The order of the readings matters: coarse comes before fine so the two can be compared, and
  // both the real and the monotonic pair enclose the whole msleep, so each must advance by at
  // least 3 s.
  ktime_get_coarse_real_ts64(&coarse0);
  ktime_get_real_ts64(&real0);
  u64 mono0 = ktime_get_ns();
  msleep(3000);
  ktime_get_real_ts64(&real1);
  u64 mono1 = ktime_get_ns();

  for (const auto& ts : {coarse0, real0, real1}) {
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LT(ts.tv_nsec, NSEC_PER_SEC);
  }
  // The coarse clock moves in whole milliseconds: 123000000 ns would pass, 123000001 would not.
  EXPECT_EQ(coarse0.tv_nsec % NSEC_PER_MSEC, 0);
  EXPECT_LE(timespec64_to_ns(&coarse0), timespec64_to_ns(&real0));
  EXPECT_GT(real0.tv_sec, 1600000000);  // a wall clock, in seconds since the epoch
  struct timespec64 slept = timespec64_sub(real1, real0);
  EXPECT_GE(timespec64_to_ns(&slept), 3 * NSEC_PER_SEC);
  EXPECT_GE(mono1 - mono0, u64(3 * NSEC_PER_SEC));
  // Read last, so even cut to whole seconds it cannot be behind real1.
  EXPECT_GE(ktime_get_real_seconds(), real1.tv_sec);
}

TEST(Timekeeping, Timespec64SubNormalises) {
  struct Case {
    struct timespec64 lhs, rhs, diff;
  };
  // In the second case 100 - 200 gives -100 ns, so one second is borrowed: 999999900 ns and 1 - 0
  // - 1 = 0 s. In the fourth, -1 ns becomes 999999999 and the seconds -2, which together are still
  // -1000000001 ns.
  const Case cases[] = {
      {{10, 500}, {3, 200}, {7, 300}},
      {{1, 100}, {0, 200}, {0, 999999900}},  // borrows a second
      {{5, 0}, {3, 500000000}, {1, 500000000}},
      {{0, 0}, {1, 1}, {-2, 999999999}},  // negative: nanoseconds stay in range
      {{7, 999999999}, {7, 999999999}, {0, 0}},
  };
  for (const auto& c : cases) {
    struct timespec64 d = timespec64_sub(c.lhs, c.rhs);
    EXPECT_EQ(d.tv_sec, c.diff.tv_sec) << c.lhs.tv_sec << "." << c.lhs.tv_nsec;
    EXPECT_EQ(d.tv_nsec, c.diff.tv_nsec) << c.lhs.tv_sec << "." << c.lhs.tv_nsec;
  }
}

}  // namespace

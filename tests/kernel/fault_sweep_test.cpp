// The countdown sweep itself: it runs every call's failure, and catches a failure swallowed
// without a word, a leak on a failure path, and a bug report, naming the run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <sim/bugs.h>

#include "support/fault_sweep.h"

namespace {

using testing_support::sweep;
using testing_support::SweepRun;
using testing_support::with_verdict;

// Two allocations, each failure logged and unwound.
std::string careful(SweepRun&) {
  void* a = kmalloc(16, GFP_KERNEL);
  if (!a) {
    pr_err("vsk: ERROR: no a\n");
    return "no a";
  }
  void* b = kmalloc(16, GFP_KERNEL);
  if (!b) pr_err("vsk: ERROR: no b\n");
  kfree(b);
  kfree(a);
  return b ? "ab" : "a";
}

// Gives up on the second allocation without a word.
std::string silent(SweepRun&) {
  void* a = kmalloc(16, GFP_KERNEL);
  void* b = a ? kmalloc(16, GFP_KERNEL) : nullptr;
  if (!a) pr_err("vsk: ERROR: no a\n");
  kfree(b);
  kfree(a);
  return b ? "ab" : "gave up";
}

// Forgets the first allocation when the second fails (kept here for the test to free).
void* forgotten = nullptr;
std::string leaky(SweepRun&) {
  void* a = kmalloc(16, GFP_KERNEL);
  if (!a) {
    pr_err("vsk: ERROR: no a\n");
    return "no a";
  }
  void* b = kmalloc(16, GFP_KERNEL);
  if (!b) {
    pr_err("vsk: ERROR: no b\n");
    forgotten = a;
    return "no b";
  }
  kfree(b);
  kfree(a);
  return "ab";
}

// Tries twice: one failure changes nothing.
std::string retrying(SweepRun&) {
  void* a = kmalloc(16, GFP_KERNEL);
  if (!a) a = kmalloc(16, GFP_KERNEL);
  kfree(a);
  return a ? "a" : "none";
}

// Sleeps in atomic context when its allocation failed.
std::string buggy(SweepRun&) {
  void* a = kmalloc(16, GFP_KERNEL);
  if (!a) {
    pr_err("vsk: ERROR: no a\n");
    spinlock_t lock;
    spin_lock_init(&lock);
    spin_lock(&lock);
    might_sleep();
    spin_unlock(&lock);
  }
  kfree(a);
  return a ? "a" : "none";
}

// Makes one call in its first run and three in every later one.
int growing_runs = 0;
std::string growing(SweepRun&) {
  int n = growing_runs++ ? 3 : 1;
  for (int i = 0; i < n; ++i) {
    void* p = kmalloc(16, GFP_KERNEL);
    if (!p) pr_err("vsk: ERROR: no memory\n");
    kfree(p);
  }
  return "done";
}

TEST(FaultSweepHarness, RunsEveryCallUntilACleanRun) {
  auto outcomes = sweep("kmalloc", careful);
  ASSERT_EQ(outcomes.size(), 4u);  // clean, each of the two calls, past the last
  EXPECT_EQ(outcomes[0].result, "ab");
  EXPECT_EQ(outcomes[1].result, "no a");
  EXPECT_EQ(outcomes[1].errors, "vsk: ERROR: no a\n");
  EXPECT_EQ(outcomes[2].result, "a");
  EXPECT_EQ(outcomes[2].site, "kmalloc");
  EXPECT_EQ(outcomes[3].site, "");
  EXPECT_EQ(with_verdict(outcomes, "logged").size(), 2u);
  EXPECT_EQ(sweep("copy_to_user", careful).size(), 2u);  // no such call: clean, and N=1 clean
}

TEST(FaultSweepHarness, AbsorbedFailuresLeaveTheCleanResult) {
  auto outcomes = sweep("*", retrying);
  ASSERT_EQ(outcomes.size(), 3u);  // the retry is the second call only when the first failed
  EXPECT_EQ(outcomes[1].verdict, "absorbed");
  EXPECT_EQ(outcomes[1].result, "a");
}

TEST(FaultSweepHarness, CatchesASilentFailure) {
  EXPECT_NONFATAL_FAILURE(sweep("kmalloc", silent),
                          "kmalloc N=2: the failed kmalloc call left no error line");
}

TEST(FaultSweepHarness, CatchesALeakOnAFailurePath) {
  EXPECT_NONFATAL_FAILURE(sweep("*", leaky), "* N=2 (kmalloc) leaked");
  kfree(forgotten);
}

TEST(FaultSweepHarness, CatchesABugReport) {
  EXPECT_NONFATAL_FAILURE(sweep("kmalloc", buggy), "kmalloc N=1 (kmalloc): kernel sleep-in-atomic");
}

TEST(FaultSweepHarness, CatchesAScenarioThatChangesFromRunToRun) {
  EXPECT_NONFATAL_FAILURE(sweep("kmalloc", growing), "kmalloc: calls differ from run to run");
}

TEST(FaultSweepHarness, ACallerOrATolerancePassesWithoutALine) {
  auto saw = [](SweepRun& run) {
    void* a = kmalloc(16, GFP_KERNEL);
    if (!a) run.caller_saw("-ENOMEM");
    kfree(a);
    return std::string(a ? "a" : "none");
  };
  EXPECT_EQ(with_verdict(sweep("kmalloc", saw), "caller saw: -ENOMEM").size(), 1u);
  auto tolerant = [](SweepRun& run) {
    void* a = kmalloc(16, GFP_KERNEL);
    if (!a) run.tolerate("optional");
    kfree(a);
    return std::string(a ? "a" : "none");
  };
  EXPECT_EQ(with_verdict(sweep("kmalloc", tolerant), "tolerated: optional").size(), 1u);
}

}  // namespace

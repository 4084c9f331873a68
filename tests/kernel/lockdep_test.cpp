// Lock-order validation: inversions and recursion are reported from what was observed, before
// anything deadlocks; orders that are only ever seen one way, trylocks and semaphores used as
// signals are not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <sim/bugs.h>
#include <sim/clock.h>
#include <sim/lockdep.h>
#include <sim/task.h>

namespace {

using testing::HasSubstr;

// Runs `fn` as a new task on its own host thread, and waits for it.
void as_task(const char* comm, const std::function<void()>& fn) {
  sim::TaskThread t(sim::create_process(comm), fn);
}

std::vector<std::string> lockdep_reports() {
  std::vector<std::string> out;
  for (auto& bug : sim::take_bug_reports()) {
    EXPECT_EQ(bug.kind, "lockdep") << bug.text;
    out.push_back(bug.text);
  }
  return out;
}

// One lock of each kind the validator follows, each its own class.
struct Locks {
  DEFINE_SPINLOCK(spin_alpha);
  DEFINE_SPINLOCK(spin_beta);
  DEFINE_MUTEX(mutex_alpha);
  DEFINE_MUTEX(mutex_beta);
  DEFINE_SEMAPHORE(sem_alpha);
  DECLARE_RWSEM(rwsem_beta);
};

struct Kind {
  const char* name;  // the class name: the lock's definition
  std::function<void(Locks&)> lock;
  std::function<void(Locks&)> unlock;
};

const Kind kSpinAlpha{"spin_alpha", [](Locks& l) { spin_lock(&l.spin_alpha); },
                      [](Locks& l) { spin_unlock(&l.spin_alpha); }};
const Kind kSpinBeta{"spin_beta", [](Locks& l) { spin_lock_irq(&l.spin_beta); },
                     [](Locks& l) { spin_unlock_irq(&l.spin_beta); }};
const Kind kMutexAlpha{"mutex_alpha", [](Locks& l) { mutex_lock(&l.mutex_alpha); },
                       [](Locks& l) { mutex_unlock(&l.mutex_alpha); }};
const Kind kMutexBeta{"mutex_beta", [](Locks& l) { mutex_lock(&l.mutex_beta); },
                      [](Locks& l) { mutex_unlock(&l.mutex_beta); }};
const Kind kSemAlpha{"sem_alpha", [](Locks& l) { down(&l.sem_alpha); },
                     [](Locks& l) { up(&l.sem_alpha); }};
const Kind kReadBeta{"rwsem_beta", [](Locks& l) { down_read(&l.rwsem_beta); },
                     [](Locks& l) { up_read(&l.rwsem_beta); }};
const Kind kWriteBeta{"rwsem_beta", [](Locks& l) { down_write(&l.rwsem_beta); },
                      [](Locks& l) { up_write(&l.rwsem_beta); }};

struct PairCase {
  Kind outer;  // taken first by the first task, second by the other
  Kind inner;
};

const PairCase kPairs[] = {
    {kSpinAlpha, kSpinBeta}, {kMutexAlpha, kMutexBeta}, {kSemAlpha, kMutexBeta},
    {kSemAlpha, kReadBeta},  {kMutexAlpha, kWriteBeta},
};

void nest(Locks& l, const Kind& outer, const Kind& inner) {
  outer.lock(l);
  inner.lock(l);
  inner.unlock(l);
  outer.unlock(l);
}

void nest_spin(spinlock_t* outer, spinlock_t* inner) {
  spin_lock(outer);
  spin_lock(inner);
  spin_unlock(inner);
  spin_unlock(outer);
}

TEST(Lockdep, InversionAcrossTwoTasksIsReportedWithBothOrders) {
  for (const auto& c : kPairs) {
    SCOPED_TRACE(std::string(c.outer.name) + " / " + c.inner.name);
    sim::lockdep::reset();
    // Orders are learned per class: the other task inverts them on other locks of the same
    // classes, which could deadlock against a third task on the first ones.
    Locks first, second;
    as_task("first", [&] { nest(first, c.outer, c.inner); });
    EXPECT_TRUE(sim::lockdep::has_dependency(c.outer.name, c.inner.name));
    EXPECT_TRUE(lockdep_reports().empty());

    as_task("second", [&] { nest(second, c.inner, c.outer); });
    auto reports = lockdep_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], HasSubstr("circular locking dependency"));
    EXPECT_THAT(reports[0], HasSubstr("second/"));
    // The order being added, and the recorded one it inverts.
    EXPECT_THAT(reports[0], HasSubstr(std::string(c.inner.name) + " -> " + c.outer.name));
    EXPECT_THAT(reports[0], HasSubstr(std::string(c.outer.name) + " -> " + c.inner.name));
    EXPECT_FALSE(sim::lockdep::has_dependency(c.inner.name, c.outer.name));

    // Reported once per pair, not at every repetition.
    as_task("second", [&] { nest(second, c.inner, c.outer); });
    EXPECT_TRUE(lockdep_reports().empty());
  }
}

TEST(Lockdep, LongerCycleNamesTheWholeChain) {
  struct Chain {
    DEFINE_SPINLOCK(first_lock);
    DEFINE_SPINLOCK(second_lock);
    DEFINE_SPINLOCK(third_lock);
  };
  Chain a, b, c;
  as_task("a", [&] { nest_spin(&a.first_lock, &a.second_lock); });
  as_task("b", [&] { nest_spin(&b.second_lock, &b.third_lock); });
  EXPECT_TRUE(lockdep_reports().empty());
  EXPECT_FALSE(sim::lockdep::has_dependency("first_lock", "third_lock"));  // edges, not paths

  as_task("c", [&] { nest_spin(&c.third_lock, &c.first_lock); });
  auto reports = lockdep_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr("new order: third_lock -> first_lock"));
  EXPECT_THAT(reports[0], HasSubstr("first_lock -> second_lock -> third_lock"));
}

TEST(Lockdep, OneConsistentOrderIsNeverReported) {
  DEFINE_SPINLOCK(outer_lock);
  DEFINE_MUTEX(middle_lock);
  DEFINE_SPINLOCK(inner_lock);
  DEFINE_MUTEX(top_lock);
  struct mutex* middle = &middle_lock;
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      // Every subset of top -> middle -> outer -> inner, in that order.
      mutex_lock(&top_lock);
      mutex_lock(middle);
      spin_lock(&outer_lock);
      spin_lock(&inner_lock);
      spin_unlock(&inner_lock);
      spin_unlock(&outer_lock);
      mutex_unlock(middle);
      spin_lock(&inner_lock);
      spin_unlock(&inner_lock);
      mutex_unlock(&top_lock);
      // Released out of order.
      spin_lock(&outer_lock);
      spin_lock(&inner_lock);
      spin_unlock(&outer_lock);
      spin_unlock(&inner_lock);
    }
  };
  {
    std::vector<sim::TaskThread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(sim::create_process("worker"), worker);
  }
  EXPECT_TRUE(lockdep_reports().empty());
  EXPECT_TRUE(sim::lockdep::has_dependency("top_lock", "middle_lock"));
  EXPECT_TRUE(sim::lockdep::has_dependency("middle_lock", "outer_lock"));
  EXPECT_TRUE(sim::lockdep::has_dependency("top_lock", "inner_lock"));
  EXPECT_FALSE(sim::lockdep::has_dependency("inner_lock", "outer_lock"));
  EXPECT_EQ(sim::lockdep::held_count(), 0);
}

TEST(Lockdep, TrylocksAddNoDependency) {
  struct Case {
    const char* name;
    std::function<bool(Locks&)> trylock;
    std::function<void(Locks&)> unlock;
  };
  const Case cases[] = {
      {"spin_beta", [](Locks& l) { return spin_trylock(&l.spin_beta) == 1; },
       [](Locks& l) { spin_unlock(&l.spin_beta); }},
      {"mutex_beta", [](Locks& l) { return mutex_trylock(&l.mutex_beta) == 1; },
       [](Locks& l) { mutex_unlock(&l.mutex_beta); }},
      {"sem_alpha", [](Locks& l) { return down_trylock(&l.sem_alpha) == 0; },
       [](Locks& l) { up(&l.sem_alpha); }},
      {"rwsem_beta", [](Locks& l) { return down_read_trylock(&l.rwsem_beta) == 1; },
       [](Locks& l) { up_read(&l.rwsem_beta); }},
      {"rwsem_beta", [](Locks& l) { return down_write_trylock(&l.rwsem_beta) == 1; },
       [](Locks& l) { up_write(&l.rwsem_beta); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::lockdep::reset();
    Locks l;
    as_task("tries", [&] {
      mutex_lock(&l.mutex_alpha);
      ASSERT_TRUE(c.trylock(l));
      EXPECT_EQ(sim::lockdep::held_count(), 2);  // held all the same
      // What is taken under the trylocked lock does depend on it.
      spin_lock(&l.spin_alpha);
      spin_unlock(&l.spin_alpha);
      c.unlock(l);
      mutex_unlock(&l.mutex_alpha);
    });
    EXPECT_FALSE(sim::lockdep::has_dependency("mutex_alpha", c.name));
    EXPECT_TRUE(sim::lockdep::has_dependency(c.name, "spin_alpha"));
    EXPECT_TRUE(lockdep_reports().empty());
  }
}

TEST(Lockdep, RecursiveSleepingLockIsReported) {
  sim::clock::ScaleScope fast(1000);
  struct semaphore one;
  sema_init(&one, 1);
  DECLARE_RWSEM(shared_rw);
  as_task("again", [&] {
    down(&one);
    // A lock: nobody else will up it. Reported once the wait gives up.
    EXPECT_EQ(down_timeout(&one, 20), -ETIME);
    up(&one);

    down_read(&shared_rw);
    down_read(&shared_rw);  // would wait behind any writer that queued in between
    up_read(&shared_rw);
    up_read(&shared_rw);
    EXPECT_EQ(sim::lockdep::held_count(), 0);
  });
  auto reports = lockdep_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[0], HasSubstr("recursive locking of semaphore &one by again/"));
  EXPECT_THAT(reports[1], HasSubstr("recursive locking of shared_rw by again/"));
}

// Same init site, different instances: nesting them needs an order the class cannot show.
TEST(Lockdep, NestingTwoLocksOfOneClassIsReported) {
  struct item {
    spinlock_t lock;
  };
  auto init_item = [](item* it) { spin_lock_init(&it->lock); };
  item one, two;
  init_item(&one);
  init_item(&two);
  as_task("nests", [&] {
    spin_lock(&one.lock);
    spin_lock(&two.lock);
    spin_unlock(&two.lock);
    spin_unlock(&one.lock);
  });
  auto reports = lockdep_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr("possible recursive locking: nests/"));
  EXPECT_THAT(reports[0], HasSubstr("&it->lock"));
}

// A count-1 semaphore upped by another task than its taker is a signal: the taker no longer
// holds it, and its later downs are neither recursion nor dependencies.
TEST(Lockdep, SemaphoreReleasedByAnotherTaskIsNotReported) {
  struct semaphore handoff;
  sema_init(&handoff, 1);
  DEFINE_SPINLOCK(after_lock);
  struct semaphore taken, go;
  sema_init(&taken, 0);
  sema_init(&go, 0);
  {
    sim::TaskThread taker(sim::create_process("taker"), [&] {
      down(&handoff);
      EXPECT_EQ(sim::lockdep::held_count(), 1);
      up(&taken);
      down(&go);  // the other task ups handoff meanwhile
      EXPECT_EQ(sim::lockdep::held_count(), 0);
      spin_lock(&after_lock);
      spin_unlock(&after_lock);
      down(&handoff);  // not recursive: the other task gave it back
      up(&handoff);
    });
    sim::TaskThread giver(sim::create_process("giver"), [&] {
      down(&taken);
      up(&handoff);
      up(&go);
    });
  }
  EXPECT_TRUE(lockdep_reports().empty());
  EXPECT_FALSE(sim::lockdep::has_dependency("&handoff", "after_lock"));
}

TEST(Lockdep, ResetForgetsTheLearnedOrder) {
  struct Pair {
    DEFINE_SPINLOCK(left_lock);
    DEFINE_SPINLOCK(right_lock);
  };
  Pair before, after, disabled;
  as_task("before", [&] { nest_spin(&before.left_lock, &before.right_lock); });
  ASSERT_TRUE(sim::lockdep::has_dependency("left_lock", "right_lock"));
  sim::lockdep::reset();
  EXPECT_FALSE(sim::lockdep::has_dependency("left_lock", "right_lock"));
  as_task("after", [&] { nest_spin(&after.right_lock, &after.left_lock); });
  EXPECT_TRUE(lockdep_reports().empty());
  EXPECT_TRUE(sim::lockdep::has_dependency("right_lock", "left_lock"));

  sim::lockdep::set_enabled(false);
  as_task("disabled", [&] { nest_spin(&disabled.left_lock, &disabled.right_lock); });
  sim::lockdep::set_enabled(true);
  EXPECT_TRUE(lockdep_reports().empty());
  EXPECT_FALSE(sim::lockdep::has_dependency("left_lock", "right_lock"));
}

}  // namespace

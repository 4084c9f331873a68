// Assertions that the calling task holds a lock: lockdep_assert_held() for spin locks, mutexes
// and rwsems, sema_is_held() for semaphores taken as locks. A lock held by another task, or
// already released, is not held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <sim/bugs.h>
#include <sim/lockdep.h>
#include <sim/task.h>

namespace {

using testing::HasSubstr;

// Checks held-lock assertions by running a table of lock kinds through the same steps: assert
// without the lock, take it, assert again, release it. Each round builds fresh locks, and the
// outcome is read as the number of WARNING reports gathered since the last collection. Later tests
// change the asserting task or use cases where no single holder is known.
struct Locks {
  DEFINE_SPINLOCK(spin);
  DEFINE_MUTEX(mtx);
  DECLARE_RWSEM(rw);
  DEFINE_SEMAPHORE(sem);
};

struct Kind {
  const char* name;
  std::function<void(Locks&)> lock;
  std::function<void(Locks&)> unlock;
  std::function<void(Locks&)> assert_held;  // the assertion for this kind of lock
};

// Shared by the lock and unlock callbacks of the irqsave row, since the flags saved on locking
// must reach the matching restore. One variable is enough because the tests hold that lock once at
// a time.
unsigned long irq_flags;

// The semaphore rows wrap sema_is_held() in WARN_ON because it only returns a value; a failure
// then yields the same kind of report as lockdep_assert_held().
const Kind kKinds[] = {
    {"spin_lock", [](Locks& l) { spin_lock(&l.spin); }, [](Locks& l) { spin_unlock(&l.spin); },
     [](Locks& l) { lockdep_assert_held(&l.spin); }},
    {"spin_lock_irqsave", [](Locks& l) { spin_lock_irqsave(&l.spin, irq_flags); },
     [](Locks& l) { spin_unlock_irqrestore(&l.spin, irq_flags); },
     [](Locks& l) { lockdep_assert_held(&l.spin); }},
    {"spin_trylock", [](Locks& l) { ASSERT_TRUE(spin_trylock(&l.spin)); },
     [](Locks& l) { spin_unlock(&l.spin); }, [](Locks& l) { lockdep_assert_held(&l.spin); }},
    {"mutex_lock", [](Locks& l) { mutex_lock(&l.mtx); }, [](Locks& l) { mutex_unlock(&l.mtx); },
     [](Locks& l) { lockdep_assert_held(&l.mtx); }},
    {"mutex_trylock", [](Locks& l) { ASSERT_TRUE(mutex_trylock(&l.mtx)); },
     [](Locks& l) { mutex_unlock(&l.mtx); }, [](Locks& l) { lockdep_assert_held(&l.mtx); }},
    {"down_read", [](Locks& l) { down_read(&l.rw); }, [](Locks& l) { up_read(&l.rw); },
     [](Locks& l) { lockdep_assert_held(&l.rw); }},
    {"down_write", [](Locks& l) { down_write(&l.rw); }, [](Locks& l) { up_write(&l.rw); },
     [](Locks& l) { lockdep_assert_held(&l.rw); }},
    {"down", [](Locks& l) { down(&l.sem); }, [](Locks& l) { up(&l.sem); },
     [](Locks& l) { WARN_ON(!sema_is_held(&l.sem)); }},
    {"down_trylock", [](Locks& l) { ASSERT_EQ(down_trylock(&l.sem), 0); },
     [](Locks& l) { up(&l.sem); }, [](Locks& l) { WARN_ON(!sema_is_held(&l.sem)); }},
};

// Takes the pending reports, so each call covers only what happened since the previous one.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (auto& bug : sim::take_bug_reports()) {
    EXPECT_EQ(bug.kind, "WARNING") << bug.text;
    out.push_back(bug.text);
  }
  return out;
}

TEST(LockHeld, HeldLockPassesAndMissingOneIsReported) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Locks l;
    // Declared after l, so the thread is destroyed, and waited for, before the locks its body
    // refers to.
    sim::TaskThread t(sim::create_process("holder"), [&] {
      k.assert_held(l);
      auto before = warnings();
      // A failed ASSERT here returns from the lambda only; the loop goes on to the next kind.
      ASSERT_EQ(before.size(), 1u);
      EXPECT_THAT(before[0], HasSubstr("WARN_ON("));

      k.lock(l);
      k.assert_held(l);
      EXPECT_TRUE(warnings().empty());
      k.unlock(l);

      // Releasing must clear the record of the holder, so the same assertion warns again.
      k.assert_held(l);
      EXPECT_EQ(warnings().size(), 1u);
    });
  }
}

// Held means held by the asserting task, also when both run on one host thread.
TEST(LockHeld, LockOfAnotherTaskIsNotHeld) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Locks l;
    task_struct* owner = sim::create_process("owner");
    task_struct* other = sim::create_process("other");
    {
      // CurrentScope changes the current task without changing the host thread, so a check based
      // on the thread would wrongly accept the other task.
      sim::CurrentScope as(owner);
      k.lock(l);
    }
    {
      sim::CurrentScope as(other);
      k.assert_held(l);
    }
    EXPECT_EQ(warnings().size(), 1u);
    {
      // The lock is still the owner's, so its assertion adds no warning, and the owner is also the
      // one to release it.
      sim::CurrentScope as(owner);
      k.assert_held(l);
      EXPECT_TRUE(warnings().empty());
      k.unlock(l);
    }
  }
}

// Where nothing is known nothing is reported: the validator switched off, a semaphore used as a
// signal, a semaphore that counts more than one holder.
TEST(LockHeld, UnknownHoldersAreNotReported) {
  Locks l;
  sim::lockdep::set_enabled(false);
  lockdep_assert_held(&l.spin);
  lockdep_assert_held(&l.mtx);
  EXPECT_TRUE(sema_is_held(&l.sem));
  // Switched back on before the checks below, which need the validator running.
  sim::lockdep::set_enabled(true);
  EXPECT_EQ(warnings().size(), 0u);

  struct semaphore signal, taken, given;
  sema_init(&signal, 1);
  sema_init(&taken, 0);
  sema_init(&given, 0);
  {
    sim::TaskThread taker(sim::create_process("taker"), [&] {
      down(&signal);
      up(&taken);
      // Keeps the taker alive until the giver has upped signal, so the release comes from another
      // task while the taker still exists.
      down(&given);
    });
    sim::TaskThread giver(sim::create_process("giver"), [&] {
      down(&taken);
      up(&signal);
      up(&given);
    });
  }
  // The count is back at 1 and no task has it, yet the answer is true: an up by a task other than
  // the taker marks it as a signal.
  EXPECT_TRUE(sema_is_held(&signal));

  struct semaphore pool;
  // With a count of 2 there is no single holder to check against.
  sema_init(&pool, 2);
  EXPECT_TRUE(sema_is_held(&pool));
  EXPECT_TRUE(warnings().empty());
}

}  // namespace

/*
 * Implements a fair reader-writer sleeping lock with one signed count and one queue, both guarded
 * by sem->lock. A task takes the lock at once only if the count allows it and nobody is queued;
 * otherwise it sleeps until a release passes the lock on through grant_waiters(). The granter
 * updates the count on the waiter's behalf, so a woken task already holds the lock.
 */
#include <linux/rwsem.h>

#include <linux/jiffies.h>
#include <linux/sched.h>
#include <sim/bugs.h>

#include "lock_waiter.h"

namespace {

// Other values of count: 0 is free, and a positive number is how many readers hold it.
constexpr long kWriterHolds = -1;

// Caller holds sem->lock. Grants from the head of the queue: one writer when the semaphore is
// free, or the run of readers up to the next writer when no writer holds it.
void grant_waiters(struct rw_semaphore* sem) {
  // With R R W R queued and count 0, both leading readers are granted (count 2) and the loop stops
  // at W. The second up_read brings count back to 0 and W gets it (count -1); the last R waits for
  // up_write.
  while (!list_empty(&sem->wait_list)) {
    auto* w = list_first_entry(&sem->wait_list, sim::LockWaiter, list);
    if (w->writer) {
      if (sem->count == 0) {
        sem->count = kWriterHolds;
        sim::grant(w);
      }
      return;
    }
    if (sem->count == kWriterHolds) return;
    ++sem->count;
    sim::grant(w);
  }
}

void down_common(struct rw_semaphore* sem, bool writer) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  bool free_now = writer ? sem->count == 0 : sem->count >= 0;
  // The queue test keeps new readers from slipping past a waiting writer and starving it while
  // other readers hold the lock.
  if (free_now && list_empty(&sem->wait_list)) {
    sem->count = writer ? kWriterHolds : sem->count + 1;
  } else {
    // May live on this stack: the granter touches it only under sem->lock, which the wait retakes
    // before it returns.
    sim::LockWaiter w{{}, current, false, writer};
    list_add_tail(&w.list, &sem->wait_list);
    sim::wait_for_grant(&sem->lock, &flags, &w, false, sim::JiffyDeadline(MAX_SCHEDULE_TIMEOUT));
  }
  spin_unlock_irqrestore(&sem->lock, flags);
}

int trylock_common(struct rw_semaphore* sem, bool writer) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  bool free_now = writer ? sem->count == 0 : sem->count >= 0;
  bool got = free_now && list_empty(&sem->wait_list);
  if (got) sem->count = writer ? kWriterHolds : sem->count + 1;
  spin_unlock_irqrestore(&sem->lock, flags);
  return got ? 1 : 0;
}

void up_common(struct rw_semaphore* sem, bool writer) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  bool held = writer ? sem->count == kWriterHolds : sem->count > 0;
  // A mismatched release leaves the count alone, so the real holders can still release.
  if (!held) {
    spin_unlock_irqrestore(&sem->lock, flags);
    sim::report_bug("lock", "%s of rw_semaphore %p that is not held that way",
                    writer ? "up_write" : "up_read", (void*)sem);
    return;
  }
  sem->count = writer ? 0 : sem->count - 1;
  grant_waiters(sem);
  spin_unlock_irqrestore(&sem->lock, flags);
}

}  // namespace

void __init_rwsem(struct rw_semaphore* sem, const char* name) {
  spin_lock_init(&sem->lock);
  sem->count = 0;
  INIT_LIST_HEAD(&sem->wait_list);
  lockdep_init_map(&sem->dep_map, name);
}

// A second read by a holder is validated like any other acquisition: it queues behind a waiting
// writer, which waits for the first read.
void down_read(struct rw_semaphore* sem) {
  might_sleep();
  lock_acquire(&sem->dep_map, LOCKDEP_NONE);
  down_common(sem, false);
}

void down_write(struct rw_semaphore* sem) {
  might_sleep();
  lock_acquire(&sem->dep_map, LOCKDEP_NONE);
  down_common(sem, true);
}

int down_read_trylock(struct rw_semaphore* sem) {
  if (!trylock_common(sem, false)) return 0;
  // Declared only after success, so a failed try leaves nothing to release.
  lock_acquire(&sem->dep_map, LOCKDEP_TRYLOCK);
  return 1;
}
int down_write_trylock(struct rw_semaphore* sem) {
  if (!trylock_common(sem, true)) return 0;
  lock_acquire(&sem->dep_map, LOCKDEP_TRYLOCK);
  return 1;
}
void up_read(struct rw_semaphore* sem) {
  lock_release(&sem->dep_map);
  up_common(sem, false);
}
void up_write(struct rw_semaphore* sem) {
  lock_release(&sem->dep_map);
  up_common(sem, true);
}

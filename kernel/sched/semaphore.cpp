/*
 * Implements the counting semaphore and ties it to lock validation. The count, the queue and
 * dep_holder change under sem->lock; a release either raises the count or passes its unit to the
 * first waiter. Validation treats the semaphore as a lock until a task other than the recorded
 * taker ups it. From then on dep_signal is set and validated() turns the checks off, because the
 * semaphore is being used as a signal between tasks.
 */
#include <linux/semaphore.h>

#include <linux/jiffies.h>
#include <linux/sched.h>
#include <sim/bugs.h>

#include "lock_waiter.h"
#include "semaphore_internal.h"

namespace sim {

int semaphore_down(struct semaphore* sem, bool interruptible, long timeout,
                   struct lockdep_holder* holder) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  int ret = 0;
  // No queue test is needed: up() raises the count only when nobody waits, and tasks queue only at
  // count 0, so a positive count means an empty queue.
  if (sem->count > 0) {
    --sem->count;
  } else {
    sim::LockWaiter w{{}, current, false, false};
    list_add_tail(&w.list, &sem->wait_list);
    // A grant hands the count over directly: it is not incremented and decremented again.
    ret = sim::wait_for_grant(&sem->lock, &flags, &w, interruptible, sim::JiffyDeadline(timeout));
  }
  // Recorded before the lock is dropped, so that a later up() finds who took the unit.
  if (ret == 0 && holder) sem->dep_holder = holder;
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

}  // namespace sim

namespace {

bool validated(const struct semaphore* sem) {
  return sem->dep_map.name && !__atomic_load_n(&sem->dep_signal, __ATOMIC_ACQUIRE);
}

// A second down by the task that took it is a deadlock when the semaphore is a lock, and a wait
// for a signal when another task ups it; only the outcome tells. So it is reported when the wait
// ends without the semaphore: on a timeout or a signal.
int down_validated(struct semaphore* sem, bool interruptible, long timeout) {
  if (!validated(sem)) return sim::semaphore_down(sem, interruptible, timeout);
  bool again = lock_acquire(&sem->dep_map, LOCKDEP_SELF_OK);
  int ret = sim::semaphore_down(sem, interruptible, timeout, lockdep_current_holder());
  // Nothing is released on this path, even after a failed wait: the task's earlier acquisition
  // still stands.
  if (again) {
    if (ret != 0 && validated(sem)) {
      task_struct* t = current;
      sim::report_bug("lockdep",
                      "recursive locking of semaphore %s by %s/%d: it waited for itself until "
                      "%s",
                      sem->dep_map.name, t->comm, t->pid,
                      ret == -ETIME ? "the timeout" : "a signal");
    }
    return ret;
  }
  // Takes back the acquisition declared above if the wait failed, or if the semaphore turned out
  // to be a signal in the meantime.
  if (ret != 0 || !validated(sem)) lock_release(&sem->dep_map);
  return ret;
}

}  // namespace

void __sema_init(struct semaphore* sem, int val, const char* name) {
  spin_lock_init(&sem->lock);
  sem->count = static_cast<unsigned int>(val);
  INIT_LIST_HEAD(&sem->wait_list);
  lockdep_init_map(&sem->dep_map, name);
  sem->dep_holder = nullptr;
  sem->dep_signal = 0;
}

void down(struct semaphore* sem) {
  might_sleep();
  down_validated(sem, false, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore* sem) {
  might_sleep();
  return down_validated(sem, true, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore* sem, long timeout) {
  might_sleep();
  return down_validated(sem, false, timeout);
}

int down_trylock(struct semaphore* sem) {
  // Read once, so that recording the taker and declaring the acquisition agree even if dep_signal
  // is set in between.
  bool check = validated(sem);
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  bool got = sem->count > 0;
  if (got) {
    --sem->count;
    if (check) sem->dep_holder = lockdep_current_holder();
  }
  spin_unlock_irqrestore(&sem->lock, flags);
  if (got && check) lock_acquire(&sem->dep_map, LOCKDEP_TRYLOCK);
  return got ? 0 : 1;
}

int sema_is_held(const struct semaphore* sem) {
  // Without validation there is no record of holders, so the answer is 1 rather than a false
  // denial.
  if (!validated(sem)) return 1;
  return lock_is_held(&sem->dep_map);
}

void up(struct semaphore* sem) {
  bool check = validated(sem);
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  struct lockdep_holder* taker = sem->dep_holder;
  // Cleared before the grant; the waiter records itself once it has retaken the lock.
  sem->dep_holder = nullptr;
  if (list_empty(&sem->wait_list))
    ++sem->count;
  else
    sim::grant(list_first_entry(&sem->wait_list, sim::LockWaiter, list));
  spin_unlock_irqrestore(&sem->lock, flags);
  // A semaphore that starts at 0 and is first upped has no taker, so there is no acquisition to
  // end.
  if (!check || !taker) return;
  if (taker == lockdep_current_holder()) {
    lock_release(&sem->dep_map);
  } else {
    __atomic_store_n(&sem->dep_signal, 1, __ATOMIC_RELEASE);
    lock_release_for(taker, &sem->dep_map);
  }
}

/*
 * Builds a sleeping lock from a semaphore holding one unit, plus an owner field. The semaphore
 * decides who gets in. After init, the owner is written only by the task that has just got in or
 * is about to leave, and it serves the recursion check, the unlock check and mutex_is_locked().
 */
#include <linux/mutex.h>

#include <cstdio>
#include <cstdlib>

#include <linux/jiffies.h>
#include <linux/sched.h>
#include <sim/bugs.h>

#include "semaphore_internal.h"

namespace {

task_struct* owner_of(const struct mutex* lock) {
  return __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE);
}

void set_owner(struct mutex* lock, task_struct* task) {
  __atomic_store_n(&lock->owner, task, __ATOMIC_RELEASE);
}

// The task would wait for itself forever.
void check_not_recursive(struct mutex* lock) {
  task_struct* me = current;
  // Needs no lock: only the task itself stores itself as owner, so a match cannot be stale.
  if (owner_of(lock) != me) return;
  sim::report_bug("lock", "recursive locking of mutex %p by %s/%d: deadlock", (void*)lock, me->comm,
                  me->pid);
  std::fprintf(stderr, "aborting: this task would wait for itself forever\n");
  std::abort();
}

}  // namespace

void __mutex_init(struct mutex* lock, const char* name) {
  __sema_init(&lock->sem, 1, nullptr);
  set_owner(lock, nullptr);
  lockdep_init_map(&lock->dep_map, name);
}

void mutex_lock(struct mutex* lock) {
  might_sleep();
  check_not_recursive(lock);
  lock_acquire(&lock->dep_map, LOCKDEP_NONE);
  sim::semaphore_down(&lock->sem, false, MAX_SCHEDULE_TIMEOUT);
  set_owner(lock, current);
}

int mutex_lock_interruptible(struct mutex* lock) {
  might_sleep();
  check_not_recursive(lock);
  lock_acquire(&lock->dep_map, LOCKDEP_NONE);
  if (sim::semaphore_down(&lock->sem, true, MAX_SCHEDULE_TIMEOUT)) {
    // The acquisition was declared before the wait, so a wait cut short by a signal has to take it
    // back.
    lock_release(&lock->dep_map);
    return -EINTR;
  }
  set_owner(lock, current);
  return 0;
}

int mutex_trylock(struct mutex* lock) {
  // down_trylock() answers 0 on success, the reverse of this function.
  if (down_trylock(&lock->sem)) return 0;
  set_owner(lock, current);
  lock_acquire(&lock->dep_map, LOCKDEP_TRYLOCK);
  return 1;
}

void mutex_unlock(struct mutex* lock) {
  task_struct* me = current;
  task_struct* owner = owner_of(lock);
  if (owner != me) {
    // Left locked: the owner's own unlock still has to work.
    sim::report_bug("lock", "mutex %p unlocked by %s/%d, which does not hold it (owner: %s/%d)",
                    (void*)lock, me->comm, me->pid, owner ? owner->comm : "none",
                    owner ? owner->pid : 0);
    return;
  }
  lock_release(&lock->dep_map);
  // Cleared before up(), which may hand the semaphore straight to a waiter: a later clear could
  // wipe out the owner that waiter has set.
  set_owner(lock, nullptr);
  up(&lock->sem);
}

bool mutex_is_locked(struct mutex* lock) {
  return owner_of(lock) != nullptr;
}

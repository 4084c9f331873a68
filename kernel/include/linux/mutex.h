#pragma once
// Sleeping mutual-exclusion locks: a semaphore of count 1 that knows its owner. Plain data, valid
// after mutex_init() or DEFINE_MUTEX; never destroyed. Taking a mutex the task already holds, and
// unlocking one the task does not hold, are reported bugs.
#include <linux/semaphore.h>

struct task_struct;

struct mutex {
  struct semaphore sem;
  struct task_struct* owner;   // null when unlocked
  struct lockdep_map dep_map;  // validated here, not as a semaphore
};

#define __MUTEX_INITIALIZER(name) \
  { __SEMAPHORE_INITIALIZER_MAP((name).sem, 1, nullptr), nullptr, STATIC_LOCKDEP_MAP_INIT(#name) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void __mutex_init(struct mutex* lock, const char* name);
#define mutex_init(lock) __mutex_init((lock), #lock)
// May sleep. Ignores signals.
void mutex_lock(struct mutex* lock);
// May sleep. 0 once locked; -EINTR when a signal ended the wait.
int mutex_lock_interruptible(struct mutex* lock);
// Never sleeps. 1 when locked, 0 when not.
int mutex_trylock(struct mutex* lock);
// Caller holds the lock.
void mutex_unlock(struct mutex* lock);
bool mutex_is_locked(struct mutex* lock);

#pragma once
// Counting semaphores. Plain data, valid after sema_init() or the static initialiser; never
// destroyed. Waiters are served in arrival order. A semaphore initialised to 1 is taken as a
// lock and its order validated, until it is seen released by a task other than its taker (it is
// then a signal, not a lock).
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/spinlock.h>

struct semaphore {
  spinlock_t lock;
  unsigned int count;
  struct list_head wait_list;
  struct lockdep_map dep_map;
  struct lockdep_holder* dep_holder;  // thread that took it last, under `lock`
  int dep_signal;                     // released by another task: no longer validated
};

#define __SEMAPHORE_INITIALIZER_MAP(name, n, depname)                         \
  {                                                                           \
    __SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list), \
        STATIC_LOCKDEP_MAP_INIT(depname), nullptr, 0                          \
  }
#define __SEMAPHORE_INITIALIZER(name, n) \
  __SEMAPHORE_INITIALIZER_MAP(name, n, (n) == 1 ? #name : nullptr)
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

// `name` names the lock class; null: never validated.
void __sema_init(struct semaphore* sem, int val, const char* name);
#define sema_init(sem, val) __sema_init((sem), (val), (val) == 1 ? #sem : nullptr)
// May sleep. Ignores signals.
void down(struct semaphore* sem);
// May sleep. 0 once acquired; -EINTR when a signal ended the wait.
int down_interruptible(struct semaphore* sem);
// Never sleeps. 0 when acquired, 1 when not (the inverse of mutex_trylock).
int down_trylock(struct semaphore* sem);
// May sleep. 0 once acquired; -ETIME when `timeout` jiffies passed first. Ignores signals.
int down_timeout(struct semaphore* sem, long timeout);
// Never sleeps; callable from interrupt context.
void up(struct semaphore* sem);

// Stand-in extension: Linux semaphores carry no lock map, so nothing there can tell whether a task
// holds one. Here a semaphore taken as a lock knows its holder; code that asserts it tests for
// SEMAPHORE_HOLDER_KNOWN and checks nothing elsewhere.
#define SEMAPHORE_HOLDER_KNOWN 1
// 1 when the calling task holds `sem`; also 1 when that cannot be told (the validator is off, or
// `sem` is not validated as a lock: not initialised to 1, or seen used as a signal).
int sema_is_held(const struct semaphore* sem);

#pragma once
// Counting semaphores. Plain data, valid after sema_init() or the static initialiser; never
// destroyed. Waiters are served in arrival order.
#include <linux/list.h>
#include <linux/spinlock.h>

struct semaphore {
  spinlock_t lock;
  unsigned int count;
  struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
  { __SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void sema_init(struct semaphore* sem, int val);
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

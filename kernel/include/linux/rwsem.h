#pragma once
// Reader-writer semaphores: many readers or one writer. Plain data, valid after init_rwsem() or
// DECLARE_RWSEM; never destroyed. Waiters are served in arrival order, and a reader arriving while
// a writer waits queues behind it, so writers are not starved.
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/spinlock.h>

struct rw_semaphore {
  spinlock_t lock;
  long count;  // readers holding it; -1 while a writer holds it
  struct list_head wait_list;
  struct lockdep_map dep_map;
};

#define __RWSEM_INITIALIZER(name)                                           \
  {                                                                         \
    __SPIN_LOCK_UNLOCKED((name).lock), 0, LIST_HEAD_INIT((name).wait_list), \
        STATIC_LOCKDEP_MAP_INIT(#name)                                      \
  }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rw_semaphore* sem, const char* name);
#define init_rwsem(sem) __init_rwsem((sem), #sem)
// May sleep. Ignore signals.
void down_read(struct rw_semaphore* sem);
void down_write(struct rw_semaphore* sem);
// Never sleep. 1 when taken, 0 when not.
int down_read_trylock(struct rw_semaphore* sem);
int down_write_trylock(struct rw_semaphore* sem);
// Caller holds it for reading / writing.
void up_read(struct rw_semaphore* sem);
void up_write(struct rw_semaphore* sem);

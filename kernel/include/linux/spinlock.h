#pragma once
// Spin locks. Holding one makes the context atomic (might_sleep() then reports a bug). The
// stand-in also catches the two classic misuses: taking a lock the thread already holds, and a
// lock used from interrupt handlers that is elsewhere taken with interrupts on. Lock order is
// checked by the validator in <linux/lockdep.h>; the class is the name given at init.
#include <pthread.h>

#include <linux/lockdep.h>

typedef struct spinlock {
  pthread_mutex_t m;
  const void* owner;           // host thread holding it, for the recursion check
  struct lockdep_map dep_map;  // dep_map.name names the lock in reports
  unsigned int usage;          // lock-usage bits for the irq-safety check
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(lockname) \
  { PTHREAD_MUTEX_INITIALIZER, nullptr, STATIC_LOCKDEP_MAP_INIT(#lockname), 0 }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

void __spin_lock_init(spinlock_t* lock, const char* name);
#define spin_lock_init(lock) __spin_lock_init((lock), #lock)
void spin_lock(spinlock_t* lock);
void spin_unlock(spinlock_t* lock);
int spin_trylock(spinlock_t* lock);
void spin_lock_irq(spinlock_t* lock);
void spin_unlock_irq(spinlock_t* lock);
unsigned long _spin_lock_irqsave(spinlock_t* lock);
void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags)  \
  do {                                  \
    (flags) = _spin_lock_irqsave(lock); \
  } while (0)
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)
// True when the calling thread holds the lock.
bool spin_is_locked_by_me(const spinlock_t* lock);
#define assert_spin_locked(lock) BUG_ON(!spin_is_locked_by_me(lock))

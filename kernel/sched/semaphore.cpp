#include <linux/semaphore.h>

#include <linux/jiffies.h>
#include <linux/sched.h>

#include "lock_waiter.h"
#include "semaphore_internal.h"

namespace sim {

int semaphore_down(struct semaphore* sem, bool interruptible, long timeout) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (sem->count > 0) {
    --sem->count;
    spin_unlock_irqrestore(&sem->lock, flags);
    return 0;
  }
  sim::LockWaiter w{{}, current, false, false};
  list_add_tail(&w.list, &sem->wait_list);
  // A grant hands the count over directly: it is not incremented and decremented again.
  int ret = sim::wait_for_grant(&sem->lock, &flags, &w, interruptible, sim::JiffyDeadline(timeout));
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

}  // namespace sim

void sema_init(struct semaphore* sem, int val) {
  spin_lock_init(&sem->lock);
  sem->count = static_cast<unsigned int>(val);
  INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore* sem) {
  might_sleep();
  sim::semaphore_down(sem, false, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore* sem) {
  might_sleep();
  return sim::semaphore_down(sem, true, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore* sem, long timeout) {
  might_sleep();
  return sim::semaphore_down(sem, false, timeout);
}

int down_trylock(struct semaphore* sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  bool got = sem->count > 0;
  if (got) --sem->count;
  spin_unlock_irqrestore(&sem->lock, flags);
  return got ? 0 : 1;
}

void up(struct semaphore* sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (list_empty(&sem->wait_list))
    ++sem->count;
  else
    sim::grant(list_first_entry(&sem->wait_list, sim::LockWaiter, list));
  spin_unlock_irqrestore(&sem->lock, flags);
}

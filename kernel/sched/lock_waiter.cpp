#include "lock_waiter.h"

#include <sim/task.h>

namespace sim {

int wait_for_grant(spinlock_t* lock, unsigned long* flags, LockWaiter* w, bool interruptible,
                   const JiffyDeadline& deadline) {
  for (;;) {
    if (w->granted) return 0;
    // Taken before the tests: a grant or signal after them bumps it, so the sleep ends at once.
    unsigned long token = wake_token(w->task);
    int err = 0;
    if (interruptible && signal_pending(w->task))
      err = -EINTR;
    else if (deadline.passed())
      err = -ETIME;
    if (err) {
      list_del(&w->list);
      return err;
    }
    spin_unlock_irqrestore(lock, *flags);
    deadline.sleep(w->task, token);
    spin_lock_irqsave(lock, *flags);
  }
}

void grant(LockWaiter* w) {
  list_del(&w->list);
  w->granted = true;
  wake_task(w->task);
}

}  // namespace sim

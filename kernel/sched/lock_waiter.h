#pragma once
// A task queued on a sleeping lock (semaphore, rw-semaphore), on the sleeper's stack. The lock is
// handed over: the releaser grants it to the waiter at the head of the queue under the lock's
// spin lock, so a newcomer cannot overtake a woken waiter and no wake-up is lost.
#include <linux/list.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <host/jiffy_deadline.h>

namespace sim {

struct LockWaiter {
  list_head list;
  task_struct* task;
  bool granted;  // set by the releaser, under the lock
  bool writer;   // rw-semaphores only
};

// Caller holds `lock`, taken with spin_lock_irqsave into `*flags`, and has queued `w` at the tail
// of the lock's wait list. Drops the lock while asleep. Returns with the lock held: 0 once
// granted; -EINTR (interruptible waits, on a pending signal) or -ETIME (deadline passed), with
// `w` dequeued, otherwise. A grant that raced with a signal or the deadline wins.
int wait_for_grant(spinlock_t* lock, unsigned long* flags, LockWaiter* w, bool interruptible,
                   const JiffyDeadline& deadline);

// Caller holds the lock. Dequeues `w`, marks it granted and wakes its task.
void grant(LockWaiter* w);

}  // namespace sim

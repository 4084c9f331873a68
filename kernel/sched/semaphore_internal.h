#pragma once
// Semaphore acquisition for the stand-in's other sleeping locks, which make their own
// might_sleep() check and their own lock validation.
struct semaphore;
struct lockdep_holder;

namespace sim {

// 0 once acquired; -EINTR (interruptible, on a signal) or -ETIME (after `timeout` jiffies). On
// success `holder`, when given, is recorded as the semaphore's taker under its lock.
int semaphore_down(struct semaphore* sem, bool interruptible, long timeout,
                   struct lockdep_holder* holder = nullptr);

}  // namespace sim

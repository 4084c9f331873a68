#pragma once
// Semaphore acquisition for the stand-in's other sleeping locks, which make their own
// might_sleep() check.
struct semaphore;

namespace sim {

// 0 once acquired; -EINTR (interruptible, on a signal) or -ETIME (after `timeout` jiffies).
int semaphore_down(struct semaphore* sem, bool interruptible, long timeout);

}  // namespace sim

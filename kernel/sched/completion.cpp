#include <linux/completion.h>

#include <climits>

#include <sim/task.h>

namespace {

constexpr unsigned int kAllDone = UINT_MAX;  // complete_all(): never used up

// Caller holds the queue's lock and has seen x->done nonzero.
void take_done(struct completion* x) {
  if (x->done != kAllDone) --x->done;
}

// May sleep. Returns the jiffies left (at least 1; MAX_SCHEDULE_TIMEOUT for an untimed wait) once
// a "done" was taken, 0 on timeout, -ERESTARTSYS on a signal. The test of `done` and the decision
// to leave are made under the queue's lock, so a complete() either finds this waiter queued (and
// wakes it) or finds it gone.
long wait_common(struct completion* x, long timeout, unsigned int state) {
  sim::JiffyDeadline deadline(timeout);
  long failure = 0;
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  bool at_once = x->done != 0;
  bool got = at_once;
  if (!got) {
    wait_queue_entry wait;
    init_wait_entry(&wait, WQ_FLAG_EXCLUSIVE);
    wait.state = state;
    for (;;) {
      // complete() dequeues the waiter it wakes; one that finds `done` taken by a newcomer
      // queues again.
      if (list_empty(&wait.entry)) list_add_tail(&wait.entry, &x->wait.head);
      unsigned long token = sim::wake_token(wait.task);
      if ((state & TASK_INTERRUPTIBLE) && signal_pending(wait.task)) {
        failure = -ERESTARTSYS;
        break;
      }
      if (deadline.passed()) break;  // failure 0: timed out
      spin_unlock_irqrestore(&x->wait.lock, flags);
      deadline.sleep(wait.task, token);
      spin_lock_irqsave(&x->wait.lock, flags);
      if (x->done) {
        got = true;
        break;
      }
    }
    if (!list_empty(&wait.entry)) list_del_init(&wait.entry);
  }
  if (got) take_done(x);
  spin_unlock_irqrestore(&x->wait.lock, flags);
  if (!got) return failure;
  if (at_once) return timeout > 0 ? timeout : 1;
  return deadline.remaining_at_least_one();
}

}  // namespace

void init_completion(struct completion* x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}

void reinit_completion(struct completion* x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  x->done = 0;
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete(struct completion* x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  if (x->done != kAllDone) ++x->done;
  __wake_up_locked(&x->wait, TASK_NORMAL, 1);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion* x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  x->done = kAllDone;
  __wake_up_locked(&x->wait, TASK_NORMAL, 0);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

void wait_for_completion(struct completion* x) {
  might_sleep();
  wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout) {
  might_sleep();
  long t = timeout >= static_cast<unsigned long>(MAX_SCHEDULE_TIMEOUT) ? MAX_SCHEDULE_TIMEOUT
                                                                       : static_cast<long>(timeout);
  return static_cast<unsigned long>(wait_common(x, t, TASK_UNINTERRUPTIBLE));
}

int wait_for_completion_interruptible(struct completion* x) {
  might_sleep();
  long ret = wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  return ret < 0 ? static_cast<int>(ret) : 0;
}

bool try_wait_for_completion(struct completion* x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  bool got = x->done != 0;
  if (got) take_done(x);
  spin_unlock_irqrestore(&x->wait.lock, flags);
  return got;
}

bool completion_done(struct completion* x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  bool done = x->done != 0;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  return done;
}

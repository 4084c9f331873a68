#pragma once
// Wait queues: a spin lock and a list of waiters, each on its sleeper's stack. The wait_event
// macros re-evaluate their condition in the caller at every wake-up, without the queue's lock; a
// waker changes the condition first and then calls wake_up(). No wake-up is lost between the
// sleeper's test and its sleep.
//
// Not the host's <linux/wait.h> (waitid flags): its P_ALL macros would break <sys/wait.h>.
#include <linux/jiffies.h>
#include <linux/list.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <host/jiffy_deadline.h>

// Woken by wake_up() one at a time, and dequeued by the wake-up.
#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry {
  unsigned int flags;
  unsigned int state;  // TASK_INTERRUPTIBLE or TASK_UNINTERRUPTIBLE: which wake-ups reach it
  struct task_struct* task;
  struct list_head entry;  // self-linked while not queued
};
typedef struct wait_queue_entry wait_queue_entry_t;

struct wait_queue_head {
  spinlock_t lock;
  struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
  { __SPIN_LOCK_UNLOCKED((name).lock), LIST_HEAD_INIT((name).head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void __init_waitqueue_head(struct wait_queue_head* wq_head, const char* name);
#define init_waitqueue_head(wq_head) __init_waitqueue_head((wq_head), #wq_head)
// An entry for `current`, not queued.
void init_wait_entry(struct wait_queue_entry* wq_entry, int flags);
// Dequeues the entry if queued.
void finish_wait(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry);

// Wakes the queued waiters whose state is in `mode`, but at most `nr_exclusive` exclusive ones
// (0: all). Never sleeps; callable from interrupt context. The _locked form: caller holds the
// queue's lock.
void __wake_up(struct wait_queue_head* wq_head, unsigned int mode, int nr_exclusive);
void __wake_up_locked(struct wait_queue_head* wq_head, unsigned int mode, int nr_exclusive);
#define wake_up(x) __wake_up((x), TASK_NORMAL, 1)
#define wake_up_all(x) __wake_up((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_interruptible_all(x) __wake_up((x), TASK_INTERRUPTIBLE, 0)

// True when someone waits on the queue. A snapshot: taken under the queue's lock.
bool waitqueue_active(struct wait_queue_head* wq_head);

namespace sim {

// Queues `wq_entry` (if it is not queued) in `state` and returns current's wake token, taken
// under the queue's lock, so that a wake_up() after it ends the coming sleep.
unsigned long wait_prepare(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry,
                           unsigned int state);

// The body of the wait_event macros. `timeout` in jiffies, MAX_SCHEDULE_TIMEOUT for none.
// Returns the jiffies left (at least 1; the whole timeout when the condition held at once) once
// the condition holds, 0 when the time ran out with it false, -ERESTARTSYS when an interruptible
// wait was ended by a signal. The condition is tested before the signal and the time, as in the
// kernel.
template <typename Condition>
long wait_event_common(struct wait_queue_head* wq_head, Condition&& condition, unsigned int state,
                       long timeout, const char* file, int line) {
  check_might_sleep(file, line);
  if (condition()) return timeout > 0 ? timeout : 1;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  JiffyDeadline deadline(timeout);
  long ret;
  for (;;) {
    unsigned long token = wait_prepare(wq_head, &wait, state);
    if (condition()) {
      ret = deadline.remaining_at_least_one();
      break;
    }
    if ((state & TASK_INTERRUPTIBLE) && signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    if (deadline.passed()) {
      ret = 0;
      break;
    }
    deadline.sleep(current, token);
  }
  finish_wait(wq_head, &wait);
  return ret;
}

// The untimed macros' result: 0 once the condition holds, or the error.
inline int wait_event_untimed_result(long ret) {
  return ret < 0 ? static_cast<int>(ret) : 0;
}

}  // namespace sim

#define __wait_event_call(wq_head, condition, state, timeout) \
  ::sim::wait_event_common(                                   \
      &(wq_head), [&]() -> bool { return (condition); }, (state), (timeout), __FILE__, __LINE__)

// May sleep. Ignores signals.
#define wait_event(wq_head, condition) \
  ((void)__wait_event_call(wq_head, condition, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT))
// May sleep. Ignores signals. 0 when the time ran out, else the jiffies left (at least 1).
#define wait_event_timeout(wq_head, condition, timeout) \
  __wait_event_call(wq_head, condition, TASK_UNINTERRUPTIBLE, (long)(timeout))
// May sleep. 0 once the condition holds; -ERESTARTSYS when a signal ended the wait.
#define wait_event_interruptible(wq_head, condition) \
  ::sim::wait_event_untimed_result(                  \
      __wait_event_call(wq_head, condition, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT))
// May sleep. 0 when the time ran out, the jiffies left (at least 1) once the condition holds,
// -ERESTARTSYS when a signal ended the wait.
#define wait_event_interruptible_timeout(wq_head, condition, timeout) \
  __wait_event_call(wq_head, condition, TASK_INTERRUPTIBLE, (long)(timeout))

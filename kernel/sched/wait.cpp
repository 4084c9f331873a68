/*
 * Implements wait queues: tasks queue an entry, test their condition and sleep until a waker picks
 * them. The queue is guarded by the head's lock, and an entry linked to itself counts as not
 * queued. A waiter calls wait_prepare() before each test of its condition and finish_wait() when
 * done.
 */
#include <linux/wait.h>

#include <sim/task.h>

void __init_waitqueue_head(struct wait_queue_head* wq_head, const char* name) {
  __spin_lock_init(&wq_head->lock, name);
  INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(struct wait_queue_entry* wq_entry, int flags) {
  wq_entry->flags = static_cast<unsigned int>(flags);
  wq_entry->state = TASK_UNINTERRUPTIBLE;
  wq_entry->task = current;
  INIT_LIST_HEAD(&wq_entry->entry);
}

void finish_wait(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry) {
  unsigned long flags;
  spin_lock_irqsave(&wq_head->lock, flags);
  // The entry may already be off the queue if an exclusive wake-up picked it. Taking the lock even
  // then waits out a waker still using the entry.
  if (!list_empty(&wq_entry->entry)) list_del_init(&wq_entry->entry);
  spin_unlock_irqrestore(&wq_head->lock, flags);
}

void __wake_up_locked(struct wait_queue_head* wq_head, unsigned int mode, int nr_exclusive) {
  struct wait_queue_entry *curr, *next;
  list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
    if (!(curr->state & mode)) continue;
    bool exclusive = curr->flags & WQ_FLAG_EXCLUSIVE;
    // An exclusive waiter leaves the queue when picked, so the next wake-up picks another one.
    if (exclusive) list_del_init(&curr->entry);
    sim::wake_task(curr->task);
    // With entries A, B (not exclusive), C, D (exclusive) and nr_exclusive 1, it wakes A, B and C
    // and leaves D. Starting from 0, the decrement gives -1 and never reaches 0, so all matching
    // waiters are woken.
    if (exclusive && !--nr_exclusive) break;
  }
}

void __wake_up(struct wait_queue_head* wq_head, unsigned int mode, int nr_exclusive) {
  unsigned long flags;
  spin_lock_irqsave(&wq_head->lock, flags);
  __wake_up_locked(wq_head, mode, nr_exclusive);
  spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool waitqueue_active(struct wait_queue_head* wq_head) {
  unsigned long flags;
  spin_lock_irqsave(&wq_head->lock, flags);
  bool active = !list_empty(&wq_head->head);
  spin_unlock_irqrestore(&wq_head->lock, flags);
  return active;
}

namespace sim {

unsigned long wait_prepare(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry,
                           unsigned int state) {
  unsigned long flags;
  spin_lock_irqsave(&wq_head->lock, flags);
  wq_entry->state = state;
  if (list_empty(&wq_entry->entry)) {
    // Exclusive entries go to the tail, so a wake-up reaches the others before it can stop at its
    // exclusive limit.
    if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
      list_add_tail(&wq_entry->entry, &wq_head->head);
    else
      list_add(&wq_entry->entry, &wq_head->head);
  }
  // Taken once the entry is queued and before the caller tests its condition, so a wake-up after
  // that test still ends the sleep.
  unsigned long token = wake_token(wq_entry->task);
  spin_unlock_irqrestore(&wq_head->lock, flags);
  return token;
}

}  // namespace sim

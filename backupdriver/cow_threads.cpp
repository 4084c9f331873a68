// The table of worker threads, and the test of backing-file I/O built on it.
#include <linux/sched.h>
#include <linux/slab.h>

#include "cow.h"

// Keeps the pids of registered worker threads, so that I/O can be recognised by the thread issuing
// it. A worker enters itself through add_cow_thread, at most once, and leaves through
// remove_cow_thread. Each walk or change of this shared list runs under cow_thread_lock with
// interrupts off.
LIST_HEAD(cow_pids_list);

int add_cow_thread(void) {
  // Allocated before the lock is taken, since GFP_KERNEL may sleep; a duplicate is freed after the
  // unlock.
  struct cow_pid_tracker* entry =
      static_cast<struct cow_pid_tracker*>(kmalloc(sizeof(*entry), GFP_KERNEL));
  if (!entry) return 1;
  entry->pid = current->pid;

  bool found = false;
  unsigned long flags;
  spin_lock_irqsave(&cow_thread_lock, flags);
  struct cow_pid_tracker* t;
  list_for_each_entry(t, &cow_pids_list, list) {
    if (t->pid == entry->pid) {
      found = true;
      break;
    }
  }
  if (!found) list_add_tail(&entry->list, &cow_pids_list);
  spin_unlock_irqrestore(&cow_thread_lock, flags);

  if (found) kfree(entry);
  return 0;
}

void remove_cow_thread(void) {
  // Matches are moved to this private list under the lock and freed without it.
  LIST_HEAD(removed);
  const pid_t pid = current->pid;
  unsigned long flags;
  spin_lock_irqsave(&cow_thread_lock, flags);
  struct cow_pid_tracker* t;
  struct cow_pid_tracker* next;
  list_for_each_entry_safe(t, next, &cow_pids_list, list) {
    if (t->pid == pid) list_move_tail(&t->list, &removed);
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);

  list_for_each_entry_safe(t, next, &removed, list) {
    list_del(&t->list);
    kfree(t);
  }
}

int is_cow_thread(void) {
  const pid_t pid = current->pid;
  unsigned long flags;
  spin_lock_irqsave(&cow_thread_lock, flags);
  struct cow_pid_tracker* t;
  list_for_each_entry(t, &cow_pids_list, list) {
    if (t->pid == pid) {
      spin_unlock_irqrestore(&cow_thread_lock, flags);
      return 1;
    }
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return 0;
}

// Both arguments are ignored: the answer depends on the calling thread alone.
int is_cow_file_for_any_session(struct list_head* /*list*/, struct bio* /*bio*/) {
  return is_cow_thread() ? 1 : 0;
}

// Weak definitions of what the worker and the snapshot-device table provide, so the module
// links before those units are built in; their own definitions replace these. Each answers
// as its unit does while it holds nothing: no worker registered, no replica in the table.
#include <linux/bio.h>
#include <linux/wait.h>

#include "clone.h"
#include "cow.h"
#include "session.h"

__attribute__((weak)) void submit(struct cow_session* cs, struct io_thread* iot, struct bio* bio) {
  unsigned long flags;
  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  bio_list_add(&iot->bio_list, bio);
  atomic_inc(&iot->bio_list_count);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
  wake_up(&iot->io_wait);
}

__attribute__((weak)) int is_cow_file_for_any_session(struct list_head* /*list*/,
                                                      struct bio* /*bio*/) {
  return 0;
}

__attribute__((weak)) struct blkdev_replica* get_blkdev_replica(int /*clone_id*/) {
  return nullptr;
}

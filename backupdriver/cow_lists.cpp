// Commands that list the running sessions: the two list formats, the count, and the
// diagnostic dump of the worker queues.
#include <linux/printk.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "cow.h"
#include "session.h"
#include "vsk_log.h"
#include "vskdriver.h"

// Fills one entry per session, in registry order, for at most `size`; other fields and entries
// are left as they are. Caller holds session_list_lock.
int ioctl_get_session_list(struct session_list* sl, int size) {
  int i = 0;
  struct cow_session* cs;
  list_for_each_entry(cs, &session_list_head, list) {
    if (i >= size) break;
    sl[i].id = cs->clone_id;
    sl[i].time = cs->snap_info->snap_time;
    sl[i].block_size = cs->blk_size;
    sl[i].sec_get_freez = cs->snap_info->sec_get_freez;
    sl[i].nsec_get_freez = cs->snap_info->nsec_get_freez;
    sl[i].sec_froze = cs->snap_info->sec_froze;
    sl[i].nsec_froze = cs->snap_info->nsec_froze;
    sl[i].mode = cs->mode;
    sl[i].error = atomic_read(&cs->error);
    i++;
  }
  return 0;
}

// Entries the module does not write come back as the caller sent them. May sleep.
int handle_ioctlGetVSKList(unsigned long arg) {
  const size_t bytes = VSK_LIST_ENTRIES * sizeof(struct session_list);
  struct session_list* sl = static_cast<struct session_list*>(kzalloc(bytes, GFP_KERNEL));
  if (!sl) {
    pr_err("%s: ERROR: Could not allocate session list.\n", DRIVER_NAME);
    return -1;
  }
  if (copy_from_user(sl, (const void __user*)arg, bytes)) {
    kfree(sl);
    return -1;
  }
  down(&session_list_lock);
  ioctl_get_session_list(sl, VSK_LIST_ENTRIES);
  up(&session_list_lock);
  int ret = 0;
  if (copy_to_user((void __user*)arg, sl, bytes)) {
    pr_err("%s: ERROR: Could not copy session list to user space.\n", DRIVER_NAME);
    ret = -1;
  }
  kfree(sl);
  return ret;
}

// Entries beyond the last session come back zero. May sleep.
int handle_ioctlGetVSKList2(unsigned long arg) {
  struct session_list_request slr;
  if (copy_from_user(&slr, (const void __user*)arg, sizeof(slr))) {
    pr_err("%s: ERROR: Could not copy session list requset from user space.\n", DRIVER_NAME);
    return -1;
  }
  // A size no array can be allocated for (negative, or beyond what kmalloc serves) fails as a
  // failed allocation does, before the allocator, which would warn, is asked.
  const bool servable = slr.size >= 0 && (size_t)slr.size <= KMALLOC_MAX_SIZE / sizeof(*slr.sl);
  const size_t bytes = servable ? (size_t)slr.size * sizeof(struct session_list) : 0;
  struct session_list* sl =
      servable ? static_cast<struct session_list*>(kzalloc(bytes, GFP_KERNEL)) : nullptr;
  if (!sl) {
    pr_err("%s: ERROR: Could not allocate session list.\n", DRIVER_NAME);
    return -1;
  }
  down(&session_list_lock);
  ioctl_get_session_list(sl, slr.size);
  up(&session_list_lock);
  int ret = 0;
  if (copy_to_user((void __user*)slr.sl, sl, bytes)) ret = -1;
  kfree(sl);
  return ret;
}

int handle_ioctlGetVSKListCount(unsigned long arg) {
  int count = 0;
  struct cow_session* cs;
  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) count++;
  up(&session_list_lock);
  if (copy_to_user((void __user*)arg, &count, sizeof(count))) return -1;
  return 0;
}

int ioctl_list_locks(void) {
  struct cow_session* cs;
  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (atomic_read(&cs->thread_info->io_threads_started) <= 0) continue;
    pr_info("%s: INFO: SESSION %d: tid: %d, bio_list_count: %d\n", DRIVER_NAME, cs->clone_id, 0,
            atomic_read(&cs->thread_info->io_threads[0]->bio_list_count));
  }
  up(&session_list_lock);
  return 0;
}

int handle_ioctlListLokcs(unsigned long /*arg*/) {
  return ioctl_list_locks();
}

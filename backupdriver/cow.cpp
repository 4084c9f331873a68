#include "cow.h"

#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/lockdep.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <sim/syncpoint.h>

#include "chunk.h"
#include "mrf.h"
#include "session.h"
#include "vsk_log.h"
#include "vskdriver.h"

struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;

atomic_t shutdown_requested;
int ct_sessions_freed;
atomic_t users;
int session_count;

struct kmem_cache* record_cache;
LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;

spinlock_t cow_thread_lock;

struct snap_shot_request* read_snap_shot_request(unsigned long arg) {
  struct snap_shot_request* ssr =
      static_cast<struct snap_shot_request*>(kzalloc(sizeof(*ssr), GFP_KERNEL));
  if (!ssr) {
    pr_err("%s: ERROR: Could not allocate kernel snapshot request.\n", DRIVER_NAME);
    return nullptr;
  }
  if (copy_from_user(ssr, (const void __user*)arg, sizeof(*ssr))) {
    pr_err("%s: ERROR: Could not copy snapshot request from user space.\n", DRIVER_NAME);
    kfree(ssr);
    return nullptr;
  }
  return ssr;
}

// Retired: agents this old must not run against this module. The record is not read.
int handle_ioctlStartVSK(unsigned long /*arg*/) {
  pr_err(
      "%s: ERROR: The velsnap or bkp-agent making this snapshot request is out of date. Please "
      "update to the latest version.\n",
      DRIVER_NAME);
  return -255;
}

// Writes a whole version_info, although the code declares 8 bytes. May sleep.
int handle_ioctlGetVersion(unsigned long arg) {
  struct version_info vi = {VSK_VERSION_MAJOR, VSK_VERSION_MINOR, VSK_VERSION_MAINT,
                            VSK_VERSION_BUILD};
  if (copy_to_user((void __user*)arg, &vi, sizeof(vi))) {
    pr_err("%s: ERROR: Could not copy version info to user space.\n", DRIVER_NAME);
    return -1;
  }
  return 0;
}

// Every started change-tracking session is marked as having missed writes.
int handle_ioctlErrorCTS(unsigned long /*arg*/) {
  error_all_cts();
  return 0;
}

// Change records.

void* alloc_common(struct kmem_cache* cache, size_t size) {
  void* ptr;
  if (cache) {
    ptr = kmem_cache_alloc(cache, GFP_ATOMIC);
    if (!ptr) ptr = kmem_cache_alloc(cache, GFP_ATOMIC);
  } else {
    ptr = kmalloc(size, GFP_ATOMIC);
    if (!ptr) ptr = kmalloc(size, GFP_ATOMIC);
  }
  return ptr;
}

void free_common(struct kmem_cache* cache, void* ptr) {
  if (cache)
    kmem_cache_free(cache, ptr);
  else
    kfree(ptr);
}

struct change_record* alloc_change_record(void) {
  return static_cast<struct change_record*>(
      alloc_common(record_cache, sizeof(struct change_record)));
}

void put_change_record(struct change_record* rc) {
  free_common(record_cache, rc);
}

// Called from request functions, possibly with session_list_lock held: must not sleep.
void record_change(struct ct_session* cts, struct bio* bio, int virt) {
  if (!cts) return;
  if (atomic_read(&cts->missed_write)) {
    pr_err("%s: ERROR: %s Error!\n", DRIVER_NAME, "record_change");
    return;
  }
  struct change_record* rc = alloc_change_record();
  if (!rc) {
    pr_err("%s: ERROR: %s Error!\n", DRIVER_NAME, "record_change");
    cts_set_error(cts);
    return;
  }
  memset(rc, 0, sizeof(*rc));
  if (virt) {
    // A snapshot device: reported against the device written, at its own sectors.
    rc->major = (u64)bio->bi_disk->major;
    rc->minor = (u64)bio->bi_disk->first_minor;
    rc->start_sector = bio->bi_iter.bi_sector;
  } else {
    // An origin: reported against the device the agent named, relative to its range.
    rc->major = MAJOR(cts->dev);
    rc->minor = MINOR(cts->dev);
    rc->start_sector = bio->bi_iter.bi_sector - cts->start_sect;
  }
  rc->num_sectors = bio->bi_iter.bi_size / 512 + (bio->bi_iter.bi_size % 512 ? 1 : 0);
  rc->cts = cts;

  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  list_add_tail(&rc->list, &record_list);
  atomic_inc(&record_list_lenght);
  wake_up_interruptible(&record_list_wait_queue);
  spin_unlock_irqrestore(&record_list_lock, flags);
}

static void copy_change_record(struct change_record_usr* out, const struct change_record* rc) {
  out->major = (unsigned short)rc->major;
  out->minor = (unsigned short)rc->minor;
  out->start_sector = rc->start_sector;
  out->num_sectors = rc->num_sectors;
}

static void copy_change_record(struct change_record_usr_v2* out, const struct change_record* rc) {
  out->major = rc->major;
  out->minor = rc->minor;
  out->start_sector = rc->start_sector;
  out->num_sectors = rc->num_sectors;
}

// Both request versions share one layout; only the delivered format differs. May sleep.
template <typename Request, typename Usr>
static int deliver_changed_records(Request* crr, Usr* cru) {
  const int size = crr->size;
  // A signal ends the wait like a release: the call delivers what is queued.
  if (size > atomic_read(&record_list_lenght) && atomic_read(&record_list_unblock) == 0)
    (void)wait_event_interruptible(
        record_list_wait_queue,
        size <= atomic_read(&record_list_lenght) || atomic_read(&record_list_unblock) != 0);
  atomic_set(&record_list_unblock, 0);

  crr->tracking = any_cts_has_error() ? 0 : 1;
  SIM_SYNC_POINT("deliver_changed_records:taking");

  int taken = 0;
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  // Unload frees the ct_sessions before it drops their records.
  while (taken < size && !list_empty(&record_list)) {
    struct change_record* rc = list_first_entry(&record_list, struct change_record, list);
    list_del(&rc->list);
    if (rc->cts && !ct_sessions_freed && atomic_read(&rc->cts->missed_write) == 1)
      crr->tracking = 0;
    copy_change_record(&cru[taken], rc);
    put_change_record(rc);
    atomic_dec(&record_list_lenght);
    taken++;
  }
  crr->inqueue = atomic_read(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  SIM_SYNC_POINT("deliver_changed_records:taken");
  return taken;
}

int ioctl_get_changed_records(struct change_recrod_request* crr, struct change_record_usr* cru) {
  return deliver_changed_records(crr, cru);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2* crr,
                                 struct change_record_usr_v2* cru) {
  return deliver_changed_records(crr, cru);
}

// The records a failed copy-out took are gone from the queue and never reached the agent: put
// change tracking in error so the next delivery says so. May sleep.
template <typename Request, typename Usr>
static int handle_changed_records(unsigned long arg, int (*deliver)(Request*, Usr*)) {
  Request crr;
  memset(&crr, 0, sizeof(crr));
  if (copy_from_user(&crr, (const void __user*)arg, sizeof(crr))) {
    pr_err("%s: ERROR: Could not copy request from user space.", DRIVER_NAME);
    return -1;
  }
  // A size no array can be allocated for (negative, or beyond what kmalloc serves) fails as a
  // failed allocation does, before the allocator, which would warn, is asked.
  const bool servable =
      crr.size >= 0 && static_cast<size_t>(crr.size) <= KMALLOC_MAX_SIZE / sizeof(Usr);
  size_t bytes = servable ? static_cast<size_t>(crr.size) * sizeof(Usr) : 0;
  Usr* cru = servable ? static_cast<Usr*>(kzalloc(bytes, GFP_KERNEL)) : nullptr;
  if (!cru) {
    pr_err("%s: ERROR: Could not allocate cru.\n", DRIVER_NAME);
    return -1;
  }
  int n = deliver(&crr, cru);
  int ret = n;
  if (copy_to_user((void __user*)arg, &crr, sizeof(crr))) {
    pr_err("%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
           DRIVER_NAME);
    error_all_cts();
    ret = -1;
  } else if (copy_to_user((void __user*)crr.cru, cru, bytes)) {
    pr_err("%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
           DRIVER_NAME);
    error_all_cts();
    ret = -1;
  }
  kfree(cru);
  return ret;
}

int handle_ioctlGetChangedRecords(unsigned long arg) {
  return handle_changed_records(arg, ioctl_get_changed_records);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg) {
  return handle_changed_records(arg, ioctl_get_changed_records_v2);
}

// Releases every delivery sleeping now, or the next one to start.
int handle_ioctlUnblockChangeRecords(unsigned long /*arg*/) {
  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);
  return 0;
}

// Moves the whole queue onto `out`. Caller holds record_list_lock. Ranges are marked only while
// ct_sessions_freed is 0: an unload from a new open may have freed the sessions already.
static void __take_all_records(struct list_head* out, bool mark_ranges) {
  lockdep_assert_held(&record_list_lock);
  if (ct_sessions_freed) mark_ranges = false;
  while (!list_empty(&record_list)) {
    struct change_record* rc = list_first_entry(&record_list, struct change_record, list);
    list_move_tail(&rc->list, out);
    if (mark_ranges && rc->cts) atomic_set(&rc->cts->missed_write, 1);
    atomic_dec(&record_list_lenght);
  }
}

static void free_records(struct list_head* records) {
  while (!list_empty(records)) {
    struct change_record* rc = list_first_entry(records, struct change_record, list);
    list_del(&rc->list);
    put_change_record(rc);
  }
}

void safe_flush_changed_records(void) {
  LIST_HEAD(dropped);
  unsigned long flags;
  SIM_SYNC_POINT("safe_flush_changed_records:enter");
  spin_lock_irqsave(&record_list_lock, flags);
  __take_all_records(&dropped, true);
  spin_unlock_irqrestore(&record_list_lock, flags);

  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);

  free_records(&dropped);
}

// The deliveries woken here take record_list_lock and the queue's head while it is emptied:
// the emptying takes the lock too.
void shutdown_flush_changed_recores(void) {
  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);
  SIM_SYNC_POINT("shutdown_flush_changed_recores:woken");

  LIST_HEAD(dropped);
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  __take_all_records(&dropped, false);
  spin_unlock_irqrestore(&record_list_lock, flags);
  free_records(&dropped);
}

int cow_ioctl(struct inode* /*inode*/, struct file* /*file*/, unsigned int code,
              unsigned long arg) {
  switch (code) {
    case IOCTL_START_VSK:
      return handle_ioctlStartVSK(arg);
    case IOCTL_STOP_VSK:
      return handle_ioctlStopVSK(arg);
    case IOCTL_GET_VSK_LIST:
      return handle_ioctlGetVSKList(arg);
    case IOCTL_GET_VSK_DEV:
      return handle_ioctlGetVSKDev(arg);
    case IOCTL_GET_DEV_PATH:
      return handle_ioctlGetDevPath(arg);
    case IOCTL_GET_BACKING_FILE:
      return handle_ioctlGetBackingFile(arg);
    case IOCTL_GET_SESSION_ERROR:
      return handle_ioctlGetSessionError(arg);
    case IOCTL_LIST_LOCKS:
      return handle_ioctlListLokcs(arg);
    case IOCTL_GET_VSK_LIST2:
      return handle_ioctlGetVSKList2(arg);
    case IOCTL_GET_VSK_LIST_COUNT:
      return handle_ioctlGetVSKListCount(arg);
    case IOCTL_SET_COW_FILE:
      return handle_SetCowFile(arg);
    case IOCTL_START_VSK2:
      return handle_ioctlStartVSK2(arg);
    case IOCTL_THREAD_WAIT_TIMEOUT:
      return handle_ioctlThreadWaitTimeout(arg);
    case IOCTL_NO_THREAD_SHUTDOWN:
      return handle_ioctlNoThreadShutdown(arg);
    case IOCTL_GET_VERSION:
      return handle_ioctlGetVersion(arg);
    case IOCTL_GET_CHANGED_RECORDS:
      return handle_ioctlGetChangedRecords(arg);
    case IOCTL_UNBLOCK_CHANGE_RECORDS:
      return handle_ioctlUnblockChangeRecords(arg);
    case IOCTL_UNLOAD:
      return handle_ioctlUnload(arg);
    case IOCTL_ERROR_CTS:
      return handle_ioctlErrorCTS(arg);
    case IOCTL_RUN_IO_THREAD:
      return handel_RunIOThread(arg);
    case IOCTL_GET_CHANGED_RECORDS_V2:
      return handle_ioctlGetChangedRecordsV2(arg);
    default:
      pr_err("%s: ERROR: ioctl command not found.\n", DRIVER_NAME);
      return -1;
  }
}

long cow_ioctl_unlocked(struct file* file, unsigned int code, unsigned long arg) {
  return cow_ioctl(nullptr, file, code, arg);
}

int cow_open(struct inode* /*inode*/, struct file* /*file*/) {
  atomic_inc(&users);
  return 0;
}

// The last close ends the change-record stream: nobody is left to take the queued records.
int cow_release(struct inode* /*inode*/, struct file* /*file*/) {
  if (atomic_dec_and_test(&users)) {
    clear_all_cts();
    safe_flush_changed_records();
  }
  return 0;
}

ssize_t cow_read(struct file* /*file*/, char __user* /*buf*/, size_t /*count*/, loff_t* /*ppos*/) {
  return 0;
}

ssize_t cow_write(struct file* /*file*/, const char __user* /*buf*/, size_t /*count*/,
                  loff_t* /*ppos*/) {
  return 0;
}

__poll_t cow_poll(struct file* /*file*/, struct poll_table_struct* /*wait*/) {
  return 0;
}

int cow_mmap(struct file* /*file*/, struct vm_area_struct* /*vma*/) {
  return 0;
}

static const struct file_operations cow_fops = {
    .owner = THIS_MODULE,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
};

static void destroy_record_cache(void) {
  if (!record_cache) return;
  kmem_cache_destroy(record_cache);
  record_cache = nullptr;
}

int vsk_init(void) {
  if (!extent_init_slabs()) {
    pr_err("%s: ERROR: Failed to initialize spbm slabs!\n", DRIVER_NAME);
    return -1;
  }

  sema_init(&session_list_lock, 1);
  sema_init(&session_work_lock, 1);
  sema_init(&workLock, 1);
  atomic_set(&shutdown_requested, 0);
  ct_sessions_freed = 0;
  atomic_set(&users, 0);
  session_count = 0;
  spin_lock_init(&cow_thread_lock);
  spin_lock_init(&record_list_lock);
  INIT_LIST_HEAD(&record_list);
  atomic_set(&record_list_lenght, 0);
  atomic_set(&record_list_unblock, 0);
  init_waitqueue_head(&record_list_wait_queue);

  if (!init_mrf_hash()) {
    pr_err("%s: ERROR: Could not initialize mrf hash!\n", DRIVER_NAME);
    goto fail_slabs;
  }

  // Without the cache change records come from kmalloc: not fatal.
  record_cache = kmem_cache_create("bkp_record_cache", sizeof(struct change_record), 0,
                                   SLAB_HWCACHE_ALIGN, nullptr);
  if (!record_cache) pr_err("%s: ERROR: Could not create bkp record cache.\n", DRIVER_NAME);

  if (__register_chrdev(VSK_CTL_MAJOR, 0, VSK_CTL_MINORS, VSK_CTL_NAME, &cow_fops) < 0) {
    pr_err("%s: ERROR: Could not register char device.\n", DRIVER_NAME);
    goto fail_record_cache;
  }

  pr_info("%s: INFO: vsk driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", DRIVER_NAME, VSK_VERSION_MAJOR,
          VSK_VERSION_MINOR, VSK_VERSION_MAINT, VSK_VERSION_BUILD, NR_CPUS);
  return 0;

  // A failed load never reaches exit: what it made goes back here, newest first. The table
  // shares the cache's label, as nothing between the two can fail the load.
fail_record_cache:
  destroy_record_cache();
  free_mrf_hash();
fail_slabs:
  extent_destory_slabs();
  pr_err("%s: ERROR: %s: something failed!\n", DRIVER_NAME, "vsk_init");
  return -1;
}

int vsk_unload(void) {
  down(&workLock);
  atomic_set(&shutdown_requested, 1);
  if (stop_all_vsk_sessions()) {
    pr_err("%s: ERROR: could not stop all vsk sessions!\n", DRIVER_NAME);
    up(&workLock);
    return 1;
  }
  // Deliveries follow a record's cts only under record_list_lock and while ct_sessions_freed is
  // 0; once it is set under the lock none does, so stop_all_cts may free the sessions.
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  ct_sessions_freed = 1;
  spin_unlock_irqrestore(&record_list_lock, flags);

  // The table stays while a disk still calls our request function.
  if (stop_all_cts()) {
    pr_err("%s: ERROR: could not stop all change tracking sessions!\n", DRIVER_NAME);
    up(&workLock);
    return 1;
  }
  SIM_SYNC_POINT("vsk_unload:cts_stopped");
  shutdown_flush_changed_recores();
  free_mrf_hash();
  extent_destory_slabs();

  pr_info("%s: INFO: vsk driver has been shutdown.\n", DRIVER_NAME);
  up(&workLock);
  return 0;
}

void vsk_exit(void) {
  // Exit cannot refuse: the device goes away even when a session could not be stopped.
  vsk_unload();
  __unregister_chrdev(VSK_CTL_MAJOR, 0, VSK_CTL_MINORS, VSK_CTL_NAME);
  destroy_record_cache();
  pr_info("%s: INFO: driver unloaded.\n", DRIVER_NAME);
}

int handle_ioctlUnload(unsigned long /*arg*/) {
  return vsk_unload() == 0 ? 0 : -1;
}

module_init(vsk_init);
module_exit(vsk_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Linux Velsnap Driver");
MODULE_VERSION("4.6.530 build 209");

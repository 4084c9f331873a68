#include "cow.h"

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/uaccess.h>

#include "chunk.h"
#include "vsk_log.h"
#include "vskdriver.h"

struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;

atomic_t shutdown_requested;
atomic_t users;
int session_count;

struct kmem_cache* record_cache;
LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;

spinlock_t cow_thread_lock;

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
  atomic_set(&users, 0);
  session_count = 0;
  spin_lock_init(&cow_thread_lock);
  spin_lock_init(&record_list_lock);
  INIT_LIST_HEAD(&record_list);
  atomic_set(&record_list_lenght, 0);
  atomic_set(&record_list_unblock, 0);
  init_waitqueue_head(&record_list_wait_queue);

  // The saved request-function table (init_mrf_hash) is created here.

  // Without the cache change records come from kmalloc: not fatal.
  record_cache = kmem_cache_create("bkp_record_cache", sizeof(struct change_record), 0,
                                   SLAB_HWCACHE_ALIGN, nullptr);
  if (!record_cache) pr_err("%s: ERROR: Could not create bkp record cache.\n", DRIVER_NAME);

  if (__register_chrdev(VSK_CTL_MAJOR, 0, VSK_CTL_MINORS, VSK_CTL_NAME, &cow_fops) < 0) {
    pr_err("%s: ERROR: Could not register char device.\n", DRIVER_NAME);
    goto fail;
  }

  pr_info("%s: INFO: vsk driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", DRIVER_NAME, VSK_VERSION_MAJOR,
          VSK_VERSION_MINOR, VSK_VERSION_MAINT, VSK_VERSION_BUILD, NR_CPUS);
  return 0;

fail:
  destroy_record_cache();
  // A failed load never reaches exit: give the extent-node cache back too.
  extent_destory_slabs();
  pr_err("%s: ERROR: %s: something failed!\n", DRIVER_NAME, "vsk_init");
  return -1;
}

int vsk_unload(void) {
  down(&workLock);
  atomic_set(&shutdown_requested, 1);

  // Every snapshot session is stopped here (stop_all_vsk_sessions); when one cannot be:
  // "could not stop all vsk sessions!", release workLock, return 1.

  // Then every change-tracking session (stop_all_cts), the waiters for change records and the
  // queued records (shutdown_flush_changed_recores), and the saved request-function table
  // (free_mrf_hash).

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

int cow_ioctl(struct inode* /*inode*/, struct file* /*file*/, unsigned int code,
              unsigned long arg) {
  switch (code) {
    case IOCTL_START_VSK:
      return handle_ioctlStartVSK(arg);
    case IOCTL_GET_VERSION:
      return handle_ioctlGetVersion(arg);
    case IOCTL_UNLOAD:
      return handle_ioctlUnload(arg);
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

int cow_release(struct inode* /*inode*/, struct file* /*file*/) {
  if (atomic_dec_and_test(&users)) {
    // Last close ends the change-record stream: clear_all_cts(), then
    // safe_flush_changed_records().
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

module_init(vsk_init);
module_exit(vsk_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Linux Velsnap Driver");
MODULE_VERSION("4.6.530 build 209");

// Creating a snapshot session from a start request: the origin device and its mounted file
// system, the block size, the bitmaps and extent map, the names, the worker queue and the change
// tracking. Nothing is visible to I/O until start.
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "chunk.h"
#include "clone.h"
#include "mrf.h"
#include "session.h"
#include "vsk_log.h"
#include "vskdriver.h"

// Copies a request text that may lack its terminator within the field.
static void copy_text(char* to, size_t to_size, const char* from, size_t from_size) {
  size_t len = strnlen(from, from_size);
  if (len >= to_size) len = to_size - 1;
  memcpy(to, from, len);
  to[len] = '\0';
}

static void fill_names(struct other_info* oi, const struct snap_shot_request* ssr, int n) {
  copy_text(oi->device_name, sizeof(oi->device_name), ssr->device_name, sizeof(ssr->device_name));
  snprintf(oi->backing_file, sizeof(oi->backing_file), "%.*s.cow_vsk%d",
           (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file)), ssr->backing_file, n);
  copy_text(oi->device_path, sizeof(oi->device_path), ssr->device_path, sizeof(ssr->device_path));
  copy_text(oi->backing_device, sizeof(oi->backing_device), ssr->backing_dev,
            sizeof(ssr->backing_dev));
}

// The block size of the file system mounted on bdev, or 0 when none is. May sleep.
static unsigned int mounted_block_size(struct block_device* bdev) {
  lock_bdev(bdev);
  struct super_block* sb = get_super(bdev);
  if (!sb) {
    unlock_bdev(bdev);
    return 0;
  }
  unsigned int blk = (unsigned int)sb->s_blocksize;
  drop_super(sb);
  unlock_bdev(bdev);
  return blk;
}

// Caller holds workLock, so n is the id start will give the session's snapshot device. May sleep.
struct cow_session* new_cow_session(struct snap_shot_request* ssr) {
  const int major = ssr->major;
  const int minor = ssr->minor;
  const int n = next_replica();
  const u32 dev = ((u32)major << 20) + (u32)minor;

  struct block_device* bdev = bdget(dev);
  if (!bdev) {
    pr_err("%s: ERROR: could not get block device info for (%d,%d).\n", DRIVER_NAME, major, minor);
    pr_err("%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME, major,
           minor);
    return nullptr;
  }
  const unsigned int blk = mounted_block_size(bdev);
  if (!blk) {
    pr_err("%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME, major,
           minor);
    bdput(bdev);
    return nullptr;
  }

  struct cow_session* cs = alloc_cow_session();
  if (!cs) {
    pr_err("%s: ERROR: could not allocate new cow session for (%d,%d).\n", DRIVER_NAME, major,
           minor);
    bdput(bdev);
    return nullptr;
  }

  u64 bits;
  cs->errorMsg = static_cast<char*>(kmalloc(SESSION_ERROR_MSG_LEN, GFP_KERNEL));
  if (!cs->errorMsg) {
    pr_err("%s: ERROR: could not allocate error message storage!\n", DRIVER_NAME);
    goto unwind;
  }
  cs->thread_info =
      static_cast<struct io_thread_info*>(kzalloc(sizeof(struct io_thread_info), GFP_KERNEL));
  if (!cs->thread_info) {
    pr_err("%s: ERROR: cound not allocate thread info storage for (%d,%d).\n", DRIVER_NAME, major,
           minor);
    goto unwind;
  }
  cs->snap_info = static_cast<struct snap_info*>(kzalloc(sizeof(struct snap_info), GFP_KERNEL));
  if (!cs->snap_info) {
    pr_err("%s: ERROR: could not allocate snap info storage for (%d,%d).\n", DRIVER_NAME, major,
           minor);
    goto unwind;
  }
  cs->other_info = static_cast<struct other_info*>(kzalloc(sizeof(struct other_info), GFP_KERNEL));
  if (!cs->other_info) {
    pr_err("%s: ERROR: could not allocate other info storage for (%d,%d).\n", DRIVER_NAME, major,
           minor);
    goto unwind;
  }

  // A partition's own descriptor, or the whole disk's.
  if (bdev->bd_part) {
    cs->part = *bdev->bd_part;
  } else if (bdev->bd_disk) {
    cs->part = bdev->bd_disk->part0;
  } else {
    pr_err("%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n", DRIVER_NAME,
           major, minor);
    pr_err("%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME, major,
           minor);
    goto unwind;
  }

  cs->dev = dev;
  cs->major = bdev->bd_disk->major;
  cs->first_minor = bdev->bd_disk->first_minor;
  cs->bdev = bdev;
  cs->blk_size = blk;
  cs->chunk_len = 131072 / blk;

  cs->smrf = get_smrf(bdev->bd_disk);
  if (!cs->smrf) {
    pr_err("%s: ERROR: Could not get smrf for device!\n", DRIVER_NAME);
    goto unwind;
  }
  cs->hw_sector_size = queue_physical_block_size(bdev->bd_disk->queue);

  fill_names(cs->other_info, ssr, n);

  sema_init(&cs->em_lock, 1);
  if (!init_extent_map(&cs->em)) {
    pr_err("%s: ERROR: could not create em for (%d,%d).\n", DRIVER_NAME, major, minor);
    goto unwind;
  }

  bits = (u64)cs->part.nr_sects * 512 / cs->blk_size + 1;
  if (init_spbm(&cs->copying, bits)) {
    pr_err("%s: ERROR: could not create copying spbm for (%d,%d).\n", DRIVER_NAME, major, minor);
    goto unwind;
  }
  if (init_spbm(&cs->cowed, bits)) {
    pr_err("%s: ERROR: could not create cowed spbm for (%d,%d).\n", DRIVER_NAME, major, minor);
    goto unwind;
  }
  if (init_spbm(&cs->reading, bits)) {
    pr_err("%s: ERROR: could not create reading spbm for (%d,%d).\n", DRIVER_NAME, major, minor);
    goto unwind;
  }

  if (!new_io_threads(cs->thread_info->io_threads)) {
    pr_err("%s: ERROR: could not allocate io thread info for (%d,%d).\n", DRIVER_NAME, major,
           minor);
    goto unwind;
  }
  atomic_set(&cs->thread_info->io_threads_started, 0);
  atomic_set(&cs->thread_info->io_threads_stop, 0);
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);

  atomic_set(&cs->sd, 0);
  spin_lock_init(&cs->users_lock);
  spin_lock_init(&cs->error_lock);
  cs->bfree = ssr->bfree;
  cs->cs_users = 0;
  atomic_set(&cs->error, 0);
  memset(cs->errorMsg, 0, SESSION_ERROR_MSG_LEN);
  cs->mode = ssr->mode;

  // The last step that can fail: a change-tracking session made here is never unwound.
  if ((cs->mode & CHANGE_TRACKING) && attach_cts_session(cs)) goto unwind;

  cs->set_mrf = 0;
  return cs;

unwind:
  // The reference is dropped here once, not again by the release.
  cs->bdev = nullptr;
  bdput(bdev);
  put_cow_session(cs);
  return nullptr;
}

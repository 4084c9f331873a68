// The replica table: creating and destroying snapshot devices, their disks and queues, and the
// registration of their block major.
#include "backupdriver/clone.h"

#include <linux/blkdev.h>
#include <linux/compiler.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "backupdriver/session.h"
#include "backupdriver/vsk_log.h"

// blkdev_clone and blkdev_unclone do their work under the write side of rw_mutex. A creation
// registers the major if clone_count is 0, then new_replica allocates and publishes a record, and
// init_replica configures its queue and adds the disk. Removal goes through destroy_replica, which
// hands over to clone_exit once the count is back at 0. Look-ups by id read the table through
// acquire loads, and get_clone_queue adds the read lock.
struct blkdev_replica* replicas[MAX_CLONES];
atomic_t clone_count = ATOMIC_INIT(0);
DECLARE_RWSEM(rw_mutex);

// The request path reads slots without rw_mutex.
static struct blkdev_replica* slot(int clone_id) {
  return smp_load_acquire(&replicas[clone_id]);
}

static void set_slot(int clone_id, struct blkdev_replica* clone) {
  // Pairs with the acquire load in slot(): a reader that sees the pointer also sees the fields
  // written before it was stored.
  smp_store_release(&replicas[clone_id], clone);
}

int clone_init(void) {
  // Runs only while clone_count is 0, so clearing the slots loses no live record.
  for (int i = 0; i < MAX_CLONES; i++) set_slot(i, nullptr);
  return register_blkdev(CLONE_MAJOR, CLONE_NAME) ? 1 : 0;
}

void clone_exit(void) {
  // Lets the failure path of blkdev_clone call this unconditionally: the major stays while other
  // replicas use it.
  if (atomic_read(&clone_count) != 0) return;
  unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
  // With no replica left, what the list still holds are opens that outlived their replica (a
  // close after the device was taken down finds no record to uncount): they go with it.
  free_device_users();
}

int next_replica(void) {
  // Starting at 1 keeps 0 out of the ids, so blkdev_clone can treat any id <= 0 as a failure. With
  // slots 1 and 3 taken, the result is 2.
  for (int i = 1; i < MAX_CLONES; i++)
    if (!slot(i)) return i;
  return MAX_CLONES;
}

struct blkdev_replica* get_blkdev_replica(int clone_id) {
  if (clone_id < 1 || clone_id >= MAX_CLONES) return nullptr;
  return slot(clone_id);
}

struct request_queue* get_clone_queue(int clone_id) {
  struct request_queue* q = nullptr;
  if (clone_id < 0 || clone_id >= MAX_CLONES) return nullptr;
  // Held across both reads of the slot, so the record cannot be destroyed between the test and the
  // use of q. The caller gets a plain pointer without a reference.
  down_read(&rw_mutex);
  if (slot(clone_id)) q = slot(clone_id)->q;
  up_read(&rw_mutex);
  return q;
}

int clone_ioctl(struct block_device*, fmode_t, unsigned int, unsigned long) {
  return 0;
}

int new_replica(kernel_dev_t dev, struct cow_session* cs) {
  struct blkdev_replica* clone;
  int id = next_replica();

  if (id >= MAX_CLONES) return -ENOMEM;
  clone = (struct blkdev_replica*)kzalloc(sizeof(*clone), GFP_KERNEL);
  if (!clone) return -ENOMEM;
  // This reference belongs to the record and lasts until destroy_replica; blkdev_clone holds a
  // separate one just for its checks.
  clone->bdev = bdget(dev);
  if (!clone->bdev) {
    pr_err("%s: ERROR: %s: bdget(dev) == NULL!\n", DRIVER_NAME, "new_replica");
    goto free_clone;
  }
  clone->disk = alloc_disk(1);
  if (!clone->disk) {
    pr_err("%s: ERROR: %s: clone->disk == NULL!\n", DRIVER_NAME, "new_replica");
    goto put_bdev;
  }
  clone->q = blk_alloc_queue(GFP_KERNEL);
  if (!clone->q) {
    pr_err("%s: ERROR: %s: clone->q == NULL!\n", DRIVER_NAME, "new_replica");
    goto put_disk;
  }
  spin_lock_init(&clone->q->queue_lock);
  clone->q->queuedata = clone;
  clone->owner = current->pid;
  clone->dev = dev;
  clone->cs = cs;
  clone->nr_sects = cs->part.nr_sects;
  // Open compares this pointer with the record from the table and refuses a mismatch, so it must
  // be set before the disk is added.
  clone->disk->private_data = clone;
  mutex_init(&clone->open_mutex);
  atomic_set(&clone->users, 0);
  atomic_set(&clone->users_bkp, 0);
  atomic_set(&clone->sd, 0);
  atomic_inc(&clone_count);
  // Published last, once nothing can fail: the labels below therefore release allocations only,
  // newest first, and leave the table and count alone.
  set_slot(id, clone);
  return id;

put_disk:
  put_disk(clone->disk);
put_bdev:
  bdput(clone->bdev);
free_clone:
  kfree(clone);
  return -ENOMEM;
}

int init_replica(int clone_id, make_request_fn* mrf) {
  struct blkdev_replica* clone = get_blkdev_replica(clone_id);
  struct request_queue* q;
  struct gendisk* disk;

  if (!clone) {
    pr_err("%s: ERROR: %s: !replicas[clone_id]\n", DRIVER_NAME, "init_replica");
    return 1;
  }
  q = clone->q;
  disk = clone->disk;

  // At most one page per request, in one segment, page aligned.
  blk_queue_make_request(q, mrf);
  // Resets all the limits, so the specific ones must come after it. Eight sectors of 512 bytes
  // make the 4096-byte page.
  blk_set_default_limits(&q->limits);
  q->limits.max_sectors = 8;
  q->limits.max_segment_size = 4096;
  q->limits.max_hw_sectors = 8;
  q->limits.max_dev_sectors = 8;
  q->limits.max_integrity_segments = 0;
  blk_queue_virt_boundary(q, 4095);
  blk_queue_dma_alignment(q, 4095);
  blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
  blk_queue_segment_boundary(q, 4095);
  q->limits.max_segments = 1;

  disk->major = CLONE_MAJOR;
  // The slot number doubles as the minor, which is how open and close find the record again. Slot
  // 3 becomes disk vsk3.
  disk->first_minor = clone_id;
  disk->minors = 1;
  disk->fops = &clone_bd_op;
  disk->queue = q;
  disk->flags |= GENHD_FL_NO_PART_SCAN;
  set_capacity(disk, clone->nr_sects);
  snprintf(disk->disk_name, sizeof(disk->disk_name), "%s%d", DRIVER_NAME, clone_id);
  // Visible and openable from here on. Not read-only: writes to a snapshot are taken.
  add_disk(disk);
  return 0;
}

void destroy_replica(int clone_id) {
  struct blkdev_replica* clone;

  if (clone_id < 0 || clone_id >= MAX_CLONES) return;
  clone = slot(clone_id);
  if (!clone) return;
  // After blkdev_shutdown both disk and q are null, which leaves the origin reference, the record
  // and the count to release here.
  if (clone->disk) {
    del_gendisk(clone->disk);
    if (clone->q) blk_cleanup_queue(clone->q);
    put_disk(clone->disk);
  } else if (clone->q) {
    blk_cleanup_queue(clone->q);
  }
  if (clone->bdev) {
    bdput(clone->bdev);
    clone->bdev = nullptr;
  }
  kfree(clone);
  atomic_dec(&clone_count);
  set_slot(clone_id, nullptr);
  if (atomic_read(&clone_count) == 0) clone_exit();
}

int blkdev_clone(kernel_dev_t dev, struct cow_session* cs, make_request_fn* mrf) {
  struct block_device* bdev;
  int id;

  down_write(&rw_mutex);
  if (atomic_read(&clone_count) == 0 && clone_init()) {
    pr_err("%s: ERROR: could not init clone devices driver.\n", DRIVER_NAME);
    id = -1;
    goto unlock;
  }
  // Taken to check that the origin has a disk and a queue; every path below drops it again.
  bdev = bdget(dev);
  if (!bdev) {
    pr_err("%s: ERROR: could not get block device for (%d,%d).\n", DRIVER_NAME, MAJOR(dev),
           MINOR(dev));
    id = -1;
    goto exit;
  }
  if (!bdev->bd_disk) {
    pr_err("%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", DRIVER_NAME, MAJOR(dev),
           MINOR(dev));
    id = -1;
    goto put_bdev;
  }
  if (!bdev->bd_disk->queue) {
    pr_err("%s: ERROR: could not get q for (%d,%d).\n", DRIVER_NAME, MAJOR(dev), MINOR(dev));
    id = -1;
    goto put_bdev;
  }
  id = new_replica(dev, cs);
  // A negative code from new_replica is returned to the caller unchanged.
  if (id <= 0) {
    pr_err("%s: ERROR: could not create new replica for device (%d,%d).\n", DRIVER_NAME,
           MAJOR(dev), MINOR(dev));
    goto put_bdev;
  }
  if (init_replica(id, mrf)) {
    // Also unregisters the major when this was the only replica.
    destroy_replica(id);
    pr_err("%s: ERROR: could initialize replica for device!\n", DRIVER_NAME);
    id = -1;
  }
  bdput(bdev);
  goto unlock;

put_bdev:
  bdput(bdev);
exit:
  // The major goes again when this call registered it.
  clone_exit();
unlock:
  up_write(&rw_mutex);
  return id;
}

int blkdev_unclone(int clone_id) {
  down_write(&rw_mutex);
  // Does nothing for an empty slot or an id out of range, so a repeated call is harmless.
  destroy_replica(clone_id);
  up_write(&rw_mutex);
  return 0;
}

// The owner field makes the block layer pin the module while a snapshot device is open.
const struct block_device_operations clone_bd_op = {
    .open = clone_open_blkdev,
    .release = clone_close_blkdev_void,
    .ioctl = clone_ioctl,
    .compat_ioctl = nullptr,
    .getgeo = nullptr,
    .owner = THIS_MODULE,
};

// Who may open a snapshot device, how its opens are counted, and its shutdown.
#include <linux/blkdev.h>
#include <linux/compiler.h>
#include <linux/kdev_t.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <sim/syncpoint.h>

#include "backupdriver/clone.h"
#include "backupdriver/session.h"
#include "backupdriver/vsk_log.h"

// The class an open was counted in, kept with the open so that its close uncounts the same
// class whatever the closing task is called by then.
enum { OPEN_COUNTED_USER = 1, OPEN_COUNTED_BKP = 2 };

// Caller holds rw_mutex.
static struct blkdev_replica* __find_clone(kernel_dev_t dev) {
  if (!dev || MAJOR(dev) != CLONE_MAJOR || MINOR(dev) == 0 || MINOR(dev) >= MAX_CLONES)
    return nullptr;
  return get_blkdev_replica((int)MINOR(dev));
}

struct blkdev_replica* find_clone(kernel_dev_t dev) {
  struct blkdev_replica* clone;

  down_read(&rw_mutex);
  clone = __find_clone(dev);
  up_read(&rw_mutex);
  return clone;
}

// Whether the current task is `owner` or descends from it through the current-parent links.
static int is_owner_or_descendant(pid_t owner) {
  struct task_struct* task = current;

  for (;;) {
    if (task->pid == owner) return 1;
    task = task->parent;
    if (!task || task->pid == 0) return 0;
  }
}

int qv_open_blkdev(struct blkdev_replica* clone) {
  int ret = mutex_lock_interruptible(&clone->open_mutex);
  if (ret) return ret;
  inc_device_users(clone->dev);
  if (is_bkp_process()) {
    atomic_inc(&clone->users_bkp);
    disk_open_set_word(OPEN_COUNTED_BKP);
  } else {
    atomic_inc(&clone->users);
    disk_open_set_word(OPEN_COUNTED_USER);
  }
  mutex_unlock(&clone->open_mutex);
  return 0;
}

// Caller holds rw_mutex.
static int __clone_open_blkdev(struct block_device* blkdev, struct blkdev_replica* clone) {
  if (!clone) {
    pr_info("%s: INFO: Open without clone!\n", DRIVER_NAME);
    return -ENODEV;
  }
  // Read without open_mutex: a shutdown may be taking the disk away.
  if (smp_load_acquire(&clone->disk) != blkdev->bd_disk) {
    pr_info("%s: INFO: Open where disk do not match!\n", DRIVER_NAME);
    return -ERESTARTSYS;
  }
  if (blkdev->bd_disk->private_data != clone) {
    pr_err("%s: ERROR: Open where clone does not match!\n", DRIVER_NAME);
    return -EPERM;
  }
  if (!is_owner_or_descendant(clone->owner)) {
    pr_info("%s: INFO: denying open on pid: %d, comm: %s\n", DRIVER_NAME, current->pid,
            current->comm);
    return -EPERM;
  }
  return qv_open_blkdev(clone);
}

// Holds the read side of rw_mutex until the open is counted or refused, so that the record
// cannot be destroyed under it; open_mutex is taken inside it.
int clone_open_blkdev(struct block_device* blkdev, fmode_t) {
  struct blkdev_replica* clone;
  int ret;

  down_read(&rw_mutex);
  clone = __find_clone(blkdev->bd_dev);
  SIM_SYNC_POINT("clone_open_blkdev:found");
  ret = __clone_open_blkdev(blkdev, clone);
  up_read(&rw_mutex);
  return ret;
}

// open_mutex is not taken: the counts are atomic.
void qv_close_blkdev(struct blkdev_replica* clone) {
  unsigned long counted = disk_open_word();

  dec_device_users(clone->dev);
  // An open that kept no class (opened where the block layer keeps no word for it) is
  // classified by the closing task.
  if (!counted) counted = is_bkp_process() ? OPEN_COUNTED_BKP : OPEN_COUNTED_USER;
  if (counted == OPEN_COUNTED_BKP)
    atomic_dec(&clone->users_bkp);
  else
    atomic_dec(&clone->users);
}

// Holds the read side of rw_mutex while it uncounts, so that the record cannot be destroyed
// under it.
void clone_close_blkdev(struct gendisk* disk, fmode_t) {
  struct blkdev_replica* clone;

  if (!disk) {
    pr_err("%s: ERROR: close without disk!\n", DRIVER_NAME);
    return;
  }
  down_read(&rw_mutex);
  clone = get_blkdev_replica(disk->first_minor);
  SIM_SYNC_POINT("clone_close_blkdev:found");
  if (clone) qv_close_blkdev(clone);
  up_read(&rw_mutex);
  if (!clone) pr_err("%s: ERROR: Close without clone!\n", DRIVER_NAME);
}

void clone_close_blkdev_void(struct gendisk* disk, fmode_t fmnt) {
  clone_close_blkdev(disk, fmnt);
}

// Takes no rw_mutex: shutdown and destruction both run on a session's stop path, one after the
// other.
int blkdev_shutdown(int clone_id) {
  struct blkdev_replica* clone = get_blkdev_replica(clone_id);
  int sd, users, users_bkp;

  if (!clone) return 0;
  mutex_lock(&clone->open_mutex);
  sd = atomic_inc_return(&clone->sd);
  users = atomic_read(&clone->users);
  users_bkp = atomic_read(&clone->users_bkp);
  if (users > 0) {
    pr_info("%s: INFO: Shutdown request %d on vsk%d with %d users and %d bkp users.\n",
            DRIVER_NAME, sd, clone_id, users, users_bkp);
    mutex_unlock(&clone->open_mutex);
    kprint_device_users(clone->dev);
    return -EBUSY;
  }
  if (clone->disk) del_gendisk(clone->disk);
  if (clone->q) {
    blk_cleanup_queue(clone->q);
    clone->q = nullptr;
  }
  if (clone->disk) {
    put_disk(clone->disk);
    smp_store_release(&clone->disk, nullptr);
  }
  mutex_unlock(&clone->open_mutex);
  return 0;
}

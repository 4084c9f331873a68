// Saved request functions and the swap of a disk queue's request function.
#include "mrf.h"

#include <linux/blk-mq.h>
#include <linux/hash.h>
#include <linux/lockdep.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <sim/syncpoint.h>

#include "cow.h"
#include "vsk_lock.h"
#include "vsk_log.h"

struct list_head* mrf_hash;
DEFINE_SPINLOCK(mrf_mapping_lock);

static kernel_dev_t smrf_devt(int major, int minor) {
  return (static_cast<kernel_dev_t>(major) << 20) | static_cast<kernel_dev_t>(minor);
}

// One multiplication and a shift: this runs for every intercepted request.
static struct list_head* mrf_bucket(int major, int minor) {
  return &mrf_hash[hash_64(static_cast<u64>(smrf_devt(major, minor)), MRF_HASH_BITS)];
}

int init_mrf_hash(void) {
  struct list_head* table =
      static_cast<struct list_head*>(kzalloc(sizeof(struct list_head) * MRF_HASH_SIZE, GFP_KERNEL));
  if (!table) return 0;
  for (int i = 0; i < MRF_HASH_SIZE; i++) INIT_LIST_HEAD(&table[i]);
  mrf_hash = table;
  return 1;
}

// Taken out under mrf_mapping_lock: a request path may be walking a bucket.
void free_mrf_hash(void) {
  struct list_head* table;
  unsigned long flags;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  table = mrf_hash;
  mrf_hash = nullptr;
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  kfree(table);
}

// Caller holds mrf_mapping_lock. Unload frees the table even when a disk's queue could not be
// given its function back; that queue still calls us, and finds nothing.
static struct saved_mrf* __find_smrf(int major, int minor) {
  lockdep_assert_held(&mrf_mapping_lock);
  struct saved_mrf* smrf;
  if (!mrf_hash) return nullptr;
  SIM_SYNC_POINT("__find_smrf:locked");
  list_for_each_entry(smrf, mrf_bucket(major, minor), list) {
    if (smrf->major == major && smrf->minor == minor) return smrf;
  }
  return nullptr;
}

// Another record of smrf's disk in the table that holds a mapping: the queue's replacement is its
// too. Only two records made before either was mapped can share a disk. Caller holds
// mrf_mapping_lock.
static struct saved_mrf* __other_mapped_smrf(struct saved_mrf* smrf) {
  struct saved_mrf* pos;
  if (!mrf_hash) return nullptr;
  list_for_each_entry(pos, mrf_bucket(smrf->major, smrf->minor), list) {
    if (pos != smrf && pos->major == smrf->major && pos->minor == smrf->minor &&
        atomic_read(&pos->mapped) > 0)
      return pos;
  }
  return nullptr;
}

static struct saved_mrf* other_mapped_smrf(struct saved_mrf* smrf, make_request_fn** mrf) {
  unsigned long flags;
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  struct saved_mrf* other = __other_mapped_smrf(smrf);
  if (other && mrf) *mrf = READ_ONCE(other->mrf);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return other;
}

struct saved_mrf* find_smrf(struct gendisk* disk) {
  struct saved_mrf* smrf;
  unsigned long flags;

  if (!disk) {
    pr_err("%s: ERROR: get_smrf: no disk!\n", DRIVER_NAME);
    return nullptr;
  }
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  smrf = __find_smrf(disk->major, disk->first_minor);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return smrf;
}

struct saved_mrf* get_smrf(struct gendisk* disk) {
  struct saved_mrf* smrf = find_smrf(disk);

  if (!smrf) {
    if (!disk) return nullptr;  // find_smrf said so; a record needs the disk's numbers
    smrf = static_cast<struct saved_mrf*>(kzalloc(sizeof(struct saved_mrf), GFP_KERNEL));
    if (!smrf) {
      pr_err("%s: ERROR: Failed to allocate saved_mrf, size: %lu.\n", DRIVER_NAME,
             static_cast<unsigned long>(sizeof(struct saved_mrf)));
      return nullptr;
    }
    atomic_set(&smrf->users, 0);
    atomic_set(&smrf->mapped, 0);
    smrf->major = disk->major;
    smrf->minor = disk->first_minor;
    // Not linked yet: set_mrf puts it into the table.
    INIT_LIST_HEAD(&smrf->list);
  }
  atomic_inc(&smrf->count);
  return smrf;
}

void grab_smrf(struct saved_mrf* smrf) {
  atomic_inc(&smrf->count);
}

// A record that unset_mrf could not take out of the table (device gone, offline, no queue)
// stays reachable from get_mrf_fn while the queue still calls our function.
static bool smrf_linked(struct saved_mrf* smrf) {
  unsigned long flags;
  bool linked;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  linked = !list_empty(&smrf->list);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return linked;
}

void put_smrf(struct saved_mrf* smrf) {
  if (atomic_dec_return(&smrf->count) != 0) return;
  if (atomic_read(&smrf->users) > 0) {
    pr_err("%s: ERROR: Freeing of smrf while users, will not allow!\n", DRIVER_NAME);
    return;
  }
  // Still linked counts as mapped: the queue keeps the replacement, which finds its original
  // through this record.
  if (atomic_read(&smrf->mapped) > 0 || smrf_linked(smrf)) {
    pr_err("%s: ERROR: Freeing of smrf while mapped, will not allow!\n", DRIVER_NAME);
    return;
  }
  kfree(smrf);
}

void inc_mapped(struct saved_mrf* smrf) {
  if (!smrf) return;
  atomic_inc(&smrf->mapped);
}

// Links the record at the head of its bucket unless it is there already.
static void smrf_hash_add(struct saved_mrf* smrf) {
  struct saved_mrf* pos;
  unsigned long flags;
  struct list_head* bucket;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  bucket = mrf_bucket(smrf->major, smrf->minor);
  list_for_each_entry(pos, bucket, list) {
    if (pos == smrf) goto out;
  }
  list_add(&smrf->list, bucket);
out:
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

int set_mrf(struct saved_mrf* smrf, struct block_device* bdev, make_request_fn* newMRF) {
  struct gendisk* disk;
  struct request_queue* q;
  unsigned long flags;

  vsk_assert_sem_held(&workLock);
  if (!smrf) {
    pr_err("%s: ERROR: Starting mapping with no smrf!\n", DRIVER_NAME);
    return 1;
  }
  if (!newMRF) {
    pr_err("%s: ERROR: Starting mappig to NULL!.\n", DRIVER_NAME);
    return 1;
  }
  if (!bdev) {
    pr_err("%s: ERROR: Can not start mapping: No block device!\n", DRIVER_NAME);
    return 1;
  }
  // The queue belongs to the whole disk.
  if (bdev->bd_contains && bdev->bd_contains != bdev) {
    pr_info("%s: INFO: Using parent block device for mapping.\n", DRIVER_NAME);
    bdev = bdev->bd_contains;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    pr_err("%s: ERROR: Can not start mapping: No disk!\n", DRIVER_NAME);
    return 1;
  }
  q = disk->queue;
  if (!q) {
    pr_err("%s: ERROR: Can not start mapping: No queue!\n", DRIVER_NAME);
    return 1;
  }
  if (disk->major != smrf->major || disk->first_minor != smrf->minor) {
    pr_warn(
        "%s: INFO: Starting mapping MRF with mismatched device numbers (%llu,%llu) -> "
        "(%d,%d).\n",
        DRIVER_NAME, static_cast<unsigned long long>(disk->major),
        static_cast<unsigned long long>(disk->first_minor), smrf->major, smrf->minor);
  }

  // Linked before the swap: a request that finds the replacement in the queue finds the record.
  smrf_hash_add(smrf);
  // A record that finds the replacement already in the queue, put there through another record,
  // takes the original function from that one.
  make_request_fn* others_mrf = nullptr;
  other_mapped_smrf(smrf, &others_mrf);

  spin_lock_irqsave(&q->queue_lock, flags);
  if (q->make_request_fn == newMRF) {
    pr_info("%s: INFO: Mapping unchanged.\n", DRIVER_NAME);
    if (!smrf->mrf && others_mrf) {
      WRITE_ONCE(smrf->mrf, others_mrf);
      smrf->omrf = newMRF;
    }
  } else {
    if (atomic_read(&smrf->mapped) == 0) {
      pr_info("%s: INFO: Starting mapping.\n", DRIVER_NAME);
    } else {
      if (smrf->omrf != newMRF) pr_warn("%s: INFO: New mapping differs from old!\n", DRIVER_NAME);
      pr_info("%s: INFO: Restarting mapping.\n", DRIVER_NAME);
    }
    WRITE_ONCE(smrf->mrf, q->make_request_fn);
    q->make_request_fn = newMRF;
    smrf->omrf = newMRF;
  }
  spin_unlock_irqrestore(&q->queue_lock, flags);
  SIM_SYNC_POINT("set_mrf:swapped");

  atomic_inc(&smrf->mapped);
  return 0;
}

int unset_mrf(struct saved_mrf* smrf) {
  struct block_device* bdev;
  struct gendisk* disk;
  struct request_queue* q;
  unsigned long flags;

  vsk_assert_sem_held(&workLock);
  if (atomic_dec_return(&smrf->mapped) > 0) return 0;

  pr_info("%s: INFO: Stopping mapping (%d,%d).\n", DRIVER_NAME, smrf->major, smrf->minor);
  bdev = bdget(smrf_devt(smrf->major, smrf->minor));
  if (!bdev) {
    pr_warn("%s: INFO: Could not find (%d,%d) for unmapping!\n", DRIVER_NAME, smrf->major,
            smrf->minor);
    return 0;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    pr_warn("%s: INFO: Device (%d,%d) is offline.\n", DRIVER_NAME, smrf->major, smrf->minor);
    bdput(bdev);
    return 1;
  }
  q = disk->queue;
  if (!q) {
    pr_err("%s: ERROR: Could not get device queue for (%d,%d)!\n", DRIVER_NAME, smrf->major,
           smrf->minor);
    bdput(bdev);
    return 1;
  }

  // Another record still maps the disk: the queue keeps the replacement for it.
  const bool still_mapped = other_mapped_smrf(smrf, nullptr) != nullptr;

  // A call of the replacement that is running may still look the record up. The queue is
  // frozen around the swap: once it thaws, no such call is left and none can start.
  blk_mq_freeze_queue(q);
  spin_lock_irqsave(&q->queue_lock, flags);
  if (still_mapped) {
    pr_info("%s: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n",
            DRIVER_NAME, smrf->major, smrf->minor);
  } else if (q->make_request_fn == smrf->omrf) {
    q->make_request_fn = smrf->mrf;
  } else {
    pr_info("%s: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n",
            DRIVER_NAME, smrf->major, smrf->minor);
  }
  spin_unlock_irqrestore(&q->queue_lock, flags);
  blk_mq_unfreeze_queue(q);

  bdev_flush_all(bdev);

  // A plain spin_lock by design, unlike the other takers: every taker runs in process context.
  spin_lock(&mrf_mapping_lock);
  if (!list_empty(&smrf->list)) list_del_init(&smrf->list);
  spin_unlock(&mrf_mapping_lock);

  bdput(bdev);
  return 0;
}

void bdev_flush_all(struct block_device* bdev) {
  struct gendisk* disk = bdev->bd_disk;

  pr_info("%s: INFO: Flushing devices (%llu,%llu)->(%llu)\n", DRIVER_NAME,
          static_cast<unsigned long long>(disk->major),
          static_cast<unsigned long long>(disk->first_minor),
          static_cast<unsigned long long>(disk->first_minor + disk->minors - 1));
  for (int i = 0; i < disk->minors; i++) {
    struct block_device* part = bdget(smrf_devt(disk->major, disk->first_minor + i));
    if (!part) continue;
    fsync_bdev(part);
    bdput(part);
  }
  pr_info("%s: INFO: Done flushing devices.\n", DRIVER_NAME);
}

make_request_fn* get_mrf_fn(struct gendisk* disk) {
  struct saved_mrf* smrf;
  make_request_fn* mrf = nullptr;
  unsigned long flags;

  if (!disk) {
    pr_err("%s: ERROR: Get make request function for null disk!\n", DRIVER_NAME);
    return nullptr;
  }
  // The function is read inside the lock: once unlinked, a record may be freed.
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  smrf = __find_smrf(disk->major, disk->first_minor);
  if (smrf) mrf = READ_ONCE(smrf->mrf);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  SIM_SYNC_POINT("get_mrf_fn:unlocked");
  if (!smrf) {
    pr_err("%s: ERROR: Could not find mrf for device (%d,%d)\n", DRIVER_NAME, disk->major,
           disk->first_minor);
    return nullptr;
  }
  return mrf;
}

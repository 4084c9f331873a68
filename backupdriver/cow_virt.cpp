// The snapshot device's request function: blocks copied aside are served by the worker from
// the backing store, all others are read from the origin, which still holds them. Every
// decision on a block's bits is made under session_list_lock, as the origin side makes its own.
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/slab.h>

#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "mrf.h"
#include "session.h"
#include "vsk_log.h"

static u64 virt_block_of(struct cow_session* cs, struct bio* bio) {
  return ((u64)bio->bi_iter.bi_sector * 512) / cs->blk_size;
}

// Splitting runs inside the request function: GFP_NOIO, so reclaim cannot call back into a
// file system or the block layer while this device's submitter waits.
static struct bio* split_front(struct bio* bio, unsigned int sectors) {
  struct bio* split = bio_split(bio, (int)sectors, GFP_NOIO, nullptr);
  if (split) bio_chain(split, bio);
  return split;
}

blk_qc_t virt_request(struct request_queue* /*q*/, struct bio* bio) {
  struct blkdev_replica* replica = get_blkdev_replica(bio->bi_disk->first_minor);
  if (!replica) {
    pr_err("%s: ERROR: IO on virtual device without clone!\n", DRIVER_NAME);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  if (!replica->bdev) {
    pr_err("%s: ERROR: clone with no bdev!\n", DRIVER_NAME);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  struct gendisk* target_disk = replica->bdev->bd_disk;
  if (!target_disk || !target_disk->queue) {
    pr_err("%s: ERROR: could not get target queue for read.\n", DRIVER_NAME);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  if (!get_mrf_fn(target_disk)) {
    pr_err("%s: ERROR: could not get target MRF.\n", DRIVER_NAME);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  struct cow_session* cs = replica->cs;
  if (!is_valid_session(cs)) {
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }

  unsigned int B = cs->blk_size;
  const unsigned int n = bio->bi_iter.bi_size;
  if (n > B) {
    // Block-sized pieces, each back through here as a request of its own.
    do {
      struct bio* split = split_front(bio, B / 512);
      if (!split) {
        invalidate_session(cs, "VIRT FILE SPLIT");
        bio_endIO(bio, BLK_STS_IOERR);
        return BLK_QC_T_NONE;
      }
      generic_make_request(split);
      B = replica->cs->blk_size;
    } while (bio->bi_iter.bi_size > B);
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }

  const sector_t per_block = B / 512;
  const sector_t start = bio->bi_iter.bi_sector;
  const sector_t next_block = (start / per_block + 1) * per_block;
  if (start % per_block != 0 && start + n / 512 > next_block) {
    struct bio* split = split_front(bio, (unsigned int)(next_block - start));
    if (!split) {
      invalidate_session(cs, "VIRT FILE SPLIT");
      bio_endIO(bio, BLK_STS_IOERR);
      return BLK_QC_T_NONE;
    }
    generic_make_request(split);
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }

  return _virt_request(cs, target_disk, bio);
}

blk_qc_t _virt_request(struct cow_session* cs, struct gendisk* target_disk, struct bio* bio) {
  if (bio->bi_opf & 1) return _virt_request_write(cs, target_disk, bio);
  return _virt_request_read(cs, target_disk, bio);
}

blk_qc_t _virt_request_read(struct cow_session* cs, struct gendisk* target_disk, struct bio* bio) {
  const u64 blk = virt_block_of(cs, bio);
  down(&session_list_lock);
  const int copying = spbm_check_bit(cs->copying, blk) != 0;
  const int cowed = spbm_check_bit(cs->cowed, blk) != 0;
  const int reading = spbm_check_bit(cs->reading, blk) != 0;

  if (!copying && !cowed && !reading) {
    if (!spbm_set_bit(cs->reading, blk)) {
      pr_err("%s: ERROR: Read failed to set reading bit %llu\n", DRIVER_NAME,
             (unsigned long long)blk);
      invalidate_session(cs, "VIRT READ BIT");
      up(&session_list_lock);
      bio_endIO(bio, BLK_STS_IOERR);
      return BLK_QC_T_NONE;
    }
    up(&session_list_lock);
    return _virt_request_forward(cs, target_disk, blk, bio);
  }
  if (cowed && !reading) {
    up(&session_list_lock);
    return _virt_request_submit(cs, blk, bio);
  }
  // A copy or another read of the block is under way: decided again on the next pass. What ends
  // the wait is a completion, which may need this CPU (a completion thread, or softirq work
  // pushed to ksoftirqd): the loop lets others run each pass.
  up(&session_list_lock);
  cond_resched();
  generic_make_request(bio);
  return BLK_QC_T_NONE;
}

// Caller holds session_list_lock; released here.
static blk_qc_t copying_claim_failed(struct cow_session* cs, u64 blk, struct bio* bio,
                                     const char* reason) {
  pr_err("%s: ERROR: Write failed to set copying bit %llu\n", DRIVER_NAME, (unsigned long long)blk);
  invalidate_session(cs, reason);
  up(&session_list_lock);
  bio_endIO(bio, BLK_STS_IOERR);
  return BLK_QC_T_NONE;
}

blk_qc_t _virt_request_write(struct cow_session* cs, struct gendisk* target_disk, struct bio* bio) {
  const u64 blk = virt_block_of(cs, bio);
  down(&session_list_lock);
  const int copying = spbm_check_bit(cs->copying, blk) != 0;
  const int cowed = spbm_check_bit(cs->cowed, blk) != 0;

  // Every pass records: a write retried is recorded once per pass. cs->cts outlives cs, and
  // unload frees it only under session_list_lock.
  record_change(cs->cts, bio, 1);

  if (copying) {
    up(&session_list_lock);
    if (current_outstanding_writes() == 0) io_schedule();
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }
  if (cowed) {
    up(&session_list_lock);
    return _virt_request_submit(cs, blk, bio);
  }

  const sector_t per_block = cs->blk_size / 512;
  if (bio->bi_iter.bi_sector % per_block == 0 && bio->bi_iter.bi_size == cs->blk_size) {
    // The write replaces the whole block: nothing to copy from the origin.
    if (!spbm_set_bit(cs->copying, blk))
      return copying_claim_failed(cs, blk, bio, "VIRT FWC COPY BIT");
    up(&session_list_lock);
    return _virt_request_submit(cs, blk, bio);
  }

  if (!spbm_set_bit(cs->copying, blk))
    return copying_claim_failed(cs, blk, bio, "VIRT COPYING BIT");
  make_request_fn* mrf = get_mrf_fn(target_disk);
  if (!mrf) {
    pr_err("%s: ERROR: Write failed to get mrf!\n", DRIVER_NAME);
    invalidate_session(cs, "VIRT WRITE MRF");
    up(&session_list_lock);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  up(&session_list_lock);

  if (!cow_block(cs, blk, target_disk, mrf)) {
    pr_err("%s: ERROR: Write failed to copy block %llu\n", DRIVER_NAME, (unsigned long long)blk);
    invalidate_session(cs, "VIRT WRITE COW");
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  // Waits on copying while the copy runs, then goes to the worker behind the copied block.
  generic_make_request(bio);
  return BLK_QC_T_NONE;
}

blk_qc_t _virt_request_submit(struct cow_session* cs, u64 blk, struct bio* bio) {
  // The worker owns bio once queued and may already have completed it.
  const int write = (bio->bi_opf & 1) != 0;
  submit(cs, cs->thread_info->io_threads[0], bio);
  if (write) {
    // Queued before cowed is set, cowed set before copying clears: what sees cowed is queued
    // behind this write, and an origin write never finds the block with neither bit.
    if (!spbm_set_bit(cs->cowed, blk)) {
      pr_err("%s: ERROR: Failed to set cowed bit on endIO!\n", DRIVER_NAME);
      invalidate_session(cs, "VIRT SUBMIT COPY BIT");
    }
    spbm_unset_bit(cs->copying, blk);
  }
  return BLK_QC_T_NONE;
}

static struct forward_info* alloc_forward_info(void) {
  void* mem = kmalloc(sizeof(struct forward_info), GFP_NOIO);
  if (!mem) mem = kmalloc(sizeof(struct forward_info), GFP_NOIO);
  return static_cast<struct forward_info*>(mem);
}

blk_qc_t _virt_request_forward(struct cow_session* cs, struct gendisk* target_disk, u64 blk,
                               struct bio* bio) {
  struct forward_info* fi = alloc_forward_info();
  if (!fi) {
    pr_err("%s: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n", DRIVER_NAME);
    spbm_unset_bit(cs->reading, blk);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  fi->cs = cs;
  fi->blk = blk;
  fi->end_io = bio->bi_end_io;
  fi->private_ = bio->bi_private;

  bio->bi_disk = target_disk;
  bio->bi_partno = 0;
  bio->bi_iter.bi_sector += cs->part.start_sect;
  bio->bi_end_io = forward_endIO;
  bio->bi_private = fi;

  inc_users(cs);
  generic_make_request(bio);
  return BLK_QC_T_NONE;
}

// The origin disk's request function: an origin write goes on only once the old contents of
// every block it overwrites are safe for every session covering it. It never waits for a copy:
// it starts the copies it claims and resubmits the write until its blocks are safe.
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <sim/syncpoint.h>

#include "chunk.h"
#include "cow.h"
#include "mrf.h"
#include "session.h"
#include "vsk_log.h"

namespace {

// Claims of one call, as runs of consecutive blocks of one session, in the order made. Kept on
// the stack so the first pass allocates nothing; a call that runs out of runs claims the rest
// on a later pass.
constexpr int kClaimRuns = 32;

struct claim_run {
  struct cow_session* cs;
  u64 first;
  u64 count;
};

struct claims {
  struct claim_run runs[kClaimRuns];
  int nr;
};

// False when the block cannot be remembered; it must then not be claimed.
bool claims_has_room(const struct claims* c, struct cow_session* cs, u64 blk) {
  if (c->nr == 0) return true;
  const struct claim_run* last = &c->runs[c->nr - 1];
  if (last->cs == cs && last->first + last->count == blk) return true;
  return c->nr < kClaimRuns;
}

void claims_add(struct claims* c, struct cow_session* cs, u64 blk) {
  if (c->nr) {
    struct claim_run* last = &c->runs[c->nr - 1];
    if (last->cs == cs && last->first + last->count == blk) {
      last->count++;
      return;
    }
  }
  c->runs[c->nr++] = {cs, blk, 1};
}

u64 block_of(struct cow_session* cs, sector_t s) {
  return ((u64)(s - cs->part.start_sect) * 512) / cs->blk_size;
}

// First pass over one session's blocks of the write. Caller holds session_list_lock.
void decide_blocks(struct cow_session* cs, struct bio* bio, struct claims* c, int* needs_cow,
                   int* not_ready) {
  const u64 sectors = bio->bi_iter.bi_size / 512;
  if (!sectors) return;
  const sector_t s0 = bio->bi_iter.bi_sector;
  const u64 last = block_of(cs, s0 + sectors - 1);
  for (u64 b = block_of(cs, s0); b <= last; ++b) {
    if (spbm_check_bit(cs->cowed, b)) continue;
    SIM_SYNC_POINT_ARG("cow_request:block_not_cowed", bio);
    if (spbm_check_bit(cs->reading, b)) {
      *not_ready = 1;
      continue;
    }
    if (spbm_check_bit(cs->copying, b)) {
      *not_ready = 1;
      continue;
    }
    // A copy completing now sets cowed before it clears copying: looked at again, so the block
    // is not copied twice.
    if (spbm_check_bit(cs->cowed, b)) continue;
    if (!claims_has_room(c, cs, b)) {
      *not_ready = 1;
      continue;
    }
    if (!spbm_set_bit(cs->copying, b)) {
      pr_err("%s: ERROR: Failed to set cow bit!\n", DRIVER_NAME);
      invalidate_session(cs, "COW_REQ COPYING SET BIT");
      continue;
    }
    claims_add(c, cs, b);
    *needs_cow = 1;
  }
}

int count_writes(struct bio_list* bl) {
  int n = 0;
  for (struct bio* b = bl->head; b; b = b->bi_next)
    if (b->bi_opf & 1) n++;
  return n;
}

}  // namespace

int current_outstanding_writes(void) {
  struct bio_list* lists = current->bio_list;
  if (!lists) return 0;
  // Inside a request function [0] holds what the running call submitted and [1] what waits
  // behind it; the writes queued behind a resubmitted one are in [1].
  return count_writes(&lists[0]) + count_writes(&lists[1]);
}

blk_qc_t cow_request(struct request_queue* q, struct bio* bio) {
  struct gendisk* disk = bio->bi_disk;
  LIST_HEAD(sessions);
  struct ct_session* cts = nullptr;
  struct claims c;
  c.nr = 0;
  int needs_cow = 0;
  int not_ready = 0;

  down(&session_list_lock);
  make_request_fn* savedMRF = get_mrf_fn(disk);
  if (!savedMRF) {
    up(&session_list_lock);
    pr_err("%s: ERROR: MRF not found!\n", DRIVER_NAME);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }

  get_cow_sessions(bio, &sessions);

  if (!(bio->bi_opf & 1) || is_cow_file_for_any_session(&sessions, bio)) {
    up(&session_list_lock);
    blk_qc_t ret = savedMRF(q, bio);
    put_cow_sessions(&sessions);
    return ret;
  }

  if (list_empty(&sessions)) {
    cts = get_cts_session_bio(bio);
  } else {
    struct session_node* node;
    list_for_each_entry(node, &sessions, list) {
      struct cow_session* cs = node->cs;
      if (is_shutdown(cs) || is_error(cs)) continue;
      if (!cts) cts = cs->cts;
      decide_blocks(cs, bio, &c, &needs_cow, &not_ready);
    }
    if (!cts) cts = get_cts_session_bio(bio);
  }

  // A write that passes now is recorded before session_list_lock goes: unload frees the
  // change-tracking sessions only after taking it.
  const int passes = !needs_cow && !not_ready;
  if (passes && cts) {
    SIM_SYNC_POINT_ARG("cow_request:record", bio);
    record_change(cts, bio, 0);
  }
  up(&session_list_lock);

  if (needs_cow) {
    for (int i = 0; i < c.nr; ++i) {
      struct claim_run* run = &c.runs[i];
      for (u64 b = run->first; b < run->first + run->count; ++b)
        if (!cow_block(run->cs, b, disk, savedMRF))
          invalidate_session(run->cs, "COW_REQ COWED SET BIT");
    }
    generic_make_request(bio);
    put_cow_sessions(&sessions);
    return BLK_QC_T_NONE;
  }
  if (not_ready) {
    if (current_outstanding_writes() == 0) io_schedule();
    generic_make_request(bio);
    put_cow_sessions(&sessions);
    return BLK_QC_T_NONE;
  }

  blk_qc_t ret = savedMRF(q, bio);
  put_cow_sessions(&sessions);
  return ret;
}

// Submission: the checks and partition remapping, and the per-task dispatch loop that turns
// recursive submissions from request functions into iteration.
#include <linux/blkdev.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <sim/syncpoint.h>

#include "internal.h"

namespace {

// Validates submitted bios, shifts partition sectors to disk sectors and runs the queue's request
// function. A bio that fails a check is completed with an error status, so the submitter learns of
// it through end_io and not from the return value. The first submission in a task runs the
// dispatch loop; while task->bio_list is set, nested submissions just append to it and return.
// Each request-function call lies between queue_enter and queue_exit, which is what lets a freeze
// or cleanup wait for it.
void complete_with(struct bio* bio, blk_status_t status) {
  bio->bi_status = status;
  bio_endio(bio);
}

// True when the bio reaches past `maxsector`; a size of 0 is not checked.
bool beyond_end(struct bio* bio, sector_t maxsector) {
  unsigned int nr = bio_sectors(bio);
  if (!nr || !maxsector) return false;
  // Subtracting after the size test avoids overflow in sector + nr. With a limit of 100 and 8
  // sectors, a start of 92 passes and 93 does not.
  if (nr <= maxsector && bio->bi_iter.bi_sector <= maxsector - nr) return false;
  char name[BDEVNAME_SIZE];
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%u, want=%llu, limit=%llu\n",
         disk_name(bio->bi_disk, bio->bi_partno, name), bio->bi_opf,
         (unsigned long long)bio_end_sector(bio), (unsigned long long)maxsector);
  return true;
}

// False when the bio was completed here instead of being dispatched.
bool checks_pass(struct bio* bio) {
  struct gendisk* disk = bio->bi_disk;
  if (!disk || !disk->queue) {
    printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
           disk ? disk->disk_name : "?", (unsigned long long)bio->bi_iter.bi_sector);
    complete_with(bio, BLK_STS_IOERR);
    return false;
  }
  struct request_queue* q = disk->queue;
  if (bio->bi_opf & REQ_NOWAIT) {
    complete_with(bio, BLK_STS_NOTSUPP);
    return false;
  }
  if (bio->bi_partno) {
    struct hd_struct* part = disk_get_part(disk, bio->bi_partno);
    if (!part) {
      complete_with(bio, BLK_STS_IOERR);
      return false;
    }
    // A bio without data, such as an empty flush, has no range to check or shift.
    if (bio_sectors(bio)) {
      if (beyond_end(bio, part->nr_sects)) {
        complete_with(bio, BLK_STS_IOERR);
        return false;
      }
      // Sector 10 of a partition starting at 2048 becomes disk sector 2058.
      bio->bi_iter.bi_sector += part->start_sect;
    }
    // Marks the bio as remapped: if it is submitted again, it is checked against the whole disk
    // and not shifted twice.
    bio->bi_partno = 0;
  } else if (beyond_end(bio, get_capacity(disk))) {
    complete_with(bio, BLK_STS_IOERR);
    return false;
  }
  // Without a write cache there is nothing to flush: a bio with data goes on as a plain write, an
  // empty one succeeds at once.
  if (op_is_flush(bio->bi_opf) && !blk_queue_flag_test(QUEUE_FLAG_WC, q)) {
    bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
    if (!bio_sectors(bio)) {
      complete_with(bio, BLK_STS_OK);
      return false;
    }
  }
  bool supported = true;
  switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
      supported = blk_queue_discard(q);
      break;
    case REQ_OP_SECURE_ERASE:
      supported = false;
      break;
    case REQ_OP_WRITE_SAME:
      supported = q->limits.max_write_same_sectors != 0;
      break;
    case REQ_OP_WRITE_ZEROES:
      supported = q->limits.max_write_zeroes_sectors != 0;
      break;
    default:
      break;
  }
  if (!supported) {
    complete_with(bio, BLK_STS_NOTSUPP);
    return false;
  }
  return true;
}

// The queue's request function; *removed_module names the removed module it belongs to, if so.
make_request_fn* request_fn_of(struct request_queue* q, const char** removed_module) {
  unsigned long flags;
  // mark_removed sets the function and the module name under this lock, so the two are seen
  // together. The output is written just on a match; the caller must preset it to null.
  spin_lock_irqsave(&q->queue_lock, flags);
  make_request_fn* fn = q->make_request_fn;
  if (fn && fn == q->sim->removed_fn) *removed_module = q->sim->removed_module;
  spin_unlock_irqrestore(&q->queue_lock, flags);
  return fn;
}

// Runs the queue's request function for one bio, unless the queue is dying.
blk_qc_t dispatch(struct request_queue* q, struct bio* bio) {
  // A refused entry was not counted, so this path must not call queue_exit.
  if (!sim::blk::queue_enter(q)) {
    complete_with(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  SIM_SYNC_POINT_ARG("generic_make_request:dispatch", bio);
  const char* removed_module = nullptr;
  make_request_fn* fn = request_fn_of(q, &removed_module);
  blk_qc_t ret = BLK_QC_T_NONE;
  if (removed_module) {
    // The module's code is gone: a real kernel would jump into freed memory here.
    sim::report_bug("BUG", "bio submitted to queue %p calls a request function of removed module %s",
                    static_cast<void*>(q), removed_module);
    complete_with(bio, BLK_STS_IOERR);
  } else if (!fn) {
    sim::report_bug("BUG", "bio submitted to queue %p without a request function",
                    static_cast<void*>(q));
    complete_with(bio, BLK_STS_IOERR);
  } else {
    // Lets blk_cleanup_queue and the freeze wait recognise a call from inside the request
    // function, which would otherwise wait for itself. The previous value is put back afterwards.
    struct request_queue* outer = sim::blk::set_running_queue(q);
    ret = fn(q, bio);
    sim::blk::set_running_queue(outer);
    SIM_SYNC_POINT_ARG("generic_make_request:after_dispatch", q);
  }
  sim::blk::queue_exit(q);
  return ret;
}

}  // namespace

blk_qc_t generic_make_request(struct bio* bio) {
  might_sleep();
  SIM_SYNC_POINT_ARG("generic_make_request:enter", bio);
  if (!checks_pass(bio)) return BLK_QC_T_NONE;
  struct task_struct* task = current;
  if (task->bio_list) {
    bio_list_add(&task->bio_list[0], bio);
    return BLK_QC_T_NONE;
  }

  // [0]: bios submitted by the request function running now; [1]: those waiting before it.
  struct bio_list on_stack[2];
  bio_list_init(&on_stack[0]);
  task->bio_list = on_stack;
  blk_qc_t ret = BLK_QC_T_NONE;
  do {
    // Taken before the dispatch, since the bio may be completed and freed by the time it returns.
    struct request_queue* q = bio->bi_disk->queue;
    on_stack[1] = on_stack[0];
    bio_list_init(&on_stack[0]);
    ret = dispatch(q, bio);

    struct bio_list lower, same;
    bio_list_init(&lower);
    bio_list_init(&same);
    while ((bio = bio_list_pop(&on_stack[0])) != nullptr)
      bio_list_add(q == bio->bi_disk->queue ? &same : &lower, bio);
    // Other queues' bios go first, then those for this queue, then the older ones. If A was
    // waiting and the function submitted S to its own queue and L to another, the order becomes L,
    // S, A.
    bio_list_merge(&on_stack[0], &lower);
    bio_list_merge(&on_stack[0], &same);
    bio_list_merge(&on_stack[0], &on_stack[1]);
    bio = bio_list_pop(&on_stack[0]);
  } while (bio);
  // The list lives in this stack frame, and a leftover pointer would make the next submission
  // append to it instead of dispatching.
  task->bio_list = nullptr;
  return ret;
}

blk_qc_t submit_bio(struct bio* bio) {
  return generic_make_request(bio);
}

void blk_start_plug(struct blk_plug* plug) {
  bio_list_init(&plug->pending);
  if (!current->plug) current->plug = plug;
}

// Nested plugs leave the outermost one in place, so finishing an inner one changes nothing.
void blk_finish_plug(struct blk_plug* plug) {
  if (current->plug == plug) current->plug = nullptr;
}

#pragma once
// Request queues, their request functions and limits; submission (generic_make_request); block
// majors; the operations a disk driver provides.
//
// Queues are accounted as "request_queue" (fault site "blk_alloc_queue"), block majors as
// "blkdev_major" (fault site "register_blkdev", matched by name).
#include <linux/bio.h>
#include <linux/blk_types.h>
#include <linux/genhd.h>
#include <linux/spinlock.h>
#include <linux/types.h>

struct request_queue;
struct module;
struct hd_geometry;

namespace sim {
struct QueueState;
}

// A request function: takes every bio submitted to the queue. It owns the bio from then on and
// must complete, resubmit or pass it on.
typedef blk_qc_t(make_request_fn)(struct request_queue* q, struct bio* bio);

#define BLK_MAX_SEGMENTS 128
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 2560
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL
#define BLK_BOUNCE_HIGH (~0ULL >> 20)  // no I/O above the low memory boundary
#define BLK_BOUNCE_ANY (~0ULL)         // any address: no bouncing
#define BLKDEV_MAX_RQ 128

struct queue_limits {
  unsigned long bounce_pfn;
  unsigned long seg_boundary_mask;
  unsigned long virt_boundary_mask;
  unsigned int max_hw_sectors;
  unsigned int max_dev_sectors;
  unsigned int chunk_sectors;
  unsigned int max_sectors;
  unsigned int max_segment_size;
  unsigned int physical_block_size;
  unsigned int logical_block_size;
  unsigned int alignment_offset;
  unsigned int io_min;
  unsigned int io_opt;
  unsigned int max_discard_sectors;
  unsigned int max_hw_discard_sectors;
  unsigned int max_write_same_sectors;
  unsigned int max_write_zeroes_sectors;
  unsigned int discard_granularity;
  unsigned int discard_alignment;
  unsigned short max_segments;
  unsigned short max_integrity_segments;
  unsigned short max_discard_segments;
  unsigned char misaligned;
  unsigned char discard_misaligned;
};

// queue_flags bits.
#define QUEUE_FLAG_DYING 1  // being torn down: no new calls of the request function
#define QUEUE_FLAG_NONROT 6
#define QUEUE_FLAG_DISCARD 8  // discards reach the request function
#define QUEUE_FLAG_DEAD 13    // torn down
#define QUEUE_FLAG_WC 17      // write-back cache: flushes reach the request function
#define QUEUE_FLAG_FUA 18

struct request_queue {
  // The request function. Read under queue_lock for every call, so a swap under queue_lock
  // takes effect for every bio dispatched after it.
  ::make_request_fn* make_request_fn;
  void* queuedata;
  spinlock_t queue_lock;
  unsigned long queue_flags;
  unsigned long nr_requests;
  unsigned int dma_alignment;
  struct queue_limits limits;
  sim::QueueState* sim;  // the stand-in's own bookkeeping: calls in flight, references
};

// Null when the allocation fails (fault site "blk_alloc_queue"). May sleep when `gfp` allows.
struct request_queue* blk_alloc_queue(gfp_t gfp);
// Installs the request function (every bio goes straight to it) and the default limits.
void blk_queue_make_request(struct request_queue* q, make_request_fn* fn);
// Marks the queue dying, waits until no call of its request function runs, and drops the
// allocation's reference. Afterwards no call starts: bios submitted to it fail with
// BLK_STS_IOERR. May sleep; must not be called from the queue's own request function.
void blk_cleanup_queue(struct request_queue* q);
bool blk_get_queue(struct request_queue* q);
void blk_put_queue(struct request_queue* q);

void blk_queue_flag_set(unsigned int flag, struct request_queue* q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue* q);
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue* q);
inline bool blk_queue_flag_test(unsigned int flag, const struct request_queue* q) {
  return (__atomic_load_n(&q->queue_flags, __ATOMIC_SEQ_CST) >> flag) & 1;
}
inline bool blk_queue_dying(const struct request_queue* q) {
  return blk_queue_flag_test(QUEUE_FLAG_DYING, q);
}
inline bool blk_queue_discard(const struct request_queue* q) {
  return blk_queue_flag_test(QUEUE_FLAG_DISCARD, q);
}

// Limits. The setters correct values below what the block layer can work with, as the kernel
// does, and log that they did.
void blk_set_default_limits(struct queue_limits* lim);
void blk_queue_max_hw_sectors(struct request_queue* q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue* q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue* q, unsigned int max_size);
void blk_queue_max_discard_sectors(struct request_queue* q, unsigned int max_discard_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue* q, unsigned int max_sectors);
void blk_queue_logical_block_size(struct request_queue* q, unsigned int size);
void blk_queue_physical_block_size(struct request_queue* q, unsigned int size);
void blk_queue_io_min(struct request_queue* q, unsigned int min);
void blk_queue_io_opt(struct request_queue* q, unsigned int opt);
// A nonzero virtual boundary also lifts max_segment_size to UINT_MAX, as the kernel does:
// such devices take one descriptor per page and have no segment size of their own.
void blk_queue_virt_boundary(struct request_queue* q, unsigned long mask);
void blk_queue_segment_boundary(struct request_queue* q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue* q, int mask);
void blk_queue_bounce_limit(struct request_queue* q, u64 max_addr);
// Whether the device has a write-back cache (flushes reach it) and honours FUA.
void blk_queue_write_cache(struct request_queue* q, bool wc, bool fua);

inline unsigned int queue_max_sectors(const struct request_queue* q) {
  return q->limits.max_sectors;
}
inline unsigned int queue_max_hw_sectors(const struct request_queue* q) {
  return q->limits.max_hw_sectors;
}
inline unsigned short queue_max_segments(const struct request_queue* q) {
  return q->limits.max_segments;
}
inline unsigned int queue_max_segment_size(const struct request_queue* q) {
  return q->limits.max_segment_size;
}
inline unsigned int queue_logical_block_size(const struct request_queue* q) {
  return q ? q->limits.logical_block_size : 512;
}
inline unsigned int queue_physical_block_size(const struct request_queue* q) {
  return q ? q->limits.physical_block_size : 512;
}

// Submits a bio to its disk (bi_disk, bi_partno), as the kernel does:
// - checks first, completing the bio with an error instead of dispatching it: no queue or a
//   bi_disk that is null (BLK_STS_IOERR); past the end of the partition or disk (BLK_STS_IOERR;
//   a capacity of 0 is not checked); a discard to a queue without QUEUE_FLAG_DISCARD, a
//   write-zeroes to one without max_write_zeroes_sectors, REQ_NOWAIT (BLK_STS_NOTSUPP); an
//   empty flush to a queue without a write cache completes at once with BLK_STS_OK.
// - a bio to a partition is remapped to the whole disk: bi_sector += start_sect, bi_partno 0.
// - called from inside a request function (current->bio_list set), the bio is queued on
//   current->bio_list[0] and dispatched after that function returned, in the same thread.
// - otherwise it is dispatched here, and so is every bio the request functions submit
//   meanwhile: after each call the bios it submitted are ordered those for other (lower)
//   queues first, then those for the same queue, and both before the ones already waiting.
// A queue that is dying when its turn comes fails the bio with BLK_STS_IOERR.
// Returns the cookie of the last request function called, or BLK_QC_T_NONE.
blk_qc_t generic_make_request(struct bio* bio);
// generic_make_request for a bio from outside the block layer (file systems, device nodes).
blk_qc_t submit_bio(struct bio* bio);

// A plug batches submissions of one task. Bio-based queues dispatch at once, so a plug only
// marks the task (current->plug) between start and finish.
struct blk_plug {
  struct bio_list pending;
};
void blk_start_plug(struct blk_plug* plug);
void blk_finish_plug(struct blk_plug* plug);

// Block majors. `major` 0 asks for a free one, returned; otherwise 0 on success. -EBUSY when
// the major is taken, -EINVAL when out of range, -ENOMEM when injected (fault site
// "register_blkdev", matched by name).
#define BLKDEV_MAJOR_MAX 512
int register_blkdev(unsigned int major, const char* name);
void unregister_blkdev(unsigned int major, const char* name);

// The operations of a disk driver. open and release are called for each open and close of the
// whole disk, and for the first open and last close of each partition (<linux/blkdev_fs.h>).
struct block_device_operations {
  int (*open)(struct block_device* bdev, fmode_t mode);
  void (*release)(struct gendisk* disk, fmode_t mode);
  int (*ioctl)(struct block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
  int (*compat_ioctl)(struct block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
  int (*getgeo)(struct block_device* bdev, struct hd_geometry* geo);
  struct module* owner;
};

#include <linux/blkdev_fs.h>

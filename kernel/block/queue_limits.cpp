// Queue limits and their setters.
#include <linux/blkdev.h>
#include <linux/kernel.h>
#include <linux/mm.h>

// Clears the whole struct before filling in the defaults, so no value from an earlier setup
// survives.
void blk_set_default_limits(struct queue_limits* lim) {
  *lim = {};
  lim->max_segments = BLK_MAX_SEGMENTS;
  lim->max_discard_segments = 1;
  lim->max_integrity_segments = 0;
  lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
  lim->virt_boundary_mask = 0;
  lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
  lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
  // Zero means no device limit here: blk_queue_max_hw_sectors skips the field in that case.
  lim->max_dev_sectors = 0;
  lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
  lim->bounce_pfn = (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT);
}

// Stores the hardware ceiling and derives max_sectors as the smallest of that ceiling, a non-zero
// max_dev_sectors and BLK_DEF_MAX_SECTORS. A later change to max_dev_sectors has no effect on
// max_sectors until this runs again.
void blk_queue_max_hw_sectors(struct request_queue* q, unsigned int max_hw_sectors) {
  struct queue_limits* limits = &q->limits;
  // The shift turns 512-byte sectors into bytes. With 4096-byte pages, 4 sectors are 2048 bytes,
  // so the value is raised to 1 << (12 - 9) = 8 sectors, one page.
  if ((max_hw_sectors << 9) < PAGE_SIZE) {
    max_hw_sectors = 1 << (PAGE_SHIFT - 9);
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_hw_sectors);
  }
  limits->max_hw_sectors = max_hw_sectors;
  unsigned int max_sectors = max_hw_sectors;
  if (limits->max_dev_sectors && limits->max_dev_sectors < max_sectors)
    max_sectors = limits->max_dev_sectors;
  limits->max_sectors = min(max_sectors, (unsigned int)BLK_DEF_MAX_SECTORS);
}

void blk_queue_max_segments(struct request_queue* q, unsigned short max_segments) {
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, (unsigned)max_segments);
  }
  q->limits.max_segments = max_segments;
}

void blk_queue_max_segment_size(struct request_queue* q, unsigned int max_size) {
  if (max_size < PAGE_SIZE) {
    max_size = PAGE_SIZE;
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_size);
  }
  q->limits.max_segment_size = max_size;
}

// Sets both limits, so a lower max_discard_sectors chosen earlier is overwritten.
void blk_queue_max_discard_sectors(struct request_queue* q, unsigned int max_discard_sectors) {
  q->limits.max_hw_discard_sectors = max_discard_sectors;
  q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_zeroes_sectors(struct request_queue* q, unsigned int max_sectors) {
  q->limits.max_write_zeroes_sectors = max_sectors;
}

namespace {

// Keeps physical >= logical and io_min >= both, as the setters promise.
void order_block_sizes(struct queue_limits* lim) {
  // Physical is raised first because io_min is then compared with the result. With logical 4096
  // and the others 512, both end at 4096; in the reverse order io_min would stay at 512.
  lim->physical_block_size = max(lim->physical_block_size, lim->logical_block_size);
  lim->io_min = max(lim->io_min, lim->physical_block_size);
}

}  // namespace

// Going back from 4096 to 512 lowers only the logical size; the physical size and io_min stay at
// 4096.
void blk_queue_logical_block_size(struct request_queue* q, unsigned int size) {
  q->limits.logical_block_size = size;
  q->limits.physical_block_size = max(q->limits.physical_block_size, size);
  order_block_sizes(&q->limits);
}

void blk_queue_physical_block_size(struct request_queue* q, unsigned int size) {
  q->limits.physical_block_size = size;
  order_block_sizes(&q->limits);
}

void blk_queue_io_min(struct request_queue* q, unsigned int min) {
  q->limits.io_min = min;
  order_block_sizes(&q->limits);
}

void blk_queue_io_opt(struct request_queue* q, unsigned int opt) {
  q->limits.io_opt = opt;
}

void blk_queue_virt_boundary(struct request_queue* q, unsigned long mask) {
  q->limits.virt_boundary_mask = mask;
  // A non-zero mask replaces any earlier segment size cap. Clearing the mask later does not bring
  // the old cap back.
  if (mask) q->limits.max_segment_size = UINT_MAX;
}

void blk_queue_segment_boundary(struct request_queue* q, unsigned long mask) {
  // With 4096-byte pages, any mask below 0xfff becomes 0xfff, so a segment can always span a whole
  // page.
  if (mask < PAGE_SIZE - 1) {
    mask = PAGE_SIZE - 1;
    printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
  }
  q->limits.seg_boundary_mask = mask;
}

void blk_queue_dma_alignment(struct request_queue* q, int mask) {
  q->dma_alignment = (unsigned)mask;
}

void blk_queue_bounce_limit(struct request_queue* q, u64 max_addr) {
  // Kept as a page frame number: with 4096-byte pages, 0xffffffff becomes 0xfffff.
  q->limits.bounce_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
}

void blk_queue_write_cache(struct request_queue* q, bool wc, bool fua) {
  if (wc)
    blk_queue_flag_set(QUEUE_FLAG_WC, q);
  else
    blk_queue_flag_clear(QUEUE_FLAG_WC, q);
  if (fua)
    blk_queue_flag_set(QUEUE_FLAG_FUA, q);
  else
    blk_queue_flag_clear(QUEUE_FLAG_FUA, q);
}

// Block copies: the read of a block's old contents from the origin, turned at completion into a
// write queued to the session's worker, and the completions of the copy path.
#include <linux/bio.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/printk.h>
#include <linux/slab.h>

#include "chunk.h"
#include "cow.h"
#include "session.h"
#include "vsk_log.h"

struct bio* alloc_bio(unsigned int max_pages) {
  struct bio* bio = bio_alloc_bioset(GFP_NOIO, max_pages, &fs_bio_set);
  if (!bio) bio = bio_alloc_bioset(GFP_NOIO, max_pages, &fs_bio_set);
  return bio;
}

// The second try may dip into the emergency reserves.
struct page* alloc_one_page(void) {
  struct page* page = alloc_pages(GFP_NOFS, 0);
  if (!page) page = alloc_pages(GFP_NOFS | GFP_ATOMIC, 0);
  return page;
}

void bio_endIO(struct bio* bio, blk_status_t status) {
  bio->bi_status = status;
  bio_endio(bio);
}

int calc_thread_id(struct cow_session* /*cs*/, u64 /*blk*/) {
  return 0;
}

static struct cow_block_info* alloc_cbi(void) {
  void* mem = kmalloc(sizeof(struct cow_block_info), GFP_NOIO);
  if (!mem) mem = kmalloc(sizeof(struct cow_block_info), GFP_NOIO);
  return static_cast<struct cow_block_info*>(mem);
}

int cow_block(struct cow_session* cs, u64 blk, struct gendisk* disk,
              make_request_fn* /*savedMRF*/) {
  const unsigned int size = cs->blk_size;
  const sector_t sector = (blk * size) / 512 + cs->part.start_sect;

  struct bio* bio = alloc_bio(1);
  if (!bio) {
    pr_err("%s: ERROR: COPY_BIO: Failed to allocate bio\n", DRIVER_NAME);
    return 0;
  }
  struct cow_block_info* cbi = alloc_cbi();
  if (!cbi) {
    pr_err("%s: ERROR: COPY_BIO: Failed to allocate cbi.\n", DRIVER_NAME);
    bio_put(bio);
    return 0;
  }
  cbi->cs = cs;
  cbi->page = nullptr;
  cbi->blk = blk;
  cbi->tid = calc_thread_id(cs, blk);

  bio->bi_disk = disk;
  bio->bi_partno = 0;
  bio->bi_opf = REQ_OP_READ;
  bio->bi_end_io = copy_block_endIO;
  bio->bi_iter.bi_sector = sector;
  bio->bi_private = cbi;

  struct page* page = alloc_one_page();
  if (!page) {
    pr_err("%s: ERROR: COPY_BIO: Failed to allocate page!\n", DRIVER_NAME);
    kfree(cbi);
    bio_put(bio);
    return 0;
  }
  cbi->page = page;

  const unsigned int len = size < PAGE_SIZE ? size : PAGE_SIZE;
  if ((unsigned int)bio_add_page(bio, page, len, 0) < len) {
    pr_err("%s: ERROR: COPY_BIO: Failed to add page!\n", DRIVER_NAME);
    __free_pages(page, 0);
    kfree(cbi);
    bio_put(bio);
    return 0;
  }

  // Taken only now, so a failed call leaves the count as it was.
  inc_users(cs);
  generic_make_request(bio);
  return 1;
}

// The old contents of the block are unknown: nothing is queued, the session cannot be trusted
// any more, and everyone waiting on the block or on the session is let go.
static void copy_read_failed(struct bio* bio, struct cow_block_info* cbi) {
  struct cow_session* cs = cbi->cs;
  const u64 blk = cbi->blk;
  pr_err("%s: ERROR: COPY_BIO: Failed to read block %llu (status %d)!\n", DRIVER_NAME,
         (unsigned long long)blk, (int)bio->bi_status);
  // In error before copying clears: a waiting write must not find a healthy session with the
  // block clean and overwrite it unsaved.
  invalidate_session(cs, "COPY BLOCK READ ERROR");
  spbm_unset_bit(cs->copying, blk);
  kfree(cbi);
  bio->bi_private = nullptr;
  write_block_endIO(bio);
  dec_users(cs);
}

// Completion context: never sleeps.
void copy_block_endIO(struct bio* bio) {
  struct cow_block_info* cbi = static_cast<struct cow_block_info*>(bio->bi_private);
  if (bio->bi_status != BLK_STS_OK) {
    copy_read_failed(bio, cbi);
    return;
  }
  struct cow_session* cs = cbi->cs;
  const u64 blk = cbi->blk;
  struct io_thread* iot = cs->thread_info->io_threads[cbi->tid];

  // The read becomes the write of the block to the backing store, at the block's sector within
  // the session's range.
  bio->bi_end_io = write_block_endIO;
  bio->bi_iter.bi_sector = ((u64)cs->blk_size * blk) / 512;
  bio->bi_iter.bi_size = cs->blk_size;
  bio->bi_iter.bi_idx = 0;
  bio->bi_iter.bi_bvec_done = 0;
  bio->bi_opf = REQ_OP_WRITE;

  kfree(cbi);
  bio->bi_private = nullptr;

  // Queued before the block counts as copied, and cowed set before copying is cleared: an
  // origin write never sees the block with neither bit once its copy started, and a snapshot
  // read that sees cowed is queued behind this write. The worker may free bio from here on (or
  // submit itself, when the worker has left).
  submit(cs, iot, bio);

  if (!spbm_set_bit(cs->cowed, blk)) {
    pr_err("%s: ERROR: Failed to set cowed bit on endIO!\n", DRIVER_NAME);
    invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
  }
  spbm_unset_bit(cs->copying, blk);
  dec_users(cs);
}

void write_block_endIO(struct bio* bio) {
  struct bio_vec* bv;
  struct bvec_iter_all iter_all;
  bio_for_each_segment_all(bv, bio, iter_all) {
    if (!bv->bv_len) continue;
    struct page* first = bv->bv_page + (bv->bv_offset >> PAGE_SHIFT);
    struct page* last = bv->bv_page + ((bv->bv_offset + bv->bv_len - 1) >> PAGE_SHIFT);
    for (struct page* p = first; p <= last; ++p) __free_pages(p, 0);
  }
  bio_put(bio);
}

// Completion context: never sleeps.
void forward_endIO(struct bio* bio) {
  struct forward_info* fi = static_cast<struct forward_info*>(bio->bi_private);
  struct cow_session* cs = fi->cs;
  spbm_unset_bit(cs->reading, fi->blk);
  bio->bi_private = fi->private_;
  bio->bi_end_io = fi->end_io;
  kfree(fi);
  // bio_endio consumed one completion to get here; the request's own completion needs another.
  atomic_inc(&bio->__bi_remaining);
  bio_endio(bio);
  dec_users(cs);
}

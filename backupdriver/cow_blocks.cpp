// Block processing: a queued request cut into pieces within pages, each placed in the backing
// file. The file is a flat array of 128 KiB extent slots, one per chunk of the origin, handed
// out from 0 upward in the order chunks are first written and zero-filled when handed out; the
// map from chunk to slot lives only in the worker.
//
// All of it runs in the session's worker thread. May sleep.
#include <linux/bio.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/printk.h>
#include <linux/string.h>

#include "chunk.h"
#include "cow.h"
#include "kfc.h"
#include "session.h"
#include "vsk_log.h"

static loff_t slot_bytes(const struct cow_session* cs) {
  return (loff_t)cs->chunk_len * cs->blk_size;
}

// The read buffer must never serve bytes that a later write changed, and a refill of it must
// not read file bytes that the write buffer has not written yet: a write drops an overlapping
// read window, and a refill that would read over a dirty write window flushes that first.
static ssize_t coherent_transfer(struct file* file, int rw, struct user_buffer* ub,
                                 struct user_buffer* ubread, struct user_buffer* ubwrite,
                                 struct bio_vec* bvec, loff_t offset) {
  if (rw == 1) {
    if (ub_overlaps(ubread, offset, bvec->bv_len)) ub_drop_window(ubread);
  } else if (ub == ubread && !ub_holds(ubread, offset, bvec->bv_len) && ubwrite->dirty &&
             ub_overlaps(ubwrite, offset, ubread->size)) {
    if (flush_ub(file, ubwrite, 0) < 0) {
      pr_err("%s: ERROR: An error occurred while reading from backing buffer!\n", DRIVER_NAME);
      return 0;
    }
  }
  return bvec_to_file_f_op(rw, file, ub, bvec, offset);
}

// Zero-fills the new slot `slot`; the read buffer forgets whatever it held of it. 1 or 0.
static int zero_new_slot(struct cow_session* cs, struct user_buffer* ubread,
                         struct user_buffer* ubwrite, struct file* file, u64 slot) {
  const loff_t start = (loff_t)slot * slot_bytes(cs);
  int ok = zeroBlocks(file, ubwrite, start, cs->blk_size, cs->chunk_len);
  if (ub_overlaps(ubread, start, slot_bytes(cs))) ub_drop_window(ubread);
  return ok;
}

void processBIO(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                struct bio* bio) {
  if (!is_valid_session(cs)) {
    bio_io_error(bio);
    return;
  }
  const int rw = bio->bi_opf & 1;
  const sector_t start = bio->bi_iter.bi_sector;
  unsigned int done = 0;
  struct bio_vec bv;
  struct bvec_iter iter;
  bio_for_each_segment(bv, bio, iter) {
    unsigned int taken = 0;
    while (taken < bv.bv_len) {
      const unsigned int off = bv.bv_offset + taken;
      struct bio_vec piece;
      piece.bv_page = bv.bv_page + off / PAGE_SIZE;
      piece.bv_offset = off % PAGE_SIZE;
      piece.bv_len = min(bv.bv_len - taken, (unsigned int)PAGE_SIZE - piece.bv_offset);
      unsigned int r =
          processBVEC(cs, pos, ubread, ubwrite, em, file, rw, start + done / 512, &piece);
      if (r != piece.bv_len) {
        pr_err("%s: ERROR: Failed to do file io!\n", DRIVER_NAME);
        invalidate_session(cs, "FILE IO ERROR");
        bio_io_error(bio);
        return;
      }
      taken += piece.bv_len;
      done += piece.bv_len;
    }
  }
  bio_endio(bio);
}

unsigned int processBVEC(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                         struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                         int rw, sector_t sector, struct bio_vec* bvec) {
  if ((sector * 512) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
    return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
  return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

unsigned int processBlocks(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                           struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                           int rw, sector_t sector, struct bio_vec* bvec) {
  const u64 blk = (sector * 512) / cs->blk_size;
  unsigned int r = processBlock(cs, pos, ubread, ubwrite, em, file, rw, blk, bvec);
  if (r != cs->blk_size) {
    pr_err("%s: ERROR: Failed to do IO on block, return value %d expected %d\n", DRIVER_NAME,
           (int)r, (int)bvec->bv_len);
    return 0;
  }
  return r;
}

// The slot of the chunk of block `blk`; a write into a chunk without one gives it the next
// slot, zero-filled. 0, or -1 after a message naming the whole-block or the sector path.
static int find_slot(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                     struct user_buffer* ubwrite, struct extent_map* em, struct file* file, int rw,
                     u64 blk, int sector_path, u64* slot) {
  const u64 chunk = blk / cs->chunk_len;
  struct extent_node* en = extent_search(em, chunk);
  if (en) {
    *slot = en->value;
    return 0;
  }
  if (rw != 1) {
    pr_err("%s: ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", DRIVER_NAME,
           (unsigned long long)blk, (unsigned long long)rw, (long long)*pos);
    return -1;
  }
  *slot = *pos;
  if (!extent_add(em, chunk, *slot)) {
    if (sector_path)
      pr_err("%s: ERROR: processSectors: Failed to add extent %llu -> %llu\n", DRIVER_NAME,
             (unsigned long long)chunk, (unsigned long long)*slot);
    else
      pr_err("%s: ERROR: processBlocks: Failed to add extent %llu -> %llu \n", DRIVER_NAME,
             (unsigned long long)chunk, (unsigned long long)*slot);
    return -1;
  }
  (*pos)++;
  if (!zero_new_slot(cs, ubread, ubwrite, file, *slot)) {
    if (sector_path)
      pr_err("%s: ERROR: processSectors: Failed to zero out extent %llu -> %llu\n", DRIVER_NAME,
             (unsigned long long)chunk, (unsigned long long)*slot);
    else
      pr_err("%s: ERROR: processBlocks: Failed to zero out extent %llu -> %llu\n", DRIVER_NAME,
             (unsigned long long)chunk, (unsigned long long)*slot);
    return -1;
  }
  return 0;
}

unsigned int processBlock(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                          struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                          int rw, u64 blk, struct bio_vec* bvec) {
  u64 slot;
  if (find_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, 0, &slot) < 0) return (unsigned int)-1;
  const loff_t offset =
      (loff_t)slot * slot_bytes(cs) + (loff_t)(blk % cs->chunk_len) * cs->blk_size;
  struct user_buffer* ub = pickUB(cs, rw, offset, bvec->bv_len, ubread, ubwrite);
  return (unsigned int)coherent_transfer(file, rw, ub, ubread, ubwrite, bvec, offset);
}

unsigned int processSectors(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                            struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                            int rw, sector_t sector, struct bio_vec* bvec) {
  const unsigned int sectors_per_block = cs->blk_size / 512;
  unsigned int done = 0;
  for (sector_t i = sector; i < sector + bvec->bv_len / 512; i++) {
    const u64 blk = (i * 512) / cs->blk_size;
    const u64 within_block = i % sectors_per_block;
    const u64 within_chunk = blk % cs->chunk_len;
    u64 slot;
    if (find_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, 1, &slot) < 0)
      return (unsigned int)-1;

    struct bio_vec piece = {bvec->bv_page, 512, bvec->bv_offset + done};
    const loff_t offset = (loff_t)slot * slot_bytes(cs) + (loff_t)within_chunk * cs->blk_size +
                          (loff_t)within_block * 512;
    struct user_buffer* ub = pickUB(cs, rw, offset, 512, ubread, ubwrite);
    ssize_t r = coherent_transfer(file, rw, ub, ubread, ubwrite, &piece, offset);
    if (r != 512) {
      pr_err("%s: ERROR: Failed to do IO on sector, return value %d\n", DRIVER_NAME, (int)r);
      return done;
    }
    done += 512;
  }
  return done;
}

struct user_buffer* pickUB(struct cow_session* /*cs*/, int rw, loff_t file_pos, unsigned int len,
                           struct user_buffer* ubread, struct user_buffer* ubwrite) {
  if (rw == 1) return ubwrite;
  if (ubwrite->pos == 0) return ubread;
  if (ub_holds(ubwrite, file_pos, len)) return ubwrite;
  return ubread;
}

int zeroBlocks(struct file* file, struct user_buffer* ub, loff_t pos, unsigned int size,
               unsigned int count) {
  if (file && file->f_op->fallocate) {
    const u32 len = size * count;
    long r = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, pos, len);
    if (r == 0) return 1;
    if (r != -EOPNOTSUPP)
      pr_err("%s: ERROR: zeroBlock: fallocate failed: %d\n", DRIVER_NAME, (int)r);
  }

  struct page* page = alloc_page(GFP_KERNEL);
  void* data = page ? page_address(page) : nullptr;
  if (!data) {
    if (page) __free_page(page);
    pr_err("%s: ERROR: zeroBlock: Failed to allocate page!\n", DRIVER_NAME);
    return 0;
  }
  // A block larger than a page is written a page at a time.
  const unsigned int piece_len = min(size, (unsigned int)PAGE_SIZE);
  memset(data, 0, piece_len);
  for (unsigned int i = 0; i < count; i++) {
    for (unsigned int done = 0; done < size;) {
      struct bio_vec zero = {page, min(piece_len, size - done), 0};
      if (bvec_to_file_f_op(1, file, ub, &zero, pos) != (ssize_t)zero.bv_len) {
        __free_page(page);
        return 0;
      }
      pos += zero.bv_len;
      done += zero.bv_len;
    }
  }
  __free_page(page);
  return 1;
}

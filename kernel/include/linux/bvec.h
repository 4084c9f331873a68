#pragma once
// Segments of a block request and the iterator over them.
//
// As in Linux 5.4, a bio_vec may span several pages that lie one after another (page frames are
// contiguous in the memory map, so `page + 1` is the next frame): bvec_iter_bvec hands out the
// single-page segment at the iterator, mp_bvec_iter_bvec the whole multi-page rest of the vector.
#include <linux/bug.h>
#include <linux/mm_types.h>
#include <linux/types.h>

struct bio_vec {
  struct page* bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};

struct bvec_iter {
  sector_t bi_sector;         // device address in 512-byte sectors
  unsigned int bi_size;       // bytes left
  unsigned int bi_idx;        // current index into the bio_vec array
  unsigned int bi_bvec_done;  // bytes of the current bio_vec already done
};

inline struct bio_vec mp_bvec_iter_bvec(const struct bio_vec* bvec, struct bvec_iter iter) {
  const struct bio_vec* cur = &bvec[iter.bi_idx];
  unsigned int left = cur->bv_len - iter.bi_bvec_done;
  return {cur->bv_page, left < iter.bi_size ? left : iter.bi_size,
          cur->bv_offset + iter.bi_bvec_done};
}

inline struct bio_vec bvec_iter_bvec(const struct bio_vec* bvec, struct bvec_iter iter) {
  struct bio_vec mp = mp_bvec_iter_bvec(bvec, iter);
  const unsigned int page_size = 1u << PAGE_SHIFT;
  struct page* page = mp.bv_page + mp.bv_offset / page_size;
  unsigned int offset = mp.bv_offset % page_size;
  unsigned int room = page_size - offset;
  return {page, mp.bv_len < room ? mp.bv_len : room, offset};
}

// Moves the iterator `bytes` forward. False (and a warning) when it holds fewer.
inline bool bvec_iter_advance(const struct bio_vec* bv, struct bvec_iter* iter, unsigned bytes) {
  if (WARN_ON(bytes > iter->bi_size)) {
    iter->bi_size = 0;
    return false;
  }
  iter->bi_size -= bytes;
  bytes += iter->bi_bvec_done;
  while (bytes && bytes >= bv[iter->bi_idx].bv_len) {
    bytes -= bv[iter->bi_idx].bv_len;
    iter->bi_idx++;
  }
  iter->bi_bvec_done = bytes;
  return true;
}

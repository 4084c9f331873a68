#pragma once
// Segments of a block request and the iterator over them.
//
// A page of higher order is one descriptor here (there is no `page + 1`), so a segment is never
// cut at page boundaries: a segment is a bio_vec clipped to what the iterator has left.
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

inline struct bio_vec bvec_iter_bvec(const struct bio_vec* bvec, struct bvec_iter iter) {
  const struct bio_vec* cur = &bvec[iter.bi_idx];
  unsigned int left = cur->bv_len - iter.bi_bvec_done;
  return {cur->bv_page, left < iter.bi_size ? left : iter.bi_size,
          cur->bv_offset + iter.bi_bvec_done};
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

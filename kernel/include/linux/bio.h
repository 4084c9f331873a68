#pragma once
// Block requests: allocation, pages, completion, splitting and chaining, iteration, and the
// singly linked bio_list that generic_make_request and drivers queue bios on.
//
// Every bio is accounted as kind "bio" (<sim/memory.h>). Fault sites: "bio_alloc" (any bio
// allocation, clones included) and "bio_split".
#include <linux/blk_types.h>
#include <linux/gfp.h>
#include <linux/mm_types.h>

#define BIO_MAX_PAGES 256

// A pool bios are allocated from. The stand-in keeps no reserve: a pool only names where a bio
// came from.
struct bio_set {
  const char* name;
};
// The shared pool for file-system and driver I/O.
extern struct bio_set fs_bio_set;

// Null when the allocation fails (fault site "bio_alloc") or more than BIO_MAX_PAGES vectors
// are asked for. `bs` may be null. May sleep when `gfp` allows it.
struct bio* bio_alloc_bioset(gfp_t gfp, unsigned int nr_iovecs, struct bio_set* bs);
inline struct bio* bio_alloc(gfp_t gfp, unsigned int nr_iovecs) {
  return bio_alloc_bioset(gfp, nr_iovecs, &fs_bio_set);
}
inline struct bio* bio_kmalloc(gfp_t gfp, unsigned int nr_iovecs) {
  return bio_alloc_bioset(gfp, nr_iovecs, nullptr);
}
// Takes one more reference; bio_put drops one and frees the bio with the last.
void bio_get(struct bio* bio);
void bio_put(struct bio* bio);

// Adds `len` bytes of `page` at `offset`, whatever the queue's limits (as in Linux 5.4: a
// bio-based driver splits for itself). Returns the bytes accepted: `len`, or 0 when the bio has
// no free vector. A range that continues the last vector where it ends, in its page or at the
// start of the next frame, is merged into it (one vector then spans contiguous pages).
int bio_add_page(struct bio* bio, struct page* page, unsigned int len, unsigned int offset);

// Completes the bio: once every chained piece has completed (__bi_remaining), runs bi_end_io
// with bi_status. A chained piece completes into its parent; the parent keeps the first error.
// May run in interrupt context; never sleeps.
void bio_endio(struct bio* bio);
inline void bio_io_error(struct bio* bio) {
  bio->bi_status = BLK_STS_IOERR;
  bio_endio(bio);
}
// Makes the parent wait for `bio`: `bio` must have no bi_end_io and no bi_private yet.
void bio_chain(struct bio* bio, struct bio* parent);
// One more completion owed before bi_end_io runs.
void bio_inc_remaining(struct bio* bio);

// A new bio for the same pages and device, positioned at `bio`'s iterator. It shares `bio`'s
// vectors, so it must complete before `bio` is freed. Null on failure.
struct bio* bio_clone_fast(struct bio* bio, gfp_t gfp, struct bio_set* bs);
// Splits the first `sectors` sectors off `bio` into a new bio (returned) and advances `bio`
// past them. 0 < sectors < bio_sectors(bio). Null on failure (fault sites "bio_split", then
// "bio_alloc"), `bio` untouched.
struct bio* bio_split(struct bio* bio, int sectors, gfp_t gfp, struct bio_set* bs);

// Moves the iterator `bytes` forward, sector included.
void bio_advance(struct bio* bio, unsigned int bytes);

inline unsigned int bio_sectors(const struct bio* bio) {
  return bio->bi_iter.bi_size >> 9;
}
inline sector_t bio_end_sector(const struct bio* bio) {
  return bio->bi_iter.bi_sector + bio_sectors(bio);
}
inline int bio_data_dir(const struct bio* bio) {
  return op_is_write(bio_op(bio)) ? WRITE : READ;
}
inline bool bio_has_data(const struct bio* bio) {
  return bio && bio->bi_iter.bi_size && bio_op(bio) != REQ_OP_DISCARD &&
         bio_op(bio) != REQ_OP_SECURE_ERASE && bio_op(bio) != REQ_OP_WRITE_ZEROES;
}
// Operations whose size says how much of the device they cover, not how much data they carry.
inline bool bio_no_advance_iter(const struct bio* bio) {
  return bio_op(bio) == REQ_OP_DISCARD || bio_op(bio) == REQ_OP_SECURE_ERASE ||
         bio_op(bio) == REQ_OP_WRITE_SAME || bio_op(bio) == REQ_OP_WRITE_ZEROES;
}

inline void bio_advance_iter(const struct bio* bio, struct bvec_iter* iter, unsigned int bytes) {
  iter->bi_sector += bytes >> 9;
  if (bio_no_advance_iter(bio))
    iter->bi_size -= bytes;
  else
    bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

inline struct bio_vec bio_iter_iovec(const struct bio* bio, struct bvec_iter iter) {
  return bvec_iter_bvec(bio->bi_io_vec, iter);
}
// The multi-page vector at the iterator.
inline struct bio_vec mp_bio_iter_iovec(const struct bio* bio, struct bvec_iter iter) {
  return mp_bvec_iter_bvec(bio->bi_io_vec, iter);
}
inline struct bio_vec bio_iovec(const struct bio* bio) {
  return bio_iter_iovec(bio, bio->bi_iter);
}
inline struct page* bio_page(const struct bio* bio) {
  return bio_iovec(bio).bv_page;
}
inline unsigned int bio_offset(const struct bio* bio) {
  return bio_iovec(bio).bv_offset;
}
// The data at the iterator's position.
inline void* bio_data(const struct bio* bio) {
  struct bio_vec bv = bio_iovec(bio);
  return static_cast<char*>(bv.bv_page->virtual_) + bv.bv_offset;
}

// Each segment (`struct bio_vec`) the iterator `iter` still covers, starting from bi_iter.
#define __bio_for_each_segment(bvl, bio, iter, start)                                \
  for (iter = (start); (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
       bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)
// Each multi-page vector the iterator still covers.
#define bio_for_each_bvec(bvl, bio, iter)                                                   \
  for (iter = (bio)->bi_iter; (iter).bi_size && ((bvl = mp_bio_iter_iovec((bio), (iter))), 1); \
       bio_advance_iter((bio), &(iter), (bvl).bv_len))

// Every page of every vector the bio owns (its first bi_vcnt), whatever the iterator says, one
// single-page segment at a time as in 5.4 (a vector spanning frames yields each of them). For
// completion handlers freeing the pages; not for clones.
struct bvec_iter_all {
  struct bio_vec bv;
  int idx;
  unsigned int done;
};
inline struct bio_vec* bvec_init_iter_all(struct bvec_iter_all* iter_all) {
  iter_all->idx = 0;
  iter_all->done = 0;
  return &iter_all->bv;
}
inline bool bio_next_segment(const struct bio* bio, struct bvec_iter_all* iter) {
  if (iter->idx >= bio->bi_vcnt) return false;
  const struct bio_vec* v = &bio->bi_io_vec[iter->idx];
  const unsigned int page_size = 1u << PAGE_SHIFT;
  const unsigned int at = v->bv_offset + iter->done;
  iter->bv.bv_page = v->bv_page + at / page_size;
  iter->bv.bv_offset = at % page_size;
  const unsigned int left = v->bv_len - iter->done;
  const unsigned int room = page_size - iter->bv.bv_offset;
  iter->bv.bv_len = left < room ? left : room;
  iter->done += iter->bv.bv_len;
  if (iter->done >= v->bv_len) {
    ++iter->idx;
    iter->done = 0;
  }
  return true;
}
#define bio_for_each_segment_all(bvl, bio, iter_all) \
  for ((bvl) = bvec_init_iter_all(&(iter_all)); bio_next_segment((bio), &(iter_all));)

// Sets the bio's device from an open block device (the disk and the partition number).
#define bio_set_dev(bio, bdev)                \
  do {                                        \
    (bio)->bi_disk = (bdev)->bd_disk;         \
    (bio)->bi_partno = (u8)(bdev)->bd_partno; \
  } while (0)

// A FIFO of bios linked through bi_next.
struct bio_list {
  struct bio* head;
  struct bio* tail;
};

#define BIO_EMPTY_LIST \
  { nullptr, nullptr }

inline void bio_list_init(struct bio_list* bl) {
  bl->head = bl->tail = nullptr;
}
inline bool bio_list_empty(const struct bio_list* bl) {
  return bl->head == nullptr;
}
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)
inline unsigned bio_list_size(const struct bio_list* bl) {
  unsigned n = 0;
  for (struct bio* b = bl->head; b; b = b->bi_next) ++n;
  return n;
}
inline void bio_list_add(struct bio_list* bl, struct bio* bio) {
  bio->bi_next = nullptr;
  if (bl->tail)
    bl->tail->bi_next = bio;
  else
    bl->head = bio;
  bl->tail = bio;
}
inline void bio_list_add_head(struct bio_list* bl, struct bio* bio) {
  bio->bi_next = bl->head;
  bl->head = bio;
  if (!bl->tail) bl->tail = bio;
}
// Appends `bl2` to `bl`; `bl2` is left as it was (reinitialise it before reuse).
inline void bio_list_merge(struct bio_list* bl, struct bio_list* bl2) {
  if (!bl2->head) return;
  if (bl->tail)
    bl->tail->bi_next = bl2->head;
  else
    bl->head = bl2->head;
  bl->tail = bl2->tail;
}
inline void bio_list_merge_head(struct bio_list* bl, struct bio_list* bl2) {
  if (!bl2->head) return;
  if (bl->head)
    bl2->tail->bi_next = bl->head;
  else
    bl->tail = bl2->tail;
  bl->head = bl2->head;
}
inline struct bio* bio_list_peek(struct bio_list* bl) {
  return bl->head;
}
inline struct bio* bio_list_pop(struct bio_list* bl) {
  struct bio* bio = bl->head;
  if (bio) {
    bl->head = bl->head->bi_next;
    if (!bl->head) bl->tail = nullptr;
    bio->bi_next = nullptr;
  }
  return bio;
}
// Takes the whole list, leaving `bl` empty.
inline struct bio* bio_list_get(struct bio_list* bl) {
  struct bio* bio = bl->head;
  bl->head = bl->tail = nullptr;
  return bio;
}

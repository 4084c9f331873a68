// Bio allocation, references, pages, completion, chaining, splitting.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <linux/bio.h>
#include <linux/kernel.h>
#include <sim/bugs.h>
#include <sim/fault.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>

#include "internal/might_alloc.h"
#include "internal/live_set.h"

// Covers a bio's life from allocation to the last put. New bios and clones both come from one
// allocator, which starts the reference count and the remaining count at 1 and records the bio in
// a live set that bio_put consults before it frees. Completion is counted apart from references:
// bio_endio waits for the remaining count to reach zero, then hands a chained child's status to
// its parent and carries on there. Clones and splits share the source's vector array, so the block
// holding that array must outlive them.
struct bio_set fs_bio_set = {"fs_bio_set"};

namespace {

sim::memory::LiveSet& live_bios() {
  static sim::memory::LiveSet set;
  return set;
}

// One block holds the bio and its vectors.
struct bio* allocate(gfp_t gfp, unsigned int nr_iovecs, struct bio_set* bs) {
  might_alloc(gfp);
  if (nr_iovecs > BIO_MAX_PAGES) return nullptr;
  if (sim::fault::should_fail("bio_alloc", bs ? bs->name : "")) return nullptr;
  // The zeroing is relied on: bio_add_page starts from a bi_vcnt of 0, and bio_chain insists that
  // bi_private and bi_end_io are still unset.
  void* mem = std::calloc(1, sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec));
  if (!mem) return nullptr;
  auto* bio = static_cast<struct bio*>(mem);
  bio->bi_max_vecs = (unsigned short)nr_iovecs;
  // The vectors start right behind the header. With none requested the pointer stays null until
  // bio_clone_fast points it at the source's array.
  bio->bi_io_vec = nr_iovecs ? reinterpret_cast<struct bio_vec*>(bio + 1) : nullptr;
  bio->bi_pool = bs;
  atomic_set(&bio->__bi_cnt, 1);
  atomic_set(&bio->__bi_remaining, 1);
  live_bios().insert(bio);
  sim::memory::account("bio", 1);
  return bio;
}

void free_bio(struct bio* bio) {
  sim::memory::account("bio", -1);
  std::free(bio);
}

struct bio* chain_endio(struct bio* bio) {
  // Read first, because the bio_put below may free the child.
  struct bio* parent = static_cast<struct bio*>(bio->bi_private);
  // The first error wins; pieces may complete on several threads at once.
  blk_status_t none = BLK_STS_OK;
  if (bio->bi_status)
    __atomic_compare_exchange_n(&parent->bi_status, &none, bio->bi_status, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  bio_put(bio);
  return parent;
}

// The chain's end_io marker; bio_endio walks chains itself so deep chains do not recurse.
void bio_chain_endio(struct bio* bio) {
  bio_endio(chain_endio(bio));
}

// Tells whether this completion is the last one awaited. A parent with two chained children has a
// count of 3, so the three completions, its own included, leave 2, 1 and 0, and just the last
// returns true.
bool remaining_done(struct bio* bio) {
  if (!bio_flagged(bio, BIO_CHAIN)) return true;
  int left = atomic_dec_return(&bio->__bi_remaining);
  if (left < 0) {
    sim::report_bug("BUG", "bio_endio: bio %p completed more often than it was chained",
                    static_cast<void*>(bio));
    return false;
  }
  if (left == 0) {
    bio_clear_flag(bio, BIO_CHAIN);
    return true;
  }
  return false;
}

}  // namespace

int blk_status_to_errno(blk_status_t status) {
  switch (status) {
    case BLK_STS_OK:
      return 0;
    case BLK_STS_NOTSUPP:
      return -EOPNOTSUPP;
    case BLK_STS_TIMEOUT:
      return -ETIMEDOUT;
    case BLK_STS_NOSPC:
      return -ENOSPC;
    case BLK_STS_TRANSPORT:
      return -ENOLINK;
    case BLK_STS_TARGET:
      return -EREMOTEIO;
    case BLK_STS_NEXUS:
      return -EBADE;
    case BLK_STS_MEDIUM:
      return -ENODATA;
    case BLK_STS_PROTECTION:
      return -EILSEQ;
    case BLK_STS_RESOURCE:
      return -ENOMEM;
    case BLK_STS_AGAIN:
      return -EAGAIN;
    default:
      return -EIO;
  }
}

// Expects negative values: -ENOSPC gives BLK_STS_NOSPC, while a positive ENOSPC falls through to
// BLK_STS_IOERR like an unlisted code.
blk_status_t errno_to_blk_status(int errno_value) {
  switch (errno_value) {
    case 0:
      return BLK_STS_OK;
    case -EOPNOTSUPP:
      return BLK_STS_NOTSUPP;
    case -ETIMEDOUT:
      return BLK_STS_TIMEOUT;
    case -ENOSPC:
      return BLK_STS_NOSPC;
    case -ENOLINK:
      return BLK_STS_TRANSPORT;
    case -EREMOTEIO:
      return BLK_STS_TARGET;
    case -EBADE:
      return BLK_STS_NEXUS;
    case -ENODATA:
      return BLK_STS_MEDIUM;
    case -EILSEQ:
      return BLK_STS_PROTECTION;
    case -ENOMEM:
      return BLK_STS_RESOURCE;
    case -EAGAIN:
      return BLK_STS_AGAIN;
    default:
      return BLK_STS_IOERR;
  }
}

struct bio* bio_alloc_bioset(gfp_t gfp, unsigned int nr_iovecs, struct bio_set* bs) {
  return allocate(gfp, nr_iovecs, bs);
}

void bio_get(struct bio* bio) {
  atomic_inc(&bio->__bi_cnt);
}

void bio_put(struct bio* bio) {
  if (!bio) return;
  // Looked up before a field is read, since after the final put the count lies in freed memory.
  if (!live_bios().contains(bio)) {
    sim::report_bug("BUG", "bio_put of %p: not a live bio (double put?)", static_cast<void*>(bio));
    return;
  }
  if (atomic_dec_return(&bio->__bi_cnt) > 0) return;
  // Erased before the free: afterwards another thread could be given the same address, and this
  // erase would drop its new entry.
  live_bios().erase(bio);
  free_bio(bio);
}

int bio_add_page(struct bio* bio, struct page* page, unsigned int len, unsigned int offset) {
  if (WARN_ON(bio_flagged(bio, BIO_CLONED))) return 0;
  // Compared by subtraction because bi_size + len could wrap around.
  if (bio->bi_iter.bi_size > UINT_MAX - len) return 0;
  if (bio->bi_vcnt > 0) {
    struct bio_vec* last = &bio->bi_io_vec[bio->bi_vcnt - 1];
    // Where the vector ends: that page at that offset, or the next frame at 0.
    const unsigned int end = last->bv_offset + last->bv_len;
    // With bv_offset 512 and bv_len 3584, and 4096-byte pages, end is 4096: the piece merges if it
    // starts at offset 0 of the next struct page.
    const auto end_page = reinterpret_cast<std::uintptr_t>(last->bv_page) +
                          (end / PAGE_SIZE) * sizeof(struct page);
    if (reinterpret_cast<std::uintptr_t>(page) == end_page && offset == end % PAGE_SIZE) {
      last->bv_len += len;
      bio->bi_iter.bi_size += len;
      return (int)len;
    }
  }
  // Tested after the merge attempt, so a bio with all vectors used can still grow by a contiguous
  // piece.
  if (bio->bi_vcnt >= bio->bi_max_vecs) return 0;
  bio->bi_io_vec[bio->bi_vcnt++] = {page, len, offset};
  bio->bi_iter.bi_size += len;
  return (int)len;
}

void bio_inc_remaining(struct bio* bio) {
  bio_set_flag(bio, BIO_CHAIN);
  atomic_inc(&bio->__bi_remaining);
}

void bio_chain(struct bio* bio, struct bio* parent) {
  BUG_ON(bio->bi_private || bio->bi_end_io);
  bio->bi_private = parent;
  bio->bi_end_io = bio_chain_endio;
  bio_inc_remaining(parent);
}

// Climbs from child to parent until a bio still has completions outstanding or has an end_io other
// than the chain marker.
void bio_endio(struct bio* bio) {
  for (;;) {
    if (!remaining_done(bio)) return;
    if (bio->bi_end_io != bio_chain_endio) break;
    bio = chain_endio(bio);
  }
  SIM_SYNC_POINT_ARG("bio_endio:before_end_io", bio);
  if (bio->bi_end_io) bio->bi_end_io(bio);
}

struct bio* bio_clone_fast(struct bio* src, gfp_t gfp, struct bio_set* bs) {
  struct bio* bio = allocate(gfp, 0, bs);
  if (!bio) return nullptr;
  bio->bi_disk = src->bi_disk;
  bio->bi_partno = src->bi_partno;
  bio_set_flag(bio, BIO_CLONED);
  if (bio_flagged(src, BIO_QUIET)) bio_set_flag(bio, BIO_QUIET);
  bio->bi_opf = src->bi_opf;
  bio->bi_ioprio = src->bi_ioprio;
  bio->bi_iter = src->bi_iter;
  bio->bi_io_vec = src->bi_io_vec;
  return bio;
}

// Cuts off the front. Splitting 8 sectors at 3 returns a clone of 1536 bytes and moves the
// original on to its last 5 sectors. On failure the original is unchanged; linking the two with
// bio_chain is left to the caller.
struct bio* bio_split(struct bio* bio, int sectors, gfp_t gfp, struct bio_set* bs) {
  BUG_ON(sectors <= 0);
  BUG_ON((unsigned)sectors >= bio_sectors(bio));
  if (sim::fault::should_fail("bio_split", bs ? bs->name : "")) return nullptr;
  struct bio* split = bio_clone_fast(bio, gfp, bs);
  if (!split) return nullptr;
  split->bi_iter.bi_size = (unsigned)sectors << 9;
  bio_advance(bio, split->bi_iter.bi_size);
  return split;
}

void bio_advance(struct bio* bio, unsigned int bytes) {
  bio_advance_iter(bio, &bio->bi_iter, bytes);
}

/*
 * Carries a direct read or write through bounce frames. The iterator's bytes are cut at page
 * boundaries into pieces, each with its own frame; a write fills the frames before any bio is
 * built, a read empties them after every bio has completed. Between the two, one loop packs the
 * pieces into bios in order and asks the map for a sector whenever a bio starts. On failure the
 * iterator is put back where it stood.
 */
#include "io/direct_io.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/mm.h>
#include <linux/uio.h>

#include "io/bio_batch.h"
#include "io/bio_limits.h"

namespace sim {
namespace {

// A piece of the buffer within one of its pages, in a frame of its own at the same offset.
struct Piece {
  struct page* frame;
  unsigned offset;
  unsigned len;
};

// iov_offset is what was already consumed of the first segment, so only segment 0 is shifted by
// it.
std::uintptr_t segment_base(const struct iov_iter* it, unsigned long i) {
  const struct iovec& seg = it->iov[i];
  return reinterpret_cast<std::uintptr_t>(seg.iov_base) + (i == 0 ? it->iov_offset : 0);
}

std::size_t segment_len(const struct iov_iter* it, unsigned long i) {
  return it->iov[i].iov_len - (i == 0 ? it->iov_offset : 0);
}

// Cuts the next `count` bytes of the iterator at its page boundaries, in order.
template <typename Fn>
void for_each_page_piece(const struct iov_iter* it, std::size_t count, Fn fn) {
  for (unsigned long i = 0; i < it->nr_segs && count; ++i) {
    std::uintptr_t addr = segment_base(it, i);
    std::size_t left = std::min(segment_len(it, i), count);
    count -= left;
    while (left) {
      // With 4096-byte pages, 1024 bytes at page offset 3584 become two pieces: (3584, 512), then
      // (0, 512).
      const unsigned off = static_cast<unsigned>(addr & (PAGE_SIZE - 1));
      const unsigned n = static_cast<unsigned>(std::min<std::size_t>(left, PAGE_SIZE - off));
      fn(off, n);
      addr += n;
      left -= n;
    }
  }
}

void free_frames(std::vector<Piece>& pieces) {
  for (auto& p : pieces) __free_page(p.frame);
  pieces.clear();
}

}  // namespace

bool dio_aligned(loff_t pos, const struct iov_iter* iter, unsigned align) {
  // `align` must be a power of two: 512 gives mask 511, and OR-ing values lets one test catch a
  // stray low bit in either.
  const std::uintptr_t mask = align - 1;
  if ((static_cast<std::uintptr_t>(pos) | iov_iter_count(iter)) & mask) return false;
  std::size_t count = iov_iter_count(iter);
  for (unsigned long i = 0; i < iter->nr_segs && count; ++i) {
    std::size_t len = std::min(segment_len(iter, i), count);
    if ((segment_base(iter, i) | len) & mask) return false;
    count -= len;
  }
  return true;
}

ssize_t direct_io(struct block_device* bdev, int dir, loff_t pos, struct iov_iter* iter,
                  const DioMap& map, unsigned* bios_out) {
  might_sleep();
  const std::size_t total = iov_iter_count(iter);
  if (bios_out) *bios_out = 0;
  if (total == 0) return 0;
  std::vector<Piece> pieces;
  bool nomem = false;
  for_each_page_piece(iter, total, [&](unsigned off, unsigned n) {
    // The walk has no early exit, so after one failed allocation the remaining pieces are skipped
    // without allocating.
    struct page* pg = nomem ? nullptr : alloc_page(GFP_KERNEL);
    if (!pg) {
      nomem = true;
      return;
    }
    pieces.push_back({pg, off, n});
  });
  if (nomem) {
    free_frames(pieces);
    return -ENOMEM;
  }
  const struct iov_iter start = *iter;
  if (dir == WRITE) {
    for (auto& p : pieces) {
      char* mem = static_cast<char*>(page_address(p.frame));
      if (!mem || copy_from_iter(mem + p.offset, p.len, iter) != p.len) {
        *iter = start;
        free_frames(pieces);
        return -EFAULT;
      }
    }
  }

  // A bio ends when its vectors run out (bi_size is the only other bound), unless the disk
  // asks for cut bios.
  const std::size_t max_bytes = bio_bytes_limit(bdev, std::numeric_limits<unsigned>::max() & ~511u);
  BioBatch batch;
  struct bio* bio = nullptr;
  std::size_t contiguous = 0;  // device bytes left in the current run
  unsigned submitted = 0;
  int err = 0;
  loff_t at = pos;
  auto send = [&] {
    if (!bio) return;
    batch.submit(bio);
    ++submitted;
    bio = nullptr;
  };
  for (std::size_t i = 0; i < pieces.size() && !err;) {
    Piece& p = pieces[i];
    // `contiguous` belongs to the open bio; a piece that would overrun the run or the size limit
    // starts a new one.
    if (bio && (contiguous < p.len || bio->bi_iter.bi_size + p.len > max_bytes)) send();
    if (!bio) {
      sector_t sector = 0;
      map(at, &sector, &contiguous);
      bio = bio_alloc_bioset(GFP_KERNEL, BIO_MAX_PAGES, &fs_bio_set);
      if (!bio) {
        err = -ENOMEM;
        break;
      }
      bio_set_dev(bio, bdev);
      bio->bi_iter.bi_sector = sector;
      bio->bi_opf = dir == WRITE ? static_cast<unsigned>(REQ_OP_WRITE) | REQ_SYNC | REQ_IDLE
                                : static_cast<unsigned>(REQ_OP_READ);
    }
    if (static_cast<unsigned>(bio_add_page(bio, p.frame, p.len, p.offset)) != p.len) {
      // `i` has not moved, so the same piece is tried again in a fresh bio mapped at the unchanged
      // `at`.
      send();  // full: BIO_MAX_PAGES vectors
      continue;
    }
    contiguous -= p.len;
    at += p.len;
    ++i;
  }
  send();
  // Waited for even after an error: bios already submitted still use the frames and the batch on
  // this stack. An earlier -ENOMEM is kept over -EIO.
  if (!batch.wait() && !err) err = -EIO;
  if (bios_out) *bios_out = submitted;
  ssize_t ret = static_cast<ssize_t>(total);
  if (!err && dir == READ) {
    for (auto& p : pieces) {
      char* mem = static_cast<char*>(page_address(p.frame));
      if (!mem || copy_to_iter(mem + p.offset, p.len, iter) != p.len) {
        err = -EFAULT;
        break;
      }
    }
  }
  free_frames(pieces);
  if (err) {
    *iter = start;
    return err;
  }
  return ret;
}

}  // namespace sim

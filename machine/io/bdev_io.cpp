#include "io/bdev_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/mm.h>

#include "io/bio_batch.h"
#include "io/bio_limits.h"

namespace sim {
namespace {

// One bio's worth of a range: where its bytes come from or go to, and its pages.
struct Piece {
  char* buf;
  std::size_t len;
  std::vector<struct page*> pages;
};

// A bio for the piece, its pages filled for a write. Null for want of memory.
struct bio* build_bio(struct block_device* bdev, bool write, sector_t sector, Piece& p) {
  const unsigned nr_pages = static_cast<unsigned>(DIV_ROUND_UP(p.len, PAGE_SIZE));
  struct bio* bio = bio_alloc_bioset(GFP_NOIO, nr_pages, &fs_bio_set);
  if (!bio) return nullptr;
  bio_set_dev(bio, bdev);
  bio->bi_iter.bi_sector = sector;
  bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
  for (std::size_t off = 0; off < p.len; off += PAGE_SIZE) {
    struct page* pg = alloc_page(GFP_NOIO);
    void* mem = pg ? page_address(pg) : nullptr;
    if (pg) p.pages.push_back(pg);
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(PAGE_SIZE, p.len - off));
    if (!mem || static_cast<unsigned>(bio_add_page(bio, pg, n, 0)) != n) {
      bio_put(bio);
      return nullptr;
    }
    if (write) std::memcpy(mem, p.buf + off, n);
  }
  return bio;
}

}  // namespace

int bdev_io(struct block_device* bdev, bool write, std::span<const IoRange> ranges,
            unsigned* bios_out, std::size_t max_bio_bytes) {
  might_sleep();
  const std::size_t max_bytes =
      bio_bytes_limit(bdev, max_bio_bytes ? std::min(max_bio_bytes, kMaxBioBytes) : kMaxBioBytes);
  std::size_t count = 0;
  for (auto& r : ranges) {
    if (r.len % 512) return -EINVAL;
    count += DIV_ROUND_UP(r.len, max_bytes);
  }

  BioBatch batch;
  std::vector<Piece> pieces;
  pieces.reserve(count);
  int err = 0;
  for (auto& r : ranges) {
    for (std::size_t done = 0; done < r.len && !err;) {
      const std::size_t n = std::min(max_bytes, r.len - done);
      Piece& p = pieces.emplace_back(Piece{static_cast<char*>(r.buf) + done, n, {}});
      struct bio* bio = build_bio(bdev, write, r.sector + (done >> 9), p);
      if (!bio) {
        err = -ENOMEM;
        break;
      }
      batch.submit(bio);
      done += n;
    }
    if (err) break;
  }
  // Everything submitted is in flight together; wait for all of it, even after a failure, since
  // the bios use our pages.
  if (!batch.wait() && !err) err = -EIO;
  if (!err && !write) {
    for (auto& p : pieces) {
      std::size_t off = 0;
      for (auto* pg : p.pages) {
        const std::size_t n = std::min<std::size_t>(PAGE_SIZE, p.len - off);
        std::memcpy(p.buf + off, page_address(pg), n);
        off += n;
      }
    }
  }
  for (auto& p : pieces)
    for (auto* pg : p.pages) __free_page(pg);
  if (bios_out) *bios_out = static_cast<unsigned>(pieces.size());
  return err;
}

}  // namespace sim

#include "io/bdev_io.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/mm.h>

namespace sim {
namespace {

// What the submitter waits on. Completions may run in interrupt context: they only count down
// and complete.
struct Batch {
  std::atomic<long> pending{1};  // the submitter's own count, dropped once all are submitted
  std::atomic<bool> failed{false};
  struct completion done;
};

// One bio: where its bytes come from or go to, and its pages.
struct Piece {
  Batch* batch;
  char* buf;
  std::size_t len;
  std::vector<struct page*> pages;
};

void batch_put(Batch* b) {
  if (b->pending.fetch_sub(1) == 1) complete(&b->done);
}

// Called from completion context, must not sleep.
void bdev_io_endio(struct bio* bio) {
  auto* piece = static_cast<Piece*>(bio->bi_private);
  Batch* b = piece->batch;
  if (bio->bi_status != BLK_STS_OK) b->failed.store(true);
  bio_put(bio);
  batch_put(b);
}

// A bio for the piece, its pages filled for a write. Null for want of memory.
struct bio* build_bio(struct block_device* bdev, bool write, sector_t sector, Piece& p) {
  const unsigned nr_pages = static_cast<unsigned>(DIV_ROUND_UP(p.len, PAGE_SIZE));
  struct bio* bio = bio_alloc_bioset(GFP_NOIO, nr_pages, &fs_bio_set);
  if (!bio) return nullptr;
  bio_set_dev(bio, bdev);
  bio->bi_iter.bi_sector = sector;
  bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
  bio->bi_end_io = bdev_io_endio;
  bio->bi_private = &p;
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
            unsigned* bios_out) {
  might_sleep();
  const std::size_t max_bytes = std::max<std::size_t>(queue_max_sectors(bdev_get_queue(bdev)), 1)
                                << 9;
  std::size_t count = 0;
  for (auto& r : ranges) {
    if (r.len % 512) return -EINVAL;
    count += DIV_ROUND_UP(r.len, max_bytes);
  }

  Batch batch;
  init_completion(&batch.done);
  std::vector<Piece> pieces;
  pieces.reserve(count);  // bios point into it: no reallocation
  int err = 0;
  for (auto& r : ranges) {
    for (std::size_t done = 0; done < r.len && !err;) {
      const std::size_t n = std::min(max_bytes, r.len - done);
      Piece& p = pieces.emplace_back(Piece{&batch, static_cast<char*>(r.buf) + done, n, {}});
      struct bio* bio = build_bio(bdev, write, r.sector + (done >> 9), p);
      if (!bio) {
        err = -ENOMEM;
        break;
      }
      batch.pending.fetch_add(1);
      submit_bio(bio);
      done += n;
    }
    if (err) break;
  }
  // Everything submitted is in flight together; wait for all of it, even after a failure, since
  // the bios point at our pieces.
  batch_put(&batch);
  wait_for_completion(&batch.done);
  if (!err && batch.failed.load()) err = -EIO;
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

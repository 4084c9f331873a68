#pragma once
// Bios of one page submitted straight to an open block device, for machine tests that look at
// how a disk completes them.
#include <gtest/gtest.h>

#include <atomic>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/mm.h>
#include <host/context.h>
#include <linux/sched.h>
#include <sim/task.h>

namespace testutil {

// The device of `dev`, open for reading and writing while in scope.
struct Opened {
  struct block_device* bdev;
  explicit Opened(kernel_dev_t dev)
      : bdev(blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE, nullptr)) {}
  ~Opened() {
    if (!IS_ERR(bdev)) blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  }
};

// One bio of one page, submitted as `current` to an open device; the completion records the
// context it ran in and, when asked, makes a sleeping call there.
struct ProbeBio {
  struct completion done;
  std::atomic<int> hardirq{-1};
  std::atomic<int> status{-1};
  std::atomic<task_struct*> task{nullptr};  // the completion's `current`
  bool sleep_in_completion = false;
  struct page* page = alloc_page(GFP_KERNEL);

  ~ProbeBio() { __free_page(page); }

  static void endio(struct bio* bio) {
    auto* p = static_cast<ProbeBio*>(bio->bi_private);
    p->hardirq = sim::context().hardirq;
    p->task = sim::current_or_null();
    p->status = bio->bi_status;
    if (p->sleep_in_completion) might_sleep();
    bio_put(bio);
    complete(&p->done);
  }

  // Submits without waiting; the bio returned is valid until `done` completes. Null on failure.
  struct bio* start(struct block_device* bdev, unsigned op, sector_t sector) {
    init_completion(&done);
    struct bio* bio = bio_alloc(GFP_KERNEL, 1);
    EXPECT_NE(bio, nullptr);
    if (!bio) return nullptr;
    bio_set_dev(bio, bdev);
    bio->bi_opf = op;
    bio->bi_iter.bi_sector = sector;
    bio->bi_end_io = endio;
    bio->bi_private = this;
    if (bio_add_page(bio, page, PAGE_SIZE, 0) != static_cast<int>(PAGE_SIZE)) {
      ADD_FAILURE() << "bio_add_page refused a page";
      bio_put(bio);
      return nullptr;
    }
    submit_bio(bio);
    return bio;
  }

  void submit(struct block_device* bdev, unsigned op, sector_t sector) {
    if (start(bdev, op, sector)) wait_for_completion(&done);
  }
};

}  // namespace testutil

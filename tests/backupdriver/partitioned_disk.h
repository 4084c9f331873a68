#pragma once
// The disk the driver's unit tests run on: a test disk whose partitions sit at partno *
// kPartSectors, kPartSectors long, with the block devices the test opens closed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <kernel/block.h>
#include <linux/blkdev.h>
#include <linux/blkdev_fs.h>

#include "kernel/block_test_disk.h"

namespace testing_support {

// The original request function of every such disk: completes each bio.
inline make_request_fn* const kDiskFn = &blocktest::TestDisk::request_fn;

class PartitionedDisk {
 public:
  static constexpr sector_t kPartSectors = 2048;

  // `held` partitions are opened at once and stay open with a file system of 4096-byte blocks
  // mounted on each (one with no operations, so freezing only holds its writers), as a mounted
  // file system holds its device.
  PartitionedDisk(const char* name, int major, int first_minor, int minors,
                  std::vector<int> partnos = {}, std::vector<int> held = {})
      : base_(name, major, first_minor, minors, capacity_for(partnos)) {
    for (int p : partnos)
      EXPECT_EQ(sim::block::add_partition(base_.disk(), p, start(p), kPartSectors), 0);
    base_.add();
    for (int p : held) {
      held_[p] = open(p);
      auto sb = std::make_unique<struct super_block>();
      sb->s_blocksize = 4096;
      sb->s_blocksize_bits = 12;
      if (held_[p] && sim::block::mount_super(sb.get(), held_[p]) == 0) supers_.push_back(std::move(sb));
    }
  }
  // A disk (8, first_minor) with 16 minors and partitions 1 and 2; the disk and both partitions
  // are held open with a file system each (the whole disk's stands for one that covers both).
  PartitionedDisk(const char* name, int first_minor)
      : PartitionedDisk(name, 8, first_minor, 16, {1, 2}, {0, 1, 2}) {}
  PartitionedDisk(const PartitionedDisk&) = delete;
  PartitionedDisk& operator=(const PartitionedDisk&) = delete;
  ~PartitionedDisk() {
    for (auto& sb : supers_) EXPECT_EQ(sim::block::unmount_super(sb.get()), 0);
    for (auto* b : open_) blkdev_put(b, FMODE_READ);
  }

  // Opens the disk (0) or a partition, so its block device has its disk.
  struct block_device* open(int partno = 0) {
    struct block_device* b = bdget(devt(partno));
    EXPECT_NE(b, nullptr);
    if (!b || blkdev_get(b, FMODE_READ, nullptr) != 0) return nullptr;
    open_.push_back(b);
    return b;
  }
  void close(struct block_device* b) {
    std::erase(open_, b);
    blkdev_put(b, FMODE_READ);
  }
  // The held-open block device of a partition.
  struct block_device* part_bdev(int partno) const { return held_.at(partno); }

  struct gendisk* disk() const { return base_.disk(); }
  // The queue itself, also while the test has taken it from the disk.
  struct request_queue* queue() const { return queue_; }
  make_request_fn* queue_fn() const { return queue_->make_request_fn; }
  void set_queue_fn(make_request_fn* fn) {
    unsigned long flags;
    spin_lock_irqsave(&queue_->queue_lock, flags);
    queue_->make_request_fn = fn;
    spin_unlock_irqrestore(&queue_->queue_lock, flags);
  }
  kernel_dev_t devt(int partno = 0) const { return base_.devt(partno); }
  static sector_t start(int partno) { return partno * kPartSectors; }
  blocktest::TestDisk& base() { return base_; }

 private:
  static sector_t capacity_for(const std::vector<int>& partnos) {
    int last = partnos.empty() ? 0 : *std::max_element(partnos.begin(), partnos.end());
    return (sector_t)(last + 1) * kPartSectors;
  }

  blocktest::TestDisk base_;
  struct request_queue* queue_ = base_.queue();
  std::vector<struct block_device*> open_;
  std::map<int, struct block_device*> held_;
  std::vector<std::unique_ptr<struct super_block>> supers_;
};

}  // namespace testing_support

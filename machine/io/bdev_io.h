#pragma once
// Synchronous block-device I/O as the page cache would issue it: each range goes out in bios of
// at most `max_bio_bytes` (by default BIO_MAX_PAGES pages, whatever the queue's max_sectors; see
// io/bio_limits.h), every bio is submitted before any is waited for, and the call returns when
// all have completed. Used by device-node reads and writes and by file-system write-back and
// reads. May sleep.
#include <cstddef>
#include <span>

#include <linux/types.h>

struct block_device;

namespace sim {

struct IoRange {
  sector_t sector;  // relative to the device (the partition, for a partition)
  void* buf;        // host memory, len bytes
  std::size_t len;  // a multiple of 512
};

// `write` chooses the direction. 0, -EINVAL for a range not in whole sectors, -ENOMEM, or -EIO
// when any bio failed. `bios`, when given, receives the number of bios issued.
int bdev_io(struct block_device* bdev, bool write, std::span<const IoRange> ranges,
            unsigned* bios = nullptr, std::size_t max_bio_bytes = 0);

}  // namespace sim

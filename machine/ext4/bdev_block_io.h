#pragma once
// The device side of the ext4 I/O manager: byte ranges of the library become bios to the
// mounted block device (through bdev_io), past the caches of io_cache.h.
#include <machine/ext4.h>

#include <atomic>

#include <linux/mutex.h>

#include "ext4/block_io.h"
#include "ext4/io_cache.h"

struct block_device;

namespace sim::ext4 {

class BdevBlockIo final : public BlockIo {
 public:
  // `block_size` is the file system's: the unit of the caches.
  BdevBlockIo(struct block_device* bdev, unsigned block_size, const Ext4Options& options);

  // All may sleep. Caller holds the file system's library lock.
  int read(std::uint64_t offset, void* buf, std::size_t len) override;
  int write(std::uint64_t offset, const void* buf, std::size_t len) override;
  int flush() override { return writeback(); }

  // Writes out the blocks first dirtied at or before `dirtied_by` (jiffies), runs of adjacent
  // blocks as one range each, and waits. One write-back at a time, so an older copy of a block
  // never lands after a newer one. May sleep; needs no library lock.
  int writeback(std::uint64_t dirtied_by = UINT64_MAX);

  Ext4Fs::IoStats stats() const;

 private:
  // Reads whole blocks [first, first + count) from the device into `out`.
  int read_blocks(std::uint64_t first, std::size_t count, std::uint8_t* out);

  struct block_device* const bdev_;
  const unsigned block_size_;
  const Ext4Options options_;
  IoCache cache_;
  struct mutex writeback_mutex_;
  std::atomic<std::uint64_t> read_bios_{0}, write_bios_{0}, bytes_read_{0}, bytes_written_{0};
};

}  // namespace sim::ext4

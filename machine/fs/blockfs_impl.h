#pragma once
// Inside sim::FileSystem: shared by the file system proper and its super-block operations.
#include <host/sync.h>
#include <machine/filesystem.h>

#include <atomic>
#include <functional>

#include <linux/blkdev.h>

#include "block_cache.h"

namespace sim {

struct FileSystem::Impl {
  struct super_block sb {};
  struct block_device* bdev = nullptr;  // open (blkdev_get) while mounted
  kernel_dev_t dev = 0;
  unsigned block_size = 0;
  std::uint64_t blocks = 0;
  fs::BlockCache cache;
  // One write-back at a time, so an older copy of a block can never land after a newer one.
  host::Mutex writeback_mutex;
  std::atomic<std::uint64_t> writeback_bios{0};
  std::atomic<unsigned> writers_entering{0};
  host::Mutex hook_mutex;
  std::function<void()> frozen_hook;

  explicit Impl(unsigned bs) : block_size(bs), cache(bs) {}

  // Writes every dirty block out and waits. May sleep.
  int writeback();
  // The frozen moment: runs the test hook.
  void frozen();
};

extern const struct super_operations blockfs_sops;

}  // namespace sim

#pragma once
// Inside sim::Ext4Fs: shared by the file system proper and its super-block operations.
#include <host/sync.h>
#include <machine/ext4.h>

#include <functional>
#include <memory>

#include <linux/blkdev.h>
#include <linux/mutex.h>

#include "ext4/bdev_block_io.h"
#include "ext4/expire_timer.h"
#include "ext4/ext2fs_volume.h"

namespace sim {

struct Ext4Fs::Impl {
  struct super_block sb {};
  struct block_device* bdev = nullptr;  // open exclusively while mounted
  kernel_dev_t dev = 0;
  Ext4Options options;
  unsigned block_size = 0;
  std::uint64_t blocks = 0;
  // Around every library call. Taken after sb_start_write: a writer holding it while waiting
  // in sb_start_write would block the freeze's sync_fs, which takes it too.
  struct mutex lib_lock;
  std::unique_ptr<ext4::BdevBlockIo> io;
  std::unique_ptr<ext4::Ext2Volume> volume;  // under lib_lock
  std::unique_ptr<ext4::ExpireTimer> timer;
  host::Mutex hook_mutex;
  std::function<void()> frozen_hook;

  // Writes the library's super block, descriptors and bitmaps, then the write-back cache. May
  // sleep.
  int sync_fs();
  // Writes back what has been dirty for the expire interval. May sleep.
  void write_back_expired();
  void frozen();
};

extern const struct super_operations ext4_sops;

}  // namespace sim

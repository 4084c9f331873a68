#pragma once
// Inside sim::FileSystem: shared by the file system proper, its files, its super-block
// operations and its flusher.
#include <host/sync.h>
#include <machine/filesystem.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <linux/blkdev.h>

#include "block_cache.h"
#include "fs/block_alloc.h"
#include "fs/blockfs_inode.h"
#include "fs/flusher.h"

namespace sim {

struct FileSystem::Impl {
  struct super_block sb {};
  struct block_device* bdev = nullptr;  // open (blkdev_get) while the super block is active
  kernel_dev_t dev = 0;
  FsConfig config;
  unsigned block_size = 0;
  std::uint64_t blocks = 0;
  fs::BlockCache cache;  // blocks written by write_block
  // One write-back at a time, so an older copy of a block can never land after a newer one;
  // freeing a file's blocks takes it too, so no write-back of a freed block is in flight.
  host::Mutex writeback_mutex;
  std::atomic<std::uint64_t> writeback_bios{0};
  std::atomic<unsigned> writers_entering{0};
  std::atomic<unsigned long> raw_dirty_since{0};  // jiffies + 1 when write_block dirtied; 0 clean
  host::Mutex hook_mutex;
  std::function<void()> frozen_hook;

  std::unique_ptr<fs::BlockAllocator> alloc;
  // Names, and files unlinked while open (their blocks are freed at the last close).
  mutable host::Mutex names_m;
  std::map<std::string, std::shared_ptr<fs::Inode>> names;
  std::vector<std::shared_ptr<fs::Inode>> orphans;
  std::unique_ptr<fs::Flusher> flusher;

  explicit Impl(const FsConfig& c) : config(c), block_size(c.block_size), cache(c.block_size) {}

  // Writes every block dirtied by write_block out and waits. May sleep.
  int writeback();
  // The flusher's work: every dirty file (all) or those dirty longer than the expire interval,
  // and expired write_block blocks. May sleep.
  int write_back_files(bool all);
  // Writes the file's dirty blocks out as bios of contiguous device blocks, as the calling
  // task, and waits. Caller holds writeback_mutex. May sleep.
  int write_back_inode(fs::Inode& inode);
  // Takes writeback_mutex. May sleep.
  int fsync_inode(fs::Inode& inode);
  // The frozen moment: runs the test hook.
  void frozen();
  // The last active reference is gone: syncs, stops the flusher, detaches, closes the device.
  void kill();

  // Files (fs/blockfs_files.cpp). Callers hold inode.rw, and writers are between
  // sb_start_write and sb_end_write.
  ssize_t buffered_read(fs::Inode& inode, loff_t pos, struct iov_iter* to);
  ssize_t buffered_write(fs::Inode& inode, loff_t pos, struct iov_iter* from);
  ssize_t direct_read(fs::Inode& inode, loff_t pos, struct iov_iter* to);
  ssize_t direct_write(fs::Inode& inode, loff_t pos, struct iov_iter* from);
  int truncate(fs::Inode& inode, loff_t size);
  long fallocate(fs::Inode& inode, int mode, loff_t offset, loff_t len);
  // Frees the file's blocks from file block `first` on. Takes writeback_mutex and inode.m.
  void free_blocks_from(fs::Inode& inode, std::uint64_t first);

  // Names (fs/blockfs_fops.cpp).
  struct file* open_file(const std::string& name, int flags, umode_t mode);
  int unlink_file(const std::string& name);
  void release_inode(const std::shared_ptr<fs::Inode>& inode);

  void writer_enter() {
    writers_entering.fetch_add(1);
    sb_start_write(&sb);
    writers_entering.fetch_sub(1);
  }
  void writer_exit() { sb_end_write(&sb); }
};

extern const struct super_operations blockfs_sops;

}  // namespace sim

#pragma once
// A block-level file system to mount on a disk or a partition. It has no files: a writer task
// writes "file-system block N" through it into a write-back cache of dirty blocks, and sync,
// fsync_bdev and freeze write the dirty blocks out as bios to the mounted device, through
// whatever request function the device's queue has at that moment.
//
// Mounting holds the block device open and makes the file system the device's super block, so
// get_super, fsync_bdev, freeze_bdev and thaw_bdev find it. Freeze writes back everything dirty,
// then holds every new writer until the thaw; reads are never held, and neither is I/O that goes
// straight to the block device.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <linux/types.h>

struct block_device;
struct super_block;

namespace sim {

class FileSystem {
 public:
  // Mounts on the block device with number `dev` (a disk or a partition). `block_size` is 1024,
  // 2048 or 4096. Null with *err set (-EINVAL, -ENODEV, -EBUSY, -ENOMEM) on failure.
  static std::unique_ptr<FileSystem> mount(kernel_dev_t dev, unsigned block_size,
                                           int* err = nullptr);
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  // Unmounts: writes back what is dirty and closes the device.
  ~FileSystem();

  struct block_device* bdev() const;
  struct super_block* sb() const;
  kernel_dev_t dev() const;
  unsigned block_size() const;
  std::uint64_t blocks() const;

  // Writes one block (block_size() bytes) into the cache, as `current`. May sleep: held while
  // the file system is frozen. 0 or -EINVAL for a block beyond the device.
  int write_block(std::uint64_t blk, const void* data);
  // Reads one block: the cached contents, else the device's. 0, -EINVAL or -EIO.
  int read_block(std::uint64_t blk, void* out);
  // Writes every dirty block to the device and waits (sync_filesystem). 0 or -EIO, when the
  // blocks of that write-back all stay dirty.
  int sync();

  bool frozen() const;
  // Writers in sb_start_write right now: those held by a freeze.
  unsigned writers_waiting() const;
  std::size_t dirty_blocks() const;
  // Bios written by write-back so far.
  std::uint64_t writeback_bios() const;

  // Runs at the frozen moment: dirty data is on the device and no writer can dirty more. Runs in
  // the freezing task, inside freeze_bdev. Pass an empty function to remove it.
  void set_frozen_hook(std::function<void()> hook);

  struct Impl;

 private:
  explicit FileSystem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim

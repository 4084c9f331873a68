#pragma once
// A block-level file system to mount on a disk or a partition. A writer task may write
// "file-system block N" through it into a write-back cache of dirty blocks (write_block), and it
// holds regular files (open, create, read, write, O_DIRECT, fsync, fallocate, truncate, unlink):
// their data lives in device blocks it allocates from `first_file_block` on, kept in memory only
// (nothing about the files is written to the device but their data). Buffered file writes go to
// a page cache that the file system's flusher, a kernel thread of its own, writes back once data
// has been dirty for the expire interval, and on sync, fsync_bdev and freeze (an fsync is
// written back by the calling task, O_DIRECT by the writing task). Everything reaches the device
// as bios through whatever request function its queue has at that moment.
//
// Mounting holds the block device open and makes the file system the device's super block, so
// get_super, fsync_bdev, freeze_bdev and thaw_bdev find it. Freeze writes back everything dirty,
// then holds every new writer until the thaw; reads are never held, and neither is I/O that goes
// straight to the block device.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <linux/fs.h>
#include <linux/types.h>

struct block_device;
struct file;
struct super_block;
struct task_struct;

namespace sim {

struct FsConfig {
  FsConfig(unsigned bs = 4096) : block_size(bs) {}  // NOLINT: a block size is a config
  unsigned block_size;                 // 1024, 2048 or 4096
  bool fallocate = true;               // allocation (mode 0, FALLOC_FL_KEEP_SIZE)
  bool zero_range = true;              // FALLOC_FL_ZERO_RANGE; else -EOPNOTSUPP
  loff_t max_file_size = 1LL << 40;    // s_maxbytes: writes past it -EFBIG
  std::uint64_t first_file_block = 0;  // blocks below are left to write_block
  // Kernel milliseconds (dirty_expire_centisecs, dirty_writeback_centisecs).
  unsigned dirty_expire_ms = 30000;
  unsigned writeback_interval_ms = 5000;
};

class FileSystem {
 public:
  // Mounts on the block device with number `dev` (a disk or a partition). `block_size` is 1024,
  // 2048 or 4096. Null with *err set (-EINVAL, -ENODEV, -EBUSY, -ENOMEM) on failure.
  static std::unique_ptr<FileSystem> mount(kernel_dev_t dev, unsigned block_size,
                                           int* err = nullptr);
  static std::unique_ptr<FileSystem> mount(kernel_dev_t dev, const FsConfig& config,
                                           int* err = nullptr);
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  // Unmounts: drops the mount's active reference. The last active reference (this one, the
  // last open file's, or a freeze's at its thaw_bdev) writes back what is dirty, stops the
  // flusher and closes the device.
  ~FileSystem();

  struct block_device* bdev() const;
  struct super_block* sb() const;
  kernel_dev_t dev() const;
  unsigned block_size() const;
  std::uint64_t blocks() const;
  const FsConfig& config() const;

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

  // Opens the file `name` (no slashes) with open(2) flags, as the path opener does for
  // "<mount point>/name": a file with one reference, or ERR_PTR(-ENOENT, -EEXIST, ...). The
  // file's f_op has read_iter, write_iter, fsync, fallocate, llseek; ftruncate reaches it
  // through its inode. May sleep: O_CREAT is held while frozen.
  struct file* open(const std::string& name, int flags, umode_t mode = 0644);
  // 0 or -ENOENT. Blocks of a file still open are freed at its last close.
  int unlink(const std::string& name);
  std::uint64_t free_blocks() const;
  // Dirty blocks in the page cache of the files.
  std::size_t dirty_file_blocks() const;
  // Device block of each block of the file (kHole: none); empty for no such file.
  std::vector<std::uint64_t> file_blocks(const std::string& name) const;
  static constexpr std::uint64_t kHole = ~std::uint64_t{0};
  // The flusher's kernel thread.
  task_struct* flusher() const;

  struct Impl;

 private:
  explicit FileSystem(Impl* impl);
  Impl* impl_;  // owned by the super block's active references
};

}  // namespace sim

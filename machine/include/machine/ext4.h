#pragma once
// A real ext4 file system of the machine, beside the block-level one: an image made by
// mkfs.ext4 on a disk or partition, changed through libext2fs, whose I/O manager submits bios to
// the mounted block device, so every write reaches the device's request function as a kernel
// file system's would.
//
// Mounting opens the device exclusively and makes the file system the device's super block
// (with the block size of the ext4 superblock), so get_super, fsync_bdev, freeze_bdev and
// thaw_bdev find it. Every file operation runs inside sb_start_write/sb_end_write, and so waits
// while the file system is frozen; one lock is taken around every library call, always after
// sb_start_write. sync_fs writes the library's super block, descriptors and bitmaps, then the
// write-back cache; a freeze therefore leaves a consistent file system on the device.
//
// The I/O manager keeps an optional write-back cache: dirty blocks go out as runs of adjacent
// blocks (large bios) on sync and freeze, when more than the dirty limit is dirty, and when they
// have been dirty for the expire interval. Without it every write goes straight to the device
// (write-through). A small LRU of clean blocks serves re-reads either way.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <linux/types.h>

struct block_device;
struct super_block;

namespace sim {

struct Ext4Options {
  bool writeback = true;                       // false: write-through
  std::size_t dirty_limit_bytes = 4u << 20;    // write-back starts beyond it
  std::size_t read_cache_blocks = 256;         // clean blocks kept
  unsigned dirty_expire_ms = 30000;            // kernel milliseconds
  unsigned writeback_interval_ms = 5000;
};

// One file operation, on absolute paths ("/w1/f3"). An append or an overwrite is a write at the
// file's size or inside it; truncate sets the size to `offset` (shrinking frees blocks,
// growing leaves a hole); rename moves a regular file, replacing one at `to`.
struct Ext4Op {
  enum class Kind { create, write, truncate, unlink, rename, mkdir };
  Kind kind;
  std::string path;
  std::string to;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
};

// What a set of directory trees must hold: every directory and every file with its bytes, below
// each of `roots` (which are part of `dirs`).
struct Ext4Files {
  std::set<std::string> roots;
  std::set<std::string> dirs;
  std::map<std::string, std::vector<std::uint8_t>> files;
  void add(const Ext4Files& other);
};

class Ext4Fs {
 public:
  // Mounts the ext4 file system on the block device `dev`. Null with *err set: -ENODEV, -EBUSY
  // (opened exclusively or mounted elsewhere), -EINVAL (no ext4 superblock, or one the library
  // refuses), -EIO, -ENOMEM.
  static std::unique_ptr<Ext4Fs> mount(kernel_dev_t dev, const Ext4Options& options = {},
                                       int* err = nullptr);
  Ext4Fs(const Ext4Fs&) = delete;
  Ext4Fs& operator=(const Ext4Fs&) = delete;
  // Unmounts: thaws a frozen file system, syncs, closes the library and the device.
  ~Ext4Fs();

  struct block_device* bdev() const;
  struct super_block* sb() const;
  kernel_dev_t dev() const;
  unsigned block_size() const;
  std::uint64_t blocks() const;
  const Ext4Options& options() const;

  // Runs one operation as `current`. `completed` runs once it succeeded, still inside the write
  // section, so that at a frozen moment what it recorded and what the device holds agree. May
  // sleep: held while frozen. 0 or -errno (-ENOENT, -EEXIST, -EISDIR, -ENOSPC, -EIO, ...).
  int apply(const Ext4Op& op, const std::function<void()>& completed = {});
  int create(const std::string& path);
  int write(const std::string& path, std::uint64_t offset, const void* data, std::size_t len);
  int truncate(const std::string& path, std::uint64_t size);
  int unlink(const std::string& path);
  int rename(const std::string& from, const std::string& to);
  int mkdir(const std::string& path);
  // Reads are not held by a freeze. 0 or -errno.
  int read(const std::string& path, std::vector<std::uint8_t>* out);
  // sync_filesystem: 0 or the first error.
  int sync();

  bool frozen() const;
  // Runs at the frozen moment, in the freezing task inside freeze_bdev: the device holds a
  // consistent file system and no operation can start. Empty: none.
  void set_frozen_hook(std::function<void()> hook);

  struct IoStats {
    std::uint64_t read_bios, write_bios, bytes_read, bytes_written;
    std::size_t dirty_blocks;
  };
  IoStats io_stats() const;

  struct Impl;

 private:
  explicit Ext4Fs(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#pragma once
// A regular file of the block-level file system: its size, the device blocks that hold it, and
// its page cache of blocks (clean, or dirty and waiting for write-back).
#include <host/sync.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <linux/fs.h>

namespace sim::fs {

inline constexpr std::uint64_t kHole = std::numeric_limits<std::uint64_t>::max();

struct Extent {
  std::uint64_t dev = kHole;  // device block, or a hole
  bool unwritten = false;     // allocated by fallocate and not written since: reads zeros
};

struct CachedBlock {
  std::vector<std::uint8_t> data;
  std::uint64_t generation = 0;
  bool dirty = false;
};

struct Inode {
  explicit Inode(std::string n);

  const std::string name;
  void* fs_info = nullptr;  // the file system's FileSystem::Impl
  std::shared_ptr<struct inode> vfs;  // i_size mirrors `size`
  // The inode lock (i_rwsem): readers, writers, truncate and fallocate take it in turn.
  host::Mutex rw;
  // Held while this file's data is written back, and by what must not overlap that (fsync,
  // fallocate, freeing blocks): another file's write-back never holds them up.
  host::Mutex writeback;
  // Guards everything below; held only for short bookkeeping, never across I/O.
  mutable host::Mutex m;
  loff_t size = 0;
  std::vector<Extent> map;  // by file block
  std::map<std::uint64_t, CachedBlock> cache;
  std::uint64_t next_generation = 1;
  std::size_t dirty_blocks = 0;
  unsigned long dirtied_when = 0;  // jiffies when it went from clean to dirty
  int opens = 0;
  bool unlinked = false;

  // Caller holds m.
  void set_size(loff_t s) {
    size = s;
    __atomic_store_n(&vfs->i_size, s, __ATOMIC_SEQ_CST);
  }
  // Caller holds m. Puts `data` into the cache as the block's newest contents, dirty.
  void dirty_block(std::uint64_t fblk, const std::uint8_t* data, std::size_t block_size);
  // Caller holds m. Drops cached blocks from `first` on (dirty ones too).
  void drop_cache_from(std::uint64_t first, std::uint64_t end = kHole);
};

}  // namespace sim::fs

#pragma once
// The write-back cache of a mounted file system: block contents keyed by block number, each
// either clean (as on the device) or dirty (newer than the device). Every change to a block bumps
// its generation, so write-back marks a block clean only when nothing rewrote it meanwhile.
#include <host/sync.h>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace sim::fs {

class BlockCache {
 public:
  explicit BlockCache(std::size_t block_size) : block_size_(block_size) {}

  std::size_t block_size() const { return block_size_; }
  // `data` holds block_size() bytes.
  void put_dirty(std::uint64_t blk, const void* data);
  // A block just read from the device; ignored when the cache already holds that block.
  void put_clean(std::uint64_t blk, const void* data);
  // Copies the block into `out` when cached.
  bool get(std::uint64_t blk, void* out) const;

  struct Dirty {
    std::uint64_t blk;
    std::uint64_t generation;
    std::vector<std::uint8_t> data;
  };
  // Copies of every dirty block, in block order.
  std::vector<Dirty> dirty_blocks() const;
  void mark_clean(std::uint64_t blk, std::uint64_t generation);
  std::size_t dirty_count() const;
  std::size_t cached_count() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> data;
    std::uint64_t generation = 0;
    bool dirty = false;
  };
  const std::size_t block_size_;
  mutable host::Mutex m_;
  std::map<std::uint64_t, Entry> blocks_;
  std::uint64_t next_generation_ = 1;
};

}  // namespace sim::fs

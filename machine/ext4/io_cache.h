#pragma once
// The caches of the ext4 I/O manager, by file-system block: dirty blocks (newer than the device,
// each with the time it was first dirtied, never evicted) and a small LRU of clean ones (as on
// the device). Every change to a block bumps its generation, so write-back marks a block clean
// only when nothing rewrote it meanwhile. Thread-safe.
#include <host/sync.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

namespace sim::ext4 {

class IoCache {
 public:
  IoCache(std::size_t block_size, std::size_t clean_limit)
      : block_size_(block_size), clean_limit_(clean_limit) {}

  std::size_t block_size() const { return block_size_; }
  // Copies the block into `out` (block_size() bytes) when cached.
  bool get(std::uint64_t blk, void* out);
  // A block as the device holds it; ignored when the cache holds that block already.
  void put_clean(std::uint64_t blk, const void* data);
  // A new version of `len` bytes at `offset` in the block. A block not cached takes `base` (its
  // whole current contents) first; without a base it must be a whole-block write. `now` is the
  // caller's clock for the expire interval.
  void put_dirty(std::uint64_t blk, std::size_t offset, const void* data, std::size_t len,
                 const void* base, std::uint64_t now);
  // Patches a cached block after a write that went to the device (write-through).
  void update_clean(std::uint64_t blk, std::size_t offset, const void* data, std::size_t len);

  struct Dirty {
    std::uint64_t blk;
    std::uint64_t generation;
    std::vector<std::uint8_t> data;
  };
  // Copies of the dirty blocks first dirtied at or before `dirtied_by`, in block order.
  std::vector<Dirty> dirty(std::uint64_t dirtied_by = UINT64_MAX) const;
  void mark_clean(std::uint64_t blk, std::uint64_t generation);
  std::size_t dirty_count() const;
  std::size_t clean_count() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> data;
    std::uint64_t generation = 0;
    std::uint64_t dirtied_at = 0;
    bool dirty = false;
    std::list<std::uint64_t>::iterator lru;  // valid while clean
  };
  // Caller holds m_.
  void make_clean(std::uint64_t blk, Entry& e);
  void evict();

  const std::size_t block_size_;
  const std::size_t clean_limit_;
  mutable host::Mutex m_;
  std::map<std::uint64_t, Entry> blocks_;
  std::list<std::uint64_t> lru_;  // clean blocks, most recently used first
  std::size_t dirty_ = 0;
  std::uint64_t next_generation_ = 1;
};

}  // namespace sim::ext4

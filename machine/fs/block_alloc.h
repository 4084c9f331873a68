#pragma once
// Free blocks of a file system: one bit a block over [first, end). Thread-safe.
#include <host/sync.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace sim::fs {

class BlockAllocator {
 public:
  BlockAllocator(std::uint64_t first, std::uint64_t end);
  // A free block, the goal itself when it is free (so a file grows contiguously), else the next
  // free one after it, else any. Nothing when the file system is full.
  std::optional<std::uint64_t> alloc(std::uint64_t goal);
  void free(std::uint64_t blk);
  std::uint64_t free_count() const;

 private:
  const std::uint64_t first_;
  mutable host::Mutex m_;
  std::vector<bool> used_;
  std::uint64_t free_;
};

}  // namespace sim::fs

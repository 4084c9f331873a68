/*
 * Hands out block numbers by a circular first-fit search over a bitmap, under one mutex. The free
 * count lets a full map refuse without a scan.
 */
#include "fs/block_alloc.h"

namespace sim::fs {

BlockAllocator::BlockAllocator(std::uint64_t first, std::uint64_t end)
    : first_(first), used_(end > first ? end - first : 0), free_(used_.size()) {}

std::optional<std::uint64_t> BlockAllocator::alloc(std::uint64_t goal) {
  host::LockGuard lock(m_);
  if (free_ == 0) return std::nullopt;
  const std::uint64_t n = used_.size();
  std::uint64_t start = goal >= first_ && goal - first_ < n ? goal - first_ : 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Wraps past the end: with first_ 10, ten blocks and goal 18, the search tries 18, 19, then
    // 10.
    std::uint64_t at = (start + i) % n;
    if (!used_[at]) {
      used_[at] = true;
      --free_;
      return first_ + at;
    }
  }
  return std::nullopt;
}

void BlockAllocator::free(std::uint64_t blk) {
  host::LockGuard lock(m_);
  if (blk < first_ || blk - first_ >= used_.size() || !used_[blk - first_]) return;
  used_[blk - first_] = false;
  ++free_;
}

std::uint64_t BlockAllocator::free_count() const {
  host::LockGuard lock(m_);
  return free_;
}

}  // namespace sim::fs

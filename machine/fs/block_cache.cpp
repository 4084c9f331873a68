/*
 * Keeps block copies in a map under one mutex and evicts nothing, so a block once cached stays
 * cached. Callers receive copies, not pointers into the map. Write-back takes a snapshot with
 * dirty_blocks, does its I/O without this lock, then passes each generation back to mark_clean.
 */
#include "block_cache.h"

#include <host/sync.h>
#include <cstring>

namespace sim::fs {

void BlockCache::put_dirty(std::uint64_t blk, const void* data) {
  host::LockGuard lock(m_);
  Entry& e = blocks_[blk];
  const auto* p = static_cast<const std::uint8_t*>(data);
  e.data.assign(p, p + block_size_);
  e.generation = next_generation_++;
  e.dirty = true;
}

void BlockCache::put_clean(std::uint64_t blk, const void* data) {
  host::LockGuard lock(m_);
  auto [it, fresh] = blocks_.try_emplace(blk);
  // The cached copy may be newer than what the device returned, so it wins.
  if (!fresh) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  it->second.data.assign(p, p + block_size_);
  it->second.generation = next_generation_++;
}

bool BlockCache::get(std::uint64_t blk, void* out) const {
  host::LockGuard lock(m_);
  auto it = blocks_.find(blk);
  if (it == blocks_.end()) return false;
  std::memcpy(out, it->second.data.data(), block_size_);
  return true;
}

std::vector<BlockCache::Dirty> BlockCache::dirty_blocks() const {
  host::LockGuard lock(m_);
  std::vector<Dirty> out;
  for (auto& [blk, e] : blocks_)
    if (e.dirty) out.push_back({blk, e.generation, e.data});
  return out;
}

void BlockCache::mark_clean(std::uint64_t blk, std::uint64_t generation) {
  host::LockGuard lock(m_);
  auto it = blocks_.find(blk);
  // A block copied out at generation 5 and rewritten as 6 during the I/O stays dirty for the next
  // pass.
  if (it != blocks_.end() && it->second.generation == generation) it->second.dirty = false;
}

std::size_t BlockCache::dirty_count() const {
  host::LockGuard lock(m_);
  std::size_t n = 0;
  for (auto& [blk, e] : blocks_) n += e.dirty;
  return n;
}

std::size_t BlockCache::cached_count() const {
  host::LockGuard lock(m_);
  return blocks_.size();
}

}  // namespace sim::fs

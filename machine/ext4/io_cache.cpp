/*
 * Holds blocks in one map, where an entry is either dirty or has exactly one place in the recency
 * list, and eviction takes victims from that list alone. Write-back takes copies from dirty(),
 * writes them without holding the lock, then hands each generation to mark_clean, which lets the
 * block become evictable.
 */
#include "ext4/io_cache.h"

#include <cstring>

namespace sim::ext4 {

void IoCache::make_clean(std::uint64_t blk, Entry& e) {
  e.dirty = false;
  lru_.push_front(blk);
  e.lru = lru_.begin();
}

void IoCache::evict() {
  while (lru_.size() > clean_limit_) {
    // The map entry goes first, as its key is read from the list node that pop_back destroys.
    blocks_.erase(lru_.back());
    lru_.pop_back();
  }
}

bool IoCache::get(std::uint64_t blk, void* out) {
  host::LockGuard lock(m_);
  auto it = blocks_.find(blk);
  if (it == blocks_.end()) return false;
  Entry& e = it->second;
  std::memcpy(out, e.data.data(), block_size_);
  if (!e.dirty) lru_.splice(lru_.begin(), lru_, e.lru);
  return true;
}

void IoCache::put_clean(std::uint64_t blk, const void* data) {
  if (clean_limit_ == 0) return;
  host::LockGuard lock(m_);
  auto [it, fresh] = blocks_.try_emplace(blk);
  // An entry already present may be dirty and newer than the device, so it is left alone.
  if (!fresh) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  it->second.data.assign(p, p + block_size_);
  it->second.generation = next_generation_++;
  make_clean(blk, it->second);
  evict();
}

void IoCache::put_dirty(std::uint64_t blk, std::size_t offset, const void* data, std::size_t len,
                        const void* base, std::uint64_t now) {
  host::LockGuard lock(m_);
  auto [it, fresh] = blocks_.try_emplace(blk);
  Entry& e = it->second;
  if (fresh) {
    if (base) {
      const auto* b = static_cast<const std::uint8_t*>(base);
      e.data.assign(b, b + block_size_);
    } else {
      e.data.assign(block_size_, 0);
    }
  }
  std::memcpy(e.data.data() + offset, data, len);
  e.generation = next_generation_++;
  // The time is set only on the change from clean to dirty, so a block rewritten constantly still
  // expires: dirtied at 100 and again at 900, it is returned by dirty(500).
  if (!e.dirty) {
    if (!fresh) lru_.erase(e.lru);
    e.dirty = true;
    e.dirtied_at = now;
    ++dirty_;
  }
}

void IoCache::update_clean(std::uint64_t blk, std::size_t offset, const void* data,
                           std::size_t len) {
  host::LockGuard lock(m_);
  auto it = blocks_.find(blk);
  if (it == blocks_.end()) return;
  std::memcpy(it->second.data.data() + offset, data, len);
  it->second.generation = next_generation_++;
}

std::vector<IoCache::Dirty> IoCache::dirty(std::uint64_t dirtied_by) const {
  host::LockGuard lock(m_);
  std::vector<Dirty> out;
  for (auto& [blk, e] : blocks_)
    if (e.dirty && e.dirtied_at <= dirtied_by) out.push_back({blk, e.generation, e.data});
  return out;
}

void IoCache::mark_clean(std::uint64_t blk, std::uint64_t generation) {
  host::LockGuard lock(m_);
  auto it = blocks_.find(blk);
  // If a copy was taken at generation 7 and a write has since made it 8, the block stays dirty and
  // its newer data goes out in a later pass.
  if (it == blocks_.end() || !it->second.dirty || it->second.generation != generation) return;
  --dirty_;
  make_clean(blk, it->second);
  evict();
}

std::size_t IoCache::dirty_count() const {
  host::LockGuard lock(m_);
  return dirty_;
}

std::size_t IoCache::clean_count() const {
  host::LockGuard lock(m_);
  return lru_.size();
}

}  // namespace sim::ext4

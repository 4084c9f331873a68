/*
 * Keeps a file's cached blocks in step with its count of dirty ones; the write that turns a clean
 * file dirty stamps dirtied_when.
 */
#include "fs/blockfs_inode.h"

#include <kernel/vfs.h>
#include <linux/jiffies.h>

namespace sim::fs {

Inode::Inode(std::string n) : name(std::move(n)), vfs(vfs::new_inode(S_IFREG | 0644)) {
  vfs->i_private = this;
}

void Inode::dirty_block(std::uint64_t fblk, const std::uint8_t* data, std::size_t block_size) {
  CachedBlock& c = cache[fblk];
  c.data.assign(data, data + block_size);
  // Rewriting a block that is already dirty also gives it a new generation, which tells an earlier
  // copy from the newest contents.
  c.generation = next_generation++;
  if (!c.dirty) {
    c.dirty = true;
    if (dirty_blocks++ == 0) dirtied_when = jiffies;
  }
}

void Inode::drop_cache_from(std::uint64_t first, std::uint64_t end) {
  for (auto it = cache.lower_bound(first); it != cache.end() && it->first < end;) {
    if (it->second.dirty) --dirty_blocks;
    it = cache.erase(it);
  }
}

}  // namespace sim::fs

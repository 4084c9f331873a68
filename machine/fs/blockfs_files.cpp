// Data of regular files: the page cache, block allocation, write-back, direct I/O, truncate and
// fallocate.
#include <algorithm>
#include <cstring>
#include <vector>

#include <linux/errno.h>
#include <linux/falloc.h>
#include <linux/jiffies.h>
#include <linux/uio.h>
#include <sim/syncpoint.h>

#include "fs/blockfs_impl.h"
#include "io/bdev_io.h"
#include "io/bio_limits.h"
#include "io/direct_io.h"

namespace sim {
namespace {

struct Run {
  std::uint64_t dev;                 // first device block
  std::vector<std::uint64_t> fblks;  // file blocks, in order, on dev, dev + 1, ...
};

// Groups (file block, device block) pairs sorted by device block into contiguous runs.
std::vector<Run> runs_of(std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks) {
  std::sort(blocks.begin(), blocks.end(),
            [](auto& a, auto& b) { return a.second < b.second; });
  std::vector<Run> runs;
  for (auto& [fblk, dev] : blocks) {
    if (runs.empty() || runs.back().dev + runs.back().fblks.size() != dev) runs.push_back({dev, {}});
    runs.back().fblks.push_back(fblk);
  }
  return runs;
}

bool block_on_device(const fs::Inode& inode, std::uint64_t fblk) {
  return fblk < inode.map.size() && inode.map[fblk].dev != fs::kHole && !inode.map[fblk].unwritten;
}

}  // namespace

// Reads the file's blocks in [first, end) that are on the device and not cached, as readahead
// does (mpage_readpages): runs of contiguous blocks in multi-page bios. Caller holds inode.rw.
static int read_in(FileSystem::Impl& fs, fs::Inode& inode, std::uint64_t first, std::uint64_t end) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
  {
    host::LockGuard lock(inode.m);
    for (std::uint64_t b = first; b < end; ++b)
      if (block_on_device(inode, b) && !inode.cache.count(b)) missing.emplace_back(b, inode.map[b].dev);
  }
  if (missing.empty()) return 0;
  const unsigned spb = fs.block_size / 512;
  std::vector<Run> runs = runs_of(std::move(missing));
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<IoRange> ranges;
  for (auto& r : runs) {
    auto& buf = bufs.emplace_back(r.fblks.size() * fs.block_size);
    ranges.push_back({r.dev * spb, buf.data(), buf.size()});
  }
  int err = bdev_io(fs.bdev, false, ranges, nullptr, kReadaheadBytes);
  if (err) return err;
  host::LockGuard lock(inode.m);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (std::size_t k = 0; k < runs[i].fblks.size(); ++k) {
      auto [it, fresh] = inode.cache.try_emplace(runs[i].fblks[k]);
      if (!fresh) continue;
      const std::uint8_t* p = bufs[i].data() + k * fs.block_size;
      it->second.data.assign(p, p + fs.block_size);
      it->second.generation = inode.next_generation++;
    }
  }
  return 0;
}

// The block's current contents: cached, zeros for a hole or unwritten block, else as read in.
// Caller holds inode.m and has read the block in.
static void contents(const fs::Inode& inode, std::uint64_t fblk, std::uint8_t* out, unsigned bs) {
  auto it = inode.cache.find(fblk);
  if (it != inode.cache.end())
    std::memcpy(out, it->second.data.data(), bs);
  else
    std::memset(out, 0, bs);
}

ssize_t FileSystem::Impl::buffered_read(fs::Inode& inode, loff_t pos, struct iov_iter* to) {
  loff_t size;
  {
    host::LockGuard lock(inode.m);
    size = inode.size;
  }
  if (pos >= size) return 0;
  std::size_t left = std::min<std::uint64_t>(iov_iter_count(to), size - pos);
  std::vector<std::uint8_t> block(block_size);
  ssize_t done = 0;
  while (left > 0) {
    const std::uint64_t first = pos / block_size;
    const std::size_t chunk = std::min<std::size_t>(left, kMaxBioBytes);
    const std::uint64_t end = (pos + chunk + block_size - 1) / block_size;
    if (int err = read_in(*this, inode, first, end)) return done ? done : err;
    for (std::uint64_t b = first; b < end && left > 0; ++b) {
      {
        host::LockGuard lock(inode.m);
        contents(inode, b, block.data(), block_size);
      }
      const std::size_t off = pos % block_size;
      const std::size_t n = std::min<std::size_t>(block_size - off, left);
      const std::size_t copied = copy_to_iter(block.data() + off, n, to);
      done += static_cast<ssize_t>(copied);
      pos += static_cast<loff_t>(copied);
      left -= copied;
      if (copied < n) return done ? done : -EFAULT;
    }
  }
  return done;
}

// Gives the file block a device block when it has none: the one after its predecessor's where
// free, so files lie contiguously. Caller holds inode.m. False when the file system is full.
static bool allocate(FileSystem::Impl& fs, fs::Inode& inode, std::uint64_t fblk, bool unwritten) {
  if (inode.map.size() <= fblk) inode.map.resize(fblk + 1);
  if (inode.map[fblk].dev != fs::kHole) return true;
  std::uint64_t goal = fblk > 0 && inode.map[fblk - 1].dev != fs::kHole ? inode.map[fblk - 1].dev + 1
                                                                       : fs.config.first_file_block;
  auto blk = fs.alloc->alloc(goal);
  if (!blk) return false;
  inode.map[fblk] = {*blk, unwritten};
  return true;
}

// Clips a write at `pos` of `count` bytes to the size limit: the count, or -EFBIG
// (generic_write_checks).
static long write_limit(const FileSystem::Impl& fs, loff_t pos, std::size_t count) {
  if (pos >= fs.config.max_file_size) return count ? -EFBIG : 0;
  return static_cast<long>(std::min<std::uint64_t>(count, fs.config.max_file_size - pos));
}

ssize_t FileSystem::Impl::buffered_write(fs::Inode& inode, loff_t pos, struct iov_iter* from) {
  long limit = write_limit(*this, pos, iov_iter_count(from));
  if (limit <= 0) return limit;
  std::size_t left = static_cast<std::size_t>(limit);
  std::vector<std::uint8_t> in(block_size), block(block_size);
  ssize_t done = 0;
  while (left > 0) {
    const std::uint64_t fblk = pos / block_size;
    const std::size_t off = pos % block_size;
    const std::size_t n = std::min<std::size_t>(block_size - off, left);
    const std::size_t got = copy_from_iter(in.data(), n, from);
    if (got == 0) return done ? done : -EFAULT;
    if (got < block_size) {
      if (int err = read_in(*this, inode, fblk, fblk + 1)) return done ? done : err;
    }
    {
      host::LockGuard lock(inode.m);
      if (!allocate(*this, inode, fblk, false)) return done ? done : -ENOSPC;
      contents(inode, fblk, block.data(), block_size);
      std::memcpy(block.data() + off, in.data(), got);
      inode.dirty_block(fblk, block.data(), block_size);
      if (pos + static_cast<loff_t>(got) > inode.size) inode.set_size(pos + got);
    }
    done += static_cast<ssize_t>(got);
    pos += static_cast<loff_t>(got);
    left -= got;
    if (got < n) break;
  }
  return done;
}

int FileSystem::Impl::write_back_inode(fs::Inode& inode) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dirty;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::vector<std::uint8_t>>> copies;
  {
    host::LockGuard lock(inode.m);
    for (auto& [fblk, c] : inode.cache) {
      if (!c.dirty) continue;
      dirty.emplace_back(fblk, inode.map[fblk].dev);
      copies[fblk] = {c.generation, c.data};
    }
  }
  if (dirty.empty()) return 0;
  // mpage_writepages: contiguous blocks go out together, in multi-page bios.
  const unsigned spb = block_size / 512;
  std::vector<Run> runs = runs_of(std::move(dirty));
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<IoRange> ranges;
  for (auto& r : runs) {
    auto& buf = bufs.emplace_back();
    buf.reserve(r.fblks.size() * block_size);
    for (auto fblk : r.fblks) buf.insert(buf.end(), copies[fblk].second.begin(), copies[fblk].second.end());
    ranges.push_back({r.dev * spb, buf.data(), buf.size()});
  }
  unsigned bios = 0;
  SIM_SYNC_POINT_ARG("blockfs:file_writeback", &inode);
  int err = bdev_io(bdev, true, ranges, &bios);
  writeback_bios.fetch_add(bios);
  if (err) return err;
  host::LockGuard lock(inode.m);
  for (auto& [fblk, gc] : copies) {
    if (fblk < inode.map.size()) inode.map[fblk].unwritten = false;
    auto it = inode.cache.find(fblk);
    if (it == inode.cache.end() || !it->second.dirty || it->second.generation != gc.first) continue;
    it->second.dirty = false;
    --inode.dirty_blocks;
  }
  return 0;
}

int FileSystem::Impl::fsync_inode(fs::Inode& inode) {
  host::LockGuard serial(inode.writeback);
  return write_back_inode(inode);
}

int FileSystem::Impl::write_back_files(bool all) {
  std::vector<std::shared_ptr<fs::Inode>> inodes;
  {
    host::LockGuard lock(names_m);
    for (auto& [name, inode] : names) inodes.push_back(inode);
    inodes.insert(inodes.end(), orphans.begin(), orphans.end());
  }
  const unsigned long expire = msecs_to_jiffies(config.dirty_expire_ms);
  const unsigned long now = jiffies;
  int ret = 0;
  {
    host::LockGuard serial(writeback_mutex);
    for (auto& inode : inodes) {
      {
        host::LockGuard lock(inode->m);
        if (!inode->dirty_blocks) continue;
        if (!all && time_before(now, inode->dirtied_when + expire)) continue;
      }
      host::LockGuard serial_inode(inode->writeback);
      int err = write_back_inode(*inode);
      if (!ret) ret = err;
    }
  }
  const unsigned long since = raw_dirty_since.load();
  if (!all && since && !time_before(now, since - 1 + expire)) {
    int err = writeback();
    if (!ret) ret = err;
  }
  return ret;
}

void FileSystem::Impl::free_blocks_from(fs::Inode& inode, std::uint64_t first) {
  host::LockGuard serial(inode.writeback);
  host::LockGuard lock(inode.m);
  inode.drop_cache_from(first);
  for (std::uint64_t b = first; b < inode.map.size(); ++b)
    if (inode.map[b].dev != fs::kHole) alloc->free(inode.map[b].dev);
  if (inode.map.size() > first) inode.map.resize(first);
}

int FileSystem::Impl::truncate(fs::Inode& inode, loff_t size) {
  if (size > config.max_file_size) return -EFBIG;
  const std::uint64_t keep = (size + block_size - 1) / block_size;
  loff_t old;
  {
    host::LockGuard lock(inode.m);
    old = inode.size;
  }
  if (size < old) {
    free_blocks_from(inode, keep);
    // The kept part of the last block reads as zeros past the new end, should it grow again.
    if (size % block_size) {
      const std::uint64_t last = size / block_size;
      if (int err = read_in(*this, inode, last, last + 1)) return err;
      std::vector<std::uint8_t> block(block_size);
      host::LockGuard lock(inode.m);
      if (last < inode.map.size() && inode.map[last].dev != fs::kHole) {
        contents(inode, last, block.data(), block_size);
        std::memset(block.data() + size % block_size, 0, block_size - size % block_size);
        inode.dirty_block(last, block.data(), block_size);
      }
    }
  }
  host::LockGuard lock(inode.m);
  inode.set_size(size);
  return 0;
}

long FileSystem::Impl::fallocate(fs::Inode& inode, int mode, loff_t offset, loff_t len) {
  if (!config.fallocate) return -EOPNOTSUPP;
  if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_ZERO_RANGE)) return -EOPNOTSUPP;
  const bool zero = mode & FALLOC_FL_ZERO_RANGE;
  if (zero && !config.zero_range) return -EOPNOTSUPP;
  const loff_t end = offset + len;
  if (end > config.max_file_size) return -EFBIG;
  const std::uint64_t first = offset / block_size;
  const std::uint64_t last = (end + block_size - 1) / block_size;
  if (zero) {
    // Edge blocks keep their bytes outside the range.
    for (std::uint64_t b : {first, last - 1})
      if (int err = read_in(*this, inode, b, b + 1)) return err;
  }
  std::vector<std::uint8_t> block(block_size);
  // No write-back of this file in flight may mark a block written after we made it unwritten.
  host::LockGuard serial(inode.writeback);
  host::LockGuard lock(inode.m);
  for (std::uint64_t b = first; b < last; ++b) {
    const loff_t bstart = static_cast<loff_t>(b) * block_size;
    const bool whole = bstart >= offset && bstart + block_size <= end;
    const bool was_hole = b >= inode.map.size() || inode.map[b].dev == fs::kHole;
    if (!allocate(*this, inode, b, true)) return -ENOSPC;
    if (!zero) continue;
    if (whole) {
      // An unwritten extent reads as zeros (ext4's zero range converts to one).
      inode.drop_cache_from(b, b + 1);
      inode.map[b].unwritten = true;
    } else if (!was_hole || inode.cache.count(b)) {
      contents(inode, b, block.data(), block_size);
      const loff_t from = std::max(offset, bstart), to = std::min(end, bstart + block_size);
      std::memset(block.data() + (from - bstart), 0, to - from);
      inode.dirty_block(b, block.data(), block_size);
    }
  }
  if (!(mode & FALLOC_FL_KEEP_SIZE) && end > inode.size) inode.set_size(end);
  return 0;
}

// Direct I/O keeps the page cache out of its way, as filemap_write_and_wait_range and
// invalidate_inode_pages2_range do: dirty blocks in the range go out first and the cached copies
// are dropped.
static int flush_and_drop(FileSystem::Impl& fs, fs::Inode& inode, std::uint64_t first,
                          std::uint64_t end) {
  if (int err = fs.fsync_inode(inode)) return err;
  host::LockGuard lock(inode.m);
  inode.drop_cache_from(first, end);
  return 0;
}

// The device position of byte `pos` of the file and how far the blocks run on contiguously.
static DioMap dio_map(const FileSystem::Impl& fs, std::vector<fs::Extent> map) {
  const unsigned bs = fs.block_size;
  return [bs, map = std::move(map)](loff_t pos, sector_t* sector, std::size_t* contiguous) {
    std::uint64_t b = pos / bs;
    *sector = map[b].dev * (bs / 512) + (pos % bs) / 512;
    std::uint64_t e = b + 1;
    while (e < map.size() && map[e].dev == map[e - 1].dev + 1) ++e;
    *contiguous = (e - b) * bs - pos % bs;
  };
}

ssize_t FileSystem::Impl::direct_write(fs::Inode& inode, loff_t pos, struct iov_iter* from) {
  if (!dio_aligned(pos, from, bdev_logical_block_size(bdev))) return -EINVAL;
  long limit = write_limit(*this, pos, iov_iter_count(from));
  if (limit <= 0) return limit;
  std::size_t count = static_cast<std::size_t>(limit) & ~std::size_t{511};
  if (count == 0) return -EFBIG;
  const std::uint64_t first = pos / block_size;
  std::uint64_t end = (pos + count + block_size - 1) / block_size;
  if (int err = flush_and_drop(*this, inode, first, end)) return err;
  std::vector<std::uint64_t> fresh;  // blocks that were holes or unwritten
  std::vector<fs::Extent> map;
  {
    host::LockGuard lock(inode.m);
    for (std::uint64_t b = first; b < end; ++b) {
      bool had = b < inode.map.size() && inode.map[b].dev != fs::kHole && !inode.map[b].unwritten;
      // New blocks stay unwritten until the write lands (as ext4's unwritten extents), so a
      // failed write leaves no stale device bytes readable.
      if (!allocate(*this, inode, b, true)) {
        // Full: write what has blocks, or nothing.
        if (b == first) return -ENOSPC;
        count = std::min<std::size_t>(count, (b * block_size - pos)) & ~std::size_t{511};
        end = b;
        break;
      }
      if (!had) fresh.push_back(b);
    }
    map = inode.map;
  }
  if (count == 0) return -ENOSPC;
  // A fresh block the write covers only in part gets zeros around it first (dio_zero_block).
  std::vector<std::uint8_t> zeros(block_size);
  for (std::uint64_t b : fresh) {
    const loff_t bstart = static_cast<loff_t>(b) * block_size;
    if (bstart >= pos && bstart + block_size <= pos + static_cast<loff_t>(count)) continue;
    IoRange r{map[b].dev * (block_size / 512), zeros.data(), zeros.size()};
    if (int err = bdev_io(bdev, true, {&r, 1})) return err;
    host::LockGuard lock(inode.m);
    inode.map[b].unwritten = false;
  }
  const std::size_t total = iov_iter_count(from);
  from->count = count;
  ssize_t r = direct_io(bdev, WRITE, pos, from, dio_map(*this, std::move(map)));
  from->count += total - count;
  if (r > 0) {
    host::LockGuard lock(inode.m);
    for (std::uint64_t b : fresh) inode.map[b].unwritten = false;
    if (pos + r > inode.size) inode.set_size(pos + r);
  }
  return r;
}

ssize_t FileSystem::Impl::direct_read(fs::Inode& inode, loff_t pos, struct iov_iter* to) {
  if (!dio_aligned(pos, to, bdev_logical_block_size(bdev))) return -EINVAL;
  loff_t size;
  std::vector<fs::Extent> map;
  bool mapped = true;
  {
    host::LockGuard lock(inode.m);
    size = inode.size;
  }
  if (pos >= size) return 0;
  std::size_t count = std::min<std::uint64_t>(iov_iter_count(to), size - pos);
  const std::uint64_t first = pos / block_size, end = (pos + count + block_size - 1) / block_size;
  if (int err = flush_and_drop(*this, inode, first, end)) return err;
  {
    host::LockGuard lock(inode.m);
    for (std::uint64_t b = first; b < end; ++b) mapped = mapped && block_on_device(inode, b);
    map = inode.map;
  }
  // Holes, unwritten blocks and a tail short of a sector read through the cache, as zeros.
  if (!mapped || count % 512) return buffered_read(inode, pos, to);
  const std::size_t total = iov_iter_count(to);
  to->count = count;
  ssize_t r = direct_io(bdev, READ, pos, to, dio_map(*this, std::move(map)));
  to->count += total - count;
  return r;
}

}  // namespace sim

/*
 * Serves 512-byte-aligned reads and writes through a cache of whole file system blocks, and goes
 * to the device with bdev_io for what the cache lacks. Without the writeback option a write
 * reaches the device first and then updates the cache. With it, a write leaves dirty blocks
 * behind, and writeback() sends them when the dirty limit is passed, on flush(), or when a caller
 * passes an age.
 */
#include "ext4/bdev_block_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <sim/syncpoint.h>

#include "io/bdev_io.h"

namespace sim::ext4 {

BdevBlockIo::BdevBlockIo(struct block_device* bdev, unsigned block_size,
                         const Ext4Options& options)
    : bdev_(bdev),
      block_size_(block_size),
      options_(options),
      cache_(block_size, options.read_cache_blocks) {
  mutex_init(&writeback_mutex_);
}

int BdevBlockIo::read_blocks(std::uint64_t first, std::size_t count, std::uint8_t* out) {
  // bdev_io counts in 512-byte sectors: block 3 of 4096 bytes starts at sector 24.
  IoRange r{first * (block_size_ / 512), out, count * block_size_};
  unsigned bios = 0;
  int err = bdev_io(bdev_, false, {&r, 1}, &bios);
  // Bios count even when the read fails, bytes only when it succeeds.
  read_bios_.fetch_add(bios);
  if (!err) bytes_read_.fetch_add(r.len);
  return err;
}

int BdevBlockIo::read(std::uint64_t offset, void* buf, std::size_t len) {
  might_sleep();
  if (offset % 512 || len % 512) return -EINVAL;
  auto* out = static_cast<std::uint8_t*>(buf);
  const std::uint64_t end = offset + len;
  std::vector<std::uint8_t> run;
  for (std::uint64_t blk = offset / block_size_; blk * block_size_ < end;) {
    // A run of blocks the cache does not hold is read in one go.
    std::uint64_t stop = blk;
    // Receives the block that ends the scan. It is used only if the very first look-up hits; a hit
    // after some misses is looked up again on the next pass. With only block 6 of 4 to 7 cached,
    // the passes are 4-5 from the device, 6 from the cache, 7 from the device.
    std::vector<std::uint8_t> one(block_size_);
    while (stop * block_size_ < end && !cache_.get(stop, one.data())) ++stop;
    const bool cached = stop == blk;
    const std::size_t count = cached ? 1 : stop - blk;
    if (!cached) {
      run.resize(count * block_size_);
      int err = read_blocks(blk, count, run.data());
      if (err) return err;
      for (std::size_t i = 0; i < count; ++i) cache_.put_clean(blk + i, run.data() + i * block_size_);
    }
    const std::uint8_t* src = cached ? one.data() : run.data();
    // Clips the run to the request: offset 1024, len 1024 in a 4096-byte block copies bytes 1024
    // to 2047.
    const std::uint64_t from = std::max(offset, blk * block_size_);
    const std::uint64_t to = std::min(end, (blk + count) * block_size_);
    std::memcpy(out + (from - offset), src + (from - blk * block_size_), to - from);
    blk += count;
  }
  return 0;
}

int BdevBlockIo::write(std::uint64_t offset, const void* buf, std::size_t len) {
  might_sleep();
  if (offset % 512 || len % 512) return -EINVAL;
  const auto* in = static_cast<const std::uint8_t*>(buf);
  const std::uint64_t end = offset + len;
  // The device comes first, so a failed write returns before the cache is touched.
  if (!options_.writeback) {
    IoRange r{offset >> 9, const_cast<std::uint8_t*>(in), len};
    unsigned bios = 0;
    int err = bdev_io(bdev_, true, {&r, 1}, &bios);
    write_bios_.fetch_add(bios);
    if (err) return err;
    bytes_written_.fetch_add(len);
  }
  std::vector<std::uint8_t> base(block_size_);
  for (std::uint64_t blk = offset / block_size_; blk * block_size_ < end; ++blk) {
    const std::uint64_t from = std::max(offset, blk * block_size_);
    const std::uint64_t to = std::min(end, (blk + 1) * block_size_);
    const std::size_t at = from - blk * block_size_;
    if (!options_.writeback) {
      cache_.update_clean(blk, at, in + (from - offset), to - from);
      continue;
    }
    const bool whole = to - from == block_size_;
    const void* b = nullptr;
    if (!whole) {
      // Part of a block (the superblock of a 4 KiB file system): the rest comes from the cache
      // or the device.
      if (!cache_.get(blk, base.data())) {
        int err = read_blocks(blk, 1, base.data());
        if (err) return err;
      }
      b = base.data();
    }
    cache_.put_dirty(blk, at, in + (from - offset), to - from, b, jiffies);
  }
  // Checked once after the loop, so a single large write can pass the limit before anything is
  // written out.
  if (options_.writeback && cache_.dirty_count() * block_size_ > options_.dirty_limit_bytes)
    return writeback();
  return 0;
}

int BdevBlockIo::writeback(std::uint64_t dirtied_by) {
  might_sleep();
  mutex_lock(&writeback_mutex_);
  // Copies are taken under the mutex; taken before it, they could be older than what another pass
  // has just written.
  auto dirty = cache_.dirty(dirtied_by);
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<IoRange> ranges;
  for (std::size_t i = 0; i < dirty.size();) {
    // Extends the run while block numbers stay consecutive: 5, 6, 7, 9 give one range of three
    // blocks and one of a single block.
    std::size_t j = i + 1;
    while (j < dirty.size() && dirty[j].blk == dirty[i].blk + (j - i)) ++j;
    auto& buf = buffers.emplace_back((j - i) * block_size_);
    for (std::size_t k = i; k < j; ++k)
      std::memcpy(buf.data() + (k - i) * block_size_, dirty[k].data.data(), block_size_);
    // The pointer stays valid when `buffers` grows, because moving a vector keeps its heap
    // storage.
    ranges.push_back({dirty[i].blk * (block_size_ / 512), buf.data(), buf.size()});
    i = j;
  }
  int err = 0;
  if (!ranges.empty()) {
    SIM_SYNC_POINT("ext4:writeback");
    unsigned bios = 0;
    err = bdev_io(bdev_, true, ranges, &bios);
    write_bios_.fetch_add(bios);
    // After a failure nothing is marked clean, so the blocks stay dirty for a later pass.
    if (!err) {
      bytes_written_.fetch_add(dirty.size() * block_size_);
      for (auto& d : dirty) cache_.mark_clean(d.blk, d.generation);
    }
  }
  mutex_unlock(&writeback_mutex_);
  return err;
}

Ext4Fs::IoStats BdevBlockIo::stats() const {
  return {read_bios_.load(), write_bios_.load(), bytes_read_.load(), bytes_written_.load(),
          cache_.dirty_count()};
}

}  // namespace sim::ext4

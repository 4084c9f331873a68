// The block-level file system behind sim::FileSystem.
#include <host/sync.h>
#include <machine/filesystem.h>

#include <string>
#include <vector>

#include <linux/blkdev.h>
#include <linux/jiffies.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <kernel/block.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>

#include "io/bdev_io.h"
#include "blockfs_impl.h"

namespace sim {

// Writes out a snapshot of the raw block cache; file data goes through write_back_inode instead.
// The mutex keeps two passes from having the same block in flight, where an older copy could land
// last. write_back_files releases it before calling here.
int FileSystem::Impl::writeback() {
  host::LockGuard serial(writeback_mutex);
  auto dirty = cache.dirty_blocks();
  if (dirty.empty()) return 0;
  // Runs of adjacent blocks go out as one range, in multi-page bios.
  std::vector<std::vector<std::uint8_t>> runs;
  std::vector<IoRange> ranges;
  const unsigned spb = block_size / 512;
  for (std::size_t i = 0; i < dirty.size();) {
    // Dirty blocks 3, 4, 5 and 9 give two runs. With 4096-byte blocks (8 sectors each) they start
    // at sectors 24 and 72, and the first is 12288 bytes long.
    std::size_t j = i + 1;
    while (j < dirty.size() && dirty[j].blk == dirty[j - 1].blk + 1) ++j;
    auto& run = runs.emplace_back();
    run.reserve((j - i) * block_size);
    for (std::size_t k = i; k < j; ++k)
      run.insert(run.end(), dirty[k].data.begin(), dirty[k].data.end());
    // The range points into the run's heap buffer, which stays put when `runs` grows, because the
    // inner vectors are moved. A run must not be resized after this.
    ranges.push_back({dirty[i].blk * spb, run.data(), run.size()});
    i = j;
  }
  unsigned bios = 0;
  SIM_SYNC_POINT_ARG("blockfs:writeback", &sb);
  int err = bdev_io(bdev, true, ranges, &bios);
  writeback_bios.fetch_add(bios);
  // On failure every block of the snapshot stays dirty, even those that reached the device, so a
  // later pass sends them again.
  if (err) return err;
  for (auto& d : dirty) cache.mark_clean(d.blk, d.generation);
  if (cache.dirty_count() == 0) raw_dirty_since.store(0);
  return 0;
}

void FileSystem::Impl::frozen() {
  std::function<void()> hook;
  {
    host::LockGuard lock(hook_mutex);
    // Copied so that the hook runs without hook_mutex held and may itself call set_frozen_hook.
    hook = frozen_hook;
  }
  SIM_SYNC_POINT_ARG("blockfs:before_frozen_hook", &sb);
  if (hook) hook();
  SIM_SYNC_POINT_ARG("blockfs:after_frozen_hook", &sb);
}

}  // namespace sim

namespace sim {

// Final teardown. The flusher's callback uses this Impl and its device, so it has to stop before
// blkdev_put. A busy super block is only logged, and the device is closed regardless.
void FileSystem::Impl::kill() {
  sync_filesystem(&sb);
  flusher->stop();
  if (block::unmount_super(&sb)) printk(KERN_ERR "blockfs: %s busy at unmount\n", sb.s_id);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
  memory::account("mount", -1);
}

std::unique_ptr<FileSystem> FileSystem::mount(kernel_dev_t dev, unsigned block_size, int* err) {
  return mount(dev, FsConfig(block_size), err);
}

std::unique_ptr<FileSystem> FileSystem::mount(kernel_dev_t dev, const FsConfig& config, int* err) {
  int dummy;
  if (!err) err = &dummy;
  const unsigned block_size = config.block_size;
  if ((block_size != 1024 && block_size != 2048 && block_size != 4096) ||
      config.dirty_expire_ms == 0 || config.writeback_interval_ms == 0) {
    *err = -EINVAL;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(config);
  struct block_device* bdev =
      blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, impl.get());
  if (IS_ERR(bdev)) {
    *err = static_cast<int>(PTR_ERR(bdev));
    return nullptr;
  }
  impl->bdev = bdev;
  impl->dev = dev;
  // Rounds down: 2001 sectors at 4096 bytes a block give 250 blocks, and the odd sector at the end
  // is not used.
  impl->blocks = (static_cast<std::uint64_t>(bdev->bd_nr_sects) << 9) / block_size;
  // Blocks below first_file_block are outside the allocator, so files never get them, though
  // write_block can still reach them.
  impl->alloc = std::make_unique<fs::BlockAllocator>(config.first_file_block, impl->blocks);
  struct super_block* sb = &impl->sb;
  sb->s_blocksize = block_size;
  // The block size is a power of two, so its trailing zeros are its log2: 4096 gives 12.
  sb->s_blocksize_bits = static_cast<unsigned char>(__builtin_ctz(block_size));
  sb->s_op = &blockfs_sops;
  sb->s_fs_info = impl.get();
  bdevname(bdev, sb->s_id);
  int r = block::mount_super(sb, bdev);
  if (r) {
    // The flusher has not started yet, so closing the device is enough here; unique_ptr frees the
    // Impl.
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    *err = r;
    return nullptr;
  }
  // The callback needs a plain pointer, since `impl` gives up ownership at the end of mount.
  Impl* raw = impl.get();
  impl->flusher = std::make_unique<fs::Flusher>(
      std::string("flush-") + std::to_string(MAJOR(dev)) + ":" + std::to_string(MINOR(dev)),
      config.writeback_interval_ms, [raw](bool all) { return raw->write_back_files(all); });
  memory::account("mount", 1);
  *err = 0;
  // From here the super block's active references own the file system (put_super frees it).
  return std::unique_ptr<FileSystem>(new FileSystem(impl.release()));
}

FileSystem::FileSystem(Impl* impl) : impl_(impl) {}

// Unmount: drops the mount's active reference. Open files and a freeze hold theirs; the last
// one writes back, detaches and closes the device.
FileSystem::~FileSystem() {
  struct super_block* sb = &impl_->sb;
  const int freeze = __atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST) == SB_FREEZE_COMPLETE;
  // Takes off this mount's own reference and, once a freeze is complete, the one it holds: 4
  // active while frozen means 2 open files.
  const int others = __atomic_load_n(&sb->s_active, __ATOMIC_SEQ_CST) - 1 - freeze;
  // Lazily, as umount -l: the last file's close tears it down, so its disk must outlive it.
  if (others > 0) printk(KERN_WARNING "blockfs: %s unmounted with %d files open\n", sb->s_id, others);
  // The super block lies inside the Impl, which this call may free, so nothing may touch impl_
  // afterwards.
  deactivate_super(sb);
}

struct block_device* FileSystem::bdev() const {
  return impl_->bdev;
}
struct super_block* FileSystem::sb() const {
  return &impl_->sb;
}
kernel_dev_t FileSystem::dev() const {
  return impl_->dev;
}
unsigned FileSystem::block_size() const {
  return impl_->block_size;
}
std::uint64_t FileSystem::blocks() const {
  return impl_->blocks;
}
const FsConfig& FileSystem::config() const {
  return impl_->config;
}

// Changes only the cache, so a device error shows up in a later sync or write-back, not here.
int FileSystem::write_block(std::uint64_t blk, const void* data) {
  might_sleep();
  if (blk >= impl_->blocks) return -EINVAL;
  impl_->writer_enter();
  impl_->cache.put_dirty(blk, data);
  unsigned long clean = 0;
  // Keeps the time of the oldest unwritten change: a write at jiffies 500 stores 501, and one at
  // 700 leaves it. The added 1 keeps jiffies 0 apart from the 0 that means clean; write_back_files
  // takes it off again.
  impl_->raw_dirty_since.compare_exchange_strong(clean, jiffies + 1);
  impl_->writer_exit();
  return 0;
}

int FileSystem::read_block(std::uint64_t blk, void* out) {
  might_sleep();
  if (blk >= impl_->blocks) return -EINVAL;
  if (impl_->cache.get(blk, out)) return 0;
  // Reads into a private buffer, so a failed read leaves `out` untouched and the result goes
  // through the cache before the caller sees it.
  std::vector<std::uint8_t> buf(impl_->block_size);
  IoRange r{blk * (impl_->block_size / 512), buf.data(), buf.size()};
  int err = bdev_io(impl_->bdev, false, {&r, 1});
  if (err) return err;
  impl_->cache.put_clean(blk, buf.data());
  impl_->cache.get(blk, out);  // a writer may have dirtied it meanwhile: theirs is newer
  return 0;
}

int FileSystem::sync() {
  return sync_filesystem(&impl_->sb);
}
// True from the first step of a freeze, not only once it is complete.
bool FileSystem::frozen() const {
  return __atomic_load_n(&impl_->sb.s_frozen, __ATOMIC_SEQ_CST) != SB_UNFROZEN;
}
unsigned FileSystem::writers_waiting() const {
  return impl_->writers_entering.load();
}
// Counts raw blocks only; dirty_file_blocks covers file data.
std::size_t FileSystem::dirty_blocks() const {
  return impl_->cache.dirty_count();
}
std::uint64_t FileSystem::writeback_bios() const {
  return impl_->writeback_bios.load();
}

void FileSystem::set_frozen_hook(std::function<void()> hook) {
  host::LockGuard lock(impl_->hook_mutex);
  impl_->frozen_hook = std::move(hook);
}

struct file* FileSystem::open(const std::string& name, int flags, umode_t mode) {
  might_sleep();
  return impl_->open_file(name, flags, mode);
}

int FileSystem::unlink(const std::string& name) {
  might_sleep();
  return impl_->unlink_file(name);
}

std::uint64_t FileSystem::free_blocks() const {
  return impl_->alloc->free_count();
}

std::size_t FileSystem::dirty_file_blocks() const {
  std::size_t n = 0;
  // names_m comes before an inode's m, the order open_file, unlink_file and release_inode also
  // use; reversing it could deadlock.
  host::LockGuard lock(impl_->names_m);
  auto add = [&](const std::shared_ptr<fs::Inode>& inode) {
    host::LockGuard il(inode->m);
    n += inode->dirty_blocks;
  };
  for (auto& [name, inode] : impl_->names) add(inode);
  // Files unlinked while open have left `names` but can still hold dirty data.
  for (auto& inode : impl_->orphans) add(inode);
  return n;
}

// Gives one entry per mapped file block, in file order, with kHole where there is no device block.
// An unknown name gives the same empty result as a file without blocks.
std::vector<std::uint64_t> FileSystem::file_blocks(const std::string& name) const {
  std::vector<std::uint64_t> out;
  host::LockGuard lock(impl_->names_m);
  auto it = impl_->names.find(name);
  if (it == impl_->names.end()) return out;
  host::LockGuard il(it->second->m);
  for (auto& e : it->second->map) out.push_back(e.dev);
  return out;
}

task_struct* FileSystem::flusher() const {
  return impl_->flusher->task();
}

}  // namespace sim

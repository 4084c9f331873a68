// The ext4 file system behind sim::Ext4Fs: mount and unmount, the write sections around each
// operation, sync and the frozen moment.
#include <machine/ext4.h>

#include <cstring>
#include <vector>

#include <linux/blkdev.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <kernel/block.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>

#include "ext4/ext4_impl.h"
#include "io/bdev_io.h"

namespace sim {
namespace {

// Every blkdev_put below passes this same mode, so that the exclusive claim taken at open is
// released with it.
constexpr fmode_t kMountMode = FMODE_READ | FMODE_WRITE | FMODE_EXCL;
// Where the ext4 superblock keeps what mounting needs before the library is asked.
constexpr std::size_t kSuperOffset = 1024, kSuperSize = 1024;
constexpr std::size_t kLogBlockSizeAt = 0x18, kMagicAt = 0x38;
constexpr std::uint16_t kExt4Magic = 0xEF53;

std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned before the shift, as a value of 0x80 or more shifted by 24
  // would not fit an int. The bytes 00 10 00 00 give 0x1000.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The block size of the ext4 file system on `bdev`, or -EINVAL when it holds none.
int probe_block_size(struct block_device* bdev, unsigned* block_size) {
  std::vector<std::uint8_t> sb(kSuperSize);
  // Byte 1024 is sector 2, and the 1024 bytes read are two whole sectors.
  IoRange r{kSuperOffset >> 9, sb.data(), sb.size()};
  int err = bdev_io(bdev, false, {&r, 1});
  if (err) return err;
  const std::uint32_t log = le32(&sb[kLogBlockSizeAt]);
  // The field is a shift count: 0 gives 1024, 2 gives 4096 and the largest accepted, 6, gives
  // 65536. Rejecting more also keeps the shift below in range for a corrupt superblock.
  if ((sb[kMagicAt] | sb[kMagicAt + 1] << 8) != kExt4Magic || log > 6) return -EINVAL;
  *block_size = 1024u << log;
  return 0;
}

}  // namespace

// The library's flush ends with the I/O manager's, which writes the cache back.
int Ext4Fs::Impl::sync_fs() {
  mutex_lock(&lib_lock);
  int err = volume->flush();
  mutex_unlock(&lib_lock);
  return err;
}

void Ext4Fs::Impl::write_back_expired() {
  const unsigned long expire = msecs_to_jiffies(options.dirty_expire_ms);
  const unsigned long now = jiffies;
  // Within the first expire interval nothing can be old enough. Without this return the unsigned
  // subtraction would wrap to a huge cutoff, and blocks dirtied just now would count as expired.
  if (now < expire) return;
  int err = io->writeback(now - expire);
  if (err) printk(KERN_ERR "ext4: %s write-back failed: %d\n", sb.s_id, err);
}

void Ext4Fs::Impl::frozen() {
  std::function<void()> hook;
  {
    // The hook is copied under the mutex and called after its release, so it may call
    // set_frozen_hook itself, and a replacement made meanwhile does not destroy the function being
    // run.
    host::LockGuard lock(hook_mutex);
    hook = frozen_hook;
  }
  SIM_SYNC_POINT_ARG("ext4:before_frozen_hook", &sb);
  if (hook) hook();
}

std::unique_ptr<Ext4Fs> Ext4Fs::mount(kernel_dev_t dev, const Ext4Options& options, int* err) {
  int dummy;
  if (!err) err = &dummy;
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  mutex_init(&impl->lib_lock);
  // The Impl's address is the holder of the exclusive open, and later s_fs_info and the timer's
  // pointer too. It stays valid after mount returns, because only the unique_ptr moves into the
  // Ext4Fs.
  struct block_device* bdev = blkdev_get_by_dev(dev, kMountMode, impl.get());
  if (IS_ERR(bdev)) {
    *err = static_cast<int>(PTR_ERR(bdev));
    return nullptr;
  }
  impl->bdev = bdev;
  impl->dev = dev;
  int r = probe_block_size(bdev, &impl->block_size);
  // The probe comes first because the I/O manager needs the block size before the library can read
  // anything through it.
  if (!r) {
    impl->io = std::make_unique<ext4::BdevBlockIo>(bdev, impl->block_size, options);
    impl->volume = ext4::Ext2Volume::open(*impl->io, &r);
  }
  if (r) {
    printk(KERN_ERR "ext4: cannot mount device %u:%u: %d\n", MAJOR(dev), MINOR(dev), r);
    blkdev_put(bdev, kMountMode);
    *err = r;
    return nullptr;
  }
  impl->blocks = impl->volume->blocks_count();
  struct super_block* sb = &impl->sb;
  sb->s_blocksize = impl->block_size;
  // The block size is a power of two, so its trailing zeros are its logarithm: 4096 gives 12.
  sb->s_blocksize_bits = static_cast<unsigned char>(__builtin_ctz(impl->block_size));
  sb->s_op = &ext4_sops;
  sb->s_fs_info = impl.get();
  bdevname(bdev, sb->s_id);
  r = block::mount_super(sb, bdev);
  if (r) {
    // Closing the volume flushes it, so this happens while the device is still open.
    impl->volume.reset();
    blkdev_put(bdev, kMountMode);
    *err = r;
    return nullptr;
  }
  // The timer is made after the last step that can fail, so no error path above has one to stop.
  if (options.writeback) {
    Impl* i = impl.get();
    impl->timer = std::make_unique<ext4::ExpireTimer>(
        std::string("ext4-wb-") + sb->s_id, options.writeback_interval_ms,
        [i] { i->write_back_expired(); });
  }
  memory::account("mount", 1);
  *err = 0;
  return std::unique_ptr<Ext4Fs>(new Ext4Fs(std::move(impl)));
}

Ext4Fs::Ext4Fs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Ext4Fs::~Ext4Fs() {
  struct super_block* sb = &impl_->sb;
  // Thawing comes before the sync and the close, both of which may write.
  if (__atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST) != SB_UNFROZEN) {
    printk(KERN_WARNING "ext4: %s unmounted while frozen, thawing\n", sb->s_id);
    thaw_super(sb);
  }
  sync_filesystem(sb);
  if (block::unmount_super(sb)) printk(KERN_ERR "ext4: %s busy at unmount\n", sb->s_id);
  // The timer stops before the volume and the device go away, since its callback uses the Impl's
  // I/O manager.
  if (impl_->timer) impl_->timer->stop();
  mutex_lock(&impl_->lib_lock);
  // close() is called explicitly because it returns the error of the final flush, which the
  // destructor run by reset() cannot report.
  int err = impl_->volume->close();
  impl_->volume.reset();
  mutex_unlock(&impl_->lib_lock);
  // Without a cutoff this writes back whatever the close left in the cache, so it has to precede
  // blkdev_put.
  if (!err) err = impl_->io->writeback();
  if (err) printk(KERN_ERR "ext4: %s unmount lost its last write-back: %d\n", sb->s_id, err);
  blkdev_put(impl_->bdev, kMountMode);
  memory::account("mount", -1);
}

struct block_device* Ext4Fs::bdev() const {
  return impl_->bdev;
}
struct super_block* Ext4Fs::sb() const {
  return &impl_->sb;
}
kernel_dev_t Ext4Fs::dev() const {
  return impl_->dev;
}
unsigned Ext4Fs::block_size() const {
  return impl_->block_size;
}
std::uint64_t Ext4Fs::blocks() const {
  return impl_->blocks;
}
const Ext4Options& Ext4Fs::options() const {
  return impl_->options;
}

int Ext4Fs::apply(const Ext4Op& op, const std::function<void()>& completed) {
  might_sleep();
  struct super_block* sb = &impl_->sb;
  sb_start_write(sb);
  mutex_lock(&impl_->lib_lock);
  ext4::Ext2Volume& v = *impl_->volume;
  int err;
  switch (op.kind) {
    case Ext4Op::Kind::create:
      err = v.create(op.path);
      break;
    case Ext4Op::Kind::write:
      err = v.write(op.path, op.offset, op.data.data(), op.data.size());
      break;
    case Ext4Op::Kind::truncate:
      // For truncate, op.offset carries the new size.
      err = v.truncate(op.path, op.offset);
      break;
    case Ext4Op::Kind::unlink:
      err = v.unlink(op.path);
      break;
    case Ext4Op::Kind::rename:
      err = v.rename(op.path, op.to);
      break;
    case Ext4Op::Kind::mkdir:
      err = v.mkdir(op.path);
      break;
    default:
      err = -EINVAL;
  }
  mutex_unlock(&impl_->lib_lock);
  // The callback runs after lib_lock is released but still inside the write section. A freeze
  // waits for that section to end, so at the frozen moment each operation that succeeded has also
  // been reported. The callback may call read(), but not another operation: a nested
  // sb_start_write could wait for a freeze that is itself waiting for this writer. Two threads'
  // callbacks may run in a different order from their operations.
  if (!err && completed) completed();
  sb_end_write(sb);
  return err;
}

int Ext4Fs::create(const std::string& path) {
  return apply({Ext4Op::Kind::create, path, {}, 0, {}});
}
int Ext4Fs::write(const std::string& path, std::uint64_t offset, const void* data,
                  std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return apply({Ext4Op::Kind::write, path, {}, offset, {p, p + len}});
}
int Ext4Fs::truncate(const std::string& path, std::uint64_t size) {
  return apply({Ext4Op::Kind::truncate, path, {}, size, {}});
}
int Ext4Fs::unlink(const std::string& path) {
  return apply({Ext4Op::Kind::unlink, path, {}, 0, {}});
}
int Ext4Fs::rename(const std::string& from, const std::string& to) {
  return apply({Ext4Op::Kind::rename, from, to, 0, {}});
}
int Ext4Fs::mkdir(const std::string& path) {
  return apply({Ext4Op::Kind::mkdir, path, {}, 0, {}});
}

// Reads take only lib_lock and no write section, so they work while the file system is frozen,
// even from the frozen hook, as sync_fs has released the lock by then.
int Ext4Fs::read(const std::string& path, std::vector<std::uint8_t>* out) {
  might_sleep();
  mutex_lock(&impl_->lib_lock);
  int err = impl_->volume->read(path, out);
  mutex_unlock(&impl_->lib_lock);
  return err;
}

int Ext4Fs::sync() {
  return sync_filesystem(&impl_->sb);
}

bool Ext4Fs::frozen() const {
  // Any state but SB_UNFROZEN counts as frozen. The answer is a snapshot that may be out of date
  // when the caller uses it.
  return __atomic_load_n(&impl_->sb.s_frozen, __ATOMIC_SEQ_CST) != SB_UNFROZEN;
}

void Ext4Fs::set_frozen_hook(std::function<void()> hook) {
  // A freeze that has already copied the old hook still runs it after this returns.
  host::LockGuard lock(impl_->hook_mutex);
  impl_->frozen_hook = std::move(hook);
}

Ext4Fs::IoStats Ext4Fs::io_stats() const {
  return impl_->io->stats();
}

void Ext4Files::add(const Ext4Files& other) {
  roots.insert(other.roots.begin(), other.roots.end());
  dirs.insert(other.dirs.begin(), other.dirs.end());
  // Roots and directories are merged as sets, while for a file in both, the contents from `other`
  // replace those held here.
  for (auto& [path, data] : other.files) files[path] = data;
}

}  // namespace sim

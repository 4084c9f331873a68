// Regular files on the block-level file system, reached by user processes through the system
// calls: the page cache and its flusher, direct I/O, fsync and sync, allocation to a full file
// system, fallocate, truncate, unlink, freeze, and teardown while frozen.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <linux/blkdev.h>
#include <linux/falloc.h>
#include <linux/sched.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <machine/syscalls.h>
#include <sim/clock.h>
#include <sim/memory.h>
#include <sim/task.h>
#include <sim/user_memory.h>
#include <kernel/vfs.h>
#include <linux/fs.h>
#include <linux/uio.h>

#include "bio_tap.h"
#include "support/eventually.h"

namespace {

constexpr sector_t kPartStart = 2048;
constexpr unsigned kBlock = 4096;

// A user process with a page-aligned buffer, calling the system calls; each returns the call's
// value or -errno.
class Agent {
 public:
  explicit Agent(const char* comm = "agent", std::size_t buffer = 1 << 20)
      : task_(sim::create_process(comm)), buf_(task_, buffer) {}
  task_struct* task() const { return task_; }
  unsigned char* buf() const { return buf_.data(); }

  template <typename Fn>
  long call(Fn fn) {
    sim::CurrentScope as(task_);
    errno = 0;
    long r = fn();
    return r < 0 ? -errno : r;
  }
  long open(const std::string& path, int flags) {
    return call([&] { return sim::sys::open(path.c_str(), flags, 0644); });
  }
  long pwrite(int fd, std::size_t len, off_t off, std::size_t buf_off = 0) {
    return call([&] { return sim::sys::pwrite(fd, buf_.data() + buf_off, len, off); });
  }
  long pread(int fd, std::size_t len, off_t off, std::size_t buf_off = 0) {
    return call([&] { return sim::sys::pread(fd, buf_.data() + buf_off, len, off); });
  }
  long close(int fd) {
    return call([&] { return sim::sys::close(fd); });
  }
  void fill(std::size_t len, unsigned char seed, std::size_t buf_off = 0) {
    for (std::size_t i = 0; i < len; ++i) buf_.data()[buf_off + i] = static_cast<unsigned char>(seed + i * 7);
  }

 private:
  task_struct* task_;
  sim::UserBuffer buf_;
};

std::vector<unsigned char> pattern(std::size_t len, unsigned char seed) {
  std::vector<unsigned char> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
  return v;
}

// The bytes of file block `fblk` as they lie on the platter.
std::vector<unsigned char> on_platter(sim::Disk& d, sim::FileSystem& fs, const std::string& name,
                                      std::uint64_t fblk) {
  d.drain();
  std::vector<unsigned char> v(fs.block_size());
  auto blocks = fs.file_blocks(name);
  EXPECT_LT(fblk, blocks.size());
  if (fblk >= blocks.size()) return v;
  std::uint64_t byte = (kPartStart << 9) + blocks[fblk] * fs.block_size();
  EXPECT_EQ(d.store().read(byte, v.data(), v.size()), 0);
  return v;
}

struct FileMachine {
  explicit FileMachine(sim::FsConfig config = {}, sector_t part_sectors = 1 << 14) {
    disk = m.add_disk(sim::DiskConfig::ram("sda", 1 << 16).part(kPartStart, part_sectors));
    fs = m.mount("sda1", config);
  }
  sim::Machine m;
  sim::Disk* disk = nullptr;
  sim::FileSystem* fs = nullptr;
};

// As wb_workfn / wb_check_old_data_flush: buffered writes stay in the page cache until they have
// been dirty for dirty_expire_centisecs (kernel time, so the time scale shortens it); then the
// flusher, a kernel thread of its own, writes them back in multi-page bios of contiguous blocks.
TEST(FileTest, BufferedWritesAreWrittenBackByTheFlusherAfterTheyExpire) {
  sim::clock::ScaleScope fast(100);  // the default 30 s expire in 0.3 s
  FileMachine fm;
  ASSERT_NE(fm.fs, nullptr);
  testutil::BioTap tap(fm.disk->queue());
  Agent a;
  long fd = a.open("/mnt/sda1/data", O_RDWR | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  a.fill(16 * kBlock, 3);
  ASSERT_EQ(a.pwrite(fd, 16 * kBlock, 0), 16 * kBlock);
  EXPECT_EQ(fm.fs->dirty_file_blocks(), 16u);
  EXPECT_TRUE(tap.taken(true).empty());  // nothing went to the disk with the write

  ASSERT_TRUE(testutil::eventually([&] { return fm.fs->dirty_file_blocks() == 0; }));
  auto writes = tap.taken(true);
  ASSERT_EQ(writes.size(), 1u);  // 16 contiguous blocks, one bio
  EXPECT_EQ(writes[0].bytes, 16 * kBlock);
  EXPECT_EQ(writes[0].submitter, fm.fs->flusher());
  EXPECT_NE(writes[0].submitter, a.task());
  EXPECT_TRUE(writes[0].submitter->flags & PF_KTHREAD);
  auto want = pattern(16 * kBlock, 3);
  for (unsigned b = 0; b < 16; ++b)
    EXPECT_EQ(on_platter(*fm.disk, *fm.fs, "data", b),
              std::vector<unsigned char>(want.begin() + b * kBlock, want.begin() + (b + 1) * kBlock));

  std::memset(a.buf(), 0, 16 * kBlock);
  EXPECT_EQ(a.pread(fd, 16 * kBlock, 0), 16 * kBlock);
  EXPECT_EQ(std::vector<unsigned char>(a.buf(), a.buf() + 16 * kBlock), want);
  EXPECT_EQ(a.pread(fd, kBlock, 16 * kBlock), 0);  // end of file
  EXPECT_EQ(a.close(fd), 0);
}

// Before it expires, dirty data waits: sync(2) has the flusher write it (sync_inodes_sb), fsync
// has the calling task write it (file_write_and_wait_range).
TEST(FileTest, SyncIsWrittenByTheFlusherAndFsyncByTheCaller) {
  FileMachine fm;
  ASSERT_NE(fm.fs, nullptr);
  Agent a;
  long fd = a.open("/mnt/sda1/f", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  {
    testutil::BioTap tap(fm.disk->queue());
    a.fill(2 * kBlock, 1);
    ASSERT_EQ(a.pwrite(fd, 2 * kBlock, 0), 2 * kBlock);
    a.call([] {
      sim::sys::sync();
      return 0;
    });
    auto writes = tap.taken(true);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].submitter, fm.fs->flusher());
  }
  {
    testutil::BioTap tap(fm.disk->queue());
    a.fill(kBlock, 9);
    ASSERT_EQ(a.pwrite(fd, kBlock, 5 * kBlock), kBlock);
    EXPECT_EQ(a.call([&] { return sim::sys::fsync(static_cast<int>(fd)); }), 0);
    auto writes = tap.taken(true);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].submitter, a.task());
    EXPECT_EQ(fm.fs->dirty_file_blocks(), 0u);
    EXPECT_EQ(on_platter(*fm.disk, *fm.fs, "f", 5), pattern(kBlock, 9));
  }
  // The hole between reads as zeros.
  EXPECT_EQ(a.pread(fd, kBlock, 3 * kBlock), kBlock);
  EXPECT_EQ(std::vector<unsigned char>(a.buf(), a.buf() + kBlock), std::vector<unsigned char>(kBlock));
  EXPECT_EQ(a.close(fd), 0);
}

// As do_blockdev_direct_IO: O_DIRECT writes are submitted by the writing task, at once, from the
// buffer's pages; misaligned ones fail with -EINVAL.
TEST(FileTest, DirectWritesAreSubmittedByTheWriterAndBypassTheCache) {
  FileMachine fm;
  ASSERT_NE(fm.fs, nullptr);
  Agent a;
  long fd = a.open("/mnt/sda1/direct", O_RDWR | O_CREAT | O_DIRECT);
  ASSERT_GE(fd, 0);
  testutil::BioTap tap(fm.disk->queue());
  a.fill(8 * kBlock, 5);
  ASSERT_EQ(a.pwrite(fd, 8 * kBlock, 0), 8 * kBlock);
  EXPECT_EQ(fm.fs->dirty_file_blocks(), 0u);
  auto writes = tap.taken(true);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].submitter, a.task());
  EXPECT_EQ(writes[0].bytes, 8 * kBlock);
  const auto want = pattern(8 * kBlock, 5);
  EXPECT_EQ(on_platter(*fm.disk, *fm.fs, "direct", 7),
            std::vector<unsigned char>(want.begin() + 7 * kBlock, want.end()));
  EXPECT_EQ(a.pwrite(fd, 100, 0), -EINVAL);
  EXPECT_EQ(a.pwrite(fd, kBlock, 0, 7), -EINVAL);
  std::memset(a.buf(), 0, 8 * kBlock);
  EXPECT_EQ(a.pread(fd, 8 * kBlock, 0), 8 * kBlock);
  EXPECT_EQ(std::vector<unsigned char>(a.buf(), a.buf() + 8 * kBlock), pattern(8 * kBlock, 5));
  EXPECT_EQ(a.close(fd), 0);
}

// Open flags and names, as do_sys_open and do_unlinkat: O_EXCL refuses an existing file, a
// missing one needs O_CREAT, unlink frees the blocks at the last close.
TEST(FileTest, OpenFlagsAndUnlinkFollowTheirNames) {
  FileMachine fm;
  ASSERT_NE(fm.fs, nullptr);
  const std::uint64_t free_at_start = fm.fs->free_blocks();
  Agent a;
  EXPECT_EQ(a.open("/mnt/sda1/x", O_RDWR), -ENOENT);
  long fd = a.open("/mnt/sda1/x", O_RDWR | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(a.open("/mnt/sda1/x", O_RDWR | O_CREAT | O_EXCL), -EEXIST);
  a.fill(4 * kBlock, 2);
  ASSERT_EQ(a.pwrite(fd, 4 * kBlock, 0), 4 * kBlock);
  EXPECT_EQ(fm.fs->free_blocks(), free_at_start - 4);
  EXPECT_EQ(a.call([] { return sim::sys::unlink("/mnt/sda1/x"); }), 0);
  EXPECT_EQ(a.open("/mnt/sda1/x", O_RDWR), -ENOENT);
  EXPECT_EQ(fm.fs->free_blocks(), free_at_start - 4);  // still open
  EXPECT_EQ(a.pread(fd, 4 * kBlock, 0), 4 * kBlock);
  EXPECT_EQ(a.close(fd), 0);
  EXPECT_EQ(fm.fs->free_blocks(), free_at_start);
  EXPECT_EQ(a.call([] { return sim::sys::unlink("/mnt/sda1/x"); }), -ENOENT);
}

// A user process fills the file system: writes succeed up to the last free block, then a short
// write and -ENOSPC, buffered and direct alike; the size limit answers -EFBIG
// (generic_write_checks).
TEST(FileTest, WritesFillTheFileSystemToEnospcAndStopAtTheSizeLimit) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    sim::FsConfig config;
    config.max_file_size = 64 * kBlock;
    FileMachine fm(config, 256 * 8);  // 256 blocks of 4 KiB
    ASSERT_NE(fm.fs, nullptr);
    EXPECT_EQ(fm.fs->free_blocks(), 256u);
    Agent a("filler", 1 << 20);
    const int flags = O_RDWR | O_CREAT | (direct ? O_DIRECT : 0);
    long big = a.open("/mnt/sda1/big", flags);
    ASSERT_GE(big, 0);
    a.fill(64 * kBlock, 4);
    EXPECT_EQ(a.pwrite(big, 64 * kBlock, 0), 64 * kBlock);
    EXPECT_EQ(a.pwrite(big, kBlock, 64 * kBlock), -EFBIG);
    std::uint64_t written = 64;
    for (int i = 0; written < 256; ++i) {
      long fd = a.open("/mnt/sda1/f" + std::to_string(i), flags);
      ASSERT_GE(fd, 0);
      long n = a.pwrite(fd, 40 * kBlock, 0);
      ASSERT_GT(n, 0);
      written += n / kBlock;
      if (n < 40 * kBlock) {
        EXPECT_EQ(written, 256u);
        EXPECT_EQ(a.pwrite(fd, kBlock, n), -ENOSPC);
      }
      EXPECT_EQ(a.close(fd), 0);
    }
    EXPECT_EQ(fm.fs->free_blocks(), 0u);
    long extra = a.open("/mnt/sda1/extra", flags);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(a.pwrite(extra, kBlock, 0), -ENOSPC);
    EXPECT_EQ(a.close(extra), 0);
    EXPECT_EQ(a.call([] { return sim::sys::fsync(-1); }), -EBADF);
    // What was written reads back.
    std::memset(a.buf(), 0, 64 * kBlock);
    EXPECT_EQ(a.pread(big, 64 * kBlock, 0), 64 * kBlock);
    EXPECT_EQ(std::vector<unsigned char>(a.buf(), a.buf() + 64 * kBlock), pattern(64 * kBlock, 4));
    EXPECT_EQ(a.close(big), 0);
  }
}

// fallocate as ext4_fallocate: allocation reads zeros and takes blocks (KEEP_SIZE leaves the
// size), ZERO_RANGE zeros written data; a file system without them answers -EOPNOTSUPP. And
// ftruncate frees the blocks past the new end (ext4_setattr), which read as zeros once regrown.
TEST(FileTest, FallocateAndTruncate) {
  Agent a;
  {
    FileMachine fm;
    ASSERT_NE(fm.fs, nullptr);
    long fd = a.open("/mnt/sda1/f", O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    const std::uint64_t free0 = fm.fs->free_blocks();
    auto fallocate = [&](int mode, off_t off, off_t len) {
      return a.call([&] { return sim::sys::fallocate(static_cast<int>(fd), mode, off, len); });
    };
    auto size = [&] { return a.call([&] { return sim::sys::lseek(static_cast<int>(fd), 0, SEEK_END); }); };
    EXPECT_EQ(fallocate(FALLOC_FL_KEEP_SIZE, 0, 8 * kBlock), 0);
    EXPECT_EQ(fm.fs->free_blocks(), free0 - 8);
    EXPECT_EQ(size(), 0);
    EXPECT_EQ(fallocate(0, 0, 4 * kBlock), 0);
    EXPECT_EQ(size(), 4 * kBlock);
    a.fill(4 * kBlock, 0x11);
    EXPECT_EQ(a.pread(fd, 4 * kBlock, 0), 4 * kBlock);
    EXPECT_EQ(std::vector<unsigned char>(a.buf(), a.buf() + 4 * kBlock), std::vector<unsigned char>(4 * kBlock));

    a.fill(4 * kBlock, 0x22);
    ASSERT_EQ(a.pwrite(fd, 4 * kBlock, 0), 4 * kBlock);
    ASSERT_EQ(a.call([&] { return sim::sys::fsync(static_cast<int>(fd)); }), 0);
    EXPECT_EQ(fallocate(FALLOC_FL_ZERO_RANGE, 1000, kBlock * 2), 0);
    auto want = pattern(4 * kBlock, 0x22);
    std::fill(want.begin() + 1000, want.begin() + 1000 + 2 * kBlock, 0);
    EXPECT_EQ(a.pread(fd, 4 * kBlock, 0), 4 * kBlock);
    EXPECT_EQ(std::vector<unsigned char>(a.buf(), a.buf() + 4 * kBlock), want);
    EXPECT_EQ(fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kBlock), -EOPNOTSUPP);

    EXPECT_EQ(a.call([&] { return sim::sys::ftruncate(static_cast<int>(fd), 100); }), 0);
    EXPECT_EQ(size(), 100);
    EXPECT_EQ(fm.fs->free_blocks(), free0 - 1);
    EXPECT_EQ(a.call([&] { return sim::sys::ftruncate(static_cast<int>(fd), 2 * kBlock); }), 0);
    EXPECT_EQ(a.pread(fd, 2 * kBlock, 0), 2 * kBlock);
    want.assign(2 * kBlock, 0);
    std::copy_n(pattern(100, 0x22).begin(), 100, want.begin());
    EXPECT_EQ(std::vector<unsigned char>(a.buf(), a.buf() + 2 * kBlock), want);
    EXPECT_EQ(a.call([&] { return sim::sys::ftruncate(static_cast<int>(fd), -1); }), -EINVAL);
    EXPECT_EQ(a.close(fd), 0);
  }
  for (auto [falloc, zero] : {std::pair{false, false}, std::pair{true, false}}) {
    sim::FsConfig config;
    config.fallocate = falloc;
    config.zero_range = zero;
    FileMachine other(config);
    ASSERT_NE(other.fs, nullptr);
    long g = a.open("/mnt/sda1/g", O_RDWR | O_CREAT);
    ASSERT_GE(g, 0);
    EXPECT_EQ(a.call([&] { return sim::sys::fallocate(static_cast<int>(g), 0, 0, kBlock); }),
              falloc ? 0 : -EOPNOTSUPP);
    EXPECT_EQ(a.call([&] { return sim::sys::fallocate(static_cast<int>(g), FALLOC_FL_ZERO_RANGE, 0, kBlock); }),
              -EOPNOTSUPP);
    EXPECT_EQ(a.close(g), 0);
  }
}

// As freeze_super: file writers are held until the thaw (sb_start_write), and at the frozen
// moment the files' data is on the device.
TEST(FileTest, FreezeWritesFilesBackAndHoldsTheirWriters) {
  FileMachine fm;
  ASSERT_NE(fm.fs, nullptr);
  Agent a;
  long fd = a.open("/mnt/sda1/f", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  a.fill(3 * kBlock, 0x40);
  ASSERT_EQ(a.pwrite(fd, 3 * kBlock, 0), 3 * kBlock);
  std::vector<unsigned char> seen;
  fm.fs->set_frozen_hook([&] { seen = on_platter(*fm.disk, *fm.fs, "f", 2); });
  struct super_block* sb = freeze_bdev(fm.fs->bdev());
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  const auto want = pattern(3 * kBlock, 0x40);
  EXPECT_EQ(seen, std::vector<unsigned char>(want.begin() + 2 * kBlock, want.end()));
  long wrote = 0;
  {
    sim::TaskThread writer(a.task(), [&] { wrote = a.pwrite(fd, kBlock, 0); });
    ASSERT_TRUE(testutil::eventually([&] { return fm.fs->writers_waiting() == 1; }));
    testutil::let_others_run();
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(thaw_bdev(fm.fs->bdev(), sb), 0);
  }
  EXPECT_EQ(wrote, kBlock);
  EXPECT_EQ(a.close(fd), 0);
}

// As freeze_super's active reference and thaw_super's deactivate_locked_super: a file system
// unmounted while frozen lives on, frozen, until the freezer thaws it; that thaw tears it down.
TEST(FileTest, UnmountWhileFrozenTearsDownAtTheFreezersThaw) {
  auto before = sim::memory::snapshot();
  {
    FileMachine fm;
    ASSERT_NE(fm.fs, nullptr);
    struct block_device* bdev = bdgrab(fm.fs->bdev());
    struct super_block* sb = freeze_bdev(bdev);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    EXPECT_EQ(fm.m.unmount("sda1"), 0);
    EXPECT_EQ(bdev->bd_super, sb);  // still mounted, still frozen
    EXPECT_EQ(sb->s_frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    EXPECT_EQ(bdev->bd_super, nullptr);
    bdput(bdev);
  }
  EXPECT_EQ(sim::memory::leaks_since(before), "");
}

// The writer workload writes the blocks of a file, through the page cache or O_DIRECT.
TEST(FileTest, WriterWorkloadWritesAFile) {
  for (bool direct : {false, true}) {
    FileMachine fm;
    ASSERT_NE(fm.fs, nullptr);
    auto& w = fm.m.start_writer(*fm.fs, sim::WriterConfig(0, 8, 2).in_file("/mnt/sda1/w", direct));
    w.wait();
    EXPECT_EQ(w.error(), 0);
    EXPECT_EQ(w.writes(), 16u);
    ASSERT_EQ(fm.fs->sync(), 0);
    for (unsigned b = 0; b < 8; ++b) {
      auto data = on_platter(*fm.disk, *fm.fs, "w", b);
      EXPECT_EQ(sim::block_round(data.data(), data.size(), b, w.id()), 1);
    }
  }
}

}  // namespace

namespace {

// A file reached from a descriptor the agent passes, as a driver's worker reaches it: fget in the
// agent's process, then f_op->write_iter and read_iter with kernel segments from a kernel thread
// and with user segments from the agent. The kernel thread's writes reach the disk through the
// flusher (wb_writeback), not from the writing thread.
TEST(FileTest, AFileFromADescriptorTakesWritesThroughItsOperations) {
  FileMachine fm;
  ASSERT_NE(fm.fs, nullptr);
  Agent a;
  long fd = a.open("/mnt/sda1/store", O_RDWR | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  struct file* f = nullptr;
  {
    sim::CurrentScope as(a.task());
    f = fget(static_cast<unsigned>(fd));
  }
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->f_op->write_iter, nullptr);
  ASSERT_NE(f->f_op->read_iter, nullptr);
  ASSERT_NE(f->f_op->fsync, nullptr);
  ASSERT_NE(f->f_op->fallocate, nullptr);

  testutil::BioTap tap(fm.disk->queue());
  task_struct* worker = sim::create_kthread("worker");
  std::vector<unsigned char> data = pattern(2 * kBlock, 0x33);
  {
    sim::TaskThread t(worker, [&] {
      loff_t pos = 3 * kBlock;
      EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), static_cast<ssize_t>(data.size()));
      EXPECT_EQ(pos, 5 * kBlock);
    });
  }
  {
    sim::CurrentScope as(a.task());
    a.fill(kBlock, 0x44);
    struct iovec iov = {a.buf(), kBlock};
    struct iov_iter iter;
    iov_iter_init(&iter, WRITE, &iov, 1, kBlock);
    loff_t pos = 0;
    EXPECT_EQ(sim::vfs::iter_transfer(f, WRITE, &iter, &pos), kBlock);
  }
  EXPECT_TRUE(tap.taken(true).empty());
  a.call([] {
    sim::sys::sync();
    return 0;
  });
  for (auto& w : tap.taken(true)) EXPECT_EQ(w.submitter, fm.fs->flusher());
  EXPECT_EQ(on_platter(*fm.disk, *fm.fs, "store", 4),
            std::vector<unsigned char>(data.begin() + kBlock, data.end()));
  EXPECT_EQ(on_platter(*fm.disk, *fm.fs, "store", 0), pattern(kBlock, 0x44));
  EXPECT_EQ(file_inode(f)->i_size, 5 * kBlock);
  {
    sim::TaskThread t(worker, [&] {
      std::vector<unsigned char> back(2 * kBlock);
      loff_t pos = 3 * kBlock;
      EXPECT_EQ(kernel_read(f, back.data(), back.size(), &pos), static_cast<ssize_t>(back.size()));
      EXPECT_EQ(back, data);
      EXPECT_EQ(vfs_fallocate(f, 0, 0, 8 * kBlock), 0);
      EXPECT_EQ(vfs_fsync(f, 0), 0);
    });
  }
  fput(f);
  EXPECT_EQ(a.close(fd), 0);
}

// Blocks written through write_block are dirty buffers of the device: the flusher writes them
// back once they expire, too (wb_check_old_data_flush over the block device's inode).
TEST(FileTest, ExpiredWriteBlockDataIsWrittenBackByTheFlusher) {
  sim::FsConfig config;
  config.dirty_expire_ms = 50;
  config.writeback_interval_ms = 10;
  FileMachine fm(config);
  ASSERT_NE(fm.fs, nullptr);
  testutil::BioTap tap(fm.disk->queue());
  std::vector<unsigned char> blk(kBlock, 0x5c);
  ASSERT_EQ(fm.fs->write_block(9, blk.data()), 0);
  ASSERT_TRUE(testutil::eventually([&] { return fm.fs->dirty_blocks() == 0; }));
  auto writes = tap.taken(true);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].submitter, fm.fs->flusher());
  EXPECT_EQ(writes[0].sector, kPartStart + 9u * 8);  // the disk sees it remapped
}

}  // namespace

namespace {

blk_qc_t fail_writes(struct request_queue*, struct bio* bio) {
  bio_io_error(bio);
  return BLK_QC_T_NONE;
}

// A failed O_DIRECT write into new blocks leaves them reading as zeros, never as what the device
// held before (ext4's unwritten extents, converted only when the write completes).
TEST(FileTest, AFailedDirectWriteLeavesNoStaleBytesReadable) {
  FileMachine fm;
  ASSERT_NE(fm.fs, nullptr);
  std::vector<unsigned char> junk(4 * kBlock, 0xee);
  ASSERT_EQ(fm.disk->store().write(kPartStart << 9, junk.data(), junk.size()), 0);
  Agent a;
  long fd = a.open("/mnt/sda1/f", O_RDWR | O_CREAT | O_DIRECT);
  ASSERT_GE(fd, 0);
  a.fill(4 * kBlock, 1);
  make_request_fn* original = fm.disk->queue()->make_request_fn;
  fm.disk->queue()->make_request_fn = fail_writes;
  EXPECT_EQ(a.pwrite(fd, 4 * kBlock, 0), -EIO);
  fm.disk->queue()->make_request_fn = original;
  EXPECT_EQ(a.call([&] { return sim::sys::ftruncate(static_cast<int>(fd), 4 * kBlock); }), 0);
  EXPECT_EQ(a.pread(fd, 4 * kBlock, 0), 4 * kBlock);
  EXPECT_EQ(std::vector<unsigned char>(a.buf(), a.buf() + 4 * kBlock),
            std::vector<unsigned char>(4 * kBlock));
  EXPECT_EQ(a.close(fd), 0);
}

}  // namespace

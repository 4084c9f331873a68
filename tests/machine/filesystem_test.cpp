/*
 * Exercises a simulated file system through write, sync, mount, freeze and teardown, judging
 * results by the bytes in the disk's backing store as well as by return codes. Each test builds
 * its own Machine, adds a disk, then mounts it or a partition by name. Written blocks wait in the
 * cache until sync, freeze_bdev or fsync_bdev pushes them down. Store offsets count from the start
 * of the whole disk, so checks on a partition add its start sector times 512.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <sim/memory.h>

#include "support/eventually.h"
#include "user_io.h"

namespace {

constexpr sector_t kPartStart = 2048;

// Drains the disk before reading, so writes already submitted have landed. It reads the store
// directly and so bypasses the file system's cache; `byte` is a whole-disk offset. A failed read
// marks the test failed but still returns the vector.
std::vector<unsigned char> on_platter(sim::Disk& d, std::uint64_t byte, std::size_t len) {
  d.drain();
  std::vector<unsigned char> v(len);
  EXPECT_EQ(d.store().read(byte, v.data(), len), 0);
  return v;
}

class BlockSizeTest : public testing::TestWithParam<unsigned> {};

TEST_P(BlockSizeTest, WritesStayInTheCacheUntilSyncThenLandAtTheirSector) {
  const unsigned bs = GetParam();
  sim::Machine m;
  sim::Disk* d = m.add_disk(sim::DiskConfig::file("sda", 1 << 16).part(kPartStart, 1 << 14));
  ASSERT_NE(d, nullptr);
  sim::FileSystem* fs = m.mount("sda1", bs);
  ASSERT_NE(fs, nullptr);
  // 16384 sectors are 8 MiB: 8192 blocks of 1024, 4096 of 2048 or 2048 of 4096.
  EXPECT_EQ(fs->blocks(), (1ULL << 14) * 512 / bs);

  std::vector<unsigned char> blk(bs);
  sim::fill_block(blk.data(), bs, 5, 0, 1);
  ASSERT_EQ(fs->write_block(5, blk.data()), 0);
  ASSERT_EQ(fs->write_block(6, blk.data()), 0);
  EXPECT_EQ(fs->dirty_blocks(), 2u);
  // With 1024-byte blocks this is 1048576 + 5120 = 1053696.
  const std::uint64_t at = kPartStart * 512 + 5ULL * bs;
  EXPECT_EQ(on_platter(*d, at, bs), std::vector<unsigned char>(bs, 0));

  std::vector<unsigned char> back(bs);
  ASSERT_EQ(fs->read_block(5, back.data()), 0);  // from the cache
  EXPECT_EQ(back, blk);

  ASSERT_EQ(fs->sync(), 0);
  EXPECT_EQ(fs->dirty_blocks(), 0u);
  EXPECT_EQ(on_platter(*d, at, bs), blk);
  // The block was stamped with round 0 for block 5 and writer 1, so the round read back is 0.
  EXPECT_EQ(sim::block_round(on_platter(*d, at, bs).data(), bs, 5, 1), 0);
  // Valid blocks run from 0 to blocks() - 1; this is the first one past the end.
  EXPECT_EQ(fs->write_block(fs->blocks(), blk.data()), -EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizeTest, testing::Values(1024u, 2048u, 4096u));

TEST(FileSystemTest, MountRefusesOtherBlockSizesAndAMountedDevice) {
  sim::Machine m;
  ASSERT_NE(m.add_disk(sim::DiskConfig::ram("sda", 1 << 12)), nullptr);
  int err = 0;
  EXPECT_EQ(m.mount("sda", 512, &err), nullptr);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_EQ(m.mount("sdq", 4096, &err), nullptr);
  EXPECT_EQ(err, -ENODEV);
  ASSERT_NE(m.mount("sda", 4096), nullptr);
  EXPECT_EQ(m.mount("sda", 4096, &err), nullptr);
  EXPECT_EQ(err, -EBUSY);
}

TEST(FileSystemTest, MountMakesItTheDevicesSuperBlockWithItsBlockSize) {
  sim::Machine m;
  ASSERT_NE(m.add_disk(sim::DiskConfig::ram("sda", 1 << 12).part(8, 1024)), nullptr);
  sim::FileSystem* fs = m.mount("sda1", 2048);
  ASSERT_NE(fs, nullptr);
  // This reference is held across the unmount, so `bdev` can still be passed to get_super
  // afterwards.
  struct block_device* bdev = bdget(m.dev("sda1"));
  ASSERT_NE(bdev, nullptr);
  struct super_block* sb = get_super(bdev);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb, fs->sb());
  EXPECT_EQ(sb->s_blocksize, 2048u);
  // get_super returns with s_umount held for reading, so it must be dropped before the unmount.
  drop_super(sb);
  EXPECT_EQ(m.unmount("sda1"), 0);
  EXPECT_EQ(get_super(bdev), nullptr);
  bdput(bdev);
}

TEST(FileSystemTest, FreezeWritesBackFirstHoldsWritersUntilThawButNotDirectDeviceWrites) {
  sim::Machine m;
  sim::Disk* d =
      m.add_disk(sim::DiskConfig::file("sda", 1 << 16).part(kPartStart, 1 << 15).latency(1));
  ASSERT_NE(d, nullptr);
  sim::FileSystem* fs = m.mount("sda1", 4096);
  ASSERT_NE(fs, nullptr);
  auto& w = m.start_writer(*fs, {0, 32});
  // More than 64 writes means two full passes over the 32 blocks, so each block has data before
  // the freeze.
  ASSERT_TRUE(testutil::eventually([&] { return w.writes() > 64; }));

  // At the frozen moment nothing is dirty, and the platter holds every block the writer had
  // written when freeze began.
  std::atomic<int> hooks{0};
  std::size_t dirty_at_hook = 99;
  // Starting at -2, like 99 above, makes the checks fail if the hook never fills these in.
  std::vector<long long> rounds_at_hook(32, -2);
  fs->set_frozen_hook([&] {
    ++hooks;
    dirty_at_hook = fs->dirty_blocks();
    for (std::uint64_t b = 0; b < 32; ++b) {
      auto img = on_platter(*d, kPartStart * 512 + b * 4096, 4096);
      rounds_at_hook[b] = sim::block_round(img.data(), 4096, b, w.id());
    }
  });
  struct block_device* bdev = fs->bdev();
  struct super_block* sb = freeze_bdev(bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(dirty_at_hook, 0u);
  for (auto r : rounds_at_hook) EXPECT_GE(r, 0);
  EXPECT_TRUE(fs->frozen());

  // The writer is held; what it had written stays as it was.
  ASSERT_TRUE(testutil::eventually([&] { return fs->writers_waiting() == 1; }));
  // The count is read only once the writer is seen waiting; earlier, a write could still be
  // finishing.
  const auto held_at = w.writes();
  testutil::let_others_run();
  EXPECT_EQ(w.writes(), held_at);
  EXPECT_EQ(fs->dirty_blocks(), 0u);

  // Writes straight to the device node pass while frozen.
  testutil::UserProcess p("dd");
  int fd = p.open(sim::Machine::node("sda1"));
  ASSERT_GE(fd, 0);
  // Block 1000 lies well outside the writer's blocks 0-31, so this write cannot disturb them.
  std::vector<unsigned char> raw(4096, 0xEE);
  EXPECT_EQ(p.pwrite(fd, raw.data(), raw.size(), 1000 * 4096), 4096);
  EXPECT_EQ(on_platter(*d, kPartStart * 512 + 1000 * 4096, 4096), raw);
  EXPECT_EQ(p.close(fd), 0);

  EXPECT_EQ(thaw_bdev(bdev, sb), 0);
  EXPECT_FALSE(fs->frozen());
  // 32 more writes are a full pass after the thaw.
  ASSERT_TRUE(testutil::eventually([&] { return w.writes() > held_at + 32; }));
  EXPECT_EQ(w.error(), 0);
}

// A request function that records every write and passes it on to the disk's own.
struct WriteTap {
  static inline std::mutex m;
  // A multiset keeps duplicates, so a sector written twice shows up as a mismatch.
  static inline std::multiset<sector_t> sectors;  // disk sectors written
  static inline make_request_fn* original = nullptr;
  static inline std::atomic<unsigned> max_bio_sectors{0};

  // Records before forwarding, because the bio may complete and be freed once passed on. Sectors
  // are already relative to the whole disk here.
  static blk_qc_t tap(struct request_queue* q, struct bio* bio) {
    if (op_is_write(bio_op(bio))) {
      std::lock_guard lock(m);
      for (unsigned s = 0; s < bio_sectors(bio); ++s) sectors.insert(bio->bi_iter.bi_sector + s);
      if (bio_sectors(bio) > max_bio_sectors) max_bio_sectors = bio_sectors(bio);
    }
    return original(q, bio);
  }
};

TEST(FileSystemTest, ASwappedRequestFunctionSeesEveryWriteBackWrite) {
  sim::Machine m;
  sim::Disk* d = m.add_disk(
      sim::DiskConfig::ram("sda", 1 << 16).part(kPartStart, 1 << 14).limit(16).cut_to_limit());
  ASSERT_NE(d, nullptr);
  sim::FileSystem* fs = m.mount("sda1", 1024);
  ASSERT_NE(fs, nullptr);

  WriteTap::sectors.clear();
  // Saved before the swap, since tap forwards through it.
  WriteTap::original = d->queue()->make_request_fn;
  d->queue()->make_request_fn = WriteTap::tap;
  // Blocks 0-39 in a run (cut into several bios, as this disk asks), and two lone ones.
  auto& w = m.start_writer(*fs, {0, 40, 1});
  // The writer makes one pass, so it ends by itself after 40 writes.
  w.wait();
  std::vector<unsigned char> blk(1024, 7);
  ASSERT_EQ(fs->write_block(100, blk.data()), 0);
  ASSERT_EQ(fs->write_block(7000, blk.data()), 0);
  ASSERT_EQ(w.writes(), 40u);
  ASSERT_EQ(fsync_bdev(fs->bdev()), 0);
  d->queue()->make_request_fn = WriteTap::original;

  std::multiset<sector_t> want;
  // Block 0 expands to the run of 40, the others to one block of two sectors each: block 100 gives
  // sectors 2248 and 2249.
  for (std::uint64_t b : {0, 100, 7000})
    for (std::uint64_t n = 0; n < (b == 0 ? 40u : 1u); ++n)
      for (unsigned s = 0; s < 2; ++s) want.insert(kPartStart + (b + n) * 2 + s);
  EXPECT_EQ(WriteTap::sectors, want);
  EXPECT_EQ(WriteTap::max_bio_sectors, 16u);
  EXPECT_EQ(fs->writeback_bios(), 5u + 1 + 1);  // 80 sectors in bios of 16, and two of 2
}

TEST(FileSystemTest, AWholeMachineTearsDownWithoutLeaks) {
  {
    // The writers are not stopped nor the file systems unmounted here, which leaves that to the
    // Machine's destructor at the end of this scope.
    sim::Machine m;
    ASSERT_NE(m.add_disk(sim::DiskConfig::file("sda", 1 << 16).part(2048, 8192).part(10240, 8192)),
              nullptr);
    ASSERT_NE(m.add_disk(sim::DiskConfig::ram("vdb", 1 << 14).dev(252, 0)), nullptr);
    sim::FileSystem* a = m.mount("sda1", 4096);
    sim::FileSystem* b = m.mount("vdb", 1024);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto& w1 = m.start_writer(*a, {0, 16});
    auto& w2 = m.start_writer(*b, {3, 9});
    // Both writers are past their first full pass, 16 and 9 blocks, before the freeze.
    ASSERT_TRUE(testutil::eventually([&] { return w1.writes() > 16 && w2.writes() > 9; }));
    struct super_block* sb = freeze_bdev(a->bdev());
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    EXPECT_EQ(thaw_bdev(a->bdev(), sb), 0);
    testutil::UserProcess p("backup");
    int fd = p.open(sim::Machine::node("sda2"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(p.pread(fd, 65536, 0), 65536);
    EXPECT_EQ(p.close(fd), 0);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <linux/blkdev.h>
#include <machine/ext4.h>
#include <machine/ext4_image.h>
#include <machine/machine.h>
#include <sim/clock.h>
#include <sim/syncpoint.h>
#include <sim/task.h>

#include "ext4_fixture.h"
#include "support/eventually.h"

namespace {

using testutil::Ext4Disk;
using testutil::ImageDir;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t len, std::uint8_t seed) {
  Bytes v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4096);
  return v;
}

Bytes read_back(sim::Ext4Fs& fs, const std::string& path) {
  Bytes out;
  EXPECT_EQ(fs.read(path, &out), 0) << path;
  return out;
}

struct OpsCase {
  unsigned block_size;
  bool writeback;
};

class Ext4OpsTest : public testing::TestWithParam<OpsCase> {};

// Every operation, read back through the mounted file system, then again after a remount, and
// the unmounted image clean for e2fsck.
TEST_P(Ext4OpsTest, OperationsReadBackAndSurviveARemount) {
  const OpsCase c = GetParam();
  ImageDir dir;
  sim::Machine m;
  sim::Ext4Options options;
  options.writeback = c.writeback;
  sim::Ext4Fs* fs = testutil::mount_fresh_ext4(m, dir, {sim::DiskConfig::Kind::file, c.block_size},
                                               options);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->block_size(), c.block_size);

  const Bytes a = pattern(100000, 1), b = pattern(5000, 2), big = pattern(1 << 20, 3);
  ASSERT_EQ(fs->mkdir("/d"), 0);
  ASSERT_EQ(fs->create("/d/a"), 0);
  EXPECT_EQ(fs->create("/d/a"), -EEXIST);
  ASSERT_EQ(fs->write("/d/a", 0, a.data(), a.size()), 0);
  ASSERT_EQ(fs->write("/d/a", a.size(), b.data(), b.size()), 0);  // append
  ASSERT_EQ(fs->write("/d/a", 10, b.data(), b.size()), 0);        // overwrite
  Bytes want_a = a;
  want_a.insert(want_a.end(), b.begin(), b.end());
  std::copy(b.begin(), b.end(), want_a.begin() + 10);

  ASSERT_EQ(fs->create("/t"), 0);
  ASSERT_EQ(fs->write("/t", 0, big.data(), big.size()), 0);
  ASSERT_EQ(fs->truncate("/t", 3000), 0);  // shrinks inside a block
  ASSERT_EQ(fs->truncate("/t", 9000), 0);  // grows: the tail reads as zeros
  Bytes want_t(big.begin(), big.begin() + 3000);
  want_t.resize(9000);

  ASSERT_EQ(fs->create("/r1"), 0);
  ASSERT_EQ(fs->write("/r1", 0, b.data(), b.size()), 0);
  ASSERT_EQ(fs->create("/r2"), 0);
  ASSERT_EQ(fs->rename("/r1", "/d/r2"), 0);
  ASSERT_EQ(fs->rename("/r2", "/d/r2"), 0);  // replaces the first one
  ASSERT_EQ(fs->create("/gone"), 0);
  ASSERT_EQ(fs->write("/gone", 0, big.data(), big.size()), 0);
  ASSERT_EQ(fs->unlink("/gone"), 0);
  EXPECT_EQ(fs->unlink("/gone"), -ENOENT);
  EXPECT_EQ(fs->write("/nowhere/x", 0, b.data(), b.size()), -ENOENT);
  EXPECT_EQ(fs->unlink("/d"), -EISDIR);

  EXPECT_EQ(read_back(*fs, "/d/a"), want_a);
  EXPECT_EQ(read_back(*fs, "/t"), want_t);
  EXPECT_EQ(read_back(*fs, "/d/r2"), Bytes());
  Bytes none;
  EXPECT_EQ(fs->read("/r1", &none), -ENOENT);
  EXPECT_EQ(fs->read("/gone", &none), -ENOENT);

  ASSERT_EQ(m.unmount("sda1"), 0);
  const std::string image = dir.file("after.img");
  ASSERT_EQ(sim::read_image(sim::Machine::node("sda1"), image), 0);
  sim::Ext4Files want;
  want.roots = {"/d"};
  want.dirs = {"/d"};
  want.files = {{"/d/a", want_a}, {"/d/r2", {}}, {"/t", want_t}};
  sim::ImageVerdict v = sim::check_image(image, want);
  EXPECT_TRUE(v.clean()) << v.summary() << "\n" << v.fsck.output;

  fs = m.mount_ext4("sda1", options);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(read_back(*fs, "/d/a"), want_a);
  EXPECT_EQ(read_back(*fs, "/t"), want_t);
}

INSTANTIATE_TEST_SUITE_P(Modes, Ext4OpsTest,
                         testing::Values(OpsCase{4096, true}, OpsCase{1024, true},
                                         OpsCase{4096, false}, OpsCase{1024, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.block_size) +
                                  (info.param.writeback ? "_writeback" : "_writethrough");
                         });

TEST(Ext4Test, MountFindsTheSuperBlockOrRefuses) {
  ImageDir dir;
  sim::Machine m;
  sim::Ext4Fs* fs = testutil::mount_fresh_ext4(m, dir, {sim::DiskConfig::Kind::ram, 1024});
  ASSERT_NE(fs, nullptr);
  struct block_device* bdev = bdget(m.dev("sda1"));
  ASSERT_NE(bdev, nullptr);
  struct super_block* sb = get_super(bdev);
  EXPECT_EQ(sb, fs->sb());
  if (sb) {
    EXPECT_EQ(sb->s_blocksize, 1024u);
    drop_super(sb);
  }
  bdput(bdev);

  int err = 0;
  EXPECT_EQ(sim::Ext4Fs::mount(m.dev("sda1"), {}, &err), nullptr);
  EXPECT_EQ(err, -EBUSY);  // opened exclusively by the mount
  EXPECT_EQ(m.mount_ext4("sda1", {}, &err), nullptr);
  EXPECT_EQ(err, -EBUSY);
  EXPECT_EQ(sim::Ext4Fs::mount(m.dev("sda"), {}, &err), nullptr);
  EXPECT_EQ(err, -EINVAL);  // the whole disk starts with the partition table's zeros
  EXPECT_EQ(m.mount_ext4("sdz", {}, &err), nullptr);
  EXPECT_EQ(err, -ENODEV);
}

// The same writes with and without the write-back cache: with it the data stays dirty until
// sync, then goes out in far fewer bios.
TEST(Ext4Test, WriteBackCacheHoldsDirtyBlocksUntilSyncAndWritesRunsAsLargeBios) {
  std::uint64_t bios[2] = {};
  for (bool writeback : {false, true}) {
    ImageDir dir;
    sim::Machine m;
    sim::Ext4Options options;
    options.writeback = writeback;
    options.dirty_limit_bytes = 64u << 20;
    sim::Ext4Fs* fs = testutil::mount_fresh_ext4(m, dir, {}, options);
    ASSERT_NE(fs, nullptr);
    sim::Disk* disk = m.disk("sda");
    const Bytes data = pattern(256 << 10, 9);
    const auto before = fs->io_stats();
    const std::uint64_t disk_writes = disk->writes();
    for (int i = 0; i < 8; ++i) {
      const std::string path = "/f" + std::to_string(i);
      ASSERT_EQ(fs->create(path), 0);
      for (int k = 0; k < 4; ++k) ASSERT_EQ(fs->write(path, k * data.size(), data.data(), data.size()), 0);
    }
    if (writeback) {
      EXPECT_GT(fs->io_stats().dirty_blocks, 8u * 256);  // 8 MiB of data at least
      EXPECT_EQ(disk->writes(), disk_writes);
    }
    ASSERT_EQ(fs->sync(), 0);
    EXPECT_EQ(fs->io_stats().dirty_blocks, 0u);
    bios[writeback] = fs->io_stats().write_bios - before.write_bios;
    EXPECT_GE(fs->io_stats().bytes_written - before.bytes_written, 8u << 20);
  }
  EXPECT_LT(bios[1] * 8, bios[0]) << "write-through " << bios[0] << ", write-back " << bios[1];
}

TEST(Ext4Test, DirtyLimitAndExpireIntervalWriteBackWithoutASync) {
  sim::clock::ScaleScope fast(50);
  ImageDir dir;
  sim::Machine m;
  sim::Ext4Options options;
  options.dirty_limit_bytes = 256u << 10;
  options.dirty_expire_ms = 2000;
  options.writeback_interval_ms = 500;
  sim::Ext4Fs* fs = testutil::mount_fresh_ext4(m, dir, {}, options);
  ASSERT_NE(fs, nullptr);
  const Bytes data = pattern(64 << 10, 4);
  ASSERT_EQ(fs->create("/f"), 0);
  for (int k = 0; k < 32; ++k) {
    ASSERT_EQ(fs->write("/f", k * data.size(), data.data(), data.size()), 0);
    // Past the limit a write writes back: never more than the limit and one write stays dirty.
    EXPECT_LE(fs->io_stats().dirty_blocks * 4096, options.dirty_limit_bytes + data.size() + 8 * 4096);
  }
  EXPECT_GT(fs->io_stats().dirty_blocks, 0u);
  // The expire timer writes the rest back on its own.
  EXPECT_TRUE(testutil::eventually([&] { return fs->io_stats().dirty_blocks == 0; }));
}

}  // namespace

namespace {

// What an operation's `completed` records must be in step with the device at a frozen moment:
// a freeze that starts while it runs waits for it.
TEST(Ext4Test, AFreezeWaitsForTheRecordOfAnOperationInProgress) {
  ImageDir dir;
  sim::Machine m;
  sim::Ext4Fs* fs = testutil::mount_fresh_ext4(m, dir, {});
  ASSERT_NE(fs, nullptr);
  std::atomic<bool> in_callback{false}, recorded{false};
  sim::TaskThread writer(sim::create_process("recorder"), [&] {
    EXPECT_EQ(fs->apply({sim::Ext4Op::Kind::create, "/x", {}, 0, {}},
                        [&] {
                          in_callback.store(true);
                          EXPECT_TRUE(testutil::eventually([&] { return fs->frozen(); }));
                          testutil::let_others_run();  // a freeze not held by us ends now
                          recorded.store(true);
                        }),
              0);
  });
  ASSERT_TRUE(testutil::eventually([&] { return in_callback.load(); }));
  bool at_freeze = false;
  fs->set_frozen_hook([&] { at_freeze = recorded.load(); });
  struct super_block* sb = freeze_bdev(fs->bdev());
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  EXPECT_TRUE(at_freeze);
  EXPECT_EQ(thaw_bdev(fs->bdev(), sb), 0);
  writer.join();
}

// A writer held by a freeze holds nothing else: reads (and the freeze's own sync, which takes
// the same library lock) go on.
TEST(Ext4Test, AWriterHeldByAFreezeDoesNotHoldTheLibrary) {
  ImageDir dir;
  sim::Machine m;
  sim::Ext4Fs* fs = testutil::mount_fresh_ext4(m, dir, {});
  ASSERT_NE(fs, nullptr);
  const Bytes data = pattern(10000, 5);
  ASSERT_EQ(fs->create("/r"), 0);
  ASSERT_EQ(fs->write("/r", 0, data.data(), data.size()), 0);
  struct super_block* sb = freeze_bdev(fs->bdev());
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  std::atomic<bool> created{false}, read{false};
  sim::TaskThread writer(sim::create_process("held"), [&] {
    EXPECT_EQ(fs->create("/w"), 0);
    created.store(true);
  });
  testutil::let_others_run();
  EXPECT_FALSE(created.load());
  sim::TaskThread reader(sim::create_process("reader"), [&] {
    EXPECT_EQ(read_back(*fs, "/r"), data);
    read.store(true);
  });
  EXPECT_TRUE(testutil::eventually([&] { return read.load(); }, std::chrono::seconds(3)));
  EXPECT_EQ(thaw_bdev(fs->bdev(), sb), 0);
  reader.join();
  writer.join();
  EXPECT_TRUE(created.load());
}

// The expire timer's write-back copies the dirty blocks, then writes them without the library
// lock: a block rewritten meanwhile must stay dirty, or the newer data never reaches the device.
TEST(Ext4Test, ABlockRewrittenDuringItsWriteBackStaysDirty) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  sim::clock::ScaleScope fast(50);
  ImageDir dir;
  sim::Machine m;
  sim::Ext4Options options;
  options.dirty_expire_ms = 1000;
  options.writeback_interval_ms = 200;
  sim::Ext4Fs* fs = testutil::mount_fresh_ext4(m, dir, {}, options);
  ASSERT_NE(fs, nullptr);
  const Bytes old_data = pattern(8192, 1), new_data = pattern(8192, 2);
  ASSERT_EQ(fs->create("/f"), 0);
  ASSERT_EQ(fs->write("/f", 0, old_data.data(), old_data.size()), 0);
  {
    sim::sync::Scope scope;
    sim::sync::pause("ext4:writeback");
    ASSERT_TRUE(sim::sync::wait_paused("ext4:writeback"));  // the timer, with old_data copied
    ASSERT_EQ(fs->write("/f", 0, new_data.data(), new_data.size()), 0);
    sim::sync::resume("ext4:writeback");
  }
  ASSERT_EQ(m.unmount("sda1"), 0);
  fs = m.mount_ext4("sda1");
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(read_back(*fs, "/f"), new_data);
}

}  // namespace

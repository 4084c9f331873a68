// File systems on block devices: get_super, fsync_bdev, nested freeze and thaw, writers held
// while frozen.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/blkdev.h>
#include <kernel/block.h>
#include <sim/lockdep.h>
#include <sim/log.h>
#include <sim/bugs.h>
#include <sim/memory.h>
#include <sim/task.h>

#include "block_test_disk.h"
#include "support/eventually.h"

namespace {

using blocktest::TestDisk;

// A file system that records the calls it gets.
struct FakeFs {
  struct super_block sb = {};
  std::vector<std::string> calls;
  int sync_answer = 0;
  int freeze_answer = 0;
  int thaw_answer = 0;

  static FakeFs* of(struct super_block* sb) { return static_cast<FakeFs*>(sb->s_fs_info); }
  static int sync_fs(struct super_block* sb, int wait) {
    of(sb)->calls.push_back(wait ? "sync(wait)" : "sync");
    return of(sb)->sync_answer;
  }
  static int freeze_fs(struct super_block* sb) {
    of(sb)->calls.push_back("freeze_fs");
    return of(sb)->freeze_answer;
  }
  static int unfreeze_fs(struct super_block* sb) {
    of(sb)->calls.push_back("unfreeze_fs");
    return of(sb)->thaw_answer;
  }
  static constexpr struct super_operations ops = {.sync_fs = sync_fs,
                                                  .freeze_fs = freeze_fs,
                                                  .unfreeze_fs = unfreeze_fs,
                                                  .freeze_super = nullptr,
                                                  .thaw_super = nullptr};

  FakeFs() {
    sb.s_blocksize = 4096;
    sb.s_blocksize_bits = 12;
    sb.s_op = &ops;
    sb.s_fs_info = this;
  }
};

class Freeze : public testing::Test {
 protected:
  Freeze() {
    disk_.emplace("sdf", 250, 0, 2, 1 << 16);
    EXPECT_EQ(sim::block::add_partition(disk_->disk(), 1, 2048, 8192), 0);
    disk_->add();
    bdev_ = blkdev_get_by_dev(disk_->devt(1), FMODE_READ | FMODE_WRITE, nullptr);
  }
  void TearDown() override {
    if (fs_.sb.sim) {
      EXPECT_EQ(sim::block::unmount_super(&fs_.sb), 0);
    }
    blkdev_put(bdev_, FMODE_READ | FMODE_WRITE);
    disk_.reset();
  }
  void mount() { ASSERT_EQ(sim::block::mount_super(&fs_.sb, bdev_), 0); }

  std::optional<TestDisk> disk_;
  struct block_device* bdev_ = nullptr;
  FakeFs fs_;
};

TEST_F(Freeze, GetSuperFindsTheFileSystemOfThatDeviceOnly) {
  EXPECT_EQ(get_super(bdev_), nullptr);
  mount();
  EXPECT_EQ(sim::block::mount_super(&fs_.sb, bdev_), -EBUSY);
  struct block_device* again = bdget(disk_->devt(1));  // the same device, found by number
  struct super_block* sb = get_super(again);
  ASSERT_EQ(sb, &fs_.sb);
  EXPECT_EQ(sb->s_blocksize, 4096u);
  EXPECT_EQ(sb->s_bdev, bdev_);
  drop_super(sb);
  bdput(again);
  struct block_device* whole = bdget(disk_->devt(0));
  EXPECT_EQ(get_super(whole), nullptr);
  bdput(whole);
}

TEST_F(Freeze, FsyncBdevSyncsTheFileSystemAndWaits) {
  EXPECT_EQ(fsync_bdev(bdev_), 0);  // nothing mounted: only the device
  mount();
  EXPECT_EQ(fsync_bdev(bdev_), 0);
  EXPECT_EQ(fs_.calls, (std::vector<std::string>{"sync", "sync(wait)"}));
}

TEST_F(Freeze, NestedFreezesAreCountedAndOnlyTheLastThawThaws) {
  mount();
  struct super_block* first = freeze_bdev(bdev_);
  ASSERT_EQ(first, &fs_.sb);
  EXPECT_EQ(fs_.sb.s_frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(fs_.calls, (std::vector<std::string>{"sync", "sync(wait)", "freeze_fs"}));
  EXPECT_EQ(freeze_bdev(bdev_), &fs_.sb);
  EXPECT_EQ(bdev_->bd_fsfreeze_count, 2);
  EXPECT_EQ(fs_.calls.size(), 3u);  // the nested freeze did nothing more

  EXPECT_EQ(thaw_bdev(bdev_, first), 0);
  EXPECT_EQ(fs_.sb.s_frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(thaw_bdev(bdev_, first), 0);
  EXPECT_EQ(fs_.sb.s_frozen, SB_UNFROZEN);
  EXPECT_EQ(fs_.calls.back(), "unfreeze_fs");
  EXPECT_EQ(thaw_bdev(bdev_, first), -EINVAL);
  EXPECT_EQ(bdev_->bd_fsfreeze_count, 0);
}

TEST_F(Freeze, WithoutAFileSystemTheFreezeIsOnlyCounted) {
  EXPECT_EQ(freeze_bdev(bdev_), nullptr);
  EXPECT_EQ(bdev_->bd_fsfreeze_count, 1);
  EXPECT_EQ(thaw_bdev(bdev_, nullptr), 0);
  EXPECT_EQ(thaw_bdev(bdev_, nullptr), -EINVAL);
}

TEST_F(Freeze, RefusedFreezeAndThaw) {
  mount();
  fs_.freeze_answer = -EIO;
  struct super_block* sb = freeze_bdev(bdev_);
  ASSERT_TRUE(IS_ERR(sb));
  EXPECT_EQ(PTR_ERR(sb), -EIO);
  EXPECT_EQ(bdev_->bd_fsfreeze_count, 0);
  EXPECT_EQ(fs_.sb.s_frozen, SB_UNFROZEN);
  EXPECT_TRUE(sim::log::contains(3, "VFS:Filesystem freeze failed\n"));

  fs_.freeze_answer = 0;
  fs_.thaw_answer = -EIO;
  sb = freeze_bdev(bdev_);
  ASSERT_EQ(sb, &fs_.sb);
  EXPECT_EQ(thaw_bdev(bdev_, sb), -EIO);
  EXPECT_EQ(bdev_->bd_fsfreeze_count, 1);  // still frozen
  EXPECT_EQ(sim::block::unmount_super(&fs_.sb), -EBUSY);
  fs_.thaw_answer = 0;
  EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
}

TEST_F(Freeze, WritersWaitWhileFrozen) {
  mount();
  struct super_block* sb = freeze_bdev(bdev_);
  ASSERT_EQ(sb, &fs_.sb);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    sb_start_write(&fs_.sb);
    wrote = true;
    sb_end_write(&fs_.sb);
  });
  // Frozen: the writer cannot get through, however long it is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wrote);
  EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST_F(Freeze, FreezeWaitsForWritersInFlight) {
  mount();
  sb_start_write(&fs_.sb);
  std::atomic<bool> frozen{false};
  std::thread freezer([&] {
    struct super_block* sb = freeze_bdev(bdev_);
    frozen = sb == &fs_.sb;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(frozen);
  EXPECT_TRUE(fs_.calls.empty());  // nothing synced while the write is under way
  sb_end_write(&fs_.sb);
  freezer.join();
  EXPECT_TRUE(frozen);
  EXPECT_EQ(thaw_bdev(bdev_, &fs_.sb), 0);
}

// As freeze_super, which ignores what sync_filesystem returns: a write-back error does not stop
// the freeze (fsync_bdev does report it).
TEST_F(Freeze, WriteBackErrorDoesNotFailTheFreeze) {
  mount();
  fs_.sync_answer = -EIO;
  EXPECT_EQ(fsync_bdev(bdev_), -EIO);
  struct super_block* sb = freeze_bdev(bdev_);
  ASSERT_EQ(sb, &fs_.sb);
  EXPECT_EQ(fs_.sb.s_frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(fs_.calls.back(), "freeze_fs");
  EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
  EXPECT_EQ(fs_.sb.s_frozen, SB_UNFROZEN);
}

// As get_super (s_umount read) and freeze_super (s_umount write): freezing a device while
// holding its super block deadlocks in 5.4. The validator reports it before the task blocks;
// the test then lets the freeze through by dropping the super block from another task.
TEST_F(Freeze, FreezeWhileHoldingGetSuperIsReported) {
  mount();
  struct super_block* held = nullptr;
  struct super_block* frozen = nullptr;
  sim::TaskThread freezer(sim::create_process("freezer"), [&] {
    held = get_super(bdev_);
    frozen = freeze_bdev(bdev_);
  });
  ASSERT_TRUE(testutil::eventually([] { return sim::bug_report_count() > 0; }));
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "lockdep");
  EXPECT_NE(bugs[0].text.find("s_umount"), std::string::npos) << bugs[0].text;
  EXPECT_EQ(frozen, nullptr);  // still waiting for the read it holds itself
  drop_super(held);
  freezer.join();
  EXPECT_EQ(frozen, &fs_.sb);
  sim::lockdep::reset();  // the order learned above, s_umount before bd_fsfreeze_mutex, is wrong
  EXPECT_EQ(thaw_bdev(bdev_, frozen), 0);

  // Holding get_super in one task while another freezes is only a wait.
  held = get_super(bdev_);
  std::thread other([&] { frozen = freeze_bdev(bdev_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  drop_super(held);
  other.join();
  EXPECT_EQ(frozen, &fs_.sb);
  EXPECT_EQ(thaw_bdev(bdev_, frozen), 0);
  EXPECT_EQ(sim::bug_report_count(), 0u);
}

}  // namespace

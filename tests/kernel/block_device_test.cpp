// Block devices: bdget counting, opening and closing through the disk's operations, block
// majors, look-up by name, and partitions seen through an open device.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <linux/blkdev.h>
#include <kernel/block.h>
#include <sim/bugs.h>
#include <sim/fault.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>
#include <sim/task.h>
#include <kernel/vfs.h>

#include "block_test_disk.h"
#include "support/eventually.h"

namespace {

using blocktest::Completion;
using blocktest::sized_bio;
using blocktest::TestDisk;

// open/release counters and a scripted answer for each open.
struct Ops {
  int opens = 0;
  int releases = 0;
  std::vector<int> answers;  // consumed front to back; 0 once empty
  std::function<void()> on_open;
  bool set_words = false;  // each open keeps the word 100 + its number
  std::vector<unsigned long> released_words;
  // The callbacks get no pointer to the fixture, so they reach the counters through this static.
  // The fixture's constructor has to set it before anything opens the disk.
  static Ops* self;

  // The count goes up first, so the first open keeps word 101, and refused opens count too.
  // on_open runs before the answer is taken, which lets a test change the disk while the open is
  // still in progress.
  static int open(struct block_device*, fmode_t) {
    ++self->opens;
    if (self->set_words) disk_open_set_word(100 + self->opens);
    if (self->on_open) self->on_open();
    if (self->answers.empty()) return 0;
    int answer = self->answers.front();
    self->answers.erase(self->answers.begin());
    return answer;
  }
  // Logs the word in the order of the closes; a close that carries no word logs 0.
  static void release(struct gendisk*, fmode_t) {
    ++self->releases;
    self->released_words.push_back(disk_open_word());
  }
};
Ops* Ops::self = nullptr;

const struct block_device_operations test_fops = {.open = Ops::open,
                                                  .release = Ops::release,
                                                  .ioctl = nullptr,
                                                  .compat_ioctl = nullptr,
                                                  .getgeo = nullptr,
                                                  .owner = nullptr};

// sdb: major 250, minors 16-19, 1000 sectors, partition 1 at sector 100 (200 sectors).
class BlockDevice : public testing::Test {
 protected:
  // The operations and partition 1 are in place before add() makes the disk visible. The request
  // function notes the sector as the driver sees it and completes the bio at once, so a test can
  // check the completion right after submit_bio.
  BlockDevice() {
    Ops::self = &ops_;
    disk_.emplace("sdb", 250, 16, 4, 1000, [this](struct request_queue*, struct bio* bio) {
      seen_sector_ = bio->bi_iter.bi_sector;
      bio_endio(bio);
      return BLK_QC_T_NONE;
    });
    disk_->disk()->fops = &test_fops;
    EXPECT_EQ(sim::block::add_partition(disk_->disk(), 1, 100, 200), 0);
    disk_->add();
  }
  // The disk has to go before the leak check, or its own objects would count as leaks. A test that
  // leaves a device open or a reference unreturned fails here.
  void TearDown() override {
    disk_.reset();
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
  }
  long live_bdevs() { return sim::memory::live("block_device") - before_.counters["block_device"]; }

  // Initialised before the constructor body makes the disk, so differences from it include the
  // disk's own objects.
  sim::memory::Snapshot before_ = sim::memory::snapshot();
  sim::fault::Scope faults_;
  Ops ops_;
  std::optional<TestDisk> disk_;
  // All ones means that no bio has arrived yet; sector 0 would be a valid answer.
  sector_t seen_sector_ = ~0ULL;
};

TEST_F(BlockDevice, BdgetCountsOneObjectPerNumber) {
  struct block_device* a = bdget(disk_->devt());
  struct block_device* b = bdget(disk_->devt());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->bd_dev, disk_->devt());
  EXPECT_EQ(a->bd_disk, nullptr);  // not open
  EXPECT_EQ(a->bd_part, nullptr);
  struct block_device* part = bdget(disk_->devt(1));
  ASSERT_NE(part, nullptr);
  EXPECT_NE(part, a);
  EXPECT_EQ(live_bdevs(), 2);
  bdput(a);
  // b still holds the shared object, so dropping a frees nothing.
  EXPECT_EQ(live_bdevs(), 2);
  bdput(b);
  bdput(part);
  EXPECT_EQ(live_bdevs(), 0);
}

// Minors 18 and 19 belong to the disk but have no partition, 20 is one past its range, 15 is one
// before it, and 249 is another major. After remove() even the whole disk's number finds nothing.
TEST_F(BlockDevice, BdgetIsNullForNumbersNoDiskOrPartitionHas) {
  for (kernel_dev_t dev : {disk_->devt(2), disk_->devt(3), disk_->devt(4), MKDEV(250, 15),
                           MKDEV(249, 16), (kernel_dev_t)0})
    EXPECT_EQ(bdget(dev), nullptr) << MAJOR(dev) << "," << MINOR(dev);
  disk_->remove();
  EXPECT_EQ(bdget(disk_->devt()), nullptr);
  EXPECT_EQ(live_bdevs(), 0);
}

TEST_F(BlockDevice, InjectedBdgetFailure) {
  sim::fault::fail_nth("bdget", 1);
  EXPECT_EQ(bdget(disk_->devt()), nullptr);
  struct block_device* bdev = bdget(disk_->devt());
  EXPECT_NE(bdev, nullptr);
  bdput(bdev);
}

TEST_F(BlockDevice, OpenAndReleaseOncePerOpenAndClose) {
  struct block_device* bdev = bdget(disk_->devt());
  // bdget gave one reference and this adds the second. Each blkdev_put below uses one up, so the
  // test calls no bdput of its own.
  bdgrab(bdev);  // one reference for each open
  ASSERT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0);
  ASSERT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0);
  EXPECT_EQ(ops_.opens, 2);
  EXPECT_EQ(bdev->bd_disk, disk_->disk());
  EXPECT_EQ(bdev->bd_part, &disk_->disk()->part0);
  EXPECT_EQ(bdev->bd_contains, bdev);
  EXPECT_EQ(bdev->bd_openers, 2);
  EXPECT_EQ(bdev_get_queue(bdev), disk_->queue());
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(ops_.releases, 1);
  EXPECT_EQ(bdev->bd_disk, disk_->disk());  // still open once
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(ops_.releases, 2);
  EXPECT_EQ(live_bdevs(), 0);  // both references went with the closes
}

TEST_F(BlockDevice, PartitionOpenGoesThroughTheWholeDisk) {
  struct block_device* part = blkdev_get_by_dev(disk_->devt(1), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(part));
  EXPECT_EQ(ops_.opens, 1);
  ASSERT_NE(part->bd_contains, nullptr);
  EXPECT_NE(part->bd_contains, part);
  EXPECT_EQ(part->bd_contains->bd_dev, disk_->devt());
  EXPECT_EQ(part->bd_partno, 1);
  EXPECT_EQ(part->bd_part->start_sect, 100u);
  EXPECT_EQ(part->bd_part->nr_sects, 200u);
  EXPECT_EQ(part->bd_disk, disk_->disk());

  // A bio for the partition arrives with a disk sector.
  Completion done;
  // Sector 8 is relative to the partition; with its start at 100 the driver must see 8 + 100 =
  // 108.
  struct bio* bio = sized_bio(nullptr, REQ_OP_WRITE, 8, 8);
  bio_set_dev(bio, part);
  done.attach(bio);
  submit_bio(bio);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(seen_sector_, 108u);

  blkdev_put(part, FMODE_READ | FMODE_WRITE);
  EXPECT_EQ(ops_.releases, 1);
  EXPECT_EQ(live_bdevs(), 0);
}

// The stand-in's own: a driver learns at release which of its opens closes.
TEST_F(BlockDevice, ReleaseIsToldTheWordOfTheOpenThatCloses) {
  // With the three grabs there are four references for four opens. The driver sets 101 to 104, but
  // the fourth open goes through plain blkdev_get, which keeps no word, so its close reports 0
  // instead of 104. The closes run out of order to show that the word follows the caller's
  // argument and not the order of opening.
  ops_.set_words = true;
  struct block_device* bdev = bdget(disk_->devt());
  bdgrab(bdev);
  bdgrab(bdev);
  bdgrab(bdev);
  unsigned long words[3];
  for (auto& w : words) ASSERT_EQ(blkdev_get_word(bdev, FMODE_READ, nullptr, &w), 0);
  EXPECT_EQ(words[0], 101u);
  EXPECT_EQ(words[2], 103u);
  ASSERT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0);  // keeps no word
  blkdev_put_word(bdev, FMODE_READ, words[1]);
  blkdev_put(bdev, FMODE_READ);
  blkdev_put_word(bdev, FMODE_READ, words[0]);
  blkdev_put_word(bdev, FMODE_READ, words[2]);
  EXPECT_EQ(ops_.released_words, (std::vector<unsigned long>{102, 0, 101, 103}));

  // A partition keeps the word of the whole-disk open its first open made.
  ops_.released_words.clear();
  struct block_device* part = bdget(disk_->devt(1));
  bdgrab(part);
  unsigned long first, second;
  ASSERT_EQ(blkdev_get_word(part, FMODE_READ, nullptr, &first), 0);
  ASSERT_EQ(blkdev_get_word(part, FMODE_READ, nullptr, &second), 0);
  // Four whole-disk opens came before, and the two partition opens add just one driver call, the
  // fifth, hence word 105. The driver's release likewise runs once for the two closes.
  EXPECT_EQ(ops_.opens, 5);
  blkdev_put_word(part, FMODE_READ, second);
  blkdev_put_word(part, FMODE_READ, first);
  EXPECT_EQ(ops_.released_words, std::vector<unsigned long>{105});
  // Outside a release there is no word to read.
  EXPECT_EQ(disk_open_word(), 0u);
  EXPECT_EQ(live_bdevs(), 0);
}

// devtmpfs_create_node and devtmpfs_delete_node, as device_add_disk and del_gendisk call them.
TEST_F(BlockDevice, AnAddedDiskHasItsNodeUntilDeletedAsDevtmpfsMakesIt) {
  // The fixture's add() already made this node, so the path is taken.
  EXPECT_EQ(sim::vfs::mknod("/dev/sdb", S_IFBLK | 0600, disk_->devt()), -EEXIST);
  disk_->remove();
  ASSERT_EQ(sim::vfs::mknod("/dev/sdb", S_IFBLK | 0600, MKDEV(8, 0)), 0);
  // A path already taken is left to its node, before and after.
  disk_->add();
  disk_->remove();
  // Success shows that the test's own node outlived both the add and the remove of the disk.
  EXPECT_EQ(sim::vfs::unlink("/dev/sdb"), 0);
  disk_->add();
}

TEST_F(BlockDevice, RestartedOpenIsRetried) {
  ops_.answers = {-ERESTARTSYS, -ERESTARTSYS};
  struct block_device* bdev = blkdev_get_by_dev(disk_->devt(), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(bdev));
  // Two restarts and then the default answer 0 make three driver calls, but just one of them
  // succeeded, so one release balances them.
  EXPECT_EQ(ops_.opens, 3);
  EXPECT_EQ(bdev->bd_disk, disk_->disk());
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(ops_.releases, 1);
}

// The disk went away while its open answered -ERESTARTSYS: the retry finds nothing.
TEST_F(BlockDevice, RestartedOpenOfADeletedDiskFails) {
  // One scripted answer is enough: a second driver call would count as another open, so a count of
  // 1 shows that the retry stopped before it reached the driver.
  ops_.answers = {-ERESTARTSYS};
  ops_.on_open = [this] { disk_->remove(); };
  struct block_device* bdev = bdget(disk_->devt());
  EXPECT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), -ENXIO);
  EXPECT_EQ(ops_.opens, 1);
  EXPECT_EQ(ops_.releases, 0);
  EXPECT_EQ(live_bdevs(), 0);  // the failed open dropped the caller's reference
}

// A refused open must not be paired with a release, and it must give back its references,
// including the one on the whole disk when a partition is opened. Partition 3 does not exist, so
// its open fails with -ENXIO instead of a driver's answer.
TEST_F(BlockDevice, RefusedOpensLeaveTheDeviceClosed) {
  ops_.answers = {-EPERM};
  struct block_device* bdev = blkdev_get_by_dev(disk_->devt(), FMODE_READ, nullptr);
  EXPECT_EQ(PTR_ERR(bdev), -EPERM);
  // A partition whose whole disk refuses.
  ops_.answers = {-EACCES};
  EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(disk_->devt(1), FMODE_READ, nullptr)), -EACCES);
  EXPECT_EQ(ops_.releases, 0);
  EXPECT_EQ(live_bdevs(), 0);
  EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(disk_->devt(3), FMODE_READ, nullptr)), -ENXIO);
}

TEST_F(BlockDevice, DiskOutlivesItsDriverWhileOpen) {
  struct block_device* bdev = blkdev_get_by_dev(disk_->devt(), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(bdev));
  // Kept in a local because disk_ is empty after the reset, while the open device still has to
  // point at the same gendisk.
  struct gendisk* disk = disk_->disk();
  disk_.reset();  // del_gendisk, blk_cleanup_queue, put_disk
  EXPECT_EQ(sim::memory::live("gendisk") - before_.counters["gendisk"], 1);
  EXPECT_EQ(bdev->bd_disk, disk);
  Completion done;
  struct bio* bio = sized_bio(nullptr, REQ_OP_READ, 0, 8);
  bio_set_dev(bio, bdev);
  done.attach(bio);
  submit_bio(bio);
  EXPECT_EQ(done.status, BLK_STS_IOERR);  // the queue is dead
  // Closing still calls the driver's release although the disk was deleted; the operations table
  // and the counters therefore have to outlive the last close.
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(ops_.releases, 1);
}

TEST_F(BlockDevice, LookUpByName) {
  EXPECT_EQ(sim::block::find_disk("sdb"), disk_->disk());
  // find_disk knows whole disks, while devt_by_name resolves partition names as well.
  EXPECT_EQ(sim::block::find_disk("sdb1"), nullptr);
  EXPECT_EQ(sim::block::devt_by_name("sdb"), disk_->devt());
  EXPECT_EQ(sim::block::devt_by_name("sdb1"), disk_->devt(1));
  EXPECT_EQ(sim::block::devt_by_name("sdb2"), std::nullopt);
  // Sectors 300 to 999 end exactly at the disk's capacity of 1000.
  EXPECT_EQ(sim::block::add_partition(disk_->disk(), 2, 300, 700), 0);
  EXPECT_EQ(sim::block::devt_by_name("sdb2"), disk_->devt(2));
  char name[BDEVNAME_SIZE];
  // A bare gendisk is enough for naming. Its name ends in a digit, so a "p" separates the
  // partition number; "sdb" needs none.
  struct gendisk numbered = {};
  snprintf(numbered.disk_name, DISK_NAME_LEN, "nvme0n1");
  EXPECT_STREQ(disk_name(&numbered, 2, name), "nvme0n1p2");
}

TEST_F(BlockDevice, PartitionTableEdits) {
  // Partition 1 is refused for its number, as 300 lies just past its end. Number 0 is the whole
  // disk and 4 is beyond the four minors. Start 1000 is past the last sector, 900 + 101 overruns
  // by one, and 900 + 100 fits exactly. The order matters: the refused rows must leave number 2
  // free for the last row, whose partition the rest of the test uses.
  struct Case {
    int partno;
    sector_t start, len;
    int result;
  } cases[] = {
      {1, 300, 10, -EBUSY},  {0, 0, 10, -EINVAL},    {4, 0, 10, -EINVAL},
      {2, 1000, 1, -EINVAL}, {2, 900, 101, -EINVAL}, {2, 900, 100, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sim::block::add_partition(disk_->disk(), c.partno, c.start, c.len), c.result)
        << c.partno << " " << c.start << "+" << c.len;
  struct block_device* part = blkdev_get_by_dev(disk_->devt(2), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(part));
  // An open partition cannot be deleted; after the close it can, and a second delete finds
  // nothing.
  EXPECT_EQ(sim::block::delete_partition(disk_->disk(), 2), -EBUSY);
  blkdev_put(part, FMODE_READ);
  EXPECT_EQ(sim::block::delete_partition(disk_->disk(), 2), 0);
  EXPECT_EQ(sim::block::delete_partition(disk_->disk(), 2), -ENXIO);
  EXPECT_EQ(bdget(disk_->devt(2)), nullptr);
}

// A partition deleted while its first open is between finding it and counting the opener: the
// delete must wait for the open and then find it open, not free what the open points at.
TEST_F(BlockDevice, DeletingAPartitionRacesItsFirstOpen) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "sync points are compiled out of this build";
  sim::sync::Scope points;
  sim::sync::pause("blkdev_get:part");
  struct block_device* part = nullptr;
  // Neither success nor an error code, so a delete that did not run cannot pass for one that did.
  int deleted = 1;
  {
    sim::TaskThread opener(sim::create_process("mount"),
                           [&] { part = blkdev_get_by_dev(disk_->devt(1), FMODE_READ, nullptr); });
    // The deleter starts once the opener is known to be held inside the window; started earlier,
    // it could delete the partition before the open finds it.
    ASSERT_TRUE(sim::sync::wait_paused("blkdev_get:part"));
    sim::TaskThread deleter(sim::create_process("parted"),
                            [&] { deleted = sim::block::delete_partition(disk_->disk(), 1); });
    // Gives the deleter time to run into the paused open. If it is slower than that, it meets a
    // finished open and still gets -EBUSY, so the expected result does not depend on timing.
    testutil::let_others_run();
    sim::sync::resume("blkdev_get:part");
  }
  ASSERT_FALSE(IS_ERR_OR_NULL(part));
  EXPECT_EQ(deleted, -EBUSY);
  // The open must have kept the real partition, with its start and length intact, and the delete
  // succeeds once it is closed.
  ASSERT_NE(part->bd_part, nullptr);
  EXPECT_EQ(part->bd_part->start_sect, 100u);
  EXPECT_EQ(part->bd_nr_sects, 200u);
  blkdev_put(part, FMODE_READ);
  EXPECT_EQ(sim::block::delete_partition(disk_->disk(), 1), 0);
}

TEST(BlockMajor, RegisterAndUnregister) {
  auto before = sim::memory::snapshot();
  sim::fault::Scope faults;
  EXPECT_EQ(register_blkdev(121, "clone"), 0);
  EXPECT_EQ(sim::block::blkdev_major_name(121), "clone");
  EXPECT_EQ(register_blkdev(121, "other"), -EBUSY);
  EXPECT_EQ(register_blkdev(BLKDEV_MAJOR_MAX, "big"), -EINVAL);
  // Major 0 asks for a free one, and the call then returns the number it picked; for a fixed major
  // success is 0.
  int dynamic = register_blkdev(0, "dyn");
  EXPECT_EQ(dynamic, 254);
  unregister_blkdev(121, "other");  // wrong name: warned, kept
  ASSERT_EQ(sim::take_bug_reports().size(), 1u);
  EXPECT_EQ(sim::block::blkdev_major_name(121), "clone");
  unregister_blkdev(121, "clone");
  unregister_blkdev((unsigned)dynamic, "dyn");
  EXPECT_EQ(sim::block::blkdev_major_name(121), std::nullopt);
  sim::fault::fail_nth("register_blkdev", 1, "clone");
  EXPECT_EQ(register_blkdev(121, "clone"), -ENOMEM);
  // The failed registration must leave nothing behind, just as the unregistered majors must not.
  EXPECT_EQ(sim::memory::leaks_since(before), "");
}

}  // namespace

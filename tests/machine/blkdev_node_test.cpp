#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <machine/backing_store.h>
#include <machine/blkdev_node.h>
#include <machine/machine.h>
#include <kernel/vfs.h>

#include "support/eventually.h"
#include "user_io.h"

namespace {

// A request function that holds every bio until the test lets them through: a reader that
// waited for each bio before sending the next would never get a second one here.
struct HoldingQueue {
  static inline std::mutex m;
  static inline std::vector<struct bio*> held;
  static inline make_request_fn* original = nullptr;

  static blk_qc_t hold(struct request_queue*, struct bio* bio) {
    std::lock_guard lock(m);
    held.push_back(bio);
    return BLK_QC_T_NONE;
  }
  static std::size_t count() {
    std::lock_guard lock(m);
    return held.size();
  }
  static std::vector<struct bio*> take() {
    std::lock_guard lock(m);
    return std::exchange(held, {});
  }
};

// A disk that asks for it gets bios cut to its max_sectors.
TEST(BlkdevNodeTest, PreadCutsIntoMaxSectorsBiosAllInFlightTogether) {
  for (auto kind : {sim::DiskConfig::Kind::ram, sim::DiskConfig::Kind::file}) {
    SCOPED_TRACE(kind == sim::DiskConfig::Kind::ram ? "ram" : "file");
    sim::Machine m;
    sim::Disk* d = m.add_disk(sim::DiskConfig("sda", kind, 1 << 12).part(64, 1024).limit(8).cut_to_limit());
    ASSERT_NE(d, nullptr);
    std::vector<unsigned char> image(16384);
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<unsigned char>(i * 13 + 1);
    ASSERT_EQ(d->store().write((64 + 16) * 512, image.data(), image.size()), 0);

    HoldingQueue::original = d->queue()->make_request_fn;
    d->queue()->make_request_fn = HoldingQueue::hold;
    testutil::UserProcess p("backup");
    int fd = p.open(sim::Machine::node("sda1"));
    ASSERT_GE(fd, 0);
    long got = -1;
    {
      sim::TaskThread reader(p.task(), [&] { got = p.pread(fd, image.size(), 16 * 512); });
      ASSERT_TRUE(testutil::eventually([] { return HoldingQueue::count() == 4; }));
      d->queue()->make_request_fn = HoldingQueue::original;
      for (struct bio* bio : HoldingQueue::take()) {
        EXPECT_EQ(bio->bi_iter.bi_size, 4096u);
        EXPECT_FALSE(op_is_write(bio_op(bio)));
        HoldingQueue::original(d->queue(), bio);
      }
    }
    EXPECT_EQ(got, 16384);
    EXPECT_EQ(p.bytes(image.size()), image);
    EXPECT_EQ(p.close(fd), 0);
  }
}

TEST(BlkdevNodeTest, OpenAndCloseGoThroughBlkdevGetAndPut) {
  sim::Machine m;
  ASSERT_NE(m.add_disk(sim::DiskConfig::ram("sda", 1 << 12).part(64, 1024)), nullptr);
  struct block_device* bdev = bdget(m.dev("sda1"));
  ASSERT_NE(bdev, nullptr);
  EXPECT_EQ(bdev->bd_openers, 0);
  EXPECT_EQ(bdev->bd_disk, nullptr);

  testutil::UserProcess p("agent");
  int a = p.open(sim::Machine::node("sda1"), O_RDONLY);
  int b = p.open(sim::Machine::node("sda1"));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(bdev->bd_openers, 2);
  EXPECT_NE(bdev->bd_disk, nullptr);
  EXPECT_EQ(p.close(a), 0);
  EXPECT_EQ(bdev->bd_openers, 1);
  EXPECT_EQ(p.close(b), 0);
  EXPECT_EQ(bdev->bd_openers, 0);
  bdput(bdev);

  // A node whose device does not exist fails to open.
  ASSERT_EQ(sim::make_block_node("/dev/sdx9", MKDEV(8, 200)), 0);
  EXPECT_EQ(p.open("/dev/sdx9"), -ENXIO);
  sim::vfs::unlink("/dev/sdx9");
}

TEST(BlkdevNodeTest, UnalignedReadsAndWritesKeepTheBytesAroundThem) {
  sim::Machine m;
  sim::Disk* d = m.add_disk(sim::DiskConfig::ram("sda", 1 << 12));
  ASSERT_NE(d, nullptr);
  std::vector<unsigned char> base(4096, 0x11);
  ASSERT_EQ(d->store().write(0, base.data(), base.size()), 0);
  testutil::UserProcess p("editor");
  int fd = p.open(sim::Machine::node("sda"));
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> patch(700, 0x99);
  EXPECT_EQ(p.pwrite(fd, patch.data(), patch.size(), 300), 700);
  std::copy(patch.begin(), patch.end(), base.begin() + 300);
  EXPECT_EQ(p.pread(fd, 1500, 1), 1500);
  EXPECT_EQ(p.bytes(1500), std::vector<unsigned char>(base.begin() + 1, base.begin() + 1501));
  // Reads stop at the end of the device.
  EXPECT_EQ(p.pread(fd, 4096, (1 << 21) - 100), 100);
  EXPECT_EQ(p.pread(fd, 4096, 1 << 21), 0);
  EXPECT_EQ(p.close(fd), 0);
}

// A transfer that stops at a hole in the user buffer returns the bytes it moved, and the file
// position moves by exactly that much, so the next read or write carries on where it stopped.
TEST(BlkdevNodeTest, ShortTransferAdvancesThePositionByWhatItMoved) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    sim::Machine m;
    sim::Disk* d = m.add_disk(sim::DiskConfig::ram("sda", 1 << 12));
    ASSERT_NE(d, nullptr);
    testutil::UserProcess p("reader", 8192);
    sim::unmap_user(p.task(), p.buf() + 4096, 4096);
    int fd = p.open(sim::Machine::node("sda"));
    ASSERT_GE(fd, 0);
    sim::CurrentScope as(p.task());
    ssize_t n = write ? sim::sys::write(fd, p.buf(), 8192) : sim::sys::read(fd, p.buf(), 8192);
    EXPECT_EQ(n, 4096);
    EXPECT_EQ(sim::sys::lseek(fd, 0, SEEK_CUR), 4096);
    EXPECT_EQ(sim::sys::close(fd), 0);
  }
}

}  // namespace

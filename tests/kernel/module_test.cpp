// Module load and unload, and the reference an open device holds on its module. This file is
// itself a module ("testmod"), declared the way a driver declares itself.
#define MODULE
#define KBUILD_MODNAME "testmod"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <linux/sched.h>
#include <sim/bugs.h>
#include <sim/module.h>
#include <machine/syscalls.h>
#include <sim/task.h>

#include "kernel/block_test_disk.h"

namespace {

constexpr unsigned kMajor = 230;
int inits = 0, exits = 0, init_result = 0;

const struct file_operations testmod_fops = {.owner = THIS_MODULE};
const struct block_device_operations testmod_bdops = {
    .open = nullptr,
    .release = nullptr,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .getgeo = nullptr,
    .owner = THIS_MODULE,
};

int __init testmod_init(void) {
  ++inits;
  if (init_result) return init_result;
  return register_chrdev(kMajor, "testmod", &testmod_fops);
}

void __exit testmod_exit(void) {
  ++exits;
  unregister_chrdev(kMajor, "testmod");
}

}  // namespace

module_init(testmod_init);
module_exit(testmod_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test module");
MODULE_VERSION("1.2.3");

namespace {

class Modules : public testing::Test {
 protected:
  void SetUp() override {
    inits = exits = init_result = 0;
    sim::sys::mknod("/dev/testmod", S_IFCHR | 0600, MKDEV(kMajor, 0));
  }
  void TearDown() override {
    sim::rmmod(THIS_MODULE);
    sim::sys::unlink("/dev/testmod");
  }
  sim::CurrentScope as{sim::create_process("insmod")};
};

TEST_F(Modules, DescriptorRecordsWhatTheSourceDeclares) {
  EXPECT_EQ(sim::find_module("testmod"), THIS_MODULE);
  EXPECT_EQ(sim::find_module("nosuchmod"), nullptr);
  EXPECT_STREQ(THIS_MODULE->license, "GPL");
  EXPECT_STREQ(THIS_MODULE->description, "Test module");
  EXPECT_STREQ(THIS_MODULE->version, "1.2.3");
  EXPECT_EQ(THIS_MODULE->init, testmod_init);
  EXPECT_EQ(THIS_MODULE->exit, testmod_exit);
}

TEST_F(Modules, LoadAndUnloadRunInitAndExitOnce) {
  EXPECT_EQ(sim::rmmod("testmod"), -ENOENT);
  EXPECT_EQ(sim::insmod("testmod"), 0);
  EXPECT_EQ(sim::insmod(THIS_MODULE), -EEXIST);
  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(module_is_live(THIS_MODULE));
  EXPECT_EQ(sim::rmmod("testmod"), 0);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(sim::rmmod("testmod"), -ENOENT);
  EXPECT_EQ(sim::insmod("testmod"), 0);  // loads again after an unload
  EXPECT_EQ(inits, 2);
  EXPECT_EQ(sim::insmod("nosuchmod"), -ENOENT);
}

TEST_F(Modules, FailedInitLeavesItUnloaded) {
  init_result = -1;
  EXPECT_EQ(sim::insmod(THIS_MODULE), -1);
  EXPECT_FALSE(module_is_live(THIS_MODULE));
  EXPECT_FALSE(try_module_get(THIS_MODULE));
  EXPECT_EQ(sim::rmmod(THIS_MODULE), -ENOENT);
  EXPECT_EQ(exits, 0);
}

TEST_F(Modules, OpenDeviceKeepsTheModuleLoaded) {
  ASSERT_EQ(sim::insmod(THIS_MODULE), 0);
  int a = sim::sys::open("/dev/testmod", O_RDWR);
  int b = sim::sys::open("/dev/testmod", O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(module_refcount(THIS_MODULE), 2);
  EXPECT_EQ(sim::rmmod(THIS_MODULE), -EBUSY);
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(module_is_live(THIS_MODULE));  // a refused unload changes nothing
  sim::sys::close(a);
  EXPECT_EQ(sim::rmmod(THIS_MODULE), -EBUSY);
  struct file* held = fget(b);  // a reference taken by the kernel counts as an open
  sim::sys::close(b);
  EXPECT_EQ(sim::rmmod(THIS_MODULE), -EBUSY);
  fput(held);
  EXPECT_EQ(module_refcount(THIS_MODULE), 0);
  EXPECT_EQ(sim::rmmod(THIS_MODULE), 0);
  EXPECT_EQ(exits, 1);
}

// A block device holds the module of its disk's operations while it is open, and cannot be
// opened while that module is not loaded.
TEST_F(Modules, OpenBlockDeviceKeepsItsDriverLoaded) {
  blocktest::TestDisk disk("tmd", 240, 0, 1, 8);
  disk.disk()->fops = &testmod_bdops;
  disk.add();
  struct block_device* bdev = bdget(disk.devt());
  ASSERT_NE(bdev, nullptr);
  EXPECT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ, nullptr), -ENXIO) << "driver not loaded";

  ASSERT_EQ(sim::insmod(THIS_MODULE), 0);
  ASSERT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ, nullptr), 0);
  ASSERT_EQ(blkdev_get(bdgrab(bdev), FMODE_READ, nullptr), 0);
  EXPECT_EQ(module_refcount(THIS_MODULE), 1) << "held once while open";
  EXPECT_EQ(sim::rmmod(THIS_MODULE), -EBUSY);
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(sim::rmmod(THIS_MODULE), -EBUSY);
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(module_refcount(THIS_MODULE), 0);
  EXPECT_EQ(sim::rmmod(THIS_MODULE), 0);
  bdput(bdev);
}

blk_qc_t testmod_request(struct request_queue*, struct bio* bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// A request function the module put into another driver's queue, or the queue of a disk the
// module still has added, is the module's code: once the module is gone, a call of it is
// reported (and the bio failed) instead of made.
TEST_F(Modules, CallsIntoARemovedModulesRequestFunctionAreReported) {
  blocktest::TestDisk other("tmq", 241, 0, 1, 8);
  other.add();
  blocktest::TestDisk own("tmo", 242, 0, 1, 8);
  own.disk()->fops = &testmod_bdops;
  own.add();
  ASSERT_EQ(sim::insmod(THIS_MODULE), 0);
  other.queue()->make_request_fn = testmod_request;  // a driver's interception
  blk_queue_make_request(own.queue(), testmod_request);

  struct bio* before = blocktest::sized_bio(other.disk(), REQ_OP_WRITE, 0, 8);
  submit_bio(before);
  bio_put(before);
  EXPECT_EQ(sim::bug_report_count(), 0u) << "the module is loaded";
  ASSERT_EQ(sim::rmmod(THIS_MODULE), 0);

  for (blocktest::TestDisk* d : {&other, &own}) {
    struct bio* bio = blocktest::sized_bio(d->disk(), REQ_OP_WRITE, 0, 8);
    submit_bio(bio);
    EXPECT_EQ(bio->bi_status, BLK_STS_IOERR);
    bio_put(bio);
    auto reports = sim::take_bug_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].text.find("calls a request function of removed module testmod"),
              std::string::npos)
        << reports[0].text;
  }
  other.queue()->make_request_fn = &blocktest::TestDisk::request_fn;  // given back: no report
  struct bio* after = blocktest::sized_bio(other.disk(), REQ_OP_WRITE, 0, 8);
  submit_bio(after);
  bio_put(after);
  EXPECT_EQ(sim::bug_report_count(), 0u);
}

TEST_F(Modules, WaitingUnloadRefusesNewUsersAndEndsAtTheLastClose) {
  ASSERT_EQ(sim::insmod(THIS_MODULE), 0);
  int fd = sim::sys::open("/dev/testmod", O_RDWR);
  ASSERT_GE(fd, 0);
  int result = 1;
  sim::TaskThread rmmod(sim::create_process("rmmod"),
                        [&] { result = sim::rmmod(THIS_MODULE, /*wait=*/true); });
  while (module_is_live(THIS_MODULE)) std::this_thread::yield();
  EXPECT_EQ(sim::sys::open("/dev/testmod", O_RDWR), -1);  // the module is going
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(exits, 0);
  sim::sys::close(fd);
  rmmod.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(exits, 1);
}

}  // namespace

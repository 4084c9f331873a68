// Character devices, device nodes and the system calls that reach them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <linux/uaccess.h>
#include <sim/fault.h>
#include <machine/mem_file.h>
#include <sim/memory.h>
#include <machine/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>
#include <kernel/vfs.h>

namespace {

// The fixture registers this major for minors 0 to 255. Tests also use kMajor + 1 for extra
// registrations and kMajor + 2 for a node that must find no driver, so a new test should leave
// both free when it ends.
constexpr unsigned kMajor = 200;

// A small driver whose answers the tests set.
struct Driver {
  // Failed opens are not counted in opens, because t_open returns its error before the increment.
  int opens = 0, releases = 0;
  int open_result = 0;
  long ioctl_result = 0;
  unsigned int last_cmd = 0;
  unsigned long last_arg = 0;
  __poll_t poll_mask = 0;
} drv;

int t_open(struct inode* inode, struct file* f) {
  // The minor number itself is stored in the pointer, not an address, so a test can read back
  // which node was opened. Nothing may dereference it.
  f->private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(iminor(inode)));
  if (drv.open_result) return drv.open_result;
  ++drv.opens;
  return 0;
}
int t_release(struct inode*, struct file*) {
  return ++drv.releases, 0;
}
ssize_t t_read(struct file*, char __user* buf, size_t n, loff_t*) {
  // A read gives at most 5 bytes: a request for 100 returns 5, a request for 3 returns 3 ("hel").
  // copy_to_user returns the number of bytes it could not copy, so a partial copy also becomes
  // -EFAULT.
  size_t len = n < 5 ? n : 5;
  return copy_to_user(buf, "hello", len) ? -EFAULT : static_cast<ssize_t>(len);
}
ssize_t t_write(struct file*, const char __user*, size_t n, loff_t*) {
  // Accepts the whole count without touching the user buffer.
  return n;
}
__poll_t t_poll(struct file*, poll_table*) {
  return drv.poll_mask;
}
int t_mmap(struct file*, struct vm_area_struct* vma) {
  // Accepts exactly 8192 bytes, which gives the test one length that maps and another that the
  // driver refuses.
  return vma->vm_end - vma->vm_start == 8192 ? 0 : -EINVAL;
}
long t_ioctl(struct file*, unsigned int cmd, unsigned long arg) {
  drv.last_cmd = cmd;
  drv.last_arg = arg;
  return drv.ioctl_result;
}

const struct file_operations test_fops = {
    .read = t_read,
    .write = t_write,
    .poll = t_poll,
    .unlocked_ioctl = t_ioctl,
    .mmap = t_mmap,
    .open = t_open,
    .release = t_release,
};

// Fixture that runs each test as a fresh process with the driver registered and a node for its
// minor 3. Tests set the driver's answers through drv and then reach it by system calls on the
// node.
class CharDev : public testing::Test {
 protected:
  void SetUp() override {
    // drv is a global that outlives the fixture, so counts and answers from an earlier test would
    // otherwise carry over.
    drv = {};
    ASSERT_EQ(__register_chrdev(kMajor, 0, 256, "testchr", &test_fops), 0);
    ASSERT_EQ(sim::sys::mknod("/dev/testchr", S_IFCHR | 0600, MKDEV(kMajor, 3)), 0);
  }
  void TearDown() override {
    // Descriptors a test left open are closed first, while the driver is still registered.
    sim::vfs::close_all_fds(proc);
    sim::sys::unlink("/dev/testchr");
    __unregister_chrdev(kMajor, 0, 256, "testchr");
  }
  // Declaration order matters: proc must exist before the scope that makes it current and before
  // the buffer that is mapped into it.
  task_struct* proc = sim::create_process("bkp-agent");
  sim::CurrentScope as{proc};
  sim::UserBuffer buf{proc, 4096};
  sim::fault::Scope faults;
};

TEST(DeviceNumbers, SplitAtTwentyBits) {
  // The minor fills the low 20 bits, so major 120 with minor 0 is 120 * 1048576 = 125829120.
  EXPECT_EQ(MKDEV(120, 0), 120u << 20);
  EXPECT_EQ(MAJOR(MKDEV(121, 255)), 121u);
  EXPECT_EQ(MINOR(MKDEV(121, 255)), 255u);
  EXPECT_EQ(MINOR(MKDEV(8, 0xFFFFF)), 0xFFFFFu);
}

TEST_F(CharDev, NodeReachesTheDriversOperations) {
  int fd = sim::sys::open("/dev/testchr", O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(drv.opens, 1);
  struct file* f = fget(fd);
  EXPECT_EQ(f->private_data, reinterpret_cast<void*>(3));  // open saw minor 3
  // Balances the fget above. A reference kept here would hold the file open and the release
  // expected after munmap would not come.
  fput(f);

  EXPECT_EQ(sim::sys::read(fd, buf.data(), 100), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 5), "hello");
  EXPECT_EQ(sim::sys::write(fd, buf.data(), 42), 42);

  struct pollfd p = {fd, POLLIN | POLLOUT, 0};
  // With a timeout of 0 poll returns at once, and a driver mask of 0 means no descriptor is ready.
  EXPECT_EQ(sim::sys::poll(&p, 1, 0), 0);
  EXPECT_EQ(p.revents, 0);
  drv.poll_mask = POLLIN;
  EXPECT_EQ(sim::sys::poll(&p, 1, 0), 1);
  // POLLOUT was requested too, but revents carries just what the driver reported.
  EXPECT_EQ(p.revents, POLLIN);

  void* map = sim::sys::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(sim::sys::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sim::sys::close(fd), 0);
  EXPECT_EQ(drv.releases, 0);  // the mapping still holds the file
  EXPECT_EQ(sim::sys::munmap(map, 8192), 0);
  EXPECT_EQ(drv.releases, 1);
  // The first close freed the descriptor at once, although the file itself lived on until munmap.
  EXPECT_EQ(sim::sys::close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(CharDev, IoctlResultsReachTheCallerAsLibcGivesThem) {
  int fd = sim::sys::open("/dev/testchr", O_RDWR);
  ASSERT_GE(fd, 0);
  // Each case pairs what the driver returns with what the caller sees: zero and positive values
  // pass through, and a negative one becomes -1 with its magnitude in errno, so -255 gives -1 and
  // errno 255. ENOIOCTLCMD is a kernel-internal code and must arrive as ENOTTY.
  struct Case {
    long handler;
    int result, error;
  } cases[] = {{0, 0, 0},
               {1, 1, 0},
               {255, 255, 0},
               {-1, -1, 1},
               {-255, -1, 255},
               {-ENOIOCTLCMD, -1, ENOTTY}};
  for (Case c : cases) {
    drv.ioctl_result = c.handler;
    // A successful call leaves errno alone, so a value from the previous case would spoil the
    // check for 0.
    errno = 0;
    EXPECT_EQ(sim::sys::ioctl(fd, 0x40042A23UL, buf.data()), c.result) << c.handler;
    EXPECT_EQ(errno, c.error) << c.handler;
  }
  EXPECT_EQ(drv.last_cmd, 0x40042A23u);
  // The pointer must reach the driver as the plain user address, unchanged.
  EXPECT_EQ(drv.last_arg, buf.addr());
  EXPECT_EQ(sim::sys::ioctl(fd + 1, 0, 0UL), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(CharDev, RangesAreExclusive) {
  // The fixture holds minors 0 to 255, so even a single minor at the very end of that range
  // overlaps.
  EXPECT_EQ(__register_chrdev(kMajor, 255, 1, "late", &test_fops), -EBUSY);
  EXPECT_EQ(register_chrdev(kMajor, "again", &test_fops), -EBUSY);
  EXPECT_EQ(__register_chrdev(kMajor + 1, 0, 1, "other", &test_fops), 0);
  // Major 0 asks for a free major, and the return value is then that number instead of 0. It is
  // needed later to unregister.
  int dynamic = register_chrdev(0, "dynamic", &test_fops);
  EXPECT_GT(dynamic, 0);
  EXPECT_NE(register_chrdev(0, "dynamic2", &test_fops), dynamic);
  unregister_chrdev(dynamic, "dynamic");
  __unregister_chrdev(kMajor + 1, 0, 1, "other");
  // The fault matches the first registration named "faulty". The identical call after it must
  // succeed, which shows that the failed one left no claim on the range.
  sim::fault::fail_nth("register_chrdev", 1, "faulty");
  EXPECT_LT(__register_chrdev(kMajor + 1, 0, 1, "faulty", &test_fops), 0);
  EXPECT_EQ(__register_chrdev(kMajor + 1, 0, 1, "faulty", &test_fops), 0);
  __unregister_chrdev(kMajor + 1, 0, 1, "faulty");
}

TEST_F(CharDev, OpensThatFindNoDriverOrFail) {
  // Making a node needs no driver. The number is looked up at open, which is where ENXIO appears.
  ASSERT_EQ(sim::sys::mknod("/dev/nodriver", S_IFCHR | 0600, MKDEV(kMajor + 2, 0)), 0);
  EXPECT_EQ(sim::sys::mknod("/dev/nodriver", S_IFCHR | 0600, MKDEV(kMajor + 2, 0)), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(sim::sys::open("/dev/nodriver", O_RDWR), -1);
  EXPECT_EQ(errno, ENXIO);
  sim::sys::unlink("/dev/nodriver");

  drv.open_result = -EACCES;
  EXPECT_EQ(sim::sys::open("/dev/testchr", O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(drv.releases, 0);  // a failed open is never released
  drv.open_result = 0;

  // The node stays in place while its driver goes, so the next open fails at the driver lookup and
  // not at the path.
  __unregister_chrdev(kMajor, 0, 256, "testchr");
  EXPECT_EQ(sim::sys::open("/dev/testchr", O_RDWR), -1);
  EXPECT_EQ(errno, ENXIO);
  // Registers the range again so that TearDown has something to unregister.
  EXPECT_EQ(__register_chrdev(kMajor, 0, 256, "testchr", &test_fops), 0);
  EXPECT_EQ(sim::sys::open("/no/such/host/path", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CharDev, BlockNodesOpenThroughTheBlockLayersHook) {
  ASSERT_EQ(sim::sys::mknod("/dev/blk", S_IFBLK | 0600, MKDEV(121, 1)), 0);
  EXPECT_EQ(sim::sys::open("/dev/blk", O_RDONLY), -1);
  EXPECT_EQ(errno, ENXIO);
  sim::MemFile disk("disk");
  disk.set_contents({'d', 'a', 't', 'a'});
  kernel_dev_t asked = 0;
  // The opener captures disk and asked by reference, so it must be removed before this test
  // returns and they go out of scope.
  sim::vfs::set_block_device_opener([&](kernel_dev_t dev, unsigned int flags) -> struct file* {
    asked = dev;
    // An error travels inside the returned pointer, and open turns it into errno: ENODEV for minor
    // 2 below, in place of the ENXIO seen with no opener set.
    return dev == MKDEV(121, 1) ? disk.open(flags) : (struct file*)ERR_PTR(-ENODEV);
  });
  int fd = sim::sys::open("/dev/blk", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(asked, MKDEV(121, 1));
  // The disk holds 4 bytes, so 16 requested from offset 1 yield the remaining 3.
  EXPECT_EQ(sim::sys::pread(fd, buf.data(), 16, 1), 3);
  EXPECT_EQ(std::memcmp(buf.data(), "ata", 3), 0);
  EXPECT_EQ(sim::sys::write(fd, buf.data(), 1), -1);  // opened read-only
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(sim::sys::mknod("/dev/blk2", S_IFBLK | 0600, MKDEV(121, 2)), 0);
  EXPECT_EQ(sim::sys::open("/dev/blk2", O_RDONLY), -1);
  EXPECT_EQ(errno, ENODEV);
  sim::vfs::set_block_device_opener(nullptr);
  sim::sys::unlink("/dev/blk");
  sim::sys::unlink("/dev/blk2");
}

TEST_F(CharDev, DescriptorCallsOnAnInstalledFile) {
  sim::MemFile m("installed");
  int fd = sim::sys::install(m.open());
  ASSERT_GE(fd, 0);
  std::memcpy(buf.data(), "abcdef", 6);
  EXPECT_EQ(sim::sys::write(fd, buf.data(), 6), 6);
  // The write left the position at 6. Going back to 2 leaves 4 bytes to read, and the read after
  // that is at the end and returns 0.
  EXPECT_EQ(sim::sys::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(sim::sys::read(fd, buf.data() + 100, 10), 4);
  EXPECT_EQ(std::memcmp(buf.data() + 100, "cdef", 4), 0);
  EXPECT_EQ(sim::sys::read(fd, buf.data() + 100, 10), 0);
  // Two bytes at offset 10 stretch the 6-byte file to 12, which gives the pread below 12 bytes to
  // ask for.
  EXPECT_EQ(sim::sys::pwrite(fd, buf.data(), 2, 10), 2);
  EXPECT_EQ(m.size(), 12);
  EXPECT_EQ(sim::sys::fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 2), 0);
  EXPECT_EQ(m.contents()[0], 0);
  EXPECT_EQ(sim::sys::pread(fd, buf.data() + 4090, 12, 0), 6);  // up to the end of the mapping
  // Here not one byte can be copied, so the call fails instead of returning a short count.
  EXPECT_EQ(sim::sys::pread(fd, buf.data() + 4096, 12, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(sim::sys::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(sim::sys::ioctl(fd, 1, 0UL), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST_F(CharDev, ReturnToUserSpaceTakesPendingSignals) {
  int fd = sim::sys::open("/dev/testchr", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sim::send_signal(current, SIGUSR1));
  EXPECT_TRUE(signal_pending(current));
  // The driver's answer is still returned. The signal is taken on the way back to user space, not
  // by the driver.
  EXPECT_EQ(sim::sys::ioctl(fd, 1, 0UL), 0);
  EXPECT_FALSE(signal_pending(current));
  ASSERT_TRUE(sim::send_signal(current, SIGUSR1));
  EXPECT_EQ(sim::sys::read(-1, buf.data(), 1), -1);  // failed calls return to user space too
  EXPECT_FALSE(signal_pending(current));
}

}  // namespace

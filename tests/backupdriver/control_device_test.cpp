// The control device as an agent sees it: a node opened, read, polled and closed through system
// calls, with the module loaded and unloaded as insmod and rmmod do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <backupdriver/cow.h>
#include <backupdriver/vskdriver.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <machine/syscalls.h>
#include <sim/log.h>
#include <sim/module.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "support/driver_log.h"

namespace {

constexpr const char* kNode = "/dev/vskdriver";

// Members are built before SetUp runs, so the module load and the node creation already happen
// with the agent as current task. A test must close each descriptor it opens, because TearDown
// expects the unload to succeed and an open descriptor makes it return -EBUSY.
class ControlDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim::insmod("vskdriver"), 0);
    ASSERT_EQ(sim::sys::mknod(kNode, S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 0)), 0);
    // Drops what loading logged, so tests that count messages or expect an empty log see just
    // their own calls.
    sim::log::clear();
  }
  void TearDown() override {
    sim::sys::unlink(kNode);
    // Doubles as a leak check: a descriptor left open by the test body makes this fail.
    EXPECT_EQ(sim::rmmod("vskdriver"), 0);
  }

  int open_ctl() { return sim::sys::open(kNode, O_RDWR); }

  task_struct* agent_ = sim::create_process("bkp-agent");
  // Declared after agent_ because it is initialised from it; members are built in declaration
  // order.
  sim::CurrentScope as_agent_{agent_};
};

TEST_F(ControlDevice, UsersCountOpenDescriptors) {
  int a = open_ctl();
  int b = open_ctl();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(atomic_read(&users), 2);
  EXPECT_EQ(sim::sys::close(a), 0);
  EXPECT_EQ(atomic_read(&users), 1);
  EXPECT_EQ(sim::sys::close(b), 0);
  EXPECT_EQ(atomic_read(&users), 0);
}

// Every minor has the same operations.
TEST_F(ControlDevice, AnyMinorReachesTheDispatcher) {
  // The fixture's node has minor 0, so this takes a second node with a distant minor on the same
  // major.
  ASSERT_EQ(sim::sys::mknod("/dev/vskdriver255", S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 255)), 0);
  int fd = sim::sys::open("/dev/vskdriver255", O_RDWR);
  ASSERT_GE(fd, 0);
  sim::UserBuffer vi(agent_, sizeof(struct version_info));
  EXPECT_EQ(sim::sys::ioctl(fd, IOCTL_GET_VERSION, vi.addr()), 0);
  EXPECT_EQ(vi.data()[0], 4);
  EXPECT_EQ(sim::sys::close(fd), 0);
  sim::sys::unlink("/dev/vskdriver255");
}

TEST_F(ControlDevice, ReadWritePollAndMmapDoNothing) {
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  sim::UserBuffer buf(agent_, 4096);
  // A result of 0 alone would not show that the buffer was left untouched; the pattern does.
  std::memset(buf.data(), 0x77, buf.size());
  EXPECT_EQ(sim::sys::read(fd, buf.data(), buf.size()), 0);
  EXPECT_EQ(buf.data()[0], 0x77);
  EXPECT_EQ(sim::sys::write(fd, buf.data(), buf.size()), 0);

  // revents starts with every bit set, so reading 0 afterwards proves that poll wrote it.
  struct pollfd p = {fd, POLLIN | POLLOUT | POLLPRI, static_cast<short>(0xFFFF)};
  EXPECT_EQ(sim::sys::poll(&p, 1, 0), 0);
  EXPECT_EQ(p.revents, 0);

  void* area = sim::sys::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(area, MAP_FAILED);
  // The mapping call succeeds, yet not even the first byte of the area is mapped for the agent.
  EXPECT_EQ(sim::user_mapped_prefix(agent_, area, 4096), 0u);  // nothing behind it
  EXPECT_EQ(sim::sys::munmap(area, 4096), 0);
  EXPECT_EQ(sim::sys::close(fd), 0);
  EXPECT_TRUE(testing_support::driver_log().empty());
}

// Results reach the agent as libc reports them: -1 gives error number 1, -255 gives 255.
TEST_F(ControlDevice, NegativeResultsBecomeErrorNumbers) {
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  // Cleared before each call, so a value left by an earlier failure cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(sim::sys::ioctl(fd, 0x40042A18UL, 0UL), -1);
  EXPECT_EQ(errno, 1);
  errno = 0;
  EXPECT_EQ(sim::sys::ioctl(fd, IOCTL_START_VSK, 0UL), -1);
  EXPECT_EQ(errno, 255);
  EXPECT_EQ(sim::sys::close(fd), 0);
}

// An open descriptor pins the module; unload waits for its close.
TEST_F(ControlDevice, OpenDescriptorHoldsTheModule) {
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  // rmmod returns the negative error directly, unlike the system calls, which return -1 and set
  // errno.
  EXPECT_EQ(sim::rmmod("vskdriver"), -EBUSY);
  EXPECT_EQ(sim::log::count("vsk: INFO: driver unloaded.\n"), 0u);
  EXPECT_EQ(sim::sys::close(fd), 0);
}

// After the Unload command the device stays registered and keeps answering.
TEST_F(ControlDevice, UnloadCommandKeepsTheDevice) {
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sim::sys::ioctl(fd, IOCTL_UNLOAD, 0UL), 0);
  // Repeating the command succeeds and logs again, hence two messages below.
  EXPECT_EQ(sim::sys::ioctl(fd, IOCTL_UNLOAD, 0UL), 0);
  EXPECT_EQ(sim::log::count("vsk: INFO: vsk driver has been shutdown.\n"), 2u);
  sim::UserBuffer vi(agent_, sizeof(struct version_info));
  EXPECT_EQ(sim::sys::ioctl(fd, IOCTL_GET_VERSION, vi.addr()), 0);
  EXPECT_EQ(sim::sys::close(fd), 0);
  // Checks a fresh open too, since the earlier descriptor predates the command.
  int again = open_ctl();
  EXPECT_GE(again, 0);
  EXPECT_EQ(sim::sys::close(again), 0);
}

}  // namespace

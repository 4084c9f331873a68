// Module load and unload, and the command dispatcher, called as the kernel calls them.
#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <backupdriver/cow.h>
#include <backupdriver/mrf.h>
#include <backupdriver/vskdriver.h>
#include <linux/sched.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "support/driver_log.h"

namespace {

using Lines = testing_support::LogLines;
using testing_support::driver_log;

// Log lines the driver prints, as pairs of log level and exact text including the newline. The
// tests compare them whole, so a changed word, level or version number breaks them. The version in
// this line is the same 4, 6, 530 and 209 that GetVersionWritesAWholeVersionInfo expects, so both
// change together.
const std::pair<int, std::string> kLoaded{
    6, "vsk: INFO: vsk driver loaded: 4.6.530 209, NR_CPUS: 8192\n"};
const std::pair<int, std::string> kShutdown{6, "vsk: INFO: vsk driver has been shutdown.\n"};
const std::pair<int, std::string> kUnloaded{6, "vsk: INFO: driver unloaded.\n"};
const std::pair<int, std::string> kNotFound{3, "vsk: ERROR: ioctl command not found.\n"};

// A result of 0 still counts as an existing cache; only a negative one means there is none of that
// name.
bool cache_exists(const std::string& name) {
  return sim::memory::cache_live(name) >= 0;
}

// Tests here load and unload the module themselves, so the log is emptied first and the load
// messages are part of what they check.
class ModuleLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::log::clear();
  }

  sim::fault::Scope faults_;
};

TEST_F(ModuleLifecycle, LoadCreatesCachesAndExitRemovesThem) {
  ASSERT_EQ(vsk_init(), 0);
  EXPECT_EQ(driver_log(), Lines{kLoaded});
  ASSERT_TRUE(cache_exists("bkp_record_cache"));
  EXPECT_TRUE(cache_exists("qv_extent_node"));
  // The loop checks nothing if the name is missing from the list, which is why the cache's
  // existence is asserted before it.
  for (auto& c : sim::memory::slabinfo())
    if (c.name == "bkp_record_cache") {
      EXPECT_EQ(c.object_size, sizeof(struct change_record));
      EXPECT_TRUE(c.flags & SLAB_HWCACHE_ALIGN);
    }
  EXPECT_EQ(atomic_read(&shutdown_requested), 0);
  EXPECT_EQ(atomic_read(&users), 0);
  EXPECT_NE(mrf_hash, nullptr);

  vsk_exit();
  EXPECT_EQ(mrf_hash, nullptr);
  EXPECT_EQ(driver_log(), (Lines{kLoaded, kShutdown, kUnloaded}));
  EXPECT_FALSE(cache_exists("bkp_record_cache"));
  EXPECT_FALSE(cache_exists("qv_extent_node"));
}

// Each allocation or registration of the load, failed: the messages, the result, and what is
// left (a missing record cache alone does not fail the load; the rest unwind what was made).
TEST_F(ModuleLifecycle, LoadFailures) {
  // The line that ends most failed loads. The extent cache case expects its own two messages and
  // not this one.
  const Lines kTail{{3, "vsk: ERROR: vsk_init: something failed!\n"}};
  struct Case {
    const char* name;
    // Sets up the fault for one case. It runs right before vsk_init, so the fault counts and
    // matches calls made by the load itself.
    std::function<void()> arm;
    int result;
    Lines log;
  } cases[] = {
      {"record cache", [] { sim::fault::fail_every("kmem_cache_create", "bkp_record_cache"); }, 0,
       {{3, "vsk: ERROR: Could not create bkp record cache.\n"}, kLoaded}},
      {"registration", [] { sim::fault::fail_every("register_chrdev", VSK_CTL_NAME); }, -1,
       {{3, "vsk: ERROR: Could not register char device.\n"}, kTail[0]}},
      // The table is the load's only kmalloc, made before the record cache.
      {"mrf table", [] { sim::fault::fail_nth("kmalloc", 1); }, -1,
       {{3, "vsk: ERROR: Could not initialize mrf hash!\n"}, kTail[0]}},
      {"extent cache", [] { sim::fault::fail_every("kmem_cache_create", "qv_extent_node"); }, -1,
       {{3, "vsk: ERROR: Failed to create extent_node slab!\n"},
        {3, "vsk: ERROR: Failed to initialize spbm slabs!\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::log::clear();
    // Clearing has to come before arm(), or the previous case's fault would still be active: a
    // failing register_chrdev, for example, would carry over into the mrf table case.
    sim::fault::clear();
    c.arm();
    EXPECT_EQ(vsk_init(), c.result);
    EXPECT_EQ(driver_log(), c.log);
    // Holds for the case that loads successfully too, since there the creation of the record cache
    // is what failed.
    EXPECT_EQ(record_cache, nullptr);
    // Only a successful load is followed by vsk_exit. A failed one must have released everything
    // by itself, which the checks below confirm for both paths.
    if (c.result == 0) {
      vsk_exit();
      EXPECT_EQ(driver_log().back(), kUnloaded);
    }
    EXPECT_EQ(mrf_hash, nullptr);
    EXPECT_FALSE(cache_exists("bkp_record_cache"));
    EXPECT_FALSE(cache_exists("qv_extent_node"));
  }
}

// The Unload command, then module exit: the sequence runs twice, the second time finding
// nothing left to release.
TEST_F(ModuleLifecycle, UnloadCommandThenExit) {
  ASSERT_EQ(vsk_init(), 0);
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_UNLOAD, 0), 0);
  EXPECT_EQ(atomic_read(&shutdown_requested), 1);
  EXPECT_FALSE(cache_exists("qv_extent_node"));
  EXPECT_EQ(mrf_hash, nullptr);
  // Unload releases the mrf table and the extent cache but keeps the record cache, which goes only
  // at module exit.
  EXPECT_TRUE(cache_exists("bkp_record_cache"));
  EXPECT_EQ(driver_log(), (Lines{kLoaded, kShutdown}));

  vsk_exit();
  EXPECT_EQ(driver_log(), (Lines{kLoaded, kShutdown, kShutdown, kUnloaded}));
  EXPECT_EQ(atomic_read(&shutdown_requested), 1);
}

// A loaded module and an agent process whose user memory the commands use.
class Dispatcher : public ::testing::Test {
 protected:
  // The log is cleared after the load, so each test sees only the messages of its own commands.
  void SetUp() override {
    ASSERT_EQ(vsk_init(), 0);
    sim::log::clear();
  }
  void TearDown() override { vsk_exit(); }

  // Issues a command with the agent as the current task, because the user addresses passed in
  // belong to the agent's memory.
  long ioctl(unsigned int code, unsigned long arg) {
    sim::CurrentScope as(agent_);
    return cow_ioctl_unlocked(nullptr, code, arg);
  }

  sim::fault::Scope faults_;
  task_struct* agent_ = sim::create_process("bkp-agent");
};

TEST_F(Dispatcher, UnknownCodesAreRefused) {
  // Matching takes the whole code, not just the command number: 0x20 is refused when the size
  // field says 32 instead of the 8 that GetVersion declares.
  const unsigned int codes[] = {
      0x40042A18U,                            // number 0x18 has no command
      VSK_IOC(VSK_IOC_WRITE, '*', 0x20, 32),  // GetVersion declaring its real size
      VSK_IOC(VSK_IOC_WRITE, '*', 0x23, 8),   // Unload with another size
      VSK_IOC(2U, '*', 0x15, 12616),          // StartVSK in the read direction
      VSK_IOC(VSK_IOC_WRITE, 'V', 0x20, 8),   // GetVersion's number under another type
      0U,
      0xFFFFFFFFU,
  };
  sim::UserBuffer buf(agent_, 4096);
  std::memset(buf.data(), 0x5A, buf.size());
  for (unsigned int code : codes) {
    SCOPED_TRACE(code);
    sim::log::clear();
    EXPECT_EQ(ioctl(code, buf.addr()), -1);
    EXPECT_EQ(driver_log(), Lines{kNotFound});
  }
  for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf.data()[i], 0x5A) << i;
  // The Unload number with a wrong size must not have started a shutdown.
  EXPECT_EQ(atomic_read(&shutdown_requested), 0);
}

TEST_F(Dispatcher, RetiredStartDoesNotReadTheRecord) {
  sim::UserBuffer buf(agent_, sizeof(struct snap_shot_request));
  std::memset(buf.data(), 0x33, buf.size());
  // Counting starts here so that the zero copy counts below cover just the two retired commands.
  sim::fault::reset_counts();
  EXPECT_EQ(ioctl(IOCTL_START_VSK, buf.addr()), -255);
  EXPECT_EQ(ioctl(IOCTL_START_VSK, 0x10), -255);  // nothing mapped there: still not read
  EXPECT_EQ(sim::fault::calls("copy_from_user"), 0u);
  EXPECT_EQ(sim::fault::calls("copy_to_user"), 0u);
  for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf.data()[i], 0x33) << i;
  const std::pair<int, std::string> retired{
      3,
      "vsk: ERROR: The velsnap or bkp-agent making this snapshot request is out of date. Please "
      "update to the latest version.\n"};
  EXPECT_EQ(driver_log(), (Lines{retired, retired}));
}

TEST_F(Dispatcher, GetVersionWritesAWholeVersionInfo) {
  sim::UserBuffer buf(agent_, 64);
  // The filler shows where the driver's write ends: the bytes after the struct must still be 0xEE.
  std::memset(buf.data(), 0xEE, buf.size());
  EXPECT_EQ(ioctl(IOCTL_GET_VERSION, buf.addr()), 0);
  struct version_info vi;
  std::memcpy(&vi, buf.data(), sizeof vi);
  EXPECT_EQ(vi.major, 4u);
  EXPECT_EQ(vi.minor, 6u);
  EXPECT_EQ(vi.maint, 530u);
  EXPECT_EQ(vi.build, 209u);
  for (std::size_t i = sizeof vi; i < buf.size(); ++i) ASSERT_EQ(buf.data()[i], 0xEE) << i;
  EXPECT_EQ(driver_log(), Lines{});
}

// Room for the 8 bytes the code declares is not enough.
TEST_F(Dispatcher, GetVersionIntoTooSmallAMapping) {
  sim::UserBuffer page(agent_, 4096);
  // Leaves 8 bytes before the end of the mapping. The driver copies the whole 32-byte struct, so
  // from offset 4088 of the 4096 bytes the last 24 would fall outside and the copy fails.
  unsigned long tail = page.addr() + page.size() - VSK_IOC_SIZE(IOCTL_GET_VERSION);
  EXPECT_EQ(ioctl(IOCTL_GET_VERSION, tail), -1);
  EXPECT_EQ(driver_log(), (Lines{{3, "vsk: ERROR: Could not copy version info to user space.\n"}}));

  sim::log::clear();
  // The same failure with a valid address, so the error path is also checked apart from the
  // mapping's size.
  sim::fault::fail_nth("copy_to_user", 1);
  EXPECT_EQ(ioctl(IOCTL_GET_VERSION, page.addr()), -1);
  EXPECT_EQ(driver_log(), (Lines{{3, "vsk: ERROR: Could not copy version info to user space.\n"}}));
}

}  // namespace

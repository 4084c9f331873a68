// The driver's sleeping locks under the lock-order validator: the order its own paths take them
// in is learned, and code that takes them the other way round is reported before it deadlocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <backupdriver/cow.h>
#include <linux/semaphore.h>
#include <sim/bugs.h>
#include <sim/lockdep.h>
#include <sim/log.h>
#include <sim/task.h>

namespace {

TEST(DriverLockOrder, UnloadTakesWorkLockBeforeTheSessionListAndTheInversionIsReported) {
  sim::log::clear();
  ASSERT_EQ(vsk_init(), 0);
  {
    sim::TaskThread unloader(sim::create_process("rmmod"), [] { vsk_exit(); });
  }
  ASSERT_TRUE(sim::lockdep::has_dependency("&workLock", "&session_list_lock"));
  EXPECT_TRUE(sim::take_bug_reports().empty());

  {
    sim::TaskThread wrong(sim::create_process("wrong"), [] {
      down(&session_list_lock);
      down(&workLock);
      up(&workLock);
      up(&session_list_lock);
    });
  }
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "lockdep");
  EXPECT_THAT(bugs[0].text, testing::HasSubstr("takes &workLock while holding &session_list_lock"));
  EXPECT_THAT(bugs[0].text,
              testing::HasSubstr("already recorded: &workLock -> &session_list_lock"));
}

}  // namespace

// The driver's locks under the lock validator: the order its own paths take them in is learned,
// code that takes them the other way round is reported before it deadlocks, and a helper called
// without the lock it needs is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <backupdriver/chunk.h>
#include <backupdriver/cow.h>
#include <backupdriver/session.h>
#include <linux/bio.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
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

// Each helper documented "Caller holds ..." is called with nothing held, then with each lock
// that satisfies it. Registry and lists are empty: the calls only look.
TEST(DriverLockAssertions, HelperCalledWithoutItsLockIsReported) {
  sema_init(&workLock, 1);
  sema_init(&session_list_lock, 1);
  struct cow_session cs = {};
  struct bio bio = {};
  LIST_HEAD(nodes);
  struct sp_bitmap* spbm = nullptr;
  ASSERT_EQ(init_spbm(&spbm, 64), 0);
  struct page* spare = nullptr;

  struct Case {
    const char* helper;
    std::function<void()> call;
    const char* missing;  // named in the report
    std::vector<std::pair<std::function<void()>, std::function<void()>>> enough;
  };
  auto sem = [](struct semaphore* s) {
    return std::make_pair(std::function<void()>([s] { down(s); }),
                          std::function<void()>([s] { up(s); }));
  };
  unsigned long flags;
  auto spin =
      std::make_pair(std::function<void()>([&] { spin_lock_irqsave(&spbm->lock, flags); }),
                     std::function<void()>([&] { spin_unlock_irqrestore(&spbm->lock, flags); }));
  const Case cases[] = {
      {"get_cow_session_by_id",
       [] { get_cow_session_by_id(1); },
       "&workLock",
       {sem(&workLock), sem(&session_list_lock)}},
      {"get_cow_sessions",
       [&] { get_cow_sessions(&bio, &nodes); },
       "&session_list_lock",
       {sem(&session_list_lock)}},
      {"get_cts_session_cs", [&] { get_cts_session_cs(&cs); }, "&workLock", {sem(&workLock)}},
      {"get_cts_session_bio",
       [&] { get_cts_session_bio(&bio); },
       "&session_list_lock",
       {sem(&session_list_lock)}},
      {"stop_all_cts", [] { stop_all_cts(); }, "&workLock", {sem(&workLock)}},
      {"__spbm_set_bit", [&] { __spbm_set_bit(spbm, 0, 3, &spare); }, "&spbm->lock", {spin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    c.call();
    auto bugs = sim::take_bug_reports();
    ASSERT_EQ(bugs.size(), 1u);
    EXPECT_EQ(bugs[0].kind, "WARNING");
    EXPECT_THAT(bugs[0].text, testing::HasSubstr(c.missing));
    for (const auto& [take, give] : c.enough) {
      take();
      c.call();
      give();
      EXPECT_TRUE(sim::take_bug_reports().empty());
    }
  }
  free_spbm(spbm);
}

}  // namespace

// Change-tracking sessions: attached by snapshot sessions, started once, reused, rebound from a
// stale record, outliving the snapshot sessions, put in error and cleared, and stopped at unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <linux/sched.h>
#include <sim/syncpoint.h>
#include <sim/task.h>

#include "backupdriver/session_fixture.h"
#include "support/eventually.h"

namespace sessiontest {
namespace {

constexpr int kTracked = CHANGE_TRACKING | USER_SPACE_FILE;

std::vector<struct ct_session*> listed() {
  std::vector<struct ct_session*> out;
  struct ct_session* cts;
  list_for_each_entry(cts, &ct_list_head, list) out.push_back(cts);
  return out;
}

using CtsList = std::vector<struct ct_session*>;

class ChangeTracking : public SessionTest {
 public:
  // The listed session found for a write at `sector` of the disk.
  struct ct_session* found_for(sector_t sector) {
    struct bio* bio = request(REQ_OP_WRITE, sector);
    down(&session_list_lock);
    struct ct_session* cts = get_cts_session_bio(bio);
    up(&session_list_lock);
    bio_put(bio);
    return cts;
  }
  void unload_cts() {
    down(&workLock);
    stop_all_cts();
    up(&workLock);
  }
  std::string range(int partno) {
    return disabled(8, 0, disk_->start(partno), PartitionedDisk::kPartSectors);
  }
};

TEST_F(ChangeTracking, AttachedUnlinkedAndStartedOnce) {
  struct cow_session* first = make(1, kTracked);
  struct ct_session* cts = first->cts;
  ASSERT_NE(cts, nullptr);
  EXPECT_EQ(cts->dev, disk_->devt(1));
  EXPECT_EQ(cts->major, 8);
  EXPECT_EQ(cts->first_minor, 0);
  EXPECT_EQ(cts->start_sect, disk_->start(1));
  EXPECT_EQ(cts->nr_sects, PartitionedDisk::kPartSectors);
  EXPECT_EQ(cts->smrf, first->smrf);
  EXPECT_EQ(atomic_read(&first->smrf->count), 2);
  EXPECT_EQ(atomic_read(&cts->started), 0);
  EXPECT_EQ(atomic_read(&cts->mapped), 0);
  EXPECT_EQ(listed(), CtsList{}) << "not linked before a start";

  start(first, 1);
  EXPECT_EQ(listed(), CtsList{cts});
  EXPECT_EQ(atomic_read(&cts->started), 1);
  EXPECT_EQ(atomic_read(&cts->mapped), 1);
  EXPECT_EQ(atomic_read(&first->smrf->mapped), 2) << "the session's mapping and its own";
  stop(first);

  struct cow_session* second = make(1, kTracked);
  EXPECT_EQ(second->cts, cts) << "reused, not created again";
  start(second, 1);
  EXPECT_EQ(listed(), CtsList{cts}) << "linked once";
  EXPECT_EQ(atomic_read(&second->smrf->mapped), 2) << "no second mapping for the same range";

  // A snapshot session without change tracking on the range does not attach it.
  struct cow_session* plain = make(1);
  EXPECT_EQ(plain->cts, nullptr);
  release(plain);
}

// The snapshot session is released; the range stays tracked and the disk intercepted until
// unload, which gives back the mapping and the reference.
TEST_F(ChangeTracking, OutlivesItsSnapshotSessionUntilUnload) {
  struct cow_session* cs = make(1, kTracked);
  struct ct_session* cts = cs->cts;
  struct saved_mrf* smrf = cs->smrf;
  start(cs, 1);
  stop(cs);

  EXPECT_EQ(listed(), CtsList{cts});
  EXPECT_EQ(atomic_read(&cts->mapped), 1);
  EXPECT_EQ(atomic_read(&smrf->mapped), 1);
  EXPECT_EQ(atomic_read(&smrf->count), 1);
  EXPECT_EQ(disk_->queue_fn(), &intercept_fn);
  const sector_t first = disk_->start(1);
  const sector_t end = first + PartitionedDisk::kPartSectors;
  EXPECT_EQ(found_for(first), cts);
  EXPECT_EQ(found_for(end - 1), cts);
  EXPECT_EQ(found_for(end), nullptr);
  EXPECT_EQ(found_for(first - 1), nullptr);
  cts_set_error(cts);
  EXPECT_EQ(found_for(first), nullptr) << "a range in error is not recorded";
  cts_clear_error(cts);
  EXPECT_EQ(found_for(first), cts);

  sim::log::clear();
  unload_cts();
  EXPECT_EQ(listed(), CtsList{});
  EXPECT_EQ(disk_->queue_fn(), kDiskFn);
  EXPECT_EQ(find_smrf(disk_->disk()), nullptr);
  EXPECT_EQ(driver_log(), (LogLines{{INFO, "vsk: INFO: Stopping mapping (8,0).\n"},
                                    {INFO, "vsk: INFO: Flushing devices (8,0)->(15)\n"},
                                    {INFO, "vsk: INFO: Done flushing devices.\n"}}));
  unload_cts();
  EXPECT_EQ(driver_log().size(), 3u) << "a second unload finds nothing";
}

// Two ranges of one disk share its record: both mappings keep the disk intercepted after the
// snapshot sessions are gone; the disk's function comes back only with the last one.
TEST_F(ChangeTracking, ErrorCtsMarksEveryRangeAndStartsClearTheirOwn) {
  struct cow_session* a = make(1, kTracked);
  start(a, 1);
  struct cow_session* b = make(2, kTracked);
  start(b, 2);
  struct ct_session* cts_a = a->cts;
  struct ct_session* cts_b = b->cts;
  stop(a);
  stop(b);
  EXPECT_EQ(listed(), (CtsList{cts_a, cts_b}));
  EXPECT_EQ(cts_a->smrf, cts_b->smrf);
  EXPECT_EQ(atomic_read(&cts_a->smrf->mapped), 2);
  EXPECT_EQ(disk_->queue_fn(), &intercept_fn);

  sim::log::clear();
  EXPECT_EQ(any_cts_has_error(), 0);
  error_all_cts();
  const LogLines both{{INFO, range(1)}, {INFO, range(2)}};
  EXPECT_EQ(driver_log(), both);
  EXPECT_EQ(any_cts_has_error(), 1);
  EXPECT_EQ(found_for(disk_->start(2)), nullptr);
  sim::log::clear();
  error_all_cts();
  EXPECT_EQ(driver_log(), both) << "logged again, also when already in error";

  struct cow_session* again_a = make(1, kTracked);
  start(again_a, 1);
  EXPECT_EQ(atomic_read(&cts_a->missed_write), 0);
  EXPECT_EQ(atomic_read(&cts_b->missed_write), 1);
  EXPECT_EQ(any_cts_has_error(), 1);
  struct cow_session* untracked_b = make(2);
  start(untracked_b, 2);
  EXPECT_EQ(any_cts_has_error(), 1) << "a start without change tracking clears nothing";
  struct cow_session* again_b = make(2, kTracked);
  start(again_b, 3);
  EXPECT_EQ(any_cts_has_error(), 0);
  stop(again_a);
  stop(untracked_b);
  stop(again_b);

  sim::log::clear();
  unload_cts();
  EXPECT_EQ(disk_->queue_fn(), kDiskFn);
  auto log = driver_log();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       std::pair<int, std::string>{INFO, "vsk: INFO: Stopping mapping (8,0).\n"}),
            1)
      << "the first unset leaves the other range's mapping";
}

TEST_F(ChangeTracking, NothingListedNothingLogged) {
  error_all_cts();
  EXPECT_EQ(any_cts_has_error(), 0);
  clear_all_cts();
  cts_set_error(nullptr);
  cts_clear_error(nullptr);
  EXPECT_EQ(driver_log(), LogLines{});
}

// The last close marks the ranges of running snapshot sessions only, silently.
TEST_F(ChangeTracking, ClearAllCtsMarksRangesOfRunningSessions) {
  struct cow_session* gone = make(2, kTracked);
  start(gone, 2);
  struct ct_session* untouched = gone->cts;
  stop(gone);
  struct cow_session* running = make(1, kTracked);
  start(running, 1);
  struct cow_session* untracked = make(1);
  start(untracked, 3);
  sim::log::clear();
  clear_all_cts();
  EXPECT_EQ(atomic_read(&running->cts->missed_write), 1);
  EXPECT_EQ(atomic_read(&untouched->missed_write), 0);
  EXPECT_EQ(driver_log(), LogLines{});
  EXPECT_EQ(any_cts_has_error(), 1);
}

// Ranges may overlap (a whole disk and one of its partitions). A write belongs to the first
// listed range it falls in; when that one is in error the write is not recorded, and the walk
// does not go on to give it to the next range.
TEST_F(ChangeTracking, AWriteToARangeInErrorIsNotGivenToAnOverlappingRange) {
  struct cow_session* part = make(1, kTracked);
  start(part, 1);
  struct cow_session* whole = make(0, kTracked);
  start(whole, 2);
  ASSERT_EQ(listed(), (CtsList{part->cts, whole->cts}));
  const sector_t in_part = disk_->start(1) + 8;
  EXPECT_EQ(found_for(in_part), part->cts);
  EXPECT_EQ(found_for(8), whole->cts);
  cts_set_error(part->cts);
  EXPECT_EQ(found_for(in_part), nullptr) << "given to the whole disk's range";
  EXPECT_EQ(found_for(8), whole->cts);
}

// A change-tracking session whose snapshot session never started is reachable from nowhere
// else: it goes with that session, with its reference on the record.
TEST_F(ChangeTracking, NeverStartedGoesWithItsSnapshotSession) {
  auto before = sim::memory::snapshot();
  struct cow_session* cs = make(1, kTracked);
  ASSERT_NE(cs->cts, nullptr);
  release(cs);
  EXPECT_EQ(sim::memory::leaks_since(before), "");
  EXPECT_EQ(listed(), CtsList{});

  EXPECT_EQ(driver_log(), LogLines{});
}

// A second record for the disk gets into the table ahead of the one the range's change tracking
// holds; the next tracked session on the range finds the change tracking with a stale record.
class StaleRecord : public ChangeTracking {
 public:
  void SetUp() override {
    ChangeTracking::SetUp();
    struct cow_session* old_holder = make(1, kTracked);
    newer_ = make(1);  // a private record, made while the first is not yet mapped
    old_ = old_holder->smrf;
    cts_ = old_holder->cts;
    ASSERT_NE(newer_->smrf, old_);
    start(old_holder, 1);
    stop(old_holder);
    start(newer_, 2);  // maps its own record: the table finds it first from now on
    ASSERT_EQ(find_smrf(disk_->disk()), newer_->smrf);
    sim::log::clear();
    rebound_ = make(1, kTracked);
  }

  struct cow_session* newer_ = nullptr;
  struct cow_session* rebound_ = nullptr;
  struct saved_mrf* old_ = nullptr;
  struct ct_session* cts_ = nullptr;
};

TEST_F(StaleRecord, IsUnmappedDroppedAndTheRangePutInError) {
  EXPECT_EQ(rebound_->cts, cts_);
  EXPECT_EQ(driver_log(),
            (LogLines{{INFO, "vsk: INFO: Found old chage tracking with stale smrf!\n"},
                      {INFO, "vsk: INFO: Attempting to unmapp stale smrf!\n"},
                      {INFO, "vsk: INFO: Stopping mapping (8,0).\n"},
                      {INFO,
                       "vsk: INFO: Not resetting mapping because mapping has changed on device "
                       "(8,0)!\n"},
                      {INFO, "vsk: INFO: Flushing devices (8,0)->(15)\n"},
                      {INFO, "vsk: INFO: Done flushing devices.\n"},
                      {INFO, range(1)}}));
  // The old record lost its last mapping and reference (the leak check at the end shows it
  // was freed); the change tracking now holds the table's record, with no mapping yet.
  EXPECT_EQ(cts_->smrf, newer_->smrf);
  EXPECT_EQ(atomic_read(&newer_->smrf->count), 3);
  EXPECT_EQ(atomic_read(&cts_->mapped), 0);
  EXPECT_EQ(atomic_read(&cts_->missed_write), 1);
  EXPECT_EQ(listed(), CtsList{cts_}) << "stays linked and started";

  int mapped = atomic_read(&newer_->smrf->mapped);
  start(rebound_, 3);
  EXPECT_EQ(atomic_read(&cts_->mapped), 1);
  EXPECT_EQ(atomic_read(&newer_->smrf->mapped), mapped + 2) << "the session's and its own";
  EXPECT_EQ(atomic_read(&cts_->missed_write), 0);
}

// The rebind drops the stale record's mapping without ending the interception that a running
// session holds through the table's record, and that record finds the disk's own function.
TEST_F(StaleRecord, KeepsTheRunningSessionsInterception) {
  EXPECT_EQ(disk_->queue_fn(), intercept_fn);
  EXPECT_EQ(get_mrf_fn(disk_->disk()), kDiskFn);
  start(rebound_, 3);
  stop(newer_);
  EXPECT_EQ(disk_->queue_fn(), intercept_fn) << "the rebound session and its tracking hold it";
  EXPECT_EQ(get_mrf_fn(disk_->disk()), kDiskFn);
}

// Rebound but never mapped again: unload must not drop a mapping it does not hold.
TEST_F(StaleRecord, UnloadDropsNoMappingItDoesNotHold) {
  release(rebound_);
  ASSERT_EQ(listed(), CtsList{cts_});
  int mapped = atomic_read(&newer_->smrf->mapped);
  sim::log::clear();
  unload_cts();
  EXPECT_EQ(atomic_read(&newer_->smrf->mapped), mapped) << "the running session's mapping";
  EXPECT_EQ(driver_log(), LogLines{});
  EXPECT_EQ(atomic_read(&newer_->smrf->count), 1);
}

// The unlocked readers of the list and unload's unlinking are kept apart by session_list_lock:
// each waits while another thread holds it.
TEST_F(ChangeTracking, WalksAndUnloadWaitForTheListLock) {
  struct cow_session* cs = make(1, kTracked);
  start(cs, 1);
  struct ct_session* cts = cs->cts;
  stop(cs);
  sim::log::clear();

  struct {
    const char* name;
    std::function<void()> run;
    std::function<void()> check_after;
  } cases[] = {
      {"error_all_cts", [] { error_all_cts(); },
       [&] {
         EXPECT_EQ(driver_log(), (LogLines{{INFO, range(1)}}));
       }},
      {"any_cts_has_error", [] { EXPECT_EQ(any_cts_has_error(), 1); }, [] {}},
      {"stop_all_cts", [this] { unload_cts(); }, [] { EXPECT_EQ(listed(), CtsList{}); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    down(&session_list_lock);
    sim::TaskThread other(sim::create_process("bkp-agent"), c.run);
    EXPECT_TRUE(testutil::eventually([] { return has_waiter(&session_list_lock); }));
    EXPECT_EQ(listed(), CtsList{cts}) << "nothing unlinked while the lock is held";
    EXPECT_EQ(driver_log(), LogLines{}) << "nothing walked while the lock is held";
    up(&session_list_lock);
    other.join();
    c.check_after();
    sim::log::clear();
  }
}

// The last close walks the registry while a command from a new open stops a session: the stop
// waits until the walk is done, so the walk never reaches a released session.
TEST_F(ChangeTracking, LastCloseWalkHoldsTheRegistryAgainstAStop) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  struct cow_session* cs = make(1, kTracked);
  start(cs, 1);
  struct ct_session* cts = cs->cts;
  sim::sync::Scope sync;
  sim::sync::pause("clear_all_cts:walk");
  sim::TaskThread last_close(sim::create_process("bkp-agent"), [] { clear_all_cts(); });
  ASSERT_TRUE(sim::sync::wait_paused("clear_all_cts:walk"));

  std::atomic<bool> stopped{false};
  sim::TaskThread stopper(sim::create_process("bkp-agent"), [&] {
    stop(cs);
    stopped = true;
  });
  EXPECT_TRUE(
      testutil::eventually([&] { return stopped.load() || has_waiter(&session_list_lock); }));
  EXPECT_FALSE(stopped.load()) << "the session was released under the walk";
  sim::sync::resume("clear_all_cts:walk");
  last_close.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(atomic_read(&cts->missed_write), 1) << "the walk reached the running session";
}

}  // namespace
}  // namespace sessiontest

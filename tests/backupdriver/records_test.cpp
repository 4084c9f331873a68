// Change records: what a write becomes, the queue, its two deliveries and their releases, the
// last close and unload.
#include "backupdriver/records_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <backupdriver/clone.h>
#include <machine/blkdev_node.h>
#include <sim/bugs.h>
#include <sim/clock.h>
#include <sim/syncpoint.h>

#include "machine/user_io.h"
#include "support/eventually.h"

namespace {

using namespace recordstest;

TEST_F(Records, WhatAWriteIsRecordedAs) {
  struct ct_session* part1 = track(1);
  struct ct_session* wide_minor = track(2, MKDEV(8u, 70000u));
  blocktest::TestDisk snapshot("vsk3", 121, 3, 1, 8192);
  struct {
    const char* what;
    struct ct_session* cts;
    sector_t sector;
    unsigned int bytes;
    int virt;
    Rec expected;
  } cases[] = {
      {"4 KiB into (8,1)", part1, 2056, 4096, 0, {8, 1, 8, 8}},
      {"700 bytes round up", part1, 2048, 700, 0, {8, 1, 0, 2}},
      {"one byte", part1, 3000, 1, 0, {8, 1, 952, 1}},
      {"whole sectors stay whole", part1, 4095, 1024, 0, {8, 1, 2047, 2}},
      {"the minor of dev, not of the disk", wide_minor, 4096, 512, 0, {8, 70000, 0, 1}},
      {"snapshot device: its disk, its sectors", part1, 2056, 4096, 1, {121, 3, 2056, 8}},
  };
  std::vector<Rec> expected;
  for (auto& c : cases) {
    write(c.cts, c.sector, c.bytes, c.virt ? snapshot.disk() : nullptr, c.virt);
    expected.push_back(c.expected);
  }
  EXPECT_EQ(queued(), expected);
  EXPECT_EQ(atomic_read(&record_list_lenght), (int)std::size(cases));
  int i = 0;
  struct change_record* rc;
  list_for_each_entry(rc, &record_list, list) EXPECT_EQ(rc->cts, cases[i++].cts) << cases[i].what;
  EXPECT_EQ(driver_log(), Lines{});
}

// The first format keeps the low 16 bits of the numbers; the second keeps them whole.
TEST_F(Records, BothFormats) {
  track(1);
  struct ct_session* wide = track(2, MKDEV(8u, 70000u));
  for (unsigned int code : kBothCodes) {
    SCOPED_TRACE(code);
    write(wide, 4100, 4096);
    Request r(agent_, code, 1);
    EXPECT_EQ(deliver(r), 1);
    unsigned long long minor = code == IOCTL_GET_CHANGED_RECORDS ? 4464 : 70000;
    EXPECT_EQ(r.entry(0), (Rec{8, minor, 4, 8}));
  }
}

TEST_F(Records, NothingRecordedWithoutAWorkingSession) {
  struct ct_session* cts = track(1);
  write(nullptr, 2056, 4096);
  EXPECT_EQ(driver_log(), Lines{});
  atomic_set(&cts->missed_write, 1);
  write(cts, 2056, 4096);
  EXPECT_EQ(driver_log(), Lines{kRecordError});
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// A write may be recorded in completion context or under a spin lock.
TEST_F(Records, RecordingNeverSleeps) {
  struct ct_session* cts = track(1);
  WriteBio first(disk_.disk(), 2048, 512);
  WriteBio second(disk_.disk(), 2049, 512);
  {
    sim::IrqScope irq;
    record_change(cts, first.bio, 0);
  }
  spinlock_t lock;
  spin_lock_init(&lock);
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  record_change(cts, second.bio, 0);
  spin_unlock_irqrestore(&lock, flags);
  EXPECT_EQ(queued().size(), 2u);
}

// One failed try is retried; two put the range in error.
TEST_F(Records, AllocationIsTriedTwice) {
  for (bool with_cache : {true, false}) {
    SCOPED_TRACE(with_cache ? "from the record cache" : "from kmalloc");
    if (!with_cache) {
      unload();
      sim::fault::fail_every("kmem_cache_create", "bkp_record_cache");
      load();
      sim::fault::clear();
      ASSERT_EQ(record_cache, nullptr);
    }
    struct ct_session* cts = track(1);
    const char* site = with_cache ? "kmem_cache_alloc" : "kmalloc";
    const std::string name = with_cache ? "bkp_record_cache" : "";

    WriteBio once(disk_.disk(), 2056, 4096);
    WriteBio twice(disk_.disk(), 2060, 4096);
    sim::fault::reset_counts();
    sim::fault::fail_nth(site, 1, name);
    record_change(cts, once.bio, 0);
    EXPECT_EQ(sim::fault::calls(site), 2u);
    EXPECT_EQ(queued(), (std::vector<Rec>{{8, 1, 8, 8}}));
    EXPECT_EQ(driver_log(), Lines{});

    sim::fault::fail_every(site, name);
    record_change(cts, twice.bio, 0);
    sim::fault::clear();
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(driver_log(), (Lines{kRecordError, disabled(cts)}));
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);

    // The records of either source go back where they came from.
    Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 1);
    EXPECT_EQ(deliver(r), 1);
    EXPECT_EQ(r.tracking(), 0);
  }
}

TEST_F(Records, OldestFirstWithWhatIsLeft) {
  struct ct_session* cts = track(1);
  for (unsigned int code : kBothCodes) {
    SCOPED_TRACE(code);
    for (int i = 0; i < 5; ++i) write(cts, 2048 + i, 512);
    Request first(agent_, code, 2);
    EXPECT_EQ(deliver(first), 2);
    EXPECT_EQ(first.entries(2), (std::vector<Rec>{{8, 1, 0, 1}, {8, 1, 1, 1}}));
    EXPECT_EQ(first.inqueue(), 3);
    EXPECT_EQ(first.tracking(), 1);

    Request rest(agent_, code, 3);
    EXPECT_EQ(deliver(rest), 3);
    EXPECT_EQ(rest.entries(3), (std::vector<Rec>{{8, 1, 2, 1}, {8, 1, 3, 1}, {8, 1, 4, 1}}));
    EXPECT_EQ(rest.inqueue(), 0);
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  }
  EXPECT_EQ(driver_log(), Lines{});
}

// A delivery blocked in one thread: new records wake it, but it goes on only once its size is
// queued.
TEST_F(Records, WaitsUntilItsSizeIsQueued) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 3);
  deliver_in_thread(r);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  write(cts, 2049, 512);
  testutil::let_others_run();
  EXPECT_TRUE(someone_waits());
  EXPECT_EQ(r.result(), -100);
  write(cts, 2050, 512);
  join_readers();
  EXPECT_EQ(r.result(), 3);
  EXPECT_EQ(r.entries(3), (std::vector<Rec>{{8, 1, 0, 1}, {8, 1, 1, 1}, {8, 1, 2, 1}}));
  EXPECT_EQ(r.inqueue(), 0);
}

TEST_F(Records, UnblockReleasesAWaitingDelivery) {
  struct ct_session* cts = track(1);
  for (unsigned int code : kBothCodes) {
    SCOPED_TRACE(code);
    for (int i = 0; i < 3; ++i) write(cts, 2048 + 8 * i, 4096);
    Request r(agent_, code, 10);
    deliver_in_thread(r);
    ASSERT_TRUE(testutil::eventually(someone_waits));
    EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0xdead), 0);
    join_readers();
    EXPECT_EQ(r.result(), 3);
    EXPECT_EQ(r.entries(3), (std::vector<Rec>{{8, 1, 0, 8}, {8, 1, 8, 8}, {8, 1, 16, 8}}));
    EXPECT_TRUE(r.entries_are(3, 10, 0));
    EXPECT_EQ(r.inqueue(), 0);
    EXPECT_EQ(r.tracking(), 1);
    EXPECT_EQ(atomic_read(&record_list_unblock), 0);
  }
}

// An unblock with nobody waiting lets the next delivery through at once, and only that one.
TEST_F(Records, UnblockAheadOfTheDelivery) {
  struct ct_session* cts = track(1);
  EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS), 0);
  Request early(agent_, IOCTL_GET_CHANGED_RECORDS, 4);
  EXPECT_EQ(deliver(early), 0);
  EXPECT_EQ(early.inqueue(), 0);
  EXPECT_TRUE(early.entries_are(0, 4, 0));

  Request next(agent_, IOCTL_GET_CHANGED_RECORDS, 1);
  deliver_in_thread(next);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  EXPECT_EQ(next.result(), -100);
  write(cts, 2048, 512);
  join_readers();
  EXPECT_EQ(next.result(), 1);
}

// A signal ends the wait as a release does: no failure, what is queued is delivered.
TEST_F(Records, SignalEndsTheWait) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 4);
  task_struct* reader = deliver_in_thread(r);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  ASSERT_TRUE(sim::send_signal(reader, SIGUSR1));
  join_readers();
  EXPECT_EQ(r.result(), 1);
  EXPECT_EQ(r.entry(0), (Rec{8, 1, 0, 1}));
  EXPECT_EQ(r.inqueue(), 0);
  EXPECT_EQ(driver_log(), Lines{});
}

TEST_F(Records, SizeZeroAnswersAtOnce) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  write(cts, 2049, 512);
  for (unsigned int code : kBothCodes) {
    Request r(agent_, code, 0);
    EXPECT_EQ(deliver(r), 0);
    EXPECT_EQ(r.tracking(), 1);
    EXPECT_EQ(r.inqueue(), 2);
    EXPECT_TRUE(r.entries_are(0, 1, 0xAA));
  }
  EXPECT_EQ(queued().size(), 2u);
}

// A request that fails before the delivery takes nothing and writes nothing back.
TEST_F(Records, FailuresBeforeTheDeliveryTakeNothing) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  write(cts, 2049, 512);
  struct {
    const char* what;
    int size;
    const char* site;
    std::pair<int, std::string> message;
  } cases[] = {
      {"negative size", -1, nullptr, kNoCru},
      {"most negative size", -2147483647 - 1, nullptr, kNoCru},
      {"array beyond kmalloc", 1 << 20, nullptr, kNoCru},
      {"no memory for the array", 1, "kmalloc", kNoCru},
      {"request unreadable", 1, "copy_from_user", kNoRequest},
  };
  for (auto& c : cases) {
    for (unsigned int code : kBothCodes) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(code));
      sim::log::clear();
      if (c.site) sim::fault::fail_nth(c.site, 1);
      Request r(agent_, code, c.size);
      EXPECT_EQ(deliver(r), -1);
      sim::fault::clear();
      EXPECT_EQ(driver_log(), Lines{c.message});
      EXPECT_EQ(r.tracking(), -7);
      EXPECT_EQ(queued().size(), 2u);
    }
  }
  sim::log::clear();
  EXPECT_EQ(ioctl(IOCTL_GET_CHANGED_RECORDS, 16), -1);  // nothing mapped there
  EXPECT_EQ(driver_log(), Lines{kNoRequest});
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);
}

// The array may take up to what kmalloc serves (4 MiB); one record more fails as an allocation
// failure does, without asking the allocator, which would warn.
TEST_F(Records, ArraysUpToTheAllocatorLimit) {
  struct ct_session* cts = track(1);
  for (unsigned int code : kBothCodes) {
    SCOPED_TRACE(code);
    write(cts, 2048, 512);
    write(cts, 2049, 512);
    const int largest =
        static_cast<int>(KMALLOC_MAX_SIZE / (code == IOCTL_GET_CHANGED_RECORDS
                                                 ? sizeof(struct change_record_usr)
                                                 : sizeof(struct change_record_usr_v2)));
    sim::log::clear();
    Request beyond(agent_, code, largest + 1);
    EXPECT_EQ(deliver(beyond), -1);
    EXPECT_EQ(driver_log(), Lines{kNoCru});
    EXPECT_EQ(sim::bug_report_count(), 0u) << "the allocator was asked";
    EXPECT_EQ(queued().size(), 2u);

    EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0);  // the delivery does not wait for them all
    Request most(agent_, code, largest);
    EXPECT_EQ(deliver(most), 2);
    EXPECT_EQ(most.entries(2), (std::vector<Rec>{{8, 1, 0, 1}, {8, 1, 1, 1}}));
    EXPECT_TRUE(most.entries_are(2, largest, 0));
    EXPECT_EQ(most.inqueue(), 0);
  }
}

// Records that could not reach the agent are lost: tracking goes into error, so the agent's next
// reply says so.
TEST_F(Records, LostRepliesDisableTracking) {
  struct {
    const char* what;
    unsigned fail_copy_to_user;  // 0: none; else the nth copy
    bool cru_readonly;
    std::pair<int, std::string> message;
  } cases[] = {
      {"reply record", 1, false, kCrrLost},
      {"records", 2, false, kCruLost},
      {"records to a read-only array", 0, true, kCruLost},
  };
  sim::UserBuffer readonly(agent_, 4096, false);
  for (auto& c : cases) {
    for (unsigned int code : kBothCodes) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(code));
      unload();
      load();
      struct ct_session* one = track(1);
      struct ct_session* two = track(2);
      for (int i = 0; i < 3; ++i) write(one, 2048 + i, 512);

      Request r(agent_, code, 2);
      if (c.cru_readonly) r.point_cru_at(readonly.addr());
      if (c.fail_copy_to_user) sim::fault::fail_nth("copy_to_user", c.fail_copy_to_user);
      EXPECT_EQ(deliver(r), -1);
      sim::fault::clear();
      EXPECT_EQ(driver_log(), (Lines{c.message, disabled(one), disabled(two)}));
      EXPECT_EQ(atomic_read(&record_list_lenght), 1);
      EXPECT_EQ(atomic_read(&one->missed_write), 1);
      EXPECT_EQ(atomic_read(&two->missed_write), 1);

      Request after(agent_, code, 1);
      EXPECT_EQ(deliver(after), 1);
      EXPECT_EQ(after.tracking(), 0);
      EXPECT_EQ(after.entry(0), (Rec{8, 1, 2, 1}));
    }
  }
}

TEST_F(Records, ErrorCTSMarksEveryStartedRange) {
  EXPECT_EQ(ioctl(IOCTL_ERROR_CTS), 0);  // nothing tracked: nothing to say
  EXPECT_EQ(driver_log(), Lines{});

  struct ct_session* one = track(1);
  struct ct_session* two = track(2);
  Request before(agent_, IOCTL_GET_CHANGED_RECORDS, 0);
  EXPECT_EQ(deliver(before), 0);
  EXPECT_EQ(before.tracking(), 1);

  EXPECT_EQ(ioctl(IOCTL_ERROR_CTS, 0xdead), 0);
  EXPECT_EQ(ioctl(IOCTL_ERROR_CTS), 0);
  EXPECT_EQ(driver_log(), (Lines{disabled(one), disabled(two), disabled(one), disabled(two)}));
  Request after(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 0);
  EXPECT_EQ(deliver(after), 0);
  EXPECT_EQ(after.tracking(), 0);

  // A new reference point (a tracked start) clears it.
  cts_clear_error(one);
  cts_clear_error(two);
  Request cleared(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 0);
  EXPECT_EQ(deliver(cleared), 0);
  EXPECT_EQ(cleared.tracking(), 1);
}

// Unload releases the waiting deliveries and empties the queue; nothing is left in the cache.
TEST_F(Records, UnloadDropsTheQueue) {
  struct ct_session* cts = track(1);
  for (int i = 0; i < 4; ++i) write(cts, 2048 + i, 512);
  Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 10);
  deliver_in_thread(r);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  EXPECT_EQ(ioctl(IOCTL_UNLOAD), 0);
  join_readers();
  // The released delivery raced the flush for the queue: between them, each record once.
  ASSERT_GE(r.result(), 0);
  ASSERT_LE(r.result(), 4);
  for (int i = 0; i < r.result(); ++i)
    EXPECT_EQ(r.entry(i), (Rec{8, 1, (unsigned long long)(4 - r.result() + i), 1}));
  EXPECT_EQ(r.inqueue(), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&record_list));
  EXPECT_EQ(sim::memory::cache_live("bkp_record_cache"), 0);
  EXPECT_EQ(mrf_hash, nullptr);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

// A delivery released by the unload flush may be taking records while the flush empties the
// queue: the flush waits for the queue's lock like everyone else.
TEST_F(Records, UnloadFlushTakesTheQueueLock) {
  struct ct_session* cts = track(1);
  for (int i = 0; i < 3; ++i) write(cts, 2048 + i, 512);
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);  // as a delivery taking records holds it
  sim::TaskThread flusher(sim::create_thread(agent_, "bkp-unload"),
                          [] { shutdown_flush_changed_recores(); });
  bool flushing = testutil::eventually([] { return atomic_read(&record_list_unblock) == 1; });
  testutil::let_others_run();
  int left = atomic_read(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  flusher.join();
  ASSERT_TRUE(flushing);
  EXPECT_EQ(left, 3);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(sim::memory::cache_live("bkp_record_cache"), 0);
}

// Unload frees the change-tracking sessions while their records are still queued: not while a
// delivery, which reads them, is inside the queue.
TEST_F(Records, UnloadFreesTrackingOnlyOutsideTheQueue) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);  // as a delivery taking records holds it
  sim::TaskThread unloader(sim::create_thread(agent_, "bkp-unload"),
                           [] { EXPECT_EQ(cow_ioctl_unlocked(nullptr, IOCTL_UNLOAD, 0), 0); });
  bool started = testutil::eventually([] { return atomic_read(&shutdown_requested) == 1; });
  testutil::let_others_run();
  bool still_listed = !list_empty(&ct_list_head);
  spin_unlock_irqrestore(&record_list_lock, flags);
  unloader.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(still_listed);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

// A delivery released by the unload flush takes the records before the flush does (forced
// here): the change-tracking sessions are freed by then, and the delivery does not follow the
// records to them.
TEST_F(Records, ADeliveryReleasedByTheUnloadFlushDoesNotFollowFreedRanges) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  write(cts, 2049, 512);
  Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 10);
  deliver_in_thread(r);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  sim::sync::Scope sync(std::vector<sim::sync::Dependency>{
      {"deliver_changed_records:taken", "shutdown_flush_changed_recores:woken"}});
  EXPECT_EQ(ioctl(IOCTL_UNLOAD), 0);
  join_readers();
  EXPECT_EQ(r.result(), 2);
  EXPECT_EQ(r.entries(2), (std::vector<Rec>{{8, 1, 0, 1}, {8, 1, 1, 1}}));
  EXPECT_EQ(r.tracking(), 1);
  EXPECT_EQ(r.inqueue(), 0);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

// The control device as the agent uses it: the last close ends the stream.

// The last close marks the range of every running snapshot session, also one without queued
// records.
TEST_F(RecordsThroughTheDevice, LastCloseMarksTheRangesOfRunningSnapshotSessions) {
  struct ct_session* running = track(2);
  struct ct_session* idle = track(1);
  struct cow_session* cs = alloc_cow_session();  // a snapshot session on partition 2
  ASSERT_NE(cs, nullptr);
  cs->cts = running;
  down(&session_list_lock);
  list_add_tail(&cs->list, &session_list_head);
  up(&session_list_lock);
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close_ctl(fd), 0);
  EXPECT_EQ(atomic_read(&running->missed_write), 1);
  EXPECT_EQ(atomic_read(&idle->missed_write), 0) << "no session, no records";
  EXPECT_EQ(driver_log(), Lines{});
  down(&workLock);
  down(&session_list_lock);
  list_del(&cs->list);
  up(&session_list_lock);
  put_cow_session(cs);
  up(&workLock);
}

// An unload that gave up leaves every change-tracking session alive: a delivery still reads the
// range of each record it takes (here one put in error just before the delivery takes it).
// Unload gives up on a snapshot session whose device a process other than the agent's holds
// open.
TEST_F(RecordsThroughTheDevice, ADeliveryAfterAFailedUnloadStillReadsTheRanges) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  int fd = open_ctl();
  ASSERT_GE(fd, 0);

  struct cow_session* cs = alloc_cow_session();
  ASSERT_NE(cs, nullptr);
  cs->thread_info =
      static_cast<struct io_thread_info*>(kzalloc(sizeof(struct io_thread_info), GFP_KERNEL));
  ASSERT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
  spin_lock_init(&cs->users_lock);
  spin_lock_init(&cs->error_lock);
  cs->dev = disk_.devt(0);
  cs->part = disk_.disk()->part0;
  {
    sim::CurrentScope as(agent_);
    cs->clone_id = blkdev_clone(cs->dev, cs, virt_request);
  }
  ASSERT_EQ(cs->clone_id, 1);
  down(&workLock);
  down(&session_list_lock);
  list_add_tail(&cs->list, &session_list_head);
  up(&session_list_lock);
  session_count++;
  up(&workLock);
  sim::install_block_device_nodes();
  testutil::UserProcess holder("mount", 4096, agent_);
  const int vfd = holder.open("/dev/vsk1", O_RDONLY);
  ASSERT_GE(vfd, 0);
  sim::log::clear();

  {
    sim::clock::ScaleScope fast(1000);
    errno = 0;
    EXPECT_EQ(sys_ioctl(fd, IOCTL_UNLOAD, 0), -1);
  }
  EXPECT_EQ(errno, 1);
  EXPECT_EQ(sim::log::count("vsk: ERROR: could not stop all vsk sessions!\n"), 1u);
  EXPECT_EQ(atomic_read(&shutdown_requested), 1);
  EXPECT_FALSE(list_empty(&ct_list_head));

  {
    sim::sync::Scope sync;
    sim::sync::set_callback("deliver_changed_records:taking",
                            [cts](void*) { atomic_set(&cts->missed_write, 1); });
    Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 1);
    {
      sim::CurrentScope as(agent_);
      EXPECT_EQ(r.run(fd), 1);
    }
    EXPECT_EQ(r.entry(0), (Rec{8, 1, 0, 1}));
    EXPECT_EQ(r.tracking(), 0) << "the record's range is in error";
  }
  EXPECT_EQ(holder.close(vfd), 0);
  EXPECT_EQ(close_ctl(fd), 0);
}

TEST_F(RecordsThroughTheDevice, LastCloseDropsAndMarks) {
  struct ct_session* one = track(1);
  struct ct_session* two = track(2);
  int a = open_ctl();
  int b = open_ctl();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  write(one, 2048, 512);
  write(one, 2049, 512);

  EXPECT_EQ(close_ctl(a), 0);
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);

  EXPECT_EQ(close_ctl(b), 0);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(sim::memory::cache_live("bkp_record_cache"), 0);
  EXPECT_EQ(atomic_read(&one->missed_write), 1);  // its records were dropped
  EXPECT_EQ(atomic_read(&two->missed_write), 0);  // nothing of it was
  EXPECT_EQ(driver_log(), Lines{});

  // The next delivery does not wait, and says changes were lost.
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  sim::UserBuffer req(agent_, sizeof(struct change_recrod_request));
  sim::UserBuffer cru(agent_, 5 * sizeof(struct change_record_usr_v2));
  struct change_recrod_request_v2 in = {5, -7, -7,
                                        reinterpret_cast<struct change_record_usr_v2*>(cru.data())};
  std::memcpy(req.data(), &in, sizeof in);
  EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, req.addr()), 0);
  struct change_recrod_request_v2 out;
  std::memcpy(&out, req.data(), sizeof out);
  EXPECT_EQ(out.tracking, 0);
  EXPECT_EQ(out.inqueue, 0);

  // Failures reach the agent as error number 1.
  in.size = -3;
  std::memcpy(req.data(), &in, sizeof in);
  errno = 0;
  EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, req.addr()), -1);
  EXPECT_EQ(errno, 1);
  EXPECT_EQ(close_ctl(fd), 0);
}

// The last close drops the queue while an Unload from a new open frees the change tracking the
// records name: the drop must not mark a freed session.
TEST_F(RecordsThroughTheDevice, LastCloseBesideAnUnloadMarksNoFreedRange) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  struct ct_session* cts = track(1);
  int first = open_ctl();
  ASSERT_GE(first, 0);
  write(cts, 2048, 512);
  sim::sync::Scope sync;
  sim::sync::pause("safe_flush_changed_records:enter");
  sim::sync::pause("vsk_unload:cts_stopped");
  sim::TaskThread closer(sim::create_thread(agent_, "bkp-closer"),
                         [&] { EXPECT_EQ(sim::sys::close(first), 0); });
  ASSERT_TRUE(sim::sync::wait_paused("safe_flush_changed_records:enter"));

  int second = open_ctl();
  ASSERT_GE(second, 0);
  sim::TaskThread unloader(sim::create_thread(agent_, "bkp-unload"),
                           [&] { EXPECT_EQ(sim::sys::ioctl(second, IOCTL_UNLOAD, 0UL), 0); });
  ASSERT_TRUE(sim::sync::wait_paused("vsk_unload:cts_stopped"));  // cts is freed
  sim::sync::resume("safe_flush_changed_records:enter");
  closer.join();
  EXPECT_TRUE(queued().empty());
  sim::sync::resume("vsk_unload:cts_stopped");
  unloader.join();
  EXPECT_EQ(close_ctl(second), 0);
}

// A delivery through the device, blocked until another thread of the agent unblocks it.
TEST_F(RecordsThroughTheDevice, UnblockFromAnotherThread) {
  struct ct_session* cts = track(1);
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  write(cts, 2056, 4096);
  sim::UserBuffer req(agent_, sizeof(struct change_recrod_request));
  sim::UserBuffer cru(agent_, 3 * sizeof(struct change_record_usr));
  struct change_recrod_request in = {3, -7, -7,
                                     reinterpret_cast<struct change_record_usr*>(cru.data())};
  std::memcpy(req.data(), &in, sizeof in);
  int result = -100;
  task_struct* reader = sim::create_thread(agent_, "bkp-reader");
  threads_.emplace_back(
      reader, [&] { result = sim::sys::ioctl(fd, IOCTL_GET_CHANGED_RECORDS, req.addr()); });
  ASSERT_TRUE(testutil::eventually(someone_waits));
  EXPECT_EQ(sys_ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
  join_readers();
  EXPECT_EQ(result, 1);
  struct change_record_usr got;
  std::memcpy(&got, cru.data(), sizeof got);
  EXPECT_EQ((Rec{got.major, got.minor, got.start_sector, got.num_sectors}), (Rec{8, 1, 8, 8}));
  EXPECT_EQ(close_ctl(fd), 0);
}

}  // namespace

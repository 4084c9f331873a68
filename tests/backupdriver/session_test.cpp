// Snapshot sessions: release of whole and half-built sessions, the registry look-ups, request
// matching, users and flags, and the small helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <linux/sched.h>
#include <sim/task.h>

#include "backupdriver/session_fixture.h"

namespace sessiontest {
namespace {

// The sessions of the nodes in `list`, in order.
std::vector<struct cow_session*> sessions_of(struct list_head* list) {
  // Copies the pointers only: the nodes stay in the list, and the caller still has to drop them.
  std::vector<struct cow_session*> out;
  struct session_node* node;
  list_for_each_entry(node, list, list) out.push_back(node->cs);
  return out;
}

// The sessions matched by a write at `sector` of `d`; the nodes are dropped again.
std::vector<struct cow_session*> matched(SessionTest& t, sector_t sector,
                                         PartitionedDisk* d = nullptr) {
  LIST_HEAD(list);
  struct bio* bio = t.request(REQ_OP_WRITE, sector, d);
  // The look-up runs under the registry lock, which can be released before the nodes are used.
  down(&session_list_lock);
  u64 n = get_cow_sessions(bio, &list);
  up(&session_list_lock);
  // Copied before put_cow_sessions empties the list. The sessions returned therefore carry no user
  // of this call, and stay valid only while the test keeps them.
  auto out = sessions_of(&list);
  EXPECT_EQ(n, out.size());
  put_cow_sessions(&list);
  bio_put(bio);
  return out;
}

using Sessions = std::vector<struct cow_session*>;

using Registry = SessionTest;

TEST_F(Registry, RequestMatchesOnlyFromFirstToLastSectorOfTheOrigin) {
  struct cow_session* cs = make(1);
  start(cs, 1);
  PartitionedDisk& sdb = other_disk();
  // Starting the session and adding the second disk may log, and the last check wants an empty log
  // from matching alone.
  sim::log::clear();
  const sector_t first = disk_->start(1);
  // The last sector inside the partition, hence the minus one: last must match and last + 1 must
  // not.
  const sector_t last = first + PartitionedDisk::kPartSectors - 1;
  struct {
    sector_t sector;
    bool other_disk;
    bool matches;
  } cases[] = {
      {first - 1, false, false}, {first, false, true},
      {last, false, true},  // only the start counts: it runs past the end
      {last + 1, false, false},  {first + 100, true, false},
  };
  for (auto& c : cases) {
    Sessions got = matched(*this, c.sector, c.other_disk ? &sdb : nullptr);
    EXPECT_EQ(got, c.matches ? Sessions{cs} : Sessions{})
        << "sector " << c.sector << (c.other_disk ? " of the other disk" : "");
  }
  // Each matched() call puts its nodes back, so a count above zero here would mean a look-up that
  // took a user without a node to release it.
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_EQ(driver_log().size(), 0u) << "matching logs nothing";
}

TEST_F(Registry, NodesHoldUsersUntilPut) {
  struct cow_session* a = make(1);
  struct cow_session* b = make(1);
  start(a, 1);
  start(b, 2);
  LIST_HEAD(list);
  struct bio* bio = request(REQ_OP_WRITE, disk_->start(1) + 8);
  down(&session_list_lock);
  EXPECT_EQ(get_cow_sessions(bio, &list), 2u);
  up(&session_list_lock);
  EXPECT_EQ(sessions_of(&list), (Sessions{a, b})) << "start order";
  // One node stands for one user, so a session matched by a single request counts exactly one
  // until the put.
  EXPECT_EQ(get_users(a), 1u);
  EXPECT_EQ(get_users(b), 1u);
  put_cow_sessions(&list);
  EXPECT_TRUE(list_empty(&list));
  EXPECT_EQ(get_users(a), 0u);
  EXPECT_EQ(get_users(b), 0u);
  bio_put(bio);
}

TEST_F(Registry, SessionsInErrorOrShutDownAreNotMatchedButFoundById) {
  struct cow_session* failed = make(1);
  struct cow_session* stopping = make(1);
  struct cow_session* valid = make(1);
  start(failed, 1);
  start(stopping, 2);
  start(valid, 3);
  invalidate_session(failed, "FILE ERROR");
  // Raises the shutdown flag directly, without running a shutdown, so the session stays registered
  // and only its validity changes.
  atomic_inc(&stopping->sd);
  EXPECT_FALSE(is_valid_session(failed));
  EXPECT_FALSE(is_valid_session(stopping));
  EXPECT_EQ(matched(*this, disk_->start(1)), Sessions{valid});
  EXPECT_EQ(get_users(failed), 0u);
  EXPECT_EQ(get_users(stopping), 0u);

  // Look-ups by id are made under workLock, whereas matching a request takes session_list_lock.
  down(&workLock);
  EXPECT_EQ(get_cow_session_by_id(1), failed);
  EXPECT_EQ(get_cow_session_by_id(2), stopping);
  EXPECT_EQ(get_cow_session_by_id(3), valid);
  EXPECT_EQ(get_cow_session_by_id(4), nullptr);
  up(&workLock);
}

TEST_F(Registry, ByIdTakesTheFirstInRegistryOrder) {
  struct cow_session* a = make(1);
  struct cow_session* b = make(2);
  start(a, 7);
  // Both sessions get id 7 on different partitions, so only their order in the registry can decide
  // which one is found.
  start(b, 7);
  down(&workLock);
  EXPECT_EQ(get_cow_session_by_id(7), a);
  EXPECT_EQ(get_cow_session_by_id(0), nullptr);
  up(&workLock);
}

// Both tries of one node fail: that session is left out with the message, the next one is
// still matched. One failed try alone is retried silently.
TEST_F(Registry, NodeAllocationFailureSkipsThatSessionOnly) {
  struct cow_session* a = make(1);
  struct cow_session* b = make(1);
  start(a, 1);
  start(b, 2);
  sim::log::clear();
  sim::fault::fail_nth("kmalloc", 1);
  // Calls 1 and 2 are the try and the retry for the first session's node. The second session's
  // node is call 3 and succeeds.
  sim::fault::fail_nth("kmalloc", 2);
  EXPECT_EQ(matched(*this, disk_->start(1)), Sessions{b});
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: Could not allocate session node!\n"}}));
  EXPECT_EQ(get_users(a), 0u) << "no user left behind by the failed node";

  sim::fault::clear();
  sim::log::clear();
  // Now only the first try fails; the retry is call 2, so both sessions match and nothing is
  // logged.
  sim::fault::fail_nth("kmalloc", 1);
  EXPECT_EQ(matched(*this, disk_->start(1)), (Sessions{a, b}));
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(SessionTest, FailedGetSessionNodeAddsNoUser) {
  struct cow_session* cs = make(1);
  sim::fault::fail_nth("kmalloc", 1);
  sim::fault::fail_nth("kmalloc", 2);
  EXPECT_EQ(get_session_node(cs), nullptr);
  EXPECT_EQ(get_users(cs), 0u);
  release(cs);
}

TEST_F(SessionTest, UsersNeverGoBelowZero) {
  struct cow_session* cs = make(1);
  // The count must stay at 0 here. Had it dropped to -1, the two increments and one decrement
  // below would end at 0 instead of the expected 1.
  dec_users(cs);
  EXPECT_EQ(get_users(cs), 0u);
  inc_users(cs);
  inc_users(cs);
  dec_users(cs);
  EXPECT_EQ(get_users(cs), 1u);
  dec_users(cs);
  dec_users(cs);
  EXPECT_EQ(get_users(cs), 0u);
  release(cs);
}

TEST_F(SessionTest, InvalidateKeepsTheFirstTextWithinItsBuffer) {
  struct cow_session* cs = make(1);
  // A null session is accepted and must leave the existing one untouched.
  invalidate_session(nullptr, "NO THREADS");
  EXPECT_TRUE(is_valid_session(cs));
  invalidate_session(cs, "FILE ERROR");
  invalidate_session(cs, "FILE IO ERROR");
  EXPECT_TRUE(is_error(cs));
  // Still 1 after two calls: the second neither counts again nor replaces the text.
  EXPECT_EQ(atomic_read(&cs->error), 1);
  EXPECT_STREQ(cs->errorMsg, "FILE ERROR");
  release(cs);

  struct cow_session* long_text = make(1);
  std::string text(300, 'x');
  invalidate_session(long_text, text.c_str());
  // 300 characters are cut to 255, which with the terminating null occupy 256 bytes.
  EXPECT_EQ(std::string(long_text->errorMsg), std::string(255, 'x'));
  release(long_text);
}

TEST_F(SessionTest, CloseFilesAndShutdownFlags) {
  struct cow_session* cs = make(1);
  EXPECT_FALSE(close_files(cs));
  EXPECT_FALSE(is_shutdown(cs));
  set_close_files(cs);
  set_close_files(cs);
  EXPECT_TRUE(close_files(cs));
  // The flag is a counter, so setting it twice gives 2; code should test it for nonzero, as
  // close_files() does, and not compare it with 1.
  EXPECT_EQ(atomic_read(&cs->close_files), 2);
  EXPECT_TRUE(is_valid_session(cs)) << "closing files is no shutdown";
  release(cs);
}

TEST_F(SessionTest, ReleaseOfNullOnlyLogs) {
  release(nullptr);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: put_cow_session: cs == NULL!\n"}}));
}

// Creation fails at any step and releases what it has built so far: each stage here is one
// more member, in creation order, and each releases without a leak or a message.
TEST_F(SessionTest, HalfBuiltSessionsReleaseWhatTheyHave) {
  using Step = void (*)(struct cow_session*, PartitionedDisk*);
  // The order matters beyond mirroring creation: the io_thread step writes into cs->thread_info,
  // which the second step allocates. A new member belongs at the place where creation builds it.
  const std::vector<std::pair<const char*, Step>> steps = {
      {"errorMsg",
       [](struct cow_session* cs, PartitionedDisk*) {
         cs->errorMsg = static_cast<char*>(kzalloc(SESSION_ERROR_MSG_LEN, GFP_KERNEL));
       }},
      {"thread_info",
       [](struct cow_session* cs, PartitionedDisk*) {
         // Zeroed memory leaves the io_threads slots null, so releasing at the stages before
         // io_thread finds no worker queue to free.
         cs->thread_info =
             static_cast<io_thread_info*>(kzalloc(sizeof(io_thread_info), GFP_KERNEL));
       }},
      {"snap_info",
       [](struct cow_session* cs, PartitionedDisk*) {
         cs->snap_info = static_cast<snap_info*>(kzalloc(sizeof(snap_info), GFP_KERNEL));
       }},
      {"other_info",
       [](struct cow_session* cs, PartitionedDisk*) {
         cs->other_info = static_cast<other_info*>(kzalloc(sizeof(other_info), GFP_KERNEL));
       }},
      {"bdev", [](struct cow_session* cs, PartitionedDisk* d) { cs->bdev = bdget(d->devt(1)); }},
      {"smrf", [](struct cow_session* cs, PartitionedDisk* d) { cs->smrf = get_smrf(d->disk()); }},
      {"em", [](struct cow_session* cs, PartitionedDisk*) { init_extent_map(&cs->em); }},
      {"copying", [](struct cow_session* cs, PartitionedDisk*) { init_spbm(&cs->copying, 513); }},
      {"cowed", [](struct cow_session* cs, PartitionedDisk*) { init_spbm(&cs->cowed, 513); }},
      {"reading", [](struct cow_session* cs, PartitionedDisk*) { init_spbm(&cs->reading, 513); }},
      {"io_thread", [](struct cow_session* cs,
                       PartitionedDisk*) { new_io_threads(cs->thread_info->io_threads); }},
  };
  // Runs one round more than there are steps: built == 0 releases a bare session, and built ==
  // steps.size() one with all the members. Each round starts again from a new session.
  for (size_t built = 0; built <= steps.size(); ++built) {
    // Taken before the session is allocated, so the record itself counts as a leak if release
    // misses it.
    auto before = sim::memory::snapshot();
    struct cow_session* cs = alloc_cow_session();
    ASSERT_NE(cs, nullptr);
    for (size_t i = 0; i < built; ++i) steps[i].second(cs, disk_);
    release(cs);
    EXPECT_EQ(sim::memory::leaks_since(before), "")
        << "built up to " << (built ? steps[built - 1].first : "nothing");
  }
  // Checked once after all rounds, so a message from releasing any stage fails the test.
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(SessionTest, WorkerQueueStartsEmptyAndItsAllocationFailureIsLogged) {
  struct io_thread* slot[NUM_IO_THREADS] = {};
  // Success is 1 and failure 0, the reverse of the usual kernel convention and of init_spbm, which
  // returns 0 on success.
  ASSERT_EQ(new_io_threads(slot), 1);
  ASSERT_NE(slot[0], nullptr);
  EXPECT_EQ(atomic_read(&slot[0]->started), 0);
  EXPECT_EQ(atomic_read(&slot[0]->bio_list_count), 0);
  EXPECT_TRUE(bio_list_empty(&slot[0]->bio_list));
  EXPECT_TRUE(list_empty(&slot[0]->io_wait.head));
  free_io_threads(slot);
  EXPECT_EQ(slot[0], nullptr);
  // The first call set the slot to null, so freeing again must find nothing to release.
  free_io_threads(slot);

  // One failure is enough here, as this allocation is not retried the way a session node's is.
  sim::fault::fail_nth("kmalloc", 1);
  EXPECT_EQ(new_io_threads(slot), 0);
  EXPECT_EQ(slot[0], nullptr);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: Failed to alloc 0th iothread\n"}}));
}

TEST(CalcTimeDiff, SubtractsWithBorrowFromTheSeconds) {
  struct {
    timespec64 start, end, diff;
  } cases[] = {
      {{5, 900000000}, {7, 100000000}, {1, 200000000}},
      {{5, 100000000}, {7, 900000000}, {2, 800000000}},
      {{3, 500}, {3, 500}, {0, 0}},
      {{0, 999999999}, {1, 0}, {0, 1}},
  };
  for (auto& c : cases) {
    // Filled with -1 so that a field calcTimeDiff fails to write shows up, even where the expected
    // value is 0.
    timespec64 diff{-1, -1};
    // In the first case 100000000 - 900000000 is negative, so one second is borrowed: 1100000000 -
    // 900000000 = 200000000 nanoseconds, and 7 - 5 - 1 = 1 second.
    calcTimeDiff(&c.start, &c.end, &diff);
    EXPECT_EQ(diff.tv_sec, c.diff.tv_sec) << c.start.tv_sec << "." << c.start.tv_nsec;
    EXPECT_EQ(diff.tv_nsec, c.diff.tv_nsec) << c.start.tv_sec << "." << c.start.tv_nsec;
  }
}

TEST(IsBkpProcess, NamesBeginningWithBkp) {
  struct {
    const char* comm;
    int expected;
  } cases[] = {
      {"bkp", 1}, {"bkp-agent", 1}, {"bkpX123456789012", 1}, {"bk", 0}, {"b", 0},
      {"", 0},    {"xbkp", 0},      {"BKP-agent", 0},
  };
  task_struct* task = sim::create_process("test");
  // is_bkp_process() takes no argument and judges the current task, so the task being renamed has
  // to be the current one.
  sim::CurrentScope as(task);
  for (auto& c : cases) {
    // The longest name has 16 characters, one more than a Linux task name holds beside its
    // terminator; the prefix must still be recognised.
    set_task_comm(task, c.comm);
    EXPECT_EQ(is_bkp_process(), c.expected) << '"' << c.comm << '"';
  }
}

}  // namespace
}  // namespace sessiontest

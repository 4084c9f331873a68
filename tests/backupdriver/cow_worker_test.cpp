// The I/O worker: an agent thread entering RunIOThread serves its session's queue in order
// against the backing file through the agent's buffer, and leaves on stop or error having
// completed every request.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <backupdriver/cow.h>
#include <backupdriver/kfc.h>
#include <backupdriver/session.h>
#include <backupdriver/vskdriver.h>
#include <linux/completion.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <sim/clock.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/syncpoint.h>

#include "backupdriver/worker_fixture.h"
#include "support/eventually.h"

namespace {

using namespace workertest;
using sessiontest::ERR;
using sessiontest::INFO;
using testing_support::driver_log;
using testing_support::LogLines;
using testutil::eventually;
using Op = sim::MemFile::Op;

constexpr int kId = 5;
constexpr sector_t kSectorsPerBlock = 8;

// One agent thread inside RunIOThread.
struct AgentThread {
  task_struct* task = nullptr;
  std::unique_ptr<sim::UserBuffer> record;
  std::atomic<int> rc{-100};
  std::atomic<bool> left{false};
  std::unique_ptr<sim::TaskThread> thread;
};

class Worker : public sessiontest::SessionTest {
 public:
  void SetUp() override {
    SessionTest::SetUp();
    spin_lock_init(&cow_thread_lock);
    cs_ = make(1);
    start(cs_, kId);
    iot_ = cs_->thread_info->io_threads[0];
    buf_ = std::make_unique<sim::UserBuffer>(agent_, 3 * 4096);
    sim::log::clear();
  }
  void TearDown() override {
    if (!threads_.empty()) stop_worker();
    sim::vfs::close_all_fds(agent_);
    threads_.clear();
    buf_.reset();
    EXPECT_TRUE(list_empty(&cow_pids_list));
    SessionTest::TearDown();
  }

  // The record an agent passes: worker 3 of session kId with the shared buffer.
  struct qv_thread_info info(int fd) const {
    struct qv_thread_info ti = {};
    ti.id = 3;
    ti.session_id = kId;
    ti.file_fd = fd;
    ti.buffer_size = static_cast<int>(buf_->size());
    ti.user_addr = buf_->addr();
    return ti;
  }
  int install(BackingFile& b) { return sim::vfs::install_fd(agent_, b.open()); }

  AgentThread& enter(struct qv_thread_info ti, std::function<void(task_struct*)> before = {}) {
    threads_.push_back(std::make_unique<AgentThread>());
    AgentThread& a = *threads_.back();
    a.task = sim::create_thread(agent_, "bkp-io");
    a.record = std::make_unique<sim::UserBuffer>(agent_, sizeof(ti));
    std::memcpy(a.record->data(), &ti, sizeof(ti));
    if (before) before(a.task);
    unsigned long arg = a.record->addr();
    a.thread = std::make_unique<sim::TaskThread>(a.task, [&a, arg] {
      a.rc = cow_ioctl(nullptr, nullptr, IOCTL_RUN_IO_THREAD, arg);
      a.left = true;
    });
    return a;
  }
  bool entered() {
    return wait_for_completion_timeout(&cs_->thread_info->io_thread_done, 10000) != 0;
  }
  // What stop does to the worker: raise the flag, wake it if it took the queue.
  void stop_worker() {
    atomic_inc(&cs_->thread_info->io_threads_stop);
    if (atomic_read(&iot_->started) > 0) wake_up(&iot_->io_wait);
    join_all();
  }
  // The thread left by itself (joined), within a generous bound.
  bool leaves(AgentThread& a) {
    if (!eventually([&] { return a.left.load(); })) return false;
    a.thread->join();
    return true;
  }
  void join_all() {
    for (auto& t : threads_)
      if (t->thread && t->thread->joinable()) t->thread->join();
  }
  void submit_(struct bio* bio) { submit(cs_, iot_, bio); }
  bool all_completed() {
    return eventually([&] { return reqs_.completed() == static_cast<int>(reqs_.size()); });
  }

  task_struct* agent_ = sim::create_process("bkp-agent");
  struct cow_session* cs_ = nullptr;
  struct io_thread* iot_ = nullptr;
  std::unique_ptr<sim::UserBuffer> buf_;
  std::deque<std::unique_ptr<AgentThread>> threads_;
  Requests reqs_;
};

class Serving : public Worker, public testing::WithParamInterface<Kind> {};

TEST_P(Serving, ServesTheQueueInOrderThenLeavesOnStop) {
  auto backing = make_backing(GetParam());
  int fd = install(*backing);
  Bytes a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(4096, 3);
  submit_(reqs_.write(1000 * kSectorsPerBlock, a));
  submit_(reqs_.read(1000 * kSectorsPerBlock, 4096));
  submit_(reqs_.write(1000 * kSectorsPerBlock, b));
  submit_(reqs_.read(1000 * kSectorsPerBlock, 4096));
  submit_(reqs_.write(5 * kSectorsPerBlock, c));  // slot 1; block 1000 leaves the write buffer

  AgentThread& w = enter(info(fd), [](task_struct* t) { sim::send_signal(t, SIGUSR1); });
  ASSERT_TRUE(entered());
  ASSERT_TRUE(all_completed());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(reqs_[i].order, i);
    EXPECT_EQ(reqs_[i].status.load(), BLK_STS_OK);
  }
  EXPECT_EQ(reqs_[1].data, a);
  EXPECT_EQ(reqs_[3].data, b);

  // The worker as set up: its name, priority, flags; the agent process ignores signals now.
  EXPECT_STREQ(w.task->comm, "vsk_io/5/0");
  EXPECT_EQ(task_nice(w.task), -19);
  EXPECT_EQ(w.task->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), PF_NOFREEZE | PF_LESS_THROTTLE);
  EXPECT_FALSE(test_tsk_thread_flag(w.task, TIF_SIGPENDING));
  EXPECT_FALSE(sim::send_signal(agent_, SIGTERM));
  EXPECT_EQ(get_users(cs_), 1u);
  ASSERT_FALSE(list_empty(&cow_pids_list));
  EXPECT_EQ(list_first_entry(&cow_pids_list, struct cow_pid_tracker, list)->pid, w.task->pid);
  EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 1);
  EXPECT_EQ(atomic_read(&iot_->started), 1);

  // An idle worker is woken by the next request.
  Bytes d = pattern(4096, 4);
  submit_(reqs_.write(2000 * kSectorsPerBlock, d));  // chunk 62: slot 2
  ASSERT_TRUE(all_completed());
  EXPECT_EQ(reqs_[5].status.load(), BLK_STS_OK);

  stop_worker();
  EXPECT_EQ(w.rc.load(), 0);
  EXPECT_EQ(get_users(cs_), 0u);
  EXPECT_EQ(driver_log(),
            (LogLines{{INFO, fmt("vsk: INFO: vsk_io: Thread(0) with user space address %p + %d\n",
                                 buf_->data(), 3 * 4096)}}));
  // What left the write buffer is in the file at the layout's offsets; the last window (block
  // 2000) was still held when the worker left.
  Bytes f = backing->contents();
  EXPECT_EQ(slice(f, at(0, 8), 4096), b);
  EXPECT_EQ(slice(f, at(1, 5), 4096), c);
  EXPECT_EQ(slice(f, at(2, 16), 4096), Bytes(4096, 0));
  EXPECT_EQ(f.size(), static_cast<std::size_t>(3 * kSlot));
}

INSTANTIATE_TEST_SUITE_P(BackingFiles, Serving, testing::Values(Kind::memory, Kind::host),
                         kind_name);

// Requests from concurrent producers are served in the order they entered the queue.
TEST_F(Worker, ConcurrentProducersAreServedInQueueOrder) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "sync points are compiled out of this build";
  MemBacking backing;
  int fd = install(backing);
  sim::sync::Scope points;
  submit_(reqs_.write(0, pattern(4096, 0)));  // the worker is held with this one
  sim::sync::pause("runIOThread:taken");
  enter(info(fd));
  ASSERT_TRUE(sim::sync::wait_paused("runIOThread:taken"));

  // Bios are built here and handed to the producers, which only queue them.
  std::vector<struct bio*> bios[2];
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 20; ++i)
      bios[p].push_back(reqs_.write((1 + p * 20 + i) * kSectorsPerBlock, pattern(4096, i)));
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p)
    producers.emplace_back([&, p] {
      for (struct bio* bio : bios[p]) submit_(bio);
    });
  for (auto& t : producers) t.join();
  std::vector<Outcome*> queued;
  struct bio* bio;
  unsigned long flags;
  spin_lock_irqsave(&cs_->thread_info->io_threads_lock, flags);
  bio_list_for_each(bio, &iot_->bio_list) queued.push_back(static_cast<Outcome*>(bio->bi_private));
  spin_unlock_irqrestore(&cs_->thread_info->io_threads_lock, flags);
  ASSERT_EQ(queued.size(), 40u);
  sim::sync::resume("runIOThread:taken");

  ASSERT_TRUE(all_completed());
  for (std::size_t i = 0; i < queued.size(); ++i)
    EXPECT_EQ(queued[i]->order, static_cast<int>(i + 1));
}

TEST_F(Worker, SurplusThreadsReturnAtOnce) {
  MemBacking backing;
  int fd = install(backing);
  AgentThread& first = enter(info(fd));
  ASSERT_TRUE(entered());
  AgentThread& second = enter(info(fd));
  ASSERT_TRUE(entered());  // the surplus thread completes io_thread_done too
  ASSERT_TRUE(leaves(second));
  EXPECT_EQ(second.rc.load(), 0);
  EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 2);
  EXPECT_FALSE(first.left.load());

  submit_(reqs_.write(0, pattern(4096, 1)));  // still served by the first
  ASSERT_TRUE(all_completed());
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_OK);

  // After the worker left nothing serves the queue again.
  atomic_inc(&cs_->thread_info->io_threads_stop);
  wake_up(&iot_->io_wait);
  ASSERT_TRUE(leaves(first));
  AgentThread& third = enter(info(fd));
  ASSERT_TRUE(leaves(third));
  EXPECT_EQ(third.rc.load(), 0);
  EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 3);
  EXPECT_STREQ(second.task->comm, "bkp-io");  // surplus threads are not set up
  EXPECT_EQ(driver_log().size(), 1u);         // only the first one's INFO line
}

TEST_F(Worker, UnknownSessionLeavesAtOnceCompletingNothing) {
  MemBacking backing;
  struct qv_thread_info ti = info(install(backing));
  ti.session_id = 9;
  AgentThread& w = enter(ti);
  ASSERT_TRUE(leaves(w));
  EXPECT_EQ(w.rc.load(), 0);
  EXPECT_EQ(
      driver_log(),
      (LogLines{{ERR, "vsk: ERROR: started new thread without a session, thread exiting.\n"}}));
  EXPECT_FALSE(completion_done(&cs_->thread_info->io_thread_done));
  EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
  EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(Worker, UnreadableRecordIsRefused) {
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_RUN_IO_THREAD, 0x10), 1);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, "vsk: ERROR: Could not get session ID from user space.\n"}}));
}

// Failures before the session look-up: nothing is completed, nothing is left behind.
TEST_F(Worker, EarlyFailuresLeaveAtOnce) {
  MemBacking backing;
  int fd = install(backing);
  struct Case {
    unsigned kmalloc;
    const char* message;
  };
  for (const Case& c : {Case{1, "vsk: ERROR: could not allocate extent map!\n"},
                        Case{2, "vsk: ERROR: could not add thread!\n"}}) {
    SCOPED_TRACE(c.message);
    sim::log::clear();
    AgentThread& w =
        enter(info(fd), [&](task_struct*) { sim::fault::fail_nth("kmalloc", c.kmalloc); });
    ASSERT_TRUE(leaves(w));
    sim::fault::clear();
    EXPECT_EQ(w.rc.load(), 0);
    EXPECT_EQ(driver_log(), (LogLines{{ERR, c.message}}));
    EXPECT_FALSE(completion_done(&cs_->thread_info->io_thread_done));
    EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
  }
}

// A descriptor that gives no file fails the session; the worker still completes
// io_thread_done, fails what is queued and leaves by itself.
TEST_F(Worker, UnusableDescriptorFailsTheSession) {
  submit_(reqs_.write(0, pattern(4096, 1)));
  submit_(reqs_.read(0, 4096));
  AgentThread& w = enter(info(42));
  ASSERT_TRUE(entered());
  ASSERT_TRUE(leaves(w));
  EXPECT_EQ(w.rc.load(), 0);
  EXPECT_STREQ(cs_->errorMsg, "FILE ERROR");
  ASSERT_TRUE(all_completed());
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_IOERR);
  EXPECT_EQ(reqs_[1].status.load(), BLK_STS_IOERR);
  LogLines log = driver_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (std::pair<int, std::string>{
                        ERR, "vsk: ERROR: COW Thread (3) could not get file handle.\n"}));
  EXPECT_EQ(log[1], (std::pair<int, std::string>{
                        ERR, "vsk: ERROR: Disabling VSK session (5) due to file error.\n"}));
  EXPECT_EQ(log[2].first, INFO);
  EXPECT_EQ(get_users(cs_), 0u);
}

// A transfer of a whole block goes into the write part unchecked, so the agent's buffer must
// hold two blocks.
TEST_F(Worker, BufferSmallerThanTwoBlocksIsRefused) {
  MemBacking backing;
  int fd = install(backing);
  submit_(reqs_.write(0, pattern(4096, 1)));
  struct qv_thread_info ti = info(fd);
  ti.buffer_size = 2 * 4096 - 1;
  AgentThread& w = enter(ti);
  ASSERT_TRUE(entered());
  ASSERT_TRUE(leaves(w));
  EXPECT_EQ(w.rc.load(), 0);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR,
                       "vsk: ERROR: COW Thread (3) buffer of 8191 bytes is smaller than two "
                       "blocks of 4096 bytes.\n"}}));
  EXPECT_STREQ(cs_->errorMsg, "BUFFER TOO SMALL");
  ASSERT_TRUE(all_completed());
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_IOERR);
  EXPECT_TRUE(backing.mem().calls().empty());
  EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(Worker, BufferOfExactlyTwoBlocksServes) {
  MemBacking backing;
  struct qv_thread_info ti = info(install(backing));
  ti.buffer_size = 2 * 4096;
  Bytes a = pattern(4096, 1);
  submit_(reqs_.write(0, a));
  submit_(reqs_.read(0, 4096));
  enter(ti);
  ASSERT_TRUE(entered());
  ASSERT_TRUE(all_completed());
  EXPECT_EQ(reqs_[1].status.load(), BLK_STS_OK);
  EXPECT_EQ(reqs_[1].data, a);
  EXPECT_EQ(atomic_read(&cs_->error), 0);
}

// Stop with requests queued: each is failed without touching the file, then the worker leaves.
TEST_F(Worker, StopFailsQueuedRequestsWithoutFileIo) {
  MemBacking backing;
  int fd = install(backing);
  for (int i = 0; i < 3; ++i) submit_(reqs_.write(i * kSectorsPerBlock, pattern(4096, i)));
  atomic_inc(&cs_->thread_info->io_threads_stop);
  AgentThread& w = enter(info(fd));
  ASSERT_TRUE(leaves(w));
  ASSERT_TRUE(all_completed());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs_[i].status.load(), BLK_STS_IOERR);
    EXPECT_EQ(reqs_[i].order, i);
  }
  EXPECT_TRUE(backing.mem().calls().empty());
  EXPECT_EQ(w.rc.load(), 0);
}

// Invalidation wakes nobody: an idle worker sees the error when its idle wait times out.
TEST_F(Worker, IdleWorkerLeavesAfterAnErrorByItsTimeout) {
  sim::clock::ScaleScope fast(1000);  // the 5000-jiffy wait takes 5 ms
  MemBacking backing;
  AgentThread& w = enter(info(install(backing)));
  ASSERT_TRUE(entered());
  ASSERT_TRUE(eventually([&] { return waitqueue_active(&iot_->io_wait); }));  // asleep
  invalidate_session(cs_, "TEST ERROR");
  ASSERT_TRUE(leaves(w));
  EXPECT_EQ(w.rc.load(), 0);
}

// A close request keeps the worker from sleeping but does not end serving.
TEST_F(Worker, CloseFilesDoesNotEndServing) {
  MemBacking backing;
  AgentThread& w = enter(info(install(backing)));
  ASSERT_TRUE(entered());
  set_close_files(cs_);
  wake_up(&iot_->io_wait);
  submit_(reqs_.write(0, pattern(4096, 1)));
  ASSERT_TRUE(all_completed());
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_OK);
  EXPECT_FALSE(w.left.load());
}

// Each dequeue that leaves fewer than 256 requests wakes queue_wait; one that leaves 256 does
// not. The test thread is a waiter; the worker looks at its wake token right after a dequeue.
TEST_F(Worker, QueueWaitIsWokenBelow256) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "sync points are compiled out of this build";
  MemBacking backing;
  int fd = install(backing);
  for (int i = 0; i < 257; ++i) submit_(reqs_.write(0, pattern(512, i)));

  struct wait_queue_entry entry;
  init_wait_entry(&entry, 0);
  task_struct* me = current;
  const unsigned long token = sim::wait_prepare(&iot_->queue_wait, &entry, TASK_INTERRUPTIBLE);
  struct Seen {
    int left;
    bool woken;
  };
  std::vector<Seen> seen;
  sim::sync::Scope points;
  sim::sync::set_callback("runIOThread:taken", [&](void* bio) {
    if (bio && seen.size() < 2)
      seen.push_back({atomic_read(&iot_->bio_list_count), sim::wake_token(me) != token});
  });
  enter(info(fd));
  ASSERT_TRUE(all_completed());
  finish_wait(&iot_->queue_wait, &entry);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].left, 256);
  EXPECT_FALSE(seen[0].woken);
  EXPECT_EQ(seen[1].left, 255);
  EXPECT_TRUE(seen[1].woken);
}

// A request queued after the worker's last look at its queue (a copy completing while the
// session stops) is failed at once, its pages freed, instead of waiting forever.
TEST_F(Worker, RequestAfterTheWorkerLeftIsFailed) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "sync points are compiled out of this build";
  MemBacking backing;
  AgentThread& w = enter(info(install(backing)));
  ASSERT_TRUE(entered());
  sim::sync::Scope points;
  sim::sync::pause("runIOThread:closed");
  atomic_inc(&cs_->thread_info->io_threads_stop);
  wake_up(&iot_->io_wait);
  ASSERT_TRUE(sim::sync::wait_paused("runIOThread:closed"));
  submit_(reqs_.write(0, pattern(4096, 1)));
  EXPECT_EQ(reqs_[0].calls.load(), 1);  // completed inside submit
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_IOERR);
  sim::sync::resume("runIOThread:closed");
  ASSERT_TRUE(leaves(w));
  submit_(reqs_.read(0, 4096));
  EXPECT_EQ(reqs_[1].status.load(), BLK_STS_IOERR);
  EXPECT_EQ(atomic_read(&iot_->bio_list_count), 0);
}

}  // namespace

// The table of worker threads: registration by the thread's own id, and the backing-file test.
#include <gtest/gtest.h>

#include <vector>

#include <backupdriver/cow.h>
#include <linux/list.h>
#include <linux/sched.h>
#include <sim/fault.h>
#include <sim/memory.h>
#include <sim/task.h>

namespace {

// Exercises per-thread registration in the global cow_pids_list by making the same calls under
// different simulated tasks. CurrentScope selects the task that add, remove and the checks act
// for, and registered() copies out the pids in list order for comparison. Whatever a test adds it
// must also remove, because TearDown expects an empty list.
std::vector<pid_t> registered() {
  std::vector<pid_t> out;
  struct cow_pid_tracker* t;
  list_for_each_entry(t, &cow_pids_list, list) out.push_back(t->pid);
  return out;
}

class CowThreads : public testing::Test {
 protected:
  void SetUp() override { spin_lock_init(&cow_thread_lock); }
  void TearDown() override {
    EXPECT_TRUE(list_empty(&cow_pids_list));
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
  }
  // Taken at construction, before the test body runs, so an entry that a test leaves allocated is
  // reported in TearDown.
  sim::memory::Snapshot before_ = sim::memory::snapshot();
  sim::fault::Scope faults_;
  task_struct* agent_ = sim::create_process("bkp-agent");
  task_struct* worker_ = sim::create_thread(agent_, "bkp-io");
};

TEST_F(CowThreads, EachThreadIsRegisteredOnceByItsOwnId) {
  {
    sim::CurrentScope as(worker_);
    EXPECT_EQ(add_cow_thread(), 0);
    // A repeated add also returns 0 but links no second entry, so the single remove below is
    // enough.
    EXPECT_EQ(add_cow_thread(), 0);
    EXPECT_EQ(registered(), std::vector<pid_t>{worker_->pid});
    EXPECT_EQ(is_cow_thread(), 1);
    EXPECT_EQ(is_cow_file_for_any_session(nullptr, nullptr), 1);  // whatever list and request
  }
  {
    // Another thread of the same process is not the worker.
    sim::CurrentScope as(agent_);
    EXPECT_EQ(is_cow_thread(), 0);
    EXPECT_EQ(is_cow_file_for_any_session(nullptr, nullptr), 0);
    remove_cow_thread();  // never registered: nothing changes
    EXPECT_EQ(registered(), std::vector<pid_t>{worker_->pid});
    EXPECT_EQ(add_cow_thread(), 0);
    EXPECT_EQ(registered(), (std::vector<pid_t>{worker_->pid, agent_->pid}));  // at the tail
  }
  {
    sim::CurrentScope as(worker_);
    remove_cow_thread();
    EXPECT_EQ(is_cow_thread(), 0);
  }
  EXPECT_EQ(registered(), std::vector<pid_t>{agent_->pid});
  // Removal works on the calling thread's own id, so the agent must be current to drop the last
  // entry.
  sim::CurrentScope as(agent_);
  remove_cow_thread();
}

TEST_F(CowThreads, NoEntryMeansNotRegistered) {
  sim::CurrentScope as(worker_);
  // With the first allocation failing, add returns 1 and links nothing, so no remove is needed.
  sim::fault::fail_nth("kmalloc", 1);
  EXPECT_EQ(add_cow_thread(), 1);
  EXPECT_EQ(is_cow_thread(), 0);
}

}  // namespace

// Semaphores, mutexes and reader-writer semaphores: exclusion, hand-over order and misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <sim/bugs.h>
#include <sim/task.h>
#include <support/eventually.h>

namespace {

using testutil::eventually;
using testutil::let_others_run;

// Drives the sleeping locks from simulated tasks on real threads and checks who may hold them
// together, who goes next and what misuse reports. The first test runs one contention loop over a
// table of these records, each pairing a lock with its release and its limit of holders. Later
// tests probe a lock's state with trylocks, which answer at once where the plain calls would wait.
// Results gathered by threads are checked for good only after those threads have ended, by join or
// by leaving the block that owns them.
struct ExclusionCase {
  const char* name;
  int capacity;  // holders allowed at once
  std::function<void()> lock;
  std::function<void()> unlock;
};

TEST(SleepingLock, HoldersNeverExceedCapacity) {
  struct semaphore one, three;
  struct mutex mtx;
  struct rw_semaphore rw;
  sema_init(&one, 1);
  sema_init(&three, 3);
  mutex_init(&mtx);
  init_rwsem(&rw);
  // The closures refer to the locks above, so the table must not outlive them.
  const ExclusionCase cases[] = {
      {"semaphore count 1", 1, [&] { down(&one); }, [&] { up(&one); }},
      {"semaphore count 3", 3, [&] { down(&three); }, [&] { up(&three); }},
      {"mutex", 1, [&] { mutex_lock(&mtx); }, [&] { mutex_unlock(&mtx); }},
      {"rwsem writer", 1, [&] { down_write(&rw); }, [&] { up_write(&rw); }},
  };
  constexpr int kThreads = 8, kRounds = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> inside{0}, most{0};
    long plain = 0;  // only touched by sole holders; tsan sees any overlap
    {
      task_struct* proc = sim::create_process("lockers");
      std::vector<sim::TaskThread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(sim::create_thread(proc, "locker"), [&] {
          for (int i = 0; i < kRounds; ++i) {
            c.lock();
            // fetch_add returns the count before this thread, so adding 1 includes it.
            int now = inside.fetch_add(1) + 1;
            // Raises most to now unless it is already as high. A failed exchange reloads seen:
            // with now 3 and seen 1, if another thread stores 2 first, seen becomes 2 and the loop
            // tries again; had it stored 3, the loop would end.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            if (c.capacity == 1) ++plain;
            // Must come before the unlock. Otherwise the next holder could enter while this one is
            // still counted, and read 2 for a capacity of 1.
            inside.fetch_sub(1);
            c.unlock();
          }
        });
    }
    EXPECT_LE(most.load(), c.capacity);
    EXPECT_GE(most.load(), 1);
    if (c.capacity == 1) {
      // 8 threads of 1500 rounds give 12000; a lower total would mean increments were lost to
      // overlapping holders.
      EXPECT_EQ(plain, long{kThreads} * kRounds);
    }
  }
  // Every count came back: the locks are free again.
  EXPECT_EQ(down_trylock(&one), 0);
  // mutex_trylock answers 1 on success, the reverse of down_trylock, which answers 0.
  EXPECT_EQ(mutex_trylock(&mtx), 1);
  mutex_unlock(&mtx);
  EXPECT_EQ(down_write_trylock(&rw), 1);
  up_write(&rw);
  // Three takes use up the count of 3, so the fourth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(down_trylock(&three), 0);
  EXPECT_EQ(down_trylock(&three), 1);
}

TEST(Semaphore, StaticAndZeroCountSemaphores) {
  DEFINE_SEMAPHORE(lock);  // count 1
  EXPECT_EQ(down_trylock(&lock), 0);
  EXPECT_EQ(down_trylock(&lock), 1);
  up(&lock);
  EXPECT_EQ(down_trylock(&lock), 0);
  up(&lock);

  // A count-0 semaphore is a signal: down waits for an up from elsewhere.
  struct semaphore ready;
  sema_init(&ready, 0);
  std::atomic<bool> passed{false};
  sim::TaskThread waiter(sim::create_process("waiter"), [&] {
    down(&ready);
    passed = true;
  });
  let_others_run();
  // A waiter that has not started yet also leaves this false, so the check can miss an early pass
  // but cannot fail wrongly.
  EXPECT_FALSE(passed.load());
  up(&ready);
  waiter.join();
  EXPECT_TRUE(passed.load());
  EXPECT_EQ(down_trylock(&ready), 1);  // the up was handed over, not left in the count
}

TEST(Mutex, OwnershipAndMisuseReports) {
  DEFINE_MUTEX(m);
  task_struct* owner = sim::create_process("owner");
  task_struct* other = sim::create_process("other");
  EXPECT_FALSE(mutex_is_locked(&m));
  {
    // The scope decides which task is current, so one thread can play both owner and other. The
    // lock stays held by owner after the scope ends.
    sim::CurrentScope as(owner);
    mutex_lock(&m);
  }
  EXPECT_TRUE(mutex_is_locked(&m));
  EXPECT_EQ(m.owner, owner);
  {
    sim::CurrentScope as(other);
    EXPECT_EQ(mutex_trylock(&m), 0);
    mutex_unlock(&m);  // not the owner: reported, and the mutex stays the owner's
  }
  auto bugs = sim::take_bug_reports();
  // One report covers both calls made as other: the refused trylock adds none.
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "lock");
  EXPECT_NE(bugs[0].text.find("does not hold it"), std::string::npos) << bugs[0].text;
  EXPECT_TRUE(mutex_is_locked(&m));
  {
    sim::CurrentScope as(owner);
    mutex_unlock(&m);
  }
  EXPECT_FALSE(mutex_is_locked(&m));
  EXPECT_EQ(sim::bug_report_count(), 0u);
  {
    sim::CurrentScope as(other);
    mutex_unlock(&m);  // not locked at all
  }
  EXPECT_EQ(sim::take_bug_reports().size(), 1u);
  // Neither misuse damaged the mutex: it can still be taken, now by the test's own task.
  EXPECT_EQ(mutex_trylock(&m), 1);
  EXPECT_EQ(m.owner, current);
  mutex_unlock(&m);
}

TEST(Mutex, ZeroFilledThenInitialisedMutexWorks) {
  // Records holding locks come from zeroed allocations and get their init call.
  struct Record {
    struct mutex open_mutex;
    struct semaphore sem;
    struct rw_semaphore rw;
  };
  Record rec;
  std::memset(&rec, 0, sizeof rec);
  // The init calls must follow the memset, which would wipe out what they set up.
  mutex_init(&rec.open_mutex);
  sema_init(&rec.sem, 1);
  init_rwsem(&rec.rw);
  mutex_lock(&rec.open_mutex);
  down(&rec.sem);
  down_read(&rec.rw);
  up_read(&rec.rw);
  up(&rec.sem);
  mutex_unlock(&rec.open_mutex);
  EXPECT_FALSE(mutex_is_locked(&rec.open_mutex));
}

TEST(RwSemaphore, ReadersHoldItTogether) {
  DECLARE_RWSEM(rw);
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<bool> all_met{true};
  {
    task_struct* proc = sim::create_process("readers");
    std::vector<sim::TaskThread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back(sim::create_thread(proc, "reader"), [&] {
        down_read(&rw);
        // Never counted down. If a reader that saw all 4 subtracted itself on leaving, a slower
        // one might never see 4.
        inside.fetch_add(1);
        // Each reader stays until all are in: readers that excluded one another never meet.
        if (!eventually([&] { return inside.load() == kReaders; })) all_met = false;
        // Reached after a failed wait too, so readers that do not meet still release the lock and
        // the test can end.
        up_read(&rw);
      });
  }
  EXPECT_TRUE(all_met.load());
  EXPECT_EQ(down_write_trylock(&rw), 1);
  up_write(&rw);
}

TEST(RwSemaphore, TrylocksFollowTheHolders) {
  DECLARE_RWSEM(rw);
  ASSERT_EQ(down_read_trylock(&rw), 1);
  EXPECT_EQ(down_read_trylock(&rw), 1);  // a second reader
  // Two readers hold it here, and after one up_read the other still keeps writers out.
  EXPECT_EQ(down_write_trylock(&rw), 0);
  up_read(&rw);
  EXPECT_EQ(down_write_trylock(&rw), 0);  // one reader is left
  up_read(&rw);
  ASSERT_EQ(down_write_trylock(&rw), 1);
  EXPECT_EQ(down_read_trylock(&rw), 0);
  EXPECT_EQ(down_write_trylock(&rw), 0);
  up_write(&rw);
  up_write(&rw);  // not held
  auto bugs = sim::take_bug_reports();
  // Just one report, so the first up_write, which matched a hold, made none.
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "lock");
}

TEST(RwSemaphore, WaitingWriterGoesBeforeLaterReaders) {
  DECLARE_RWSEM(rw);
  std::mutex order_lock;
  std::string order;
  // Called while the rwsem is held, so letters are added in the order the lock was granted. The
  // mutex guards the string against the main thread's check below.
  auto note = [&](char c) {
    std::lock_guard g(order_lock);
    order += c;
  };
  // This read hold keeps the writer waiting until the main thread lets go.
  down_read(&rw);
  sim::TaskThread writer(sim::create_process("writer"), [&] {
    down_write(&rw);
    note('W');
    up_write(&rw);
  });
  // Once the writer is queued, new readers are turned away even though only readers hold it.
  ASSERT_TRUE(eventually([&] {
    // A refusal shows that the writer is queued. A successful probe is given back at once, since a
    // leftover read hold would block the writer for good.
    if (!down_read_trylock(&rw)) return true;
    up_read(&rw);
    return false;
  }));
  sim::TaskThread reader(sim::create_process("reader"), [&] {
    down_read(&rw);
    note('R');
    up_read(&rw);
  });
  let_others_run();
  {
    std::lock_guard g(order_lock);
    // The writer waits for the main thread's read hold and the reader waits behind the writer, so
    // neither has noted anything.
    EXPECT_EQ(order, "");
  }
  up_read(&rw);
  writer.join();
  reader.join();
  EXPECT_EQ(order, "WR");
}

TEST(RwSemaphore, WriterExcludesReaders) {
  DECLARE_RWSEM(rw);
  std::atomic<int> readers{0}, writers{0};
  std::atomic<int> violations{0};
  {
    task_struct* proc = sim::create_process("mixed");
    std::vector<sim::TaskThread> threads;
    for (int t = 0; t < 6; ++t) {
      // Threads 0 and 1 write, 2 to 5 read. The flag is copied into the lambda because this
      // variable ends with the loop pass.
      bool writer = t < 2;
      threads.emplace_back(sim::create_thread(proc, writer ? "w" : "r"), [&, writer] {
        for (int i = 0; i < 1500; ++i) {
          if (writer) {
            down_write(&rw);
            // A previous count other than 0 means a second writer is inside; any reader counted
            // here is a violation too.
            if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
            writers.fetch_sub(1);
            up_write(&rw);
          } else {
            down_read(&rw);
            readers.fetch_add(1);
            // Readers look only for writers, because other readers may be inside with them.
            if (writers.load() != 0) violations.fetch_add(1);
            readers.fetch_sub(1);
            up_read(&rw);
          }
        }
      });
    }
  }
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace

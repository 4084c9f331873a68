// Contexts, spin locks, the log ring, fault injection, tasks and the clock.
#include <gtest/gtest.h>
#include <host/spin_wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <sim/bugs.h>
#include <sim/clock.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/task.h>

namespace {

// A held spin lock makes the context atomic. might_sleep records a report and returns, so the test
// can go on to unlock and then inspect it.
TEST(Context, SleepUnderSpinLockIsReported) {
  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);
  EXPECT_TRUE(in_atomic());
  might_sleep();
  spin_unlock(&lock);
  // Taking the reports also empties the list, so a later check starts from zero.
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "sleep-in-atomic");
  EXPECT_FALSE(in_atomic());
}

TEST(Context, SleepInInterruptHandlerIsReported) {
  {
    sim::IrqScope irq;
    EXPECT_TRUE(in_interrupt());
    // GFP_KERNEL may block, which a handler must not do. The report depends on the flag and the
    // context, not on whether the allocation really had to wait.
    void* p = kmalloc(16, GFP_KERNEL);  // a blocking allocation in a completion
    kfree(p);
    void* q = kmalloc(16, GFP_ATOMIC);  // fine
    kfree(q);
  }
  auto bugs = sim::take_bug_reports();
  // Exactly one report shows that the GFP_ATOMIC allocation added none.
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "sleep-in-atomic");
}

TEST(Context, IrqsaveNestsAndRestores) {
  DEFINE_SPINLOCK(a);
  DEFINE_SPINLOCK(b);
  unsigned long fa, fb;
  spin_lock_irqsave(&a, fa);
  // fa recorded interrupts on, fb recorded them off. Releasing in reverse order keeps them off
  // until the outer lock is dropped; restoring fa first would enable them while a lock is still
  // held.
  spin_lock_irqsave(&b, fb);
  EXPECT_TRUE(irqs_disabled());
  // One count for each lock held. Disabling interrupts adds nothing to it.
  EXPECT_EQ(preempt_count(), 2);
  spin_unlock_irqrestore(&b, fb);
  spin_unlock_irqrestore(&a, fa);
  EXPECT_FALSE(irqs_disabled());
  EXPECT_EQ(preempt_count(), 0);
  EXPECT_EQ(sim::bug_report_count(), 0u);
}

// A lock used in a handler must be taken with interrupts off elsewhere, or the handler could
// interrupt the holder on the same CPU and spin forever. The two uses here run one after the
// other, so the report comes from the lock's usage and needs no real deadlock.
TEST(SpinLock, IrqUnsafeUseIsReported) {
  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);  // interrupts on
  spin_unlock(&lock);
  {
    sim::IrqScope irq;
    spin_lock(&lock);
    spin_unlock(&lock);
  }
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "lock");
}

// As Linux's spin_unlock_irq, which enables interrupts unconditionally: inside a section that
// saved the state (spin_lock_irqsave) or in an interrupt handler that is a bug, reported here.
TEST(SpinLock, UnlockIrqWhereInterruptsWereAlreadyOffIsReported) {
  DEFINE_SPINLOCK(outer);
  DEFINE_SPINLOCK(inner);
  // A balanced pair that starts with interrupts on is correct use and must stay silent.
  spin_lock_irq(&inner);
  spin_unlock_irq(&inner);
  EXPECT_EQ(sim::bug_report_count(), 0u);

  unsigned long flags;
  spin_lock_irqsave(&outer, flags);
  spin_lock_irq(&inner);
  // This would turn interrupts on while outer is still held by a section that expects them off.
  spin_unlock_irq(&inner);
  spin_unlock_irqrestore(&outer, flags);
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "lock");
  EXPECT_NE(bugs[0].text.find("outer section"), std::string::npos) << bugs[0].text;
  EXPECT_FALSE(irqs_disabled());

  // A fresh lock carries no usage from the sections above, so the one report expected can come
  // just from the handler.
  DEFINE_SPINLOCK(irq_lock);
  {
    sim::IrqScope irq;
    spin_lock_irq(&irq_lock);
    spin_unlock_irq(&irq_lock);
  }
  bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_NE(bugs[0].text.find("interrupt handler"), std::string::npos) << bugs[0].text;
}

TEST(SpinLock, ExcludesOtherThreads) {
  DEFINE_SPINLOCK(lock);
  // A plain long, so the total relies on the lock alone: 4 threads times 20000 increments is
  // 80000, and an update lost to a race would leave it lower.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Each thread needs its own saved state, so flags is local to the loop and not shared like
        // the lock.
        unsigned long flags;
        spin_lock_irqsave(&lock, flags);
        ++counter;
        spin_unlock_irqrestore(&lock, flags);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(Log, KeepsLevelAndExactText) {
  // The log is shared by the whole program, so older entries must go before counting.
  sim::log::clear();
  // KERN_ERR is a prefix joined to the format string. It becomes the entry's level, 3, and is not
  // part of the stored text.
  printk(KERN_ERR "%s: ERROR: code %d\n", "vsk", 7);
  printk(KERN_INFO "%s: INFO: no newline", "vsk");
  // The previous message had no newline, yet this one must start an entry of its own and not be
  // appended to it.
  printk("plain\n");
  auto e = sim::log::entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].level, 3);
  EXPECT_EQ(e[0].text, "vsk: ERROR: code 7\n");
  EXPECT_EQ(e[1].level, 6);
  EXPECT_EQ(e[1].text, "vsk: INFO: no newline");
  EXPECT_EQ(e[2].level, LOGLEVEL_DEFAULT);
  EXPECT_TRUE(sim::log::contains(3, "vsk: ERROR: code 7\n"));
  EXPECT_FALSE(sim::log::contains(6, "vsk: ERROR: code 7\n"));
}

TEST(Fault, NthCallFailsOnceAndMatchesByName) {
  sim::fault::Scope scope;
  // The countdown runs over matching calls: "other" does not use it up, the first "wanted" passes,
  // the second fails, and the third passes because the fault is spent.
  sim::fault::fail_nth("kmem_cache_alloc", 2, "wanted");
  EXPECT_FALSE(sim::fault::should_fail("kmem_cache_alloc", "other"));
  EXPECT_FALSE(sim::fault::should_fail("kmem_cache_alloc", "wanted"));
  EXPECT_TRUE(sim::fault::should_fail("kmem_cache_alloc", "wanted"));
  EXPECT_FALSE(sim::fault::should_fail("kmem_cache_alloc", "wanted"));
  // The star matches any site, and unlike fail_nth this stays in force until it is cleared.
  sim::fault::fail_every("*");
  EXPECT_TRUE(sim::fault::should_fail("kmalloc"));
  EXPECT_TRUE(sim::fault::should_fail("copy_to_user"));
  sim::fault::clear();
  EXPECT_FALSE(sim::fault::should_fail("kmalloc"));
}

TEST(Fault, CountsCallsPerSiteAcrossThreads) {
  sim::fault::reset_counts();
  // Calls are counted even with no fault armed. One here and two in the thread make 3.
  sim::fault::should_fail("bdget");
  std::thread other([] {
    sim::fault::should_fail("bdget");
    sim::fault::should_fail("bdget");
  });
  other.join();
  EXPECT_EQ(sim::fault::calls("bdget"), 3u);
  EXPECT_EQ(sim::fault::calls("never_called"), 0u);
  sim::fault::reset_counts();
  EXPECT_EQ(sim::fault::calls("bdget"), 0u);
}

TEST(Fault, AllSitesAddUpAndTheLastInjectedSiteIsNamed) {
  sim::fault::Scope scope;
  sim::fault::reset_counts();
  // With the star the countdown is shared by all sites, so the second call overall fails, although
  // it is the first one to bdget.
  sim::fault::fail_nth("*", 2);
  EXPECT_FALSE(sim::fault::should_fail("kmalloc"));
  EXPECT_TRUE(sim::fault::should_fail("bdget"));
  EXPECT_FALSE(sim::fault::should_fail("kmalloc"));
  // The failed call counts as well: two to kmalloc and one to bdget.
  EXPECT_EQ(sim::fault::calls("*"), 3u);
  EXPECT_EQ(sim::fault::calls("kmalloc"), 2u);
  EXPECT_EQ(sim::fault::injected(), 1u);
  EXPECT_EQ(sim::fault::last_injected_site(), "bdget");
  sim::fault::reset_counts();
  EXPECT_EQ(sim::fault::calls("*"), 0u);
  EXPECT_EQ(sim::fault::last_injected_site(), "");
}

TEST(Task, ProcessesThreadsAndDescendants) {
  task_struct* agent = sim::create_process("bkp-agent");
  task_struct* worker = sim::create_thread(agent, "bkp-worker");
  task_struct* child = sim::create_process("mount", agent);
  // A thread shares its process's tgid and signal handlers but has its own pid, while a child
  // process gets handlers of its own.
  EXPECT_EQ(worker->tgid, agent->tgid);
  EXPECT_NE(worker->pid, agent->pid);
  EXPECT_EQ(worker->sighand, agent->sighand);
  EXPECT_NE(child->sighand, agent->sighand);
  EXPECT_EQ(child->real_parent, agent);
  EXPECT_TRUE(sim::is_descendant(child, agent));
  EXPECT_FALSE(sim::is_descendant(agent, child));
  set_task_comm(agent, "a-name-longer-than-sixteen");
  // comm holds 16 bytes including the terminator, so 15 characters of the name survive.
  EXPECT_STREQ(agent->comm, "a-name-longer-t");

  task_struct* seen = nullptr;
  sim::TaskThread t(worker, [&] { seen = current; });
  t.join();
  // seen is written by the other thread, and the join above makes it sound to read here.
  EXPECT_EQ(seen, worker);
  {
    sim::CurrentScope as(child);
    EXPECT_EQ(current, child);
  }
  EXPECT_NE(current, child);
}

// A task renamed while another reads its name: the reader sees the old or the new name whole.
TEST(Task, NameReadWhileRenamedIsNeverTorn) {
  // Both names have 15 letters, filling comm up to its terminator, so any mixture of the two is a
  // string that matches neither.
  task_struct* p = sim::create_process("aaaaaaaaaaaaaaa");
  std::atomic<bool> stop{false};
  sim::TaskThread renamer(sim::create_process("renamer"), [&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i)
      set_task_comm(p, i % 2 ? "aaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbb");
  });
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    char name[TASK_COMM_LEN];
    get_task_comm(name, p);
    torn += std::strcmp(name, "aaaaaaaaaaaaaaa") != 0 && std::strcmp(name, "bbbbbbbbbbbbbbb") != 0;
  }
  // Ends the renamer early once the reader has enough samples.
  stop.store(true);
  renamer.join();
  EXPECT_EQ(torn, 0);
}

TEST(Task, IgnoredSignalIsDiscarded) {
  task_struct* p = sim::create_process("bkp-agent");
  EXPECT_TRUE(sim::send_signal(p, 10));
  EXPECT_TRUE(signal_pending(p));
  sim::deliver_signals(p);
  EXPECT_FALSE(signal_pending(p));
  // The action table starts at signal 1, so signal 10 is entry 9.
  p->sighand->action[9].sa.sa_handler = SIG_IGN;
  EXPECT_FALSE(sim::send_signal(p, 10));
  EXPECT_FALSE(signal_pending(p));
}

TEST(Task, WakeTokenLosesNoWakeUp) {
  task_struct* p = sim::create_process("sleeper");
  // The token must be taken before the wake-up. The sleep then sees that a wake has come since and
  // returns true without waiting.
  unsigned long token = sim::wake_token(p);
  sim::wake_task(p);  // arrives before the sleep
  EXPECT_TRUE(
      sim::sleep_on_token(p, token, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  // A new token has no wake after it, so the sleep runs to its deadline and returns false.
  token = sim::wake_token(p);
  EXPECT_FALSE(sim::sleep_on_token(
      p, token, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
}

// Two tasks hand a turn back and forth, each waking the other and then sleeping until woken
// itself. The waker sometimes dawdles past the time a sleeper spins before it blocks, so
// wake-ups meet sleepers both spinning and blocked; a lost one leaves a sleeper to its deadline.
TEST(Task, WakeUpsReachSpinningAndBlockedSleepers) {
  constexpr int kRounds = 50000;
  task_struct* players[2] = {sim::create_process("ping"), sim::create_process("pong")};
  std::atomic<int> turn{0};
  std::atomic<int> lost{0};
  auto play = [&](int me) {
    std::mt19937 rng(me);
    // Player 0 has the even turns and player 1 the odd ones.
    for (int i = me; i < kRounds; i += 2) {
      for (;;) {
        // Take the token first, then look at turn. In the other order a wake-up arriving between
        // the two would already be covered by the token, and the sleep would miss it.
        const unsigned long token = sim::wake_token(players[me]);
        if (turn.load() == i) break;
        // False means the deadline passed. The loop still looks at turn again, so a lost wake-up
        // is counted and the game goes on.
        if (!sim::sleep_on_token(players[me], token,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(2)))
          ++lost;
      }
      // About one turn in four is delayed, by 0 to 79 microseconds.
      if (rng() % 4 == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 80);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      // The turn must change before the wake, or the woken player could see the old value and go
      // back to sleep.
      turn.store(i + 1);
      sim::wake_task(players[1 - me]);
    }
  };
  std::thread a(play, 0), b(play, 1);
  a.join();
  b.join();
  // The last turn is 49999, which stores 50000.
  EXPECT_EQ(turn.load(), kRounds);
  EXPECT_EQ(lost.load(), 0) << "wake-ups lost";
}

// A spin ends as soon as its condition holds, and gives up once its time is out.
TEST(SpinWait, EndsWhenDoneAndGivesUpAfterItsLimit) {
  int looks = 0;
  // Even a limit of zero allows one look, so a condition that already holds succeeds.
  EXPECT_TRUE(host::spin_until([&] { return ++looks == 1; }, std::chrono::microseconds(0)));
  EXPECT_EQ(looks, 1) << "a wait over at the first look looks once";
  looks = 0;
  // The count is never below 0, so this wait can end just by running out of time.
  EXPECT_FALSE(host::spin_until([&] { return ++looks < 0; }, std::chrono::microseconds(50)));
  EXPECT_GE(looks, 1);
  if (!host::spinning_pays()) return;  // with few CPUs it looks once and gives up
  looks = 0;
  EXPECT_TRUE(host::spin_until([&] { return ++looks == 100; }, std::chrono::seconds(10)));
  EXPECT_EQ(looks, 100);
}

TEST(Clock, ScaleSpeedsUpKernelTime) {
  sim::clock::ScaleScope fast(1000.0);
  unsigned long before = jiffies;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  unsigned long elapsed = jiffies - before;
  // A lower bound, since the host may sleep longer than asked.
  EXPECT_GE(elapsed, 20000u);  // 20 host ms are at least 20 kernel seconds
  // At this scale 1000 kernel milliseconds take about 1 on the host.
  EXPECT_LT(sim::clock::host_duration_of_ms(1000), std::chrono::milliseconds(2));
}

}  // namespace

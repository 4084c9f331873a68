// Which signals are queued, and what a return to user space does with an interrupted call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <machine/syscalls.h>
#include <sim/task.h>
#include <kernel/vfs.h>

namespace {

constexpr long kERESTARTNOHAND = 514;

void on_signal(int) {}

std::uint64_t bit(int sig) {
  return std::uint64_t{1} << (sig - 1);
}

// As __send_signal's sig_ignored / sig_task_ignored: an ignored signal that is not blocked is
// dropped at once and wakes nobody; a blocked one is queued whatever its action.
TEST(SignalQueue, IgnoredSignalsAreDiscardedBlockedOnesStayQueued) {
  struct Case {
    const char* name;
    int sig;
    __sighandler_t action;
    bool queued;
  } cases[] = {
      {"SIGUSR1 at SIG_IGN", SIGUSR1, SIG_IGN, false},
      {"SIGUSR1 at SIG_DFL", SIGUSR1, SIG_DFL, true},
      {"SIGCHLD at SIG_DFL", SIGCHLD, SIG_DFL, false},
      {"SIGCONT at SIG_DFL", SIGCONT, SIG_DFL, false},
      {"SIGURG at SIG_DFL", SIGURG, SIG_DFL, false},
      {"SIGWINCH at SIG_DFL", SIGWINCH, SIG_DFL, false},
      {"SIGCHLD with a handler", SIGCHLD, on_signal, true},
      {"SIGWINCH with a handler", SIGWINCH, on_signal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task_struct* p = sim::create_process("agent");
    p->sighand->action[c.sig - 1].sa.sa_handler = c.action;
    EXPECT_EQ(sim::send_signal(p, c.sig), c.queued);
    EXPECT_EQ(sim::signal_queued(p, c.sig), c.queued);
    EXPECT_EQ(signal_pending(p), c.queued);

    // Blocked, the same signal is queued but makes nothing pending until unblocked; an ignored
    // one is then dropped when taken.
    task_struct* q = sim::create_process("agent");
    q->sighand->action[c.sig - 1].sa.sa_handler = c.action;
    sim::set_blocked(q, bit(c.sig));
    EXPECT_TRUE(sim::send_signal(q, c.sig));
    EXPECT_TRUE(sim::signal_queued(q, c.sig));
    EXPECT_FALSE(signal_pending(q));
    sim::set_blocked(q, 0);
    EXPECT_TRUE(signal_pending(q));
    EXPECT_EQ(sim::take_signal(q).sig, c.queued ? c.sig : 0);
    EXPECT_FALSE(sim::signal_queued(q, c.sig));
    EXPECT_FALSE(signal_pending(q));
  }
}

// As kthreadd's ignore_signals and allow_signal / disallow_signal (kernel_sigaction): a kernel
// thread drops every signal until it allows it, and disallowing drops one already queued.
TEST(SignalQueue, KernelThreadTakesOnlyAllowedSignals) {
  task_struct* k = sim::create_kthread("bkp-worker");
  EXPECT_FALSE(sim::send_signal(k, SIGUSR1));
  EXPECT_FALSE(sim::send_signal(k, SIGTERM));
  EXPECT_FALSE(signal_pending(k));

  sim::TaskThread t(k, [] { allow_signal(SIGTERM); });
  t.join();
  EXPECT_FALSE(sim::send_signal(k, SIGUSR1));
  EXPECT_TRUE(sim::send_signal(k, SIGTERM));
  EXPECT_TRUE(signal_pending(k));
  sim::TaskThread u(k, [] { disallow_signal(SIGTERM); });
  u.join();
  EXPECT_FALSE(sim::signal_queued(k, SIGTERM));
  EXPECT_FALSE(signal_pending(k));

  // Blocked, even an ignored signal stays queued.
  sim::set_blocked(k, bit(SIGUSR1));
  EXPECT_TRUE(sim::send_signal(k, SIGUSR1));
  EXPECT_TRUE(sim::signal_queued(k, SIGUSR1));
  EXPECT_FALSE(signal_pending(k));
}

// An ioctl that is interrupted once with `code` and then answers 7.
struct Interrupted {
  long code = 0;
  std::function<void()> signal;
  int calls = 0;
} interrupted;

long interrupted_ioctl(struct file*, unsigned int, unsigned long) {
  if (interrupted.calls++) return 7;
  interrupted.signal();
  return interrupted.code;
}

const struct file_operations interrupted_fops = {.unlocked_ioctl = interrupted_ioctl};

enum class Taken { nothing, handler, restart_handler, fatal };

// As x86's handle_signal (a handler runs) and do_signal (none runs): with a handler,
// -ERESTARTNOINTR restarts the call, -ERESTARTSYS only under SA_RESTART, -ERESTARTNOHAND never;
// without one, all three restart. A fatal signal ends the process in Linux; here the call fails
// with EINTR.
TEST(SignalRestart, RestartCodesFollowTheSignalTaken) {
  struct Case {
    long code;
    Taken taken;
    bool restarts;
  } cases[] = {
      {-ERESTARTSYS, Taken::nothing, true},
      {-ERESTARTSYS, Taken::handler, false},
      {-ERESTARTSYS, Taken::restart_handler, true},
      {-ERESTARTSYS, Taken::fatal, false},
      {-ERESTARTNOINTR, Taken::nothing, true},
      {-ERESTARTNOINTR, Taken::handler, true},
      {-ERESTARTNOINTR, Taken::restart_handler, true},
      {-kERESTARTNOHAND, Taken::nothing, true},
      {-kERESTARTNOHAND, Taken::handler, false},
      {-kERESTARTNOHAND, Taken::restart_handler, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << ", taken " << int(c.taken));
    task_struct* p = sim::create_process("agent");
    sim::CurrentScope as(p);
    auto& action = p->sighand->action[SIGUSR1 - 1].sa;
    action.sa_handler = c.taken == Taken::fatal ? SIG_DFL : on_signal;
    action.sa_flags = c.taken == Taken::restart_handler ? SA_RESTART : 0;
    interrupted = {c.code, [&] {
                     if (c.taken == Taken::nothing)
                       set_tsk_thread_flag(p, TIF_SIGPENDING);  // as the freezer's wake-up
                     else
                       ASSERT_TRUE(sim::send_signal(p, SIGUSR1));
                   }};
    int fd = sim::sys::install(sim::vfs::alloc_file(&interrupted_fops, O_RDWR,
                                                    sim::vfs::new_inode(S_IFCHR | 0600)));
    ASSERT_GE(fd, 0);
    errno = 0;
    long r = sim::sys::ioctl(fd, 1, 0UL);
    if (c.restarts) {
      EXPECT_EQ(r, 7);
      EXPECT_EQ(interrupted.calls, 2);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, EINTR);
      EXPECT_EQ(interrupted.calls, 1);
    }
    EXPECT_FALSE(signal_pending(p));
    EXPECT_FALSE(sim::signal_queued(p, SIGUSR1));
    EXPECT_EQ(sim::sys::close(fd), 0);
  }
}

}  // namespace

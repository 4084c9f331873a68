#pragma once
// Per-process signal-action table and per-thread pending flag. A signal that is ignored (SIG_IGN,
// or SIG_DFL for a signal ignored by default) is discarded when sent unless blocked; any other is
// queued and, unless blocked, sets the target thread's TIF_SIGPENDING and wakes it, which ends an
// interruptible wait. Kernel threads start with every signal ignored.
//
// The host's <signal.h> is taken first for SIG_DFL/SIG_IGN. It defines `sa_handler` as a macro
// into a union member, so the action entry has that same shape and `act.sa.sa_handler` works
// whether or not the macro is in force.
#include <signal.h>

#include <linux/atomic.h>
#include <linux/spinlock.h>

// The target kernel has 64 signals; action[i] is signal i + 1.
#undef _NSIG
#define _NSIG 64
#define KERNEL_NSIG 64

#pragma push_macro("sa_handler")
#undef sa_handler
struct kernel_sigaction_entry {
  union {
    __sighandler_t sa_handler;
  } __sigaction_handler;
  unsigned long sa_flags;
};
#pragma pop_macro("sa_handler")

struct k_sigaction {
  struct kernel_sigaction_entry sa;
};
struct sighand_struct {
  atomic_t count;
  spinlock_t siglock;
  struct k_sigaction action[KERNEL_NSIG];
};

// The action of a signal a kernel thread takes itself.
#define SIG_KTHREAD ((__sighandler_t)2)

// Sets the calling task's action for `sig`; SIG_IGN also drops it from the queue.
void kernel_sigaction(int sig, __sighandler_t action);
// A kernel thread accepts `sig` from now on (it stays pending until the thread flushes it).
static inline void allow_signal(int sig) {
  kernel_sigaction(sig, SIG_KTHREAD);
}
static inline void disallow_signal(int sig) {
  kernel_sigaction(sig, SIG_IGN);
}

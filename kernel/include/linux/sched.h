#pragma once
// Tasks. Every host thread that runs stand-in code acts as a task_struct: threads started by the
// stand-in are bound to theirs, and any other host thread is given a task of the "host" process on
// first use of `current`. See <sim/task.h> for creating processes and threads in tests.
#include <linux/kernel.h>
#include <linux/signal.h>
#include <linux/spinlock.h>
#include <linux/types.h>

#define TASK_COMM_LEN 16

// Task flags.
#define PF_EXITING 0x00000004
#define PF_MEMALLOC 0x00000800
#define PF_NOFREEZE 0x00008000
#define PF_KTHREAD 0x00200000
#define PF_LESS_THROTTLE 0x00100000

// Thread flags.
#define TIF_SIGPENDING 2

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

#define MAX_NICE 19
#define MIN_NICE -20

struct mm_struct;
struct files_struct;
struct bio_list;
struct blk_plug;

namespace sim {
struct TaskState;
}

struct thread_info {
  unsigned long flags;
};

struct task_struct {
  struct thread_info thread_info;
  pid_t pid;
  pid_t tgid;
  char comm[TASK_COMM_LEN];
  struct task_struct* real_parent;
  struct task_struct* parent;
  struct task_struct* group_leader;
  unsigned int flags;
  int nice;
  spinlock_t alloc_lock;
  struct sighand_struct* sighand;
  struct mm_struct* mm;
  struct files_struct* files;
  // generic_make_request's lists while a request function runs; null otherwise.
  struct bio_list* bio_list;
  struct blk_plug* plug;
  sim::TaskState* sim;  // the stand-in's own state: sleeping, waking
};

// The host's standard headers name members "current"; they come in before the macro.
#include <iterator>
#include <string>

struct task_struct* get_current();
#define current (get_current())

inline void task_lock(struct task_struct* p) {
  spin_lock(&p->alloc_lock);
}
inline void task_unlock(struct task_struct* p) {
  spin_unlock(&p->alloc_lock);
}
void set_user_nice(struct task_struct* p, long nice);
inline int task_nice(const struct task_struct* p) {
  return p->nice;
}
inline pid_t task_pid_nr(const struct task_struct* p) {
  return p->pid;
}
inline pid_t task_tgid_nr(const struct task_struct* p) {
  return p->tgid;
}
char* get_task_comm(char* buf, struct task_struct* tsk);  // buf holds TASK_COMM_LEN bytes
void set_task_comm(struct task_struct* tsk, const char* name);

inline void set_tsk_thread_flag(struct task_struct* t, int flag) {
  __atomic_fetch_or(&t->thread_info.flags, 1UL << flag, __ATOMIC_SEQ_CST);
}
inline void clear_tsk_thread_flag(struct task_struct* t, int flag) {
  __atomic_fetch_and(&t->thread_info.flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}
inline bool test_tsk_thread_flag(const struct task_struct* t, int flag) {
  return (__atomic_load_n(&t->thread_info.flags, __ATOMIC_SEQ_CST) >> flag) & 1;
}
#define set_thread_flag(flag) set_tsk_thread_flag(current, flag)
#define clear_thread_flag(flag) clear_tsk_thread_flag(current, flag)
#define test_thread_flag(flag) test_tsk_thread_flag(current, flag)
inline bool signal_pending(const struct task_struct* p) {
  return test_tsk_thread_flag(p, TIF_SIGPENDING);
}

// Giving up the processor. All may sleep.
void schedule();
void cond_resched();
void io_schedule();
void yield();
// Sleep until `timeout` jiffies passed or the task is woken, returning the jiffies left (0 when
// the time ran out). The interruptible form also ends when a signal is pending. There is no task
// state: a wake-up before the call is not seen, so wait for conditions with <linux/wait.h>.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);

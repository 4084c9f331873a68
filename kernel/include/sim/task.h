#pragma once
// Processes and threads of the emulated machine, for tests and tools.
#include <host/sync.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct task_struct;

namespace sim {

// The first process (pid 1, "init"); the parent of processes created without one.
task_struct* init_task();
// A new process (a new thread group with its own signal-action table) whose first thread is
// returned. `parent` defaults to init.
task_struct* create_process(const char* comm, task_struct* parent = nullptr);
// A new thread in the process of `sibling`, sharing its signal-action table.
task_struct* create_thread(task_struct* sibling, const char* comm);
// A kernel thread (PF_KTHREAD), child of init, with a signal table of its own.
task_struct* create_kthread(const char* comm);
task_struct* find_task(int pid);
// The task bound to the calling thread; null before its first use of `current` (which binds one).
task_struct* current_or_null();
// Times `task` passed cond_resched(): where a loop lets others run while it waits.
unsigned long resched_points(task_struct* task);
void note_resched_point(task_struct* task);
bool is_descendant(const task_struct* task, const task_struct* ancestor);

// Sends signal `sig` (1..64) to one thread. Discarded when not blocked and ignored: its action is
// SIG_IGN (every signal of a kernel thread that has not called allow_signal()), or SIG_DFL for
// SIGCHLD, SIGCONT, SIGURG, SIGWINCH. Otherwise it is queued; unless blocked, the thread's
// TIF_SIGPENDING is set and it is woken. Returns whether the signal was queued.
bool send_signal(task_struct* task, int sig);
bool signal_queued(task_struct* task, int sig);
// The thread's blocked mask, bit sig - 1 for signal sig (SIGKILL and SIGSTOP cannot be blocked).
// Unblocking a queued signal makes it pending.
void set_blocked(task_struct* task, std::uint64_t mask);

// What a return to user space finds for one signal.
struct TakenSignal {
  int sig = 0;             // 0: none was waiting (the flag alone, as the freezer sets it)
  bool handler = false;    // a user handler runs
  bool sa_restart = false; // ... installed with SA_RESTART
  bool fatal = false;      // its default action ends the process (not modelled: it goes on)
};
// Dequeues the lowest pending unblocked signal that is not ignored by now.
TakenSignal take_signal(task_struct* task);
// What a return to user space does: every pending signal is taken (the flag clears).
void deliver_signals(task_struct* task);

// Binds the calling host thread to `task` for the scope's lifetime: code in the scope runs as
// that task (`current`).
class CurrentScope {
 public:
  explicit CurrentScope(task_struct* task);
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
  ~CurrentScope();

 private:
  task_struct* saved_;
};

// A host thread that runs `fn` as `task`. Joined on destruction.
class TaskThread {
 public:
  TaskThread(task_struct* task, std::function<void()> fn);
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  TaskThread(TaskThread&&) = default;
  TaskThread& operator=(TaskThread&&) = default;
  ~TaskThread();
  void join();
  bool joinable() const { return thread_.joinable(); }
  task_struct* task() const { return task_; }

 private:
  task_struct* task_;
  host::Thread thread_;
};

// The sleeping primitive every blocking service builds on. A sleeper takes a wake token, tests
// its condition, then sleeps while the token is unchanged; a waker bumps the token, so no wake-up
// is lost between test and sleep.
unsigned long wake_token(task_struct* task);
// Sleeps until woken after `token` was taken or until the host deadline passes. Returns false on
// timeout. Does not check might_sleep(); callers do.
bool sleep_on_token(task_struct* task, unsigned long token,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
void wake_task(task_struct* task);

}  // namespace sim

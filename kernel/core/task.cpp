#include <host/spin_wait.h>
#include <host/sync.h>
#include <sim/task.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>

#include <linux/sched.h>

namespace sim {

struct TaskState {
  host::Mutex m;
  host::CondVar cv;
  std::atomic<unsigned long> token{0};
  std::atomic<int> blocked_sleepers{0};  // on cv, or about to be: a waker must notify
  std::atomic<unsigned long> resched_points{0};
  // Bit sig - 1 of each; guarded by the process's siglock.
  std::uint64_t pending = 0;
  std::uint64_t blocked = 0;
};

namespace {

// Every task ever created lives until the host program ends, as a zombie would until reaped:
// pointers the driver keeps to a task (an owner, a parent) stay valid.
struct TaskRecord {
  task_struct task{};
  TaskState state;
  std::unique_ptr<sighand_struct> own_sighand;  // set for a process's first thread
};

struct Registry {
  host::Mutex m;
  std::deque<std::unique_ptr<TaskRecord>> tasks;
  std::atomic<int> next_pid{1};
};

Registry& registry() {
  static Registry r;
  return r;
}

thread_local task_struct* bound_task = nullptr;

task_struct* new_task(const char* comm, task_struct* parent, task_struct* leader) {
  auto rec = std::make_unique<TaskRecord>();
  task_struct* t = &rec->task;
  t->pid = registry().next_pid.fetch_add(1);
  spin_lock_init(&t->alloc_lock);
  set_task_comm(t, comm);
  t->nice = 0;
  t->sim = &rec->state;
  if (leader) {
    t->tgid = leader->tgid;
    t->group_leader = leader;
    t->real_parent = t->parent = leader->real_parent;
    t->sighand = leader->sighand;
  } else {
    t->tgid = t->pid;
    t->group_leader = t;
    t->real_parent = t->parent = parent;
    rec->own_sighand = std::make_unique<sighand_struct>();
    atomic_set(&rec->own_sighand->count, 1);
    spin_lock_init(&rec->own_sighand->siglock);
    t->sighand = rec->own_sighand.get();
  }
  host::LockGuard lock(registry().m);
  registry().tasks.push_back(std::move(rec));
  return t;
}

task_struct* host_process() {
  static task_struct* host = create_process("host");
  return host;
}

}  // namespace

task_struct* init_task() {
  static task_struct* init = new_task("init", nullptr, nullptr);
  return init;
}

task_struct* create_process(const char* comm, task_struct* parent) {
  if (!parent) parent = init_task();
  return new_task(comm, parent, nullptr);
}

task_struct* create_thread(task_struct* sibling, const char* comm) {
  return new_task(comm, nullptr, sibling->group_leader);
}

// As kthreadd's children: every signal ignored until the thread allows it.
task_struct* create_kthread(const char* comm) {
  task_struct* t = create_process(comm, init_task());
  t->flags |= PF_KTHREAD;
  for (auto& a : t->sighand->action) a.sa.sa_handler = SIG_IGN;
  return t;
}

task_struct* find_task(int pid) {
  host::LockGuard lock(registry().m);
  for (auto& rec : registry().tasks)
    if (rec->task.pid == pid) return &rec->task;
  return nullptr;
}

bool is_descendant(const task_struct* task, const task_struct* ancestor) {
  for (const task_struct* t = task; t; t = t->real_parent) {
    if (t->tgid == ancestor->tgid) return true;
    if (t->real_parent == t) break;
  }
  return false;
}

namespace {

constexpr std::uint64_t sig_bit(int sig) {
  return std::uint64_t{1} << (sig - 1);
}

// Ignored at SIG_DFL, as sig_kernel_ignore.
bool ignored_by_default(int sig) {
  return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
}

bool stops_by_default(int sig) {
  return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// Caller holds siglock. As sig_ignored: a blocked signal is never discarded, it may be
// unblocked with a handler in place.
bool discarded(task_struct* task, int sig) {
  if (task->sim->blocked & sig_bit(sig)) return false;
  __sighandler_t h = task->sighand->action[sig - 1].sa.sa_handler;
  return h == SIG_IGN || (h == SIG_DFL && ignored_by_default(sig));
}

// Caller holds siglock. As recalc_sigpending.
void recalc_sigpending(task_struct* task) {
  if (task->sim->pending & ~task->sim->blocked)
    set_tsk_thread_flag(task, TIF_SIGPENDING);
  else
    clear_tsk_thread_flag(task, TIF_SIGPENDING);
}

}  // namespace

bool send_signal(task_struct* task, int sig) {
  if (sig < 1 || sig > KERNEL_NSIG) return false;
  sighand_struct* sh = task->sighand;
  spin_lock(&sh->siglock);
  if (discarded(task, sig)) {
    spin_unlock(&sh->siglock);
    return false;
  }
  task->sim->pending |= sig_bit(sig);
  bool wake = !(task->sim->blocked & sig_bit(sig));
  if (wake) set_tsk_thread_flag(task, TIF_SIGPENDING);
  spin_unlock(&sh->siglock);
  if (wake) wake_task(task);
  return true;
}

bool signal_queued(task_struct* task, int sig) {
  if (sig < 1 || sig > KERNEL_NSIG) return false;
  spin_lock(&task->sighand->siglock);
  bool queued = task->sim->pending & sig_bit(sig);
  spin_unlock(&task->sighand->siglock);
  return queued;
}

void set_blocked(task_struct* task, std::uint64_t mask) {
  mask &= ~(sig_bit(SIGKILL) | sig_bit(SIGSTOP));
  spin_lock(&task->sighand->siglock);
  task->sim->blocked = mask;
  recalc_sigpending(task);
  bool wake = signal_pending(task);
  spin_unlock(&task->sighand->siglock);
  if (wake) wake_task(task);
}

// As get_signal: the lowest unblocked pending signal is dequeued; one still ignored by now is
// dropped and the next is tried.
TakenSignal take_signal(task_struct* task) {
  sighand_struct* sh = task->sighand;
  spin_lock(&sh->siglock);
  TakenSignal taken;
  for (;;) {
    std::uint64_t ready = task->sim->pending & ~task->sim->blocked;
    if (!ready) break;
    int sig = __builtin_ctzll(ready) + 1;
    task->sim->pending &= ~sig_bit(sig);
    const kernel_sigaction_entry& a = sh->action[sig - 1].sa;
    __sighandler_t h = a.sa_handler;
    if (h == SIG_IGN || (h == SIG_DFL && (ignored_by_default(sig) || stops_by_default(sig))))
      continue;  // a stop is not modelled: the task goes on at once
    taken.sig = sig;
    if (h == SIG_DFL) {
      taken.fatal = true;
    } else if (!(task->flags & PF_KTHREAD)) {
      taken.handler = true;
      taken.sa_restart = (a.sa_flags & SA_RESTART) != 0;
    }
    break;
  }
  recalc_sigpending(task);
  spin_unlock(&sh->siglock);
  return taken;
}

void deliver_signals(task_struct* task) {
  while (take_signal(task).sig) {
  }
  // A wake-up without a signal (as the freezer's) is taken too.
  spin_lock(&task->sighand->siglock);
  recalc_sigpending(task);
  spin_unlock(&task->sighand->siglock);
}

CurrentScope::CurrentScope(task_struct* task) : saved_(bound_task) {
  bound_task = task;
}
CurrentScope::~CurrentScope() {
  bound_task = saved_;
}

TaskThread::TaskThread(task_struct* task, std::function<void()> fn)
    : task_(task), thread_([task, fn = std::move(fn)] {
        bound_task = task;
        fn();
      }) {}

TaskThread::~TaskThread() {
  join();
}

void TaskThread::join() {
  if (thread_.joinable()) thread_.join();
}

unsigned long wake_token(task_struct* task) {
  return task->sim->token.load();
}

bool sleep_on_token(task_struct* task, unsigned long token,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  TaskState* s = task->sim;
  // A wake-up often follows within microseconds (a lock handed over, a completion on another
  // CPU): watched for that long before the thread blocks.
  if (host::spin_until([&] { return s->token.load(std::memory_order_acquire) != token; },
                       std::chrono::microseconds(30)))
    return true;
  // Counted before the token is tested again, and the waker bumps the token before it reads the
  // count (both sequentially consistent): either the waker sees a sleeper or the sleeper sees
  // the new token.
  s->blocked_sleepers.fetch_add(1);
  host::UniqueLock lock(s->m);
  auto woken = [&] { return s->token.load() != token; };
  bool got = true;
  if (!deadline)
    s->cv.wait(lock, woken);
  else
    got = s->cv.wait_until(lock, *deadline, woken);
  s->blocked_sleepers.fetch_sub(1);
  return got;
}

void wake_task(task_struct* task) {
  TaskState* s = task->sim;
  s->token.fetch_add(1);
  if (s->blocked_sleepers.load() == 0) return;
  // Taken and dropped so that a sleeper between its test and its wait is waiting by now.
  { host::LockGuard lock(s->m); }
  s->cv.notify_all();
}

}  // namespace sim

void kernel_sigaction(int sig, __sighandler_t action) {
  if (sig < 1 || sig > KERNEL_NSIG) return;
  task_struct* me = current;
  spin_lock(&me->sighand->siglock);
  me->sighand->action[sig - 1].sa.sa_handler = action;
  if (action == SIG_IGN) {
    me->sim->pending &= ~(std::uint64_t{1} << (sig - 1));
    sim::recalc_sigpending(me);
  }
  spin_unlock(&me->sighand->siglock);
}

namespace sim {
void note_resched_point(task_struct* task) {
  task->sim->resched_points.fetch_add(1, std::memory_order_relaxed);
}

unsigned long resched_points(task_struct* task) {
  return task->sim->resched_points.load(std::memory_order_relaxed);
}

task_struct* current_or_null() {
  return bound_task;
}
}  // namespace sim

struct task_struct* get_current() {
  if (!sim::bound_task) sim::bound_task = sim::create_thread(sim::host_process(), "host");
  return sim::bound_task;
}

// Under task_lock, which get_task_comm also takes, so a reader never sees half a rename.
void set_task_comm(struct task_struct* tsk, const char* name) {
  task_lock(tsk);
  std::strncpy(tsk->comm, name, TASK_COMM_LEN - 1);
  tsk->comm[TASK_COMM_LEN - 1] = '\0';
  task_unlock(tsk);
}

char* get_task_comm(char* buf, struct task_struct* tsk) {
  task_lock(tsk);
  std::memcpy(buf, tsk->comm, TASK_COMM_LEN);
  task_unlock(tsk);
  return buf;
}

void set_user_nice(struct task_struct* p, long nice) {
  if (nice < MIN_NICE) nice = MIN_NICE;
  if (nice > MAX_NICE) nice = MAX_NICE;
  p->nice = static_cast<int>(nice);
}

// Per-thread side of the lock-order validator: the locks the calling thread holds, and a cache
// of the dependencies it has already seen recorded, so that the common case (a spin lock taken
// under the same locks as before) touches no shared state.
#include <host/sync.h>
#include <linux/lockdep.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <linux/sched.h>
#include <sim/bugs.h>
#include <sim/lockdep.h>
#include <sim/task.h>

#include "lockdep_graph.h"

namespace {

constexpr int kMaxHeld = 48;
constexpr std::size_t kKnownSlots = 1024;  // direct-mapped cache of recorded dependencies
constexpr std::size_t kClassSlots = 64;    // direct-mapped cache of name -> class id

// Tests act as several tasks on one host thread: a lock is held by the task that took it.
struct Held {
  const lockdep_map* map;
  const task_struct* task;
  std::uint32_t cls;
};

std::atomic<bool> enabled_flag{true};

std::uint64_t pair_key(std::uint32_t from, std::uint32_t to) {
  return (std::uint64_t{from} << 32) | to;
}

}  // namespace

struct lockdep_holder {
  Held held[kMaxHeld];
  int depth = 0;
  bool busy = false;  // inside the validator: locks it takes itself are not validated
  std::uint64_t known[kKnownSlots] = {};
  std::uint64_t known_generation = 0;
  struct {
    const char* name;
    std::uint32_t id;
  } classes[kClassSlots] = {};

  // Locks released for this thread by others, dropped at its next call.
  host::Mutex inbox_mutex;
  std::vector<const lockdep_map*> inbox;
  std::atomic<bool> inbox_pending{false};

  // Any task's hold: a task may hand a lock to another on the same thread.
  bool drop(const lockdep_map* map) {
    for (int i = depth - 1; i >= 0; --i) {
      if (held[i].map != map) continue;
      std::copy(held + i + 1, held + depth, held + i);
      --depth;
      return true;
    }
    return false;
  }

  void drain_inbox() {
    if (!inbox_pending.load(std::memory_order_acquire)) return;
    host::LockGuard lock(inbox_mutex);
    for (const lockdep_map* map : inbox) drop(map);
    inbox.clear();
    inbox_pending.store(false, std::memory_order_relaxed);
  }

  // A lock taken before the thread first used `current` was taken by the task it then bound.
  bool holds(const lockdep_map* map, const task_struct* task) const {
    for (int i = 0; i < depth; ++i)
      if (held[i].map == map && (held[i].task == task || !held[i].task)) return true;
    return false;
  }

  std::string held_names() const {
    std::string out;
    for (int i = 0; i < depth; ++i) {
      if (!out.empty()) out += ", ";
      out += sim::lockdep::class_name(held[i].cls);
    }
    return out.empty() ? std::string("none") : out;
  }
};

namespace {

// Holders outlive their threads: a semaphore may still name the thread that took it. A thread's
// holder goes back to the pool when it exits and is handed to a later thread.
struct HolderPool {
  host::Mutex m;
  std::vector<std::unique_ptr<lockdep_holder>> all;
  std::vector<lockdep_holder*> free;
};

HolderPool& pool() {
  alignas(HolderPool) static unsigned char storage[sizeof(HolderPool)];
  static HolderPool* p = ::new (storage) HolderPool;
  return *p;
}

thread_local lockdep_holder* this_holder = nullptr;
thread_local bool thread_exiting = false;

struct HolderReturn {
  ~HolderReturn() {
    lockdep_holder* h = this_holder;
    this_holder = nullptr;
    thread_exiting = true;
    if (!h) return;
    {
      host::LockGuard lock(h->inbox_mutex);
      h->inbox.clear();
      h->inbox_pending.store(false, std::memory_order_relaxed);
    }
    h->depth = 0;
    host::LockGuard lock(pool().m);
    pool().free.push_back(h);
  }
};

lockdep_holder* holder() {
  if (this_holder) return this_holder;
  if (thread_exiting) return nullptr;
  {
    HolderPool& p = pool();
    host::LockGuard lock(p.m);
    if (!p.free.empty()) {
      this_holder = p.free.back();
      p.free.pop_back();
    } else {
      p.all.push_back(std::make_unique<lockdep_holder>());
      this_holder = p.all.back().get();
    }
  }
  thread_local HolderReturn give_back;
  (void)give_back;
  return this_holder;
}

std::uint32_t resolve_class(lockdep_holder* h, lockdep_map* map) {
  std::uint32_t id = __atomic_load_n(&map->class_id, __ATOMIC_RELAXED);
  if (id) return id;
  auto& slot = h->classes[(reinterpret_cast<std::uintptr_t>(map->name) >> 3) % kClassSlots];
  if (slot.name != map->name) {
    slot.id = sim::lockdep::class_of(map->name);
    slot.name = map->name;
  }
  __atomic_store_n(&map->class_id, slot.id, __ATOMIC_RELAXED);
  return slot.id;
}

struct TaskName {
  const char* comm;
  int pid;
};
TaskName name_of(const task_struct* t) {
  return t ? TaskName{t->comm, t->pid} : TaskName{"host", 0};
}

void report_cycle(lockdep_holder* h, const task_struct* task, std::uint32_t held,
                  std::uint32_t taken, const std::string& chain) {
  TaskName t = name_of(task);
  std::string held_name = sim::lockdep::class_name(held);
  std::string taken_name = sim::lockdep::class_name(taken);
  if (held == taken) {
    sim::report_bug("lockdep",
                    "possible recursive locking: %s/%d takes %s while holding another lock of "
                    "the same class (held: %s)",
                    t.comm, t.pid, taken_name.c_str(), h->held_names().c_str());
    return;
  }
  sim::report_bug("lockdep",
                  "possible circular locking dependency: %s/%d takes %s while holding %s "
                  "(new order: %s -> %s), but the reverse order is already recorded: %s "
                  "(held: %s)",
                  t.comm, t.pid, taken_name.c_str(), held_name.c_str(), held_name.c_str(),
                  taken_name.c_str(), chain.c_str(), h->held_names().c_str());
}

// Records a dependency on every held lock; reports one that closes a cycle.
void check_dependencies(lockdep_holder* h, const task_struct* task, std::uint32_t cls) {
  if (h->depth == 0) return;
  std::uint64_t gen = sim::lockdep::graph_generation();
  if (h->known_generation != gen) {
    std::fill(std::begin(h->known), std::end(h->known), 0);
    h->known_generation = gen;
  }
  for (int i = 0; i < h->depth; ++i) {
    if (h->held[i].task != task) continue;
    std::uint64_t k = pair_key(h->held[i].cls, cls);
    std::uint64_t& slot = h->known[(k * 0x9E3779B97F4A7C15ull) >> 54];
    if (slot == k) continue;
    if (auto chain = sim::lockdep::add_dependency(h->held[i].cls, cls))
      report_cycle(h, task, h->held[i].cls, cls, *chain);
    slot = k;
  }
}

void push(lockdep_holder* h, const lockdep_map* map, const task_struct* task, std::uint32_t cls) {
  // Deeper nesting is not followed; its releases are then not found, which is harmless.
  if (h->depth < kMaxHeld) h->held[h->depth++] = {map, task, cls};
}

class Busy {
 public:
  explicit Busy(lockdep_holder* h) : h_(h) { h_->busy = true; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() { h_->busy = false; }

 private:
  lockdep_holder* h_;
};

}  // namespace

int lock_acquire(struct lockdep_map* map, unsigned int flags) {
  if (!map->name || !enabled_flag.load(std::memory_order_relaxed)) return 0;
  lockdep_holder* h = holder();
  if (!h || h->busy) return 0;
  Busy busy(h);
  h->drain_inbox();
  std::uint32_t cls = resolve_class(h, map);
  const task_struct* task = sim::current_or_null();
  if (h->holds(map, task) && !(flags & LOCKDEP_TRYLOCK)) {
    if (flags & LOCKDEP_SELF_OK) return 1;
    TaskName t = name_of(task);
    sim::report_bug("lockdep", "recursive locking of %s by %s/%d: deadlock (held: %s)",
                    sim::lockdep::class_name(cls).c_str(), t.comm, t.pid, h->held_names().c_str());
    push(h, map, task, cls);  // its release pairs with this acquisition
    return 1;
  }
  if (!(flags & LOCKDEP_TRYLOCK)) check_dependencies(h, task, cls);
  push(h, map, task, cls);
  return 0;
}

int lock_release(struct lockdep_map* map) {
  if (!map->name) return 0;
  lockdep_holder* h = holder();
  if (!h) return 0;
  h->drain_inbox();
  return h->drop(map);
}

int lock_is_held(const struct lockdep_map* map) {
  if (!map->name || !enabled_flag.load(std::memory_order_relaxed)) return 1;
  lockdep_holder* h = holder();
  // An exiting thread, or nesting deeper than followed: unknown.
  if (!h || h->depth >= kMaxHeld) return 1;
  h->drain_inbox();
  return h->holds(map, sim::current_or_null()) ? 1 : 0;
}

struct lockdep_holder* lockdep_current_holder(void) {
  return holder();
}

void lock_release_for(struct lockdep_holder* owner, struct lockdep_map* map) {
  if (owner == this_holder) {
    lock_release(map);
    return;
  }
  host::LockGuard lock(owner->inbox_mutex);
  owner->inbox.push_back(map);
  owner->inbox_pending.store(true, std::memory_order_release);
}

namespace sim::lockdep {

void set_enabled(bool on) {
  enabled_flag.store(on, std::memory_order_relaxed);
}
bool enabled() {
  return enabled_flag.load(std::memory_order_relaxed);
}
void reset() {
  forget_dependencies();
}
bool has_dependency(const char* before, const char* after) {
  return dependency_recorded(before, after);
}

int held_count() {
  lockdep_holder* h = holder();
  if (!h) return 0;
  h->drain_inbox();
  return h->depth;
}

}  // namespace sim::lockdep

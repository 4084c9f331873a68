/*
 * Orders threads at named points. A thread that reaches a point calls process, which waits for the
 * point's predecessors, runs its callback, holds the thread if a pause is armed, and then marks
 * the point passed. The other functions set up or undo these effects under the registry's mutex,
 * and waiters test their condition again whenever the shared condition variable is notified. Waits
 * are bounded by a limit and end in a bug report. While nothing is armed, process costs one atomic
 * load.
 */
#include <host/sync.h>
#include <sim/syncpoint.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>

#include <linux/sched.h>
#include <sim/bugs.h>

namespace sim::sync {
namespace {

constexpr std::chrono::milliseconds kDefaultLimit{10'000};

struct Point {
  std::shared_ptr<const std::function<void(void*)>> callback;
  bool pause_armed = false;
  int held = 0;                  // threads held here now
  unsigned long generation = 0;  // bumped to let held threads go
};

// Waiting uses a host condition variable, never the kernel's sleeping primitive: a point may
// wait in atomic context without that counting as a sleep.
struct Registry {
  host::Mutex m;
  host::CondVar changed;
  std::atomic<bool> active{false};  // anything armed; the fast path reads only this
  std::map<std::string, Point, std::less<>> points;
  std::multimap<std::string, std::string, std::less<>> predecessors;  // successor -> predecessor
  std::set<std::string, std::less<>> passed;
  std::chrono::milliseconds limit = kDefaultLimit;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Caller holds r.m.
void arm(Registry& r) {
  r.active.store(true, std::memory_order_release);
}

// The first predecessor of `name` no thread passed yet; null when none is missing. Caller holds
// r.m.
const std::string* missing_predecessor(Registry& r, std::string_view name) {
  // A successor may have several predecessors, and each must have been passed.
  auto [first, last] = r.predecessors.equal_range(name);
  for (auto it = first; it != last; ++it)
    if (!r.passed.contains(it->second)) return &it->second;
  return nullptr;
}

const char* task_name() {
  return current->comm;
}

void wait_for_predecessors(Registry& r, host::UniqueLock<host::Mutex>& lock, const char* name) {
  // One deadline for the whole wait: with three predecessors the limit still covers them together,
  // not each in turn.
  const auto deadline = std::chrono::steady_clock::now() + r.limit;
  while (const std::string* missing = missing_predecessor(r, name)) {
    // Looked up again after a timeout, since the predecessor may have passed just as time ran out.
    // The old pointer may also dangle by then: load_dependency and clear erase these strings while
    // the wait has the lock released.
    if (r.changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        (missing = missing_predecessor(r, name)) != nullptr) {
      report_bug("syncpoint", "%s waited %lld ms at \"%s\" for \"%s\", which no thread passed",
                 task_name(), static_cast<long long>(r.limit.count()), name, missing->c_str());
      // The thread goes on as if the order had been met, so a missing predecessor costs a report
      // and not a hang.
      return;
    }
  }
}

void hold_if_paused(Registry& r, host::UniqueLock<host::Mutex>& lock, const char* name) {
  auto it = r.points.find(name);
  if (it == r.points.end() || !it->second.pause_armed) return;
  Point& p = it->second;  // map nodes stay put; clear() never erases them
  // A pause catches one thread: the first to arrive disarms it, and later ones run through until
  // pause is called again.
  p.pause_armed = false;
  ++p.held;
  // The value on arrival: if it is 4, only a move to 5 or beyond frees this thread, so
  // notifications meant for others leave it held.
  const unsigned long generation = p.generation;
  // Wakes wait_paused, which waits for `held` to rise.
  r.changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + r.limit;
  if (!r.changed.wait_until(lock, deadline, [&] { return p.generation != generation; }))
    report_bug("syncpoint", "%s held at \"%s\" for %lld ms and never resumed", task_name(), name,
               static_cast<long long>(r.limit.count()));
  --p.held;
}

}  // namespace

void load_dependency(const std::vector<Dependency>& deps) {
  auto& r = registry();
  host::LockGuard lock(r.m);
  // Replaces the earlier rules and forgets earlier passes, so each predecessor must be passed
  // anew. The notification below makes threads already waiting check against the new rules.
  r.predecessors.clear();
  r.passed.clear();
  for (auto& d : deps) r.predecessors.emplace(d.successor, d.predecessor);
  arm(r);
  r.changed.notify_all();
}

void set_callback(const std::string& name, std::function<void(void*)> fn) {
  auto& r = registry();
  host::LockGuard lock(r.m);
  // Shared, so that a call under way in process keeps its function alive when the callback is
  // replaced or cleared.
  r.points[name].callback = std::make_shared<const std::function<void(void*)>>(std::move(fn));
  arm(r);
}

void clear_callback(const std::string& name) {
  auto& r = registry();
  host::LockGuard lock(r.m);
  auto it = r.points.find(name);
  if (it != r.points.end()) it->second.callback.reset();
}

void pause(const std::string& name) {
  auto& r = registry();
  host::LockGuard lock(r.m);
  r.points[name].pause_armed = true;
  arm(r);
}

bool wait_paused(const std::string& name) {
  auto& r = registry();
  host::UniqueLock lock(r.m);
  // Creates the point if needed, so the wait may begin before pause has named it.
  Point& p = r.points[name];
  const auto deadline = std::chrono::steady_clock::now() + r.limit;
  if (r.changed.wait_until(lock, deadline, [&] { return p.held > 0; })) return true;
  report_bug("syncpoint", "no thread reached paused \"%s\" within %lld ms", name.c_str(),
             static_cast<long long>(r.limit.count()));
  return false;
}

void resume(const std::string& name) {
  auto& r = registry();
  host::LockGuard lock(r.m);
  auto it = r.points.find(name);
  if (it == r.points.end()) return;
  // Also cancels a pause that no thread has reached yet.
  it->second.pause_armed = false;
  ++it->second.generation;
  r.changed.notify_all();
}

void set_wait_limit(std::chrono::milliseconds limit) {
  auto& r = registry();
  host::LockGuard lock(r.m);
  r.limit = limit;
}

void clear() {
  auto& r = registry();
  host::LockGuard lock(r.m);
  r.active.store(false, std::memory_order_release);
  for (auto& [name, p] : r.points) {
    p.callback.reset();
    p.pause_armed = false;
    // Frees threads held now. `held` is left alone: each of them takes its own count back as it
    // wakes.
    ++p.generation;
  }
  r.predecessors.clear();
  r.passed.clear();
  r.limit = kDefaultLimit;
  r.changed.notify_all();
}

void process(const char* name, void* arg) {
  auto& r = registry();
  if (!r.active.load(std::memory_order_acquire)) return;
  host::UniqueLock lock(r.m);
  wait_for_predecessors(r, lock, name);
  // Looked up after the wait, which releases the lock, so a callback set meanwhile is seen.
  auto it = r.points.find(name);
  if (it != r.points.end() && it->second.callback) {
    auto callback = it->second.callback;  // runs unlocked: it may reach points itself
    lock.unlock();
    (*callback)(arg);
    lock.lock();
  }
  hold_if_paused(r, lock, name);
  // Counted only while something is armed: a pass before load_dependency does not count.
  if (r.active.load(std::memory_order_relaxed)) {
    r.passed.emplace(name);
    r.changed.notify_all();
  }
}

}  // namespace sim::sync

/*
 * Keeps named live counts and compares them over time to find leaks. Allocators report through
 * account(), which reaches one process-wide table of atomics by way of a small per-thread cache,
 * and the live getters read the same atomics. snapshot() adds the slab caches' own totals, and
 * leaks_since() lists what has grown since an earlier snapshot.
 */
#include <host/sync.h>
#include <atomic>
#include <deque>
#include <iterator>

#include <sim/memory.h>

#include "slab_registry.h"

namespace sim::memory {
namespace {

struct Counters {
  host::Mutex m;
  std::map<std::string, std::atomic<long>*, std::less<>> by_kind;
  std::deque<std::atomic<long>> storage;  // stable addresses
};

Counters& counters() {
  static Counters c;
  return c;
}

// The lock covers only the lookup. The returned reference stays usable afterwards because no slot
// is ever removed and growing a deque at its end leaves existing elements in place.
std::atomic<long>& counter(std::string_view kind) {
  auto& c = counters();
  host::LockGuard lock(c.m);
  auto it = c.by_kind.find(kind);
  if (it != c.by_kind.end()) return *it->second;
  auto& slot = c.storage.emplace_back(0);
  c.by_kind.emplace(std::string(kind), &slot);
  return slot;
}

}  // namespace

void account(const char* kind, long delta) {
  // Kinds are string literals: each thread keeps the counters it used, keyed by the literal's
  // address, so the shared map is searched once per kind and thread. Callers alternate kinds
  // ("kmalloc", then "kmalloc_bytes"), hence several entries.
  struct Cached {
    const char* kind;
    std::atomic<long>* count;
  };
  thread_local Cached cache[16];
  thread_local unsigned next_slot = 0;
  for (const Cached& c : cache)
    if (c.kind == kind) {
      c.count->fetch_add(delta, std::memory_order_relaxed);
      return;
    }
  // Slots are reused in turn, so a thread's seventeenth kind overwrites its first. That costs only
  // a new lookup, since the count itself lives in the shared table.
  Cached& slot = cache[next_slot++ % std::size(cache)];
  slot = {kind, &counter(kind)};
  slot.count->fetch_add(delta, std::memory_order_relaxed);
}

long live(const std::string& kind) {
  return counter(kind).load();
}
long kmalloc_live() {
  return live("kmalloc");
}
long long kmalloc_live_bytes() {
  return live("kmalloc_bytes");
}
long pages_live() {
  return live("page");
}

Snapshot snapshot() {
  Snapshot s;
  {
    auto& c = counters();
    host::LockGuard lock(c.m);
    for (auto& [kind, value] : c.by_kind) s.counters[kind] = value->load();
  }
  for (auto& info : slabinfo()) {
    s.cache_objects += info.live;
    ++s.caches;
  }
  return s;
}

// Reports growth only, and returns an empty string when there is none: with "page" at 3 before and
// 5 now, the text is "page: 2 more live; ". A kind missing from the earlier snapshot counts as 0.
std::string leaks_since(const Snapshot& before) {
  Snapshot now = snapshot();
  std::string out;
  for (auto& [kind, value] : now.counters) {
    auto it = before.counters.find(kind);
    long was = it == before.counters.end() ? 0 : it->second;
    if (value > was) out += kind + ": " + std::to_string(value - was) + " more live; ";
  }
  if (now.cache_objects > before.cache_objects)
    out += "cache objects: " + std::to_string(now.cache_objects - before.cache_objects) +
           " more live; ";
  if (now.caches > before.caches)
    out += "caches: " + std::to_string(now.caches - before.caches) + " more live; ";
  return out;
}

}  // namespace sim::memory

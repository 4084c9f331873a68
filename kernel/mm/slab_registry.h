#pragma once
// The list of live object caches, shared by the slab allocator and the accounting views.
#include <host/sync.h>
#include <atomic>
#include <string>
#include <vector>

#include "internal/live_set.h"

struct kmem_cache {
  std::string name;
  unsigned int size;
  unsigned int align;
  unsigned long flags;
  void (*ctor)(void*);
  std::atomic<long> live{0};
  sim::memory::LiveSet objects;  // live objects, to catch frees to the wrong cache
};

namespace sim::memory {
host::Mutex& caches_lock();
std::vector<kmem_cache*>& caches();  // guarded by caches_lock()
}  // namespace sim::memory

#pragma once
// The list of live object caches, shared by the slab allocator and the accounting views.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "live_set.h"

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
std::mutex& caches_lock();
std::vector<kmem_cache*>& caches();  // guarded by caches_lock()
}  // namespace sim::memory

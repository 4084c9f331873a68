#pragma once
// The list of live object caches, shared by the slab allocator and the accounting views.
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

struct kmem_cache {
  std::string name;
  unsigned int size;
  unsigned int align;
  unsigned long flags;
  void (*ctor)(void*);
  std::atomic<long> live{0};
  std::mutex objects_lock;
  std::unordered_set<void*> objects;  // live objects, to catch frees to the wrong cache
};

namespace sim::memory {
std::mutex& caches_lock();
std::vector<kmem_cache*>& caches();  // guarded by caches_lock()
}  // namespace sim::memory

#pragma once
// A set of live object addresses, sharded by address, so a double free or a foreign pointer is
// caught without touching freed memory.
#include <host/sync.h>
#include <array>
#include <cstdint>
#include <unordered_set>

namespace sim::memory {

class LiveSet {
 public:
  void insert(const void* p) {
    Shard& s = shard(p);
    host::LockGuard lock(s.m);
    s.objects.insert(p);
  }
  bool contains(const void* p) {
    Shard& s = shard(p);
    host::LockGuard lock(s.m);
    return s.objects.count(p) == 1;
  }
  // False when `p` was not live.
  bool erase(const void* p) {
    Shard& s = shard(p);
    host::LockGuard lock(s.m);
    return s.objects.erase(p) == 1;
  }

 private:
  struct Shard {
    host::Mutex m;
    std::unordered_set<const void*> objects;
  };
  Shard& shard(const void* p) {
    return shards_[(reinterpret_cast<uintptr_t>(p) >> 4) % shards_.size()];
  }
  std::array<Shard, 16> shards_;
};

}  // namespace sim::memory

#pragma once
// Live-object accounting of the stand-in allocators, so tests can assert that nothing leaked.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace sim::memory {

struct CacheInfo {
  std::string name;
  unsigned int object_size;
  unsigned int align;
  unsigned long flags;
  long live;  // objects allocated and not freed
};

// Every cache not yet destroyed, in creation order (our /proc/slabinfo).
std::vector<CacheInfo> slabinfo();
// /proc/slabinfo-like text: "name live objsize" per line.
std::string slabinfo_text();
// Live objects of one cache; -1 when no live cache has that name.
long cache_live(const std::string& name);
// Live kmalloc objects and bytes.
long kmalloc_live();
long long kmalloc_live_bytes();
// Live pages (order-0 units).
long pages_live();

// Named live counters for any other accounted kind ("bio", "block_device", "file", ...); the
// allocators above count themselves as "kmalloc" and "page".
void account(const char* kind, long delta);
long live(const std::string& kind);

// Counts at one moment; `leaks_since` names every kind that grew, empty when none did.
struct Snapshot {
  std::map<std::string, long> counters;
  long cache_objects = 0;
  long caches = 0;
};
Snapshot snapshot();
std::string leaks_since(const Snapshot& before);

}  // namespace sim::memory

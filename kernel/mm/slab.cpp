/*
 * Implements object caches on top of the host heap. Creating a cache puts it on a shared list
 * guarded by caches_lock(), which the slabinfo views walk; destroying it takes it off again. Each
 * cache tracks its own objects in a live set and a count: allocation adds to both, free consults
 * the set before touching memory, and destroy refuses while the count is not zero.
 */
#include <host/sync.h>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <linux/kernel.h>
#include <linux/slab.h>
#include <sim/bugs.h>
#include <sim/fault.h>
#include <sim/memory.h>

#include "internal/might_alloc.h"
#include "slab_registry.h"

namespace sim::memory {

host::Mutex& caches_lock() {
  static host::Mutex m;
  return m;
}

std::vector<kmem_cache*>& caches() {
  static std::vector<kmem_cache*> list;
  return list;
}

std::vector<CacheInfo> slabinfo() {
  host::LockGuard lock(caches_lock());
  std::vector<CacheInfo> out;
  for (kmem_cache* c : caches())
    out.push_back({c->name, c->size, c->align, c->flags, c->live.load()});
  return out;
}

std::string slabinfo_text() {
  std::string out = "# name <active_objs> <objsize>\n";
  for (auto& c : slabinfo())
    out += c.name + " " + std::to_string(c.live) + " " + std::to_string(c.object_size) + "\n";
  return out;
}

// Returns -1 for an unknown name, which keeps it apart from a cache that exists but holds no
// objects.
long cache_live(const std::string& name) {
  host::LockGuard lock(caches_lock());
  for (kmem_cache* c : caches())
    if (c->name == name) return c->live.load();
  return -1;
}

}  // namespace sim::memory

struct kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void*)) {
  might_sleep();
  if (sim::fault::should_fail("kmem_cache_create", name)) return nullptr;
  auto cache = std::make_unique<kmem_cache>();
  cache->name = name;
  cache->size = size ? size : 1;
  // Alignment is raised, never lowered: a request for 8 with SLAB_HWCACHE_ALIGN ends up as 64,
  // while a request for 128 stays 128.
  unsigned int a = align < alignof(std::max_align_t) ? alignof(std::max_align_t) : align;
  if (flags & SLAB_HWCACHE_ALIGN) a = a < 64 ? 64 : a;
  cache->align = a;
  cache->flags = flags;
  cache->ctor = ctor;
  host::LockGuard lock(sim::memory::caches_lock());
  sim::memory::caches().push_back(cache.get());
  return cache.release();
}

void* kmem_cache_alloc(struct kmem_cache* cache, gfp_t flags) {
  might_alloc(flags);
  if (sim::fault::should_fail("kmem_cache_alloc", cache->name)) return nullptr;
  // Rounds up to a whole number of alignment units, as C11 requires of aligned_alloc sizes: size
  // 100 with align 64 gives 163 / 64 * 64 = 128.
  size_t rounded = (cache->size + cache->align - 1) / cache->align * cache->align;
  void* obj = std::aligned_alloc(cache->align, rounded);
  if (!obj) return nullptr;
  if (flags & __GFP_ZERO)
    std::memset(obj, 0, cache->size);
  else
    std::memset(obj, 0x6b, cache->size);
  // The constructor runs on every allocation and after the fill, so what it writes survives even
  // __GFP_ZERO.
  if (cache->ctor) cache->ctor(obj);
  cache->objects.insert(obj);
  cache->live.fetch_add(1);
  return obj;
}

void* kmem_cache_zalloc(struct kmem_cache* cache, gfp_t flags) {
  return kmem_cache_alloc(cache, flags | __GFP_ZERO);
}

void kmem_cache_free(struct kmem_cache* cache, void* obj) {
  if (!obj) return;
  // The erase must come before std::free: once the memory is released, another thread may be
  // handed the same address and insert it again.
  if (!cache->objects.erase(obj)) {
    sim::report_bug("slab", "kmem_cache_free(%s): %p is not a live object of this cache",
                    cache->name.c_str(), obj);
    return;
  }
  cache->live.fetch_sub(1);
  std::free(obj);
}

void kmem_cache_destroy(struct kmem_cache* cache) {
  if (!cache) return;
  might_sleep();
  if (cache->live.load() != 0) {
    // As the kernel does: complain and keep the cache, since its objects are still in use.
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", cache->name.c_str());
    sim::report_bug("slab", "kmem_cache_destroy %s: Slab cache still has %ld objects",
                    cache->name.c_str(), cache->live.load());
    return;
  }
  {
    // Unlisting under the lock before the delete matters because slabinfo() and cache_live()
    // dereference listed caches while holding that lock.
    host::LockGuard lock(sim::memory::caches_lock());
    auto& list = sim::memory::caches();
    std::erase(list, cache);
  }
  delete cache;
}

const char* kmem_cache_name(const struct kmem_cache* cache) {
  return cache->name.c_str();
}
unsigned int kmem_cache_size(const struct kmem_cache* cache) {
  return cache->size;
}

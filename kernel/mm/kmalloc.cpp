#include <cstdlib>
#include <cstring>

#include <linux/kernel.h>
#include <linux/slab.h>
#include <sim/bugs.h>
#include <sim/fault.h>
#include <sim/memory.h>

#include "internal/might_alloc.h"
#include "internal/live_set.h"

namespace {

sim::memory::LiveSet& kmalloc_objects() {
  static sim::memory::LiveSet set;
  return set;
}

// Sits in front of every kmalloc object, for ksize and the byte count; 16 bytes keep the object
// 16-byte aligned. Whether an object is live is the live set's business.
struct Header {
  size_t size;
  size_t pad;
};
static_assert(sizeof(Header) == 16);

Header* header_of(const void* ptr) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(ptr)) -
                                   sizeof(Header));
}

}  // namespace

void* kmalloc(size_t size, gfp_t flags) {
  might_alloc(flags);
  if (size > KMALLOC_MAX_SIZE) {
    // The kernel warns here (a panic with panic_on_warn): a caller bug, not a shortage.
    if (!(flags & __GFP_NOWARN))
      sim::report_bug("WARNING", "kmalloc: allocation of %zu bytes exceeds the %lu-byte limit",
                      size, KMALLOC_MAX_SIZE);
    return nullptr;
  }
  if (!size) return ZERO_SIZE_PTR;
  if (sim::fault::should_fail("kmalloc")) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) return nullptr;
  h->size = size;
  void* obj = h + 1;
  if (flags & __GFP_ZERO)
    std::memset(obj, 0, size);
  else
    std::memset(obj, 0x6b, size);  // poison, so code that relies on zeroed memory shows up
  kmalloc_objects().insert(obj);
  sim::memory::account("kmalloc", 1);
  sim::memory::account("kmalloc_bytes", static_cast<long>(size));
  return obj;
}

void* kzalloc(size_t size, gfp_t flags) {
  return kmalloc(size, flags | __GFP_ZERO);
}

void* kcalloc(size_t n, size_t size, gfp_t flags) {
  if (size && n > SIZE_MAX / size) return nullptr;
  return kzalloc(n * size, flags);
}

void kfree(const void* ptr) {
  if (ZERO_OR_NULL_PTR(ptr)) return;
  if (!kmalloc_objects().erase(ptr)) {
    sim::report_bug("BUG", "kfree of %p: double free, or not a kmalloc object", ptr);
    return;
  }
  Header* h = header_of(ptr);
  sim::memory::account("kmalloc", -1);
  sim::memory::account("kmalloc_bytes", -static_cast<long>(h->size));
  std::free(h);
}

size_t ksize(const void* ptr) {
  return ZERO_OR_NULL_PTR(ptr) ? 0 : header_of(ptr)->size;
}

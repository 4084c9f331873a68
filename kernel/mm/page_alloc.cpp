#include <host/sync.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON_PAGE(p) ASAN_POISON_MEMORY_REGION((p), PAGE_SIZE)
#define UNPOISON_PAGE(p) ASAN_UNPOISON_MEMORY_REGION((p), PAGE_SIZE)
#else
#define POISON_PAGE(p) ((void)(p))
#define UNPOISON_PAGE(p) ((void)(p))
#endif

#include <linux/kernel.h>
#include <linux/mm.h>
#include <sim/bugs.h>
#include <sim/fault.h>

#include "internal/might_alloc.h"
#include <sim/memory.h>

char* __memmap_data;
struct page* __memmap_descs;

namespace {

constexpr unsigned kPageMagic = 0x70616765;              // "page"
constexpr std::size_t kMaxPages = std::size_t{4} << 20;  // 16 GiB of page frames
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Page frames as the kernel's direct map has them: one contiguous range of frames, backed by huge
// pages where the host allows, and a parallel array of descriptors, so page_address() is
// arithmetic. The range is reserved up front and committed as it is touched; freed frames are
// reused first and poisoned for the address sanitizer while free.
struct MemMap {
  host::Mutex m;
  std::vector<uint32_t> free_frames;
  std::size_t high_water = 0;

  MemMap() {
    std::size_t data_bytes = kMaxPages * PAGE_SIZE;
    void* raw = mmap(nullptr, data_bytes + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* descs = mmap(nullptr, kMaxPages * sizeof(struct page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED || descs == MAP_FAILED) {
      sim::report_bug("BUG", "cannot reserve the page frame range");
      return;
    }
    auto aligned = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
    __memmap_data = reinterpret_cast<char*>(aligned);
    __memmap_descs = static_cast<struct page*>(descs);
    madvise(__memmap_data, data_bytes, MADV_HUGEPAGE);
  }

  // Null when every frame is in use.
  struct page* take() {
    host::LockGuard lock(m);
    std::size_t frame;
    if (!free_frames.empty()) {
      frame = free_frames.back();
      free_frames.pop_back();
    } else if (high_water < kMaxPages && __memmap_data) {
      frame = high_water++;
    } else {
      return nullptr;
    }
    return &__memmap_descs[frame];
  }

  void give_back(struct page* pg) {
    host::LockGuard lock(m);
    free_frames.push_back(static_cast<uint32_t>(pg - __memmap_descs));
  }

  bool is_frame(const struct page* pg) {
    host::LockGuard lock(m);
    return pg >= __memmap_descs && pg < __memmap_descs + high_water;
  }
};

MemMap& memmap() {
  static MemMap mm;
  return mm;
}

}  // namespace

// Only order-0 pages exist; the driver uses no other order.
struct page* alloc_pages(gfp_t gfp, unsigned int order) {
  might_alloc(gfp);
  if (order != 0) {
    printk(KERN_WARNING "alloc_pages: order %u is not supported by the stand-in\n", order);
    return nullptr;
  }
  if (sim::fault::should_fail("alloc_pages")) return nullptr;
  struct page* pg = memmap().take();
  if (!pg) {
    if (!(gfp & __GFP_NOWARN)) printk(KERN_WARNING "alloc_pages: out of page frames\n");
    return nullptr;
  }
  void* data = lowmem_page_address(pg);
  UNPOISON_PAGE(data);
  std::memset(pg, 0, sizeof *pg);
  if (gfp & __GFP_ZERO)
    std::memset(data, 0, PAGE_SIZE);
  else
    std::memset(data, 0x5a, PAGE_SIZE);  // poison: page contents are never zero unless asked for
  pg->virtual_ = data;
  pg->magic = kPageMagic;
  sim::memory::account("page", 1);
  return pg;
}

void __free_pages(struct page* page, unsigned int order) {
  if (!page) return;
  if (!memmap().is_frame(page)) {
    sim::report_bug("BUG", "__free_pages of %p: not a page", static_cast<void*>(page));
    return;
  }
  // One atomic step, so that two racing frees of one page cannot both pass.
  if (__atomic_exchange_n(&page->magic, 0u, __ATOMIC_ACQ_REL) != kPageMagic) {
    sim::report_bug("BUG", "__free_pages of %p: double free", static_cast<void*>(page));
    return;
  }
  if (order != 0) sim::report_bug("BUG", "__free_pages: order-0 page freed as order %u", order);
  POISON_PAGE(lowmem_page_address(page));
  sim::memory::account("page", -1);
  memmap().give_back(page);
}

void* page_address(const struct page* page) {
  if (sim::fault::should_fail("page_address")) return nullptr;
  return lowmem_page_address(page);
}

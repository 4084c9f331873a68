#include <cstdlib>
#include <cstring>

#include <linux/kernel.h>
#include <linux/mm.h>
#include <sim/bugs.h>
#include <sim/fault.h>
#include <sim/memory.h>

#include "live_set.h"

namespace {

constexpr unsigned kPageMagic = 0x70616765;  // "page"

sim::memory::LiveSet& live_pages() {
  static sim::memory::LiveSet set;
  return set;
}

}  // namespace

// Only order-0 pages exist. A page is one block: its 4096 data bytes, then its descriptor, so that
// page_address() is arithmetic on the descriptor's address, as for the kernel's direct map, and
// costs no memory access. A write past the end of the data lands on the descriptor's magic and
// is reported when the page is freed.
struct page* alloc_pages(gfp_t gfp, unsigned int order) {
  if (gfpflags_allow_blocking(gfp)) might_sleep();
  if (order != 0) {
    printk(KERN_WARNING "alloc_pages: order %u is not supported by the stand-in\n", order);
    return nullptr;
  }
  if (sim::fault::should_fail("alloc_pages")) return nullptr;
  void* block = nullptr;
  if (posix_memalign(&block, PAGE_SIZE, PAGE_SIZE + sizeof(struct page)) != 0) return nullptr;
  void* data = block;
  auto* pg = reinterpret_cast<struct page*>(static_cast<char*>(block) + PAGE_SIZE);
  std::memset(pg, 0, sizeof *pg);
  if (gfp & __GFP_ZERO)
    std::memset(data, 0, PAGE_SIZE);
  else
    std::memset(data, 0x5a, PAGE_SIZE);  // poison: page contents are never zero unless asked for
  pg->virtual_ = data;
  pg->order = 0;
  pg->magic = kPageMagic;
  live_pages().insert(pg);
  sim::memory::account("page", 1);
  return pg;
}

void __free_pages(struct page* page, unsigned int order) {
  if (!page) return;
  if (!live_pages().erase(page)) {
    sim::report_bug("BUG", "__free_pages of %p: double free, or not a page",
                    static_cast<void*>(page));
    return;
  }
  if (page->magic != kPageMagic)
    sim::report_bug("BUG", "page %p: descriptor overwritten (a write ran past its data)",
                    static_cast<void*>(page));
  if (order != 0) sim::report_bug("BUG", "__free_pages: order-0 page freed as order %u", order);
  sim::memory::account("page", -1);
  std::free(static_cast<char*>(static_cast<void*>(page)) - PAGE_SIZE);
}

void* page_address(const struct page* page) {
  if (sim::fault::should_fail("page_address")) return nullptr;
  return lowmem_page_address(page);
}

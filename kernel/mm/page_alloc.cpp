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

struct page* alloc_pages(gfp_t gfp, unsigned int order) {
  if (gfpflags_allow_blocking(gfp)) might_sleep();
  if (order > 10) {
    if (!(gfp & __GFP_NOWARN)) printk(KERN_WARNING "alloc_pages: order %u too large\n", order);
    return nullptr;
  }
  if (sim::fault::should_fail("alloc_pages")) return nullptr;
  size_t bytes = PAGE_SIZE << order;
  void* data = std::aligned_alloc(PAGE_SIZE, bytes);
  auto* pg = static_cast<struct page*>(std::calloc(1, sizeof(struct page)));
  if (!data || !pg) {
    std::free(data);
    std::free(pg);
    return nullptr;
  }
  if (gfp & __GFP_ZERO)
    std::memset(data, 0, bytes);
  else
    std::memset(data, 0x5a, bytes);  // poison: page contents are never zero unless asked for
  pg->virtual_ = data;
  pg->order = order;
  pg->magic = kPageMagic;
  live_pages().insert(pg);
  sim::memory::account("page", 1L << order);
  return pg;
}

void __free_pages(struct page* page, unsigned int order) {
  if (!page) return;
  if (!live_pages().erase(page)) {
    sim::report_bug("BUG", "__free_pages of %p: double free, or not a page",
                    static_cast<void*>(page));
    return;
  }
  if (order != page->order)
    sim::report_bug("BUG", "__free_pages: page of order %u freed as order %u", page->order, order);
  sim::memory::account("page", -(1L << page->order));
  std::free(page->virtual_);
  std::free(page);
}

void* page_address(const struct page* page) {
  if (sim::fault::should_fail("page_address")) return nullptr;
  return page->virtual_;
}

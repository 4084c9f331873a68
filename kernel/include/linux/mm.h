#pragma once
#include <linux/gfp.h>
#include <linux/mm_types.h>

// The data of a page sits just before its descriptor (see alloc_pages).
inline void* lowmem_page_address(const struct page* page) {
  return const_cast<char*>(reinterpret_cast<const char*>(page)) - PAGE_SIZE;
}
// Null when the fault injector says so (site "page_address").
void* page_address(const struct page* page);
inline unsigned long page_private(const struct page* page) { return page->private_; }
inline void set_page_private(struct page* page, unsigned long v) { page->private_ = v; }

#pragma once
#include <linux/gfp.h>
#include <linux/mm_types.h>

// Page frames and their descriptors are two parallel arrays, as in the kernel's direct map and
// memory map, so a page's address is arithmetic on its descriptor's.
extern char* __memmap_data;
extern struct page* __memmap_descs;
inline void* lowmem_page_address(const struct page* page) {
  return __memmap_data + (page - __memmap_descs) * PAGE_SIZE;
}
// Null when the fault injector says so (site "page_address").
void* page_address(const struct page* page);
inline unsigned long page_private(const struct page* page) {
  return page->private_;
}
inline void set_page_private(struct page* page, unsigned long v) {
  page->private_ = v;
}

#pragma once
#include <linux/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

// A page descriptor. Its data lives elsewhere (page_address); `private` is the owner's word and
// is 0 on a page fresh from the allocator.
struct page {
  unsigned long flags;
  unsigned long private_;  // the kernel's page->private; use page_private/set_page_private
  void* virtual_;
  unsigned int order;
  unsigned int magic;
};

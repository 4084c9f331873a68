#pragma once
#include <linux/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

// A page descriptor. Its data lives in the frame range (page_address); `private` is the owner's
// word and is 0 on a page fresh from the allocator.
struct page {
  unsigned long flags;
  unsigned long private_;  // the kernel's page->private; use page_private/set_page_private
  void* virtual_;
  unsigned int order;
  unsigned int magic;
};

struct file;

// One mapping of a process. A file's mmap operation is handed one covering [vm_start, vm_end).
struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
  unsigned long vm_flags;
  unsigned long vm_pgoff;
  struct file* vm_file;
  void* vm_private_data;
};

#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_SHARED 0x00000008UL

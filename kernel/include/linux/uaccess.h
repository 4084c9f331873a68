#pragma once
// Copies between kernel memory and the user memory of the calling task's process. A user address
// is valid only inside a region mapped into that process (<sim/user_memory.h>); a copy over an
// unmapped or partly mapped range copies the mapped prefix and touches nothing beyond it.
//
// Both copies may sleep (a real copy may fault a page in) and are fault-injectable (sites
// "copy_from_user", "copy_to_user": an injected failure copies nothing).
#include <type_traits>

#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/types.h>

// Highest user address plus one, as on x86-64 with 4-level page tables.
#define TASK_SIZE_MAX ((1UL << 47) - 4096UL)

// True when [addr, addr + size) lies in the user half without wrapping; says nothing about
// whether it is mapped.
inline bool access_ok(const void __user* addr, unsigned long size) {
  unsigned long a = (unsigned long)addr;
  return a + size >= a && a + size <= TASK_SIZE_MAX;
}

// `file` and `line` name the caller, for the sleep-in-atomic report.
// Return the number of bytes NOT copied: 0 on success. A short copy_from_user zero-fills the rest
// of `to`, as the kernel's does.
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n,
                             const char* file = __builtin_FILE(), int line = __builtin_LINE());
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n,
                           const char* file = __builtin_FILE(), int line = __builtin_LINE());
// Zeroes user memory; returns the number of bytes not cleared. May sleep.
unsigned long clear_user(void __user* to, unsigned long n, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE());

// Single values: 0 or -EFAULT; get_user zeroes `x` when the read fails.
#define get_user(x, ptr)                                                           \
  ({                                                                               \
    std::remove_cvref_t<decltype(*(ptr))> __gu_val{};                              \
    int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(*(ptr))) ? -EFAULT : 0; \
    (x) = __gu_val;                                                                \
    __gu_err;                                                                      \
  })
#define put_user(x, ptr)                                                         \
  ({                                                                             \
    std::remove_cvref_t<decltype(*(ptr))> __pu_val = (x);                        \
    int __pu_err = copy_to_user((ptr), &__pu_val, sizeof(*(ptr))) ? -EFAULT : 0; \
    __pu_err;                                                                    \
  })

#pragma once
// Host system headers include <linux/errno.h> for the error numbers; keep theirs.
#include_next <linux/errno.h>
#include <cerrno>
// Kernel-internal codes that never reach user space as such.
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ENOIOCTLCMD 515
#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) ((unsigned long)(void*)(x) >= (unsigned long)-MAX_ERRNO)
inline void* ERR_PTR(long error) {
  return (void*)error;
}
inline long PTR_ERR(const void* ptr) {
  return (long)ptr;
}
inline bool IS_ERR(const void* ptr) {
  return IS_ERR_VALUE((unsigned long)ptr);
}
inline bool IS_ERR_OR_NULL(const void* ptr) {
  return !ptr || IS_ERR(ptr);
}

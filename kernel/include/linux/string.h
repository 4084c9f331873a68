#pragma once
// The C string functions plus the kernel's bounded copies. Host system headers include
// <linux/string.h> by this name, so theirs comes first.
#include <linux/errno.h>
#include_next <linux/string.h>
#include <linux/types.h>
#include <cstring>

// Copies at most size - 1 bytes of src and NUL-terminates dest when size > 0. Returns
// strlen(src), so a result >= size means the copy was cut short. Reads all of src.
// glibc 2.38 and later declare their own, with the same behaviour.
#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 38)
inline size_t strlcpy(char* dest, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size) {
    size_t n = len < size ? len : size - 1;
    memcpy(dest, src, n);
    dest[n] = '\0';
  }
  return len;
}
#endif

// Copies src into dest of count bytes, always NUL-terminated when count > 0. Returns the number
// of characters copied (without the NUL), or -E2BIG if src did not fit (dest then holds the
// first count - 1 characters) or count is 0. Reads no further into src than count bytes.
inline ssize_t strscpy(char* dest, const char* src, size_t count) {
  if (count == 0) return -E2BIG;
  size_t len = strnlen(src, count);
  if (len == count) {
    memcpy(dest, src, count - 1);
    dest[count - 1] = '\0';
    return -E2BIG;
  }
  memcpy(dest, src, len + 1);
  return (ssize_t)len;
}

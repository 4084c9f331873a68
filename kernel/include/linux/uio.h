#pragma once
// I/O vectors and the iterator that file operations move data through. A user iterator
// (iov_iter_init) reaches the memory of the calling task's process with the checks and results of
// copy_to_user/copy_from_user; a kernel iterator (iov_iter_kvec) reaches kernel memory.
#include <sys/uio.h>

#include <linux/types.h>

// Transfer directions: READ fills the iterator, WRITE drains it.
#define READ 0
#define WRITE 1
#ifndef UIO_MAXIOV
#define UIO_MAXIOV 1024
#endif

struct kvec {
  void* iov_base;
  size_t iov_len;
};

enum iter_type {
  ITER_IOVEC = 4,
  ITER_KVEC = 8,
};

struct iov_iter {
  unsigned int type;  // iter_type | direction
  size_t iov_offset;  // bytes already done in the current segment
  size_t count;       // bytes left
  union {
    const struct iovec* iov;
    const struct kvec* kvec;
  };
  unsigned long nr_segs;
};

void iov_iter_init(struct iov_iter* i, unsigned int direction, const struct iovec* iov,
                   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter* i, unsigned int direction, const struct kvec* kvec,
                   unsigned long nr_segs, size_t count);
inline size_t iov_iter_count(const struct iov_iter* i) {
  return i->count;
}
inline int iov_iter_rw(const struct iov_iter* i) {
  return i->type & (READ | WRITE);
}
void iov_iter_advance(struct iov_iter* i, size_t bytes);
// Move up to `bytes` into (copy_to_iter) or out of (copy_from_iter) the iterator and advance it;
// return the bytes moved, short at the first segment that is not wholly reachable. May sleep.
size_t copy_to_iter(const void* addr, size_t bytes, struct iov_iter* i);
size_t copy_from_iter(void* addr, size_t bytes, struct iov_iter* i);

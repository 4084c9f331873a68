// Iterators over user or kernel segments.
#include <linux/uio.h>

#include <cstring>

#include <linux/uaccess.h>

namespace {

// Packs the segment kind and the direction into one type word. The segment array is borrowed, not
// copied, so it must outlive the iterator.
void init(struct iov_iter* i, unsigned int type, unsigned int direction, const void* segs,
          unsigned long nr_segs, size_t count) {
  i->type = type | (direction & (READ | WRITE));
  i->iov_offset = 0;
  i->count = count;
  i->iov = static_cast<const struct iovec*>(segs);
  i->nr_segs = nr_segs;
}

// Both segment kinds share the iovec layout.
const struct iovec& segment(const struct iov_iter* i) {
  return i->iov[0];
}

// Moves up to `bytes` one segment at a time; stops at the first short copy.
template <typename CopyFn>
size_t iterate(struct iov_iter* i, size_t bytes, CopyFn copy) {
  size_t done = 0;
  // Clamped to what is left, so i->count cannot wrap below zero.
  bytes = bytes < i->count ? bytes : i->count;
  while (done < bytes && i->nr_segs) {
    const struct iovec& seg = segment(i);
    size_t room = seg.iov_len - i->iov_offset;
    // Used-up and empty segments are skipped here, on the next pass. With segments of 4 and 8
    // bytes, a 6-byte request moves 4, steps on, then moves 2, leaving iov_offset at 2.
    if (room == 0) {
      ++i->iov;
      --i->nr_segs;
      i->iov_offset = 0;
      continue;
    }
    size_t n = room < bytes - done ? room : bytes - done;
    size_t moved = copy(static_cast<char*>(seg.iov_base) + i->iov_offset, done, n);
    done += moved;
    i->iov_offset += moved;
    i->count -= moved;
    // The bytes that did move are already counted, so the iterator stands exactly where the copy
    // failed.
    if (moved < n) break;
  }
  return done;
}

}  // namespace

void iov_iter_init(struct iov_iter* i, unsigned int direction, const struct iovec* iov,
                   unsigned long nr_segs, size_t count) {
  init(i, ITER_IOVEC, direction, iov, nr_segs, count);
}

void iov_iter_kvec(struct iov_iter* i, unsigned int direction, const struct kvec* kvec,
                   unsigned long nr_segs, size_t count) {
  // init casts the kvec array to iovec and iterate steps through it with ++iov, which needs equal
  // element sizes.
  static_assert(sizeof(struct kvec) == sizeof(struct iovec));
  init(i, ITER_KVEC, direction, kvec, nr_segs, count);
}

// Skips data by claiming each piece as copied without touching memory; going past the end stops at
// the end.
void iov_iter_advance(struct iov_iter* i, size_t bytes) {
  iterate(i, bytes, [](char*, size_t, size_t n) { return n; });
}

size_t copy_to_iter(const void* addr, size_t bytes, struct iov_iter* i) {
  const char* from = static_cast<const char*>(addr);
  bool user = i->type & ITER_IOVEC;
  return iterate(i, bytes, [&](char* seg, size_t off, size_t n) -> size_t {
    if (!user) {
      std::memcpy(seg, from + off, n);
      return n;
    }
    // copy_to_user returns the bytes it could not copy: with n = 100 and 30 left over, 70 are
    // reported and iterate stops.
    return n - copy_to_user(seg, from + off, n);
  });
}

size_t copy_from_iter(void* addr, size_t bytes, struct iov_iter* i) {
  char* to = static_cast<char*>(addr);
  bool user = i->type & ITER_IOVEC;
  return iterate(i, bytes, [&](char* seg, size_t off, size_t n) -> size_t {
    if (!user) {
      std::memcpy(to + off, seg, n);
      return n;
    }
    return n - copy_from_user(to + off, seg, n);
  });
}

/*
 * Converts between signed nanosecond counts and second/nanosecond pairs; subtraction and
 * conversion from nanoseconds both pass through one normalising helper, which keeps tv_nsec in
 * range.
 */
#pragma once
// 64-bit time values.
#include <linux/types.h>

typedef s64 time64_t;

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L

struct timespec64 {
  time64_t tv_sec;
  long tv_nsec;  // 0 .. NSEC_PER_SEC - 1
};

inline void set_normalized_timespec64(struct timespec64* ts, time64_t sec, s64 nsec) {
  sec += nsec / NSEC_PER_SEC;
  nsec %= NSEC_PER_SEC;
  // Division truncates toward zero, so a negative nsec can leave a negative remainder, and a
  // second is borrowed: -1 ns becomes tv_sec -1, tv_nsec 999999999.
  if (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = static_cast<long>(nsec);
}

inline struct timespec64 timespec64_sub(struct timespec64 lhs, struct timespec64 rhs) {
  struct timespec64 ts;
  set_normalized_timespec64(&ts, lhs.tv_sec - rhs.tv_sec, lhs.tv_nsec - rhs.tv_nsec);
  return ts;
}

inline s64 timespec64_to_ns(const struct timespec64* ts) {
  return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

inline struct timespec64 ns_to_timespec64(s64 nsec) {
  struct timespec64 ts;
  set_normalized_timespec64(&ts, 0, nsec);
  return ts;
}

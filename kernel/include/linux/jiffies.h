#pragma once
// One jiffy is one millisecond (HZ 1000). The clock may run on a test time scale (<sim/clock.h>):
// every timed wait and `jiffies` itself follow the scaled clock.
#include <host/clock.h>

#define HZ 1000
#define jiffies (::sim::clock::jiffies_now())
#define MAX_JIFFY_OFFSET ((long)((~0UL >> 1) - 1))
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

inline unsigned long msecs_to_jiffies(unsigned int m) {
  return m;
}
inline unsigned int jiffies_to_msecs(unsigned long j) {
  return (unsigned int)j;
}
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

#pragma once
// Kernel clocks, all following the stand-in's scaled clock. Never sleep.
#include <linux/time64.h>

typedef s64 ktime_t;  // nanoseconds

// Monotonic, nanoseconds since the stand-in's first clock read.
ktime_t ktime_get(void);
u64 ktime_get_ns(void);
// Wall clock.
u64 ktime_get_real_ns(void);
time64_t ktime_get_real_seconds(void);
void ktime_get_real_ts64(struct timespec64* ts);
// Wall clock at jiffy (millisecond) resolution.
void ktime_get_coarse_real_ts64(struct timespec64* ts);

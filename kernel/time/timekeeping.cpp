#include <linux/timekeeping.h>

#include <sim/clock.h>

namespace {

// The wall clock at the first read; monotonic time counts from it. Kernel wall time never jumps
// (a scale change rebases it), so the difference only grows.
long long boot_wall_ns() {
  static const long long boot = sim::clock::wall_ns();
  return boot;
}

}  // namespace

ktime_t ktime_get(void) {
  long long boot = boot_wall_ns();
  return sim::clock::wall_ns() - boot;
}
u64 ktime_get_ns(void) {
  return static_cast<u64>(ktime_get());
}
u64 ktime_get_real_ns(void) {
  return static_cast<u64>(sim::clock::wall_ns());
}
time64_t ktime_get_real_seconds(void) {
  return sim::clock::wall_ns() / NSEC_PER_SEC;
}
void ktime_get_real_ts64(struct timespec64* ts) {
  *ts = ns_to_timespec64(sim::clock::wall_ns());
}

void ktime_get_coarse_real_ts64(struct timespec64* ts) {
  long long ns = sim::clock::wall_ns();
  *ts = ns_to_timespec64(ns - ns % NSEC_PER_MSEC);
}

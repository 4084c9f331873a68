#pragma once
// The stand-in's clock. Kernel time (jiffies, the wall clock, every timed wait and msleep) runs
// `scale` times faster than host time, so that second-long waits of the driver take milliseconds
// in tests. Scale 1 is real time.
#include <chrono>

namespace sim::clock {

void set_scale(double scale);
double scale();
unsigned long jiffies_now();
// Kernel wall clock, in nanoseconds since the epoch; follows the scale from the first use.
long long wall_ns();
// The host deadline `kernel_ms` kernel milliseconds from now.
std::chrono::steady_clock::time_point host_deadline_after_ms(long long kernel_ms);
// Host duration of `kernel_ms` kernel milliseconds.
std::chrono::nanoseconds host_duration_of_ms(long long kernel_ms);

// Sets the scale for its lifetime and restores the previous one.
class ScaleScope {
 public:
  explicit ScaleScope(double s) : saved_(scale()) { set_scale(s); }
  ScaleScope(const ScaleScope&) = delete;
  ScaleScope& operator=(const ScaleScope&) = delete;
  ~ScaleScope() { set_scale(saved_); }

 private:
  double saved_;
};

}  // namespace sim::clock

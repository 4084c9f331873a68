#pragma once
// The stand-in's clock, as the kernel reads it. Kernel time (jiffies, the wall clock, every timed
// wait and msleep) runs `scale` times faster than host time (<sim/clock.h> sets the scale).
#include <chrono>

namespace sim::clock {

double scale();
unsigned long jiffies_now();
// Kernel wall clock, in nanoseconds since the epoch; follows the scale from the first use.
long long wall_ns();
// The host deadline `kernel_ms` kernel milliseconds from now.
std::chrono::steady_clock::time_point host_deadline_after_ms(long long kernel_ms);
// Host duration of `kernel_ms` kernel milliseconds.
std::chrono::nanoseconds host_duration_of_ms(long long kernel_ms);

}  // namespace sim::clock

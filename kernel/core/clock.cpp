/*
 * Derives kernel time from the host's steady clock, multiplied by an adjustable scale, and offers
 * it as jiffies and wall time. Delays go the other way, from kernel milliseconds to host
 * durations. One mutex guards the shared state, which is set up on first use.
 */
#include <host/sync.h>
#include <sim/clock.h>


namespace sim::clock {
namespace {

using steady = std::chrono::steady_clock;

// Kernel time = base_kernel_ns + (host now - base_host) * scale; rebased whenever the scale
// changes so kernel time never jumps.
struct State {
  host::Mutex m;
  double scale = 1.0;
  steady::time_point base_host = steady::now();
  long long base_kernel_ns = 0;
  long long wall_at_zero_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
};

State& state() {
  static State s;
  return s;
}

long long kernel_ns_locked(State& s, steady::time_point now) {
  auto host_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.base_host).count();
  return s.base_kernel_ns + static_cast<long long>(static_cast<double>(host_ns) * s.scale);
}

}  // namespace

void set_scale(double scale) {
  State& s = state();
  host::LockGuard lock(s.m);
  auto now = steady::now();
  // Time so far is banked at the old scale before the new one applies: 10 ms of host time at scale
  // 2 becomes a base of 20 ms.
  s.base_kernel_ns = kernel_ns_locked(s, now);
  s.base_host = now;
  s.scale = scale > 0 ? scale : 1.0;
}

double scale() {
  host::LockGuard lock(state().m);
  return state().scale;
}

// One jiffy is one kernel millisecond. The start value is 300000 below 2^32, so the low 32 bits
// pass zero after 300 seconds of kernel time.
unsigned long jiffies_now() {
  State& s = state();
  host::LockGuard lock(s.m);
  // Start well away from zero so that wrap-safe comparisons are exercised as in a kernel.
  return 4294667296UL + static_cast<unsigned long>(kernel_ns_locked(s, steady::now()) / 1000000);
}

long long wall_ns() {
  State& s = state();
  host::LockGuard lock(s.m);
  return s.wall_at_zero_ns + kernel_ns_locked(s, steady::now());
}

// At scale 2, 100 kernel ms take 50 host ms. A later set_scale does not adjust durations already
// handed out.
std::chrono::nanoseconds host_duration_of_ms(long long kernel_ms) {
  double sc = scale();
  return std::chrono::nanoseconds(
      static_cast<long long>(static_cast<double>(kernel_ms) * 1e6 / sc));
}

steady::time_point host_deadline_after_ms(long long kernel_ms) {
  return steady::now() + host_duration_of_ms(kernel_ms);
}

}  // namespace sim::clock

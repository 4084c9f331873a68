#pragma once
// Bounded busy-waiting, for waits that mostly end within microseconds: a kernel's spin lock is
// held for a few updates and a task woken on an idle CPU runs at once, while a blocked host
// thread pays a scheduler round trip of tens of microseconds for every wake-up. Spinning only
// pays while another CPU can end the wait, so hosts with few CPUs block at once.
#include <chrono>

namespace host {

// True when the process may run on enough CPUs for spinning to pay.
bool spinning_pays();

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `done` until it holds (true) or `limit` has passed (false).
// Most waits are over at the first look, so the clock is read only once it is not.
template <typename Done>
bool spin_until(Done done, std::chrono::nanoseconds limit) {
  if (done()) return true;
  if (!spinning_pays()) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

}  // namespace host

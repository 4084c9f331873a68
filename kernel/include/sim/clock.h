#pragma once
// Test control of the stand-in's clock: kernel time runs `scale` times faster than host time, so
// that second-long waits of the driver take milliseconds in tests. Scale 1 is real time.
#include <host/clock.h>

namespace sim::clock {

void set_scale(double scale);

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

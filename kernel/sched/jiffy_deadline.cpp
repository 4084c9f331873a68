#include <host/jiffy_deadline.h>

#include <linux/jiffies.h>
#include <sim/clock.h>
#include <sim/task.h>

namespace sim {

JiffyDeadline::JiffyDeadline(long timeout) : unbounded_(timeout >= MAX_SCHEDULE_TIMEOUT) {
  if (!unbounded_) end_ = jiffies + static_cast<unsigned long>(timeout > 0 ? timeout : 0);
}

long JiffyDeadline::remaining() const {
  if (unbounded_) return MAX_SCHEDULE_TIMEOUT;
  long left = static_cast<long>(end_ - jiffies);
  return left > 0 ? left : 0;
}

long JiffyDeadline::remaining_at_least_one() const {
  long left = remaining();
  return left > 0 ? left : 1;
}

void JiffyDeadline::sleep(task_struct* task, unsigned long token) const {
  if (unbounded_) {
    sleep_on_token(task, token, std::nullopt);
    return;
  }
  // Re-derived from jiffies at every sleep, so a change of the clock scale mid-wait is followed.
  long left = remaining();
  if (left == 0) return;
  sleep_on_token(task, token, clock::host_deadline_after_ms(left));
}

}  // namespace sim

#pragma once
// The end of a timed kernel wait, kept in jiffies so that it follows the scaled clock. Used by the
// stand-in's sleeping services; a timeout of MAX_SCHEDULE_TIMEOUT never ends.
struct task_struct;

namespace sim {

class JiffyDeadline {
 public:
  // A negative timeout counts as 0: already passed.
  explicit JiffyDeadline(long timeout);
  bool unbounded() const { return unbounded_; }
  // Jiffies left, 0 once passed; MAX_SCHEDULE_TIMEOUT when unbounded.
  long remaining() const;
  bool passed() const { return !unbounded_ && remaining() == 0; }
  // What a wait that ended without timing out returns: the jiffies left, at least 1.
  long remaining_at_least_one() const;
  // Sleeps `task` until woken after `token` was taken, or until the deadline passes.
  void sleep(task_struct* task, unsigned long token) const;

 private:
  bool unbounded_;
  unsigned long end_ = 0;
};

}  // namespace sim

#pragma once
// The ext4 file system's own write-back thread: a kernel thread that wakes every interval and
// writes back what has been dirty longer than the expire interval. It stands in for the
// machine's per-file-system flusher; `work` is what that flusher would call.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <linux/wait.h>
#include <sim/task.h>

struct task_struct;

namespace sim::ext4 {

class ExpireTimer {
 public:
  ExpireTimer(const std::string& comm, unsigned interval_ms, std::function<void()> work);
  ExpireTimer(const ExpireTimer&) = delete;
  ExpireTimer& operator=(const ExpireTimer&) = delete;
  ~ExpireTimer();
  // Waits for a pass in progress. May sleep.
  void stop();
  unsigned long passes() const { return passes_.load(); }

 private:
  void run();

  std::function<void()> work_;
  const unsigned interval_ms_;
  task_struct* task_;
  struct wait_queue_head wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned long> passes_{0};
  std::unique_ptr<TaskThread> thread_;
};

}  // namespace sim::ext4

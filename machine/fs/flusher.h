#pragma once
// The write-back thread of a file system, as Linux 5.4's per-device flusher (wb_workfn): a
// kernel thread of its own that wakes every writeback interval to write back what has been dirty
// longer than the expire interval (wb_check_old_data_flush), and writes back everything when a
// sync asks (sync_inodes_sb), while the asker waits. Intervals are kernel milliseconds, so they
// follow the time scale.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <linux/wait.h>
#include <sim/task.h>

struct task_struct;

namespace sim::fs {

class Flusher {
 public:
  // `work(all)` writes back everything (all) or only what has expired; 0 or an error.
  Flusher(const std::string& comm, unsigned interval_ms, std::function<int(bool all)> work);
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher();

  // Has the thread write back everything dirty now and waits for it. May sleep.
  int sync();
  void stop();
  task_struct* task() const { return task_; }
  // Passes of the thread so far (periodic or asked for).
  unsigned long passes() const { return passes_.load(); }

 private:
  void run();

  std::function<int(bool)> work_;
  const unsigned interval_ms_;
  task_struct* task_;
  struct wait_queue_head wake_;
  struct wait_queue_head done_;
  std::atomic<unsigned long> asked_{0};
  std::atomic<unsigned long> served_{0};
  std::atomic<int> last_error_{0};
  std::atomic<unsigned long> passes_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<TaskThread> thread_;
};

}  // namespace sim::fs

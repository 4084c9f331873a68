#pragma once
// The change records the daemon drained, numbered in arrival order, for `changes` to show and to
// follow. The journal files the same records for the increments; this log only keeps the most
// recent ones for watchers, so reading it takes nothing from anyone.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <agent/control.h>

namespace vskd {

struct LoggedChange {
  std::uint64_t seq = 0;  // 1, 2, ...
  bool lost = false;  // a marker: the driver reported changes lost here; `change` is empty
  bkp::Change change;
};

class ChangeLog {
 public:
  explicit ChangeLog(std::size_t capacity = 1 << 16) : capacity_(capacity) {}

  void add(const bkp::ChangeBatch& batch);
  // Records numbered after `after`; waits up to `wait_ms` for one when there is none yet.
  std::vector<LoggedChange> since(std::uint64_t after, int wait_ms);
  std::uint64_t last_seq();
  // Wakes every waiter; later calls do not wait.
  void close();
  bool closed();

 private:
  std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable grew_;
  std::deque<LoggedChange> records_;
  std::uint64_t next_seq_ = 1;
  bool tracking_ = true;  // a marker is logged when this turns false, not at every drain
  bool closed_ = false;
};

}  // namespace vskd

/*
 * Calls a callback on its own kernel thread after each interval, until stop() sets a flag, wakes
 * the thread and joins it.
 */
#include "ext4/expire_timer.h"

#include <linux/jiffies.h>
#include <linux/sched.h>

namespace sim::ext4 {

ExpireTimer::ExpireTimer(const std::string& comm, unsigned interval_ms, std::function<void()> work)
    : work_(std::move(work)), interval_ms_(interval_ms), task_(create_kthread(comm.c_str())) {
  init_waitqueue_head(&wake_);
  // Started last, because run() uses the wait queue and the other members at once.
  thread_ = std::make_unique<TaskThread>(task_, [this] { run(); });
}

ExpireTimer::~ExpireTimer() {
  stop();
}

void ExpireTimer::stop() {
  if (stopping_.exchange(true)) return;
  wake_up_all(&wake_);
  thread_->join();
}

void ExpireTimer::run() {
  while (!stopping_.load()) {
    wait_event_timeout(wake_, stopping_.load(), msecs_to_jiffies(interval_ms_));
    if (stopping_.load()) break;
    work_();
    passes_.fetch_add(1);
  }
}

}  // namespace sim::ext4

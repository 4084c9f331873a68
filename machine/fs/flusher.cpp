/*
 * Runs write-back passes on a kernel thread and lets callers wait for a full one. sync() draws a
 * ticket from asked_ and wakes the thread, which does full work when asked_ and served_ differ. It
 * then publishes the ticket in served_ and wakes the waiters.
 */
#include "fs/flusher.h"

#include <linux/jiffies.h>
#include <linux/sched.h>

namespace sim::fs {

Flusher::Flusher(const std::string& comm, unsigned interval_ms, std::function<int(bool)> work)
    : work_(std::move(work)), interval_ms_(interval_ms), task_(create_kthread(comm.c_str())) {
  init_waitqueue_head(&wake_);
  init_waitqueue_head(&done_);
  thread_ = std::make_unique<TaskThread>(task_, [this] { run(); });
}

Flusher::~Flusher() {
  stop();
}

void Flusher::stop() {
  if (stopping_.exchange(true)) return;
  wake_up_all(&wake_);
  thread_->join();
}

int Flusher::sync() {
  might_sleep();
  const unsigned long ticket = asked_.fetch_add(1) + 1;
  wake_up_all(&wake_);
  wait_event(done_, served_.load() >= ticket || stopping_.load());
  return last_error_.load();
}

void Flusher::run() {
  while (!stopping_.load()) {
    wait_event_timeout(wake_, stopping_.load() || asked_.load() != served_.load(),
                       msecs_to_jiffies(interval_ms_));
    if (stopping_.load()) break;
    // Read before the work starts, so a sync that arrives during the pass gets another: with 3
    // served and 4 asked, the next wait ends at once.
    const unsigned long ticket = asked_.load();
    const bool all = ticket != served_.load();
    int err = work_(all);
    passes_.fetch_add(1);
    if (all) {
      // Stored before served_, so a waiter that sees its ticket served finds the error of that
      // pass or a later one.
      last_error_.store(err);
      served_.store(ticket);
      wake_up_all(&done_);
    }
  }
  served_.store(asked_.load());
  wake_up_all(&done_);
}

}  // namespace sim::fs

#include "completion_threads.h"

#include <host/sync.h>
#include <sim/clock.h>
#include <host/context.h>
#include <sim/task.h>

namespace sim {

CompletionThreads::CompletionThreads(std::string name, unsigned threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run(i); });
}

CompletionThreads::~CompletionThreads() {
  {
    host::LockGuard lock(m_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CompletionThreads::set_latency_ms(long long kernel_ms) {
  host::LockGuard lock(m_);
  latency_ms_ = kernel_ms;
}

void CompletionThreads::post(Job job) {
  {
    host::LockGuard lock(m_);
    auto due = std::chrono::steady_clock::now();
    if (latency_ms_ > 0) due = clock::host_deadline_after_ms(latency_ms_);
    queue_.push_back({std::move(job), due});
  }
  work_cv_.notify_one();
}

void CompletionThreads::drain() {
  host::UniqueLock lock(m_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void CompletionThreads::run(unsigned index) {
  // In interrupt context `current` is whoever was interrupted; a kernel thread of our own stands
  // in for it, so that nothing a completion does lands on a user task.
  CurrentScope as(create_kthread((name_ + "/irq" + std::to_string(index)).c_str()));
  host::UniqueLock lock(m_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    host::this_thread::sleep_until(p.due);
    if (p.job.transfer) p.job.transfer();
    if (p.job.complete) {
      IrqScope irq;
      p.job.complete();
    }
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace sim

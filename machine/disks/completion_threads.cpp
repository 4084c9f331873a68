#include "completion_threads.h"

#include <host/sync.h>
#include <sim/clock.h>
#include <host/context.h>
#include <sim/task.h>

namespace sim {
namespace {

// How long an idle thread polls before it sleeps: longer than the gap between a completion and
// the next submission of a task that waits for each request, short enough to cost little when
// the disk goes quiet.
constexpr auto kPollFor = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

CompletionThreads::CompletionThreads(std::string name, unsigned threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run(i); });
}

CompletionThreads::~CompletionThreads() {
  {
    host::LockGuard lock(m_);
    stop_ = true;
    stopping_.store(true, std::memory_order_release);
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CompletionThreads::set_latency_ms(long long kernel_ms) {
  host::LockGuard lock(m_);
  latency_ms_ = kernel_ms;
}

void CompletionThreads::post(Job job) {
  bool wake;
  {
    host::LockGuard lock(m_);
    auto due = std::chrono::steady_clock::time_point::min();
    if (latency_ms_ > 0) due = clock::host_deadline_after_ms(latency_ms_);
    queue_.push_back({std::move(job), due});
    queued_.store(queue_.size(), std::memory_order_release);
    // A polling thread finds the job itself; wake a sleeper only when the queue holds more than
    // the pollers can be counted on to take.
    unsigned polling = static_cast<unsigned>(threads_.size()) - sleeping_ - busy_;
    wake = sleeping_ > 0 && queue_.size() > polling;
  }
  if (wake) work_cv_.notify_one();
}

void CompletionThreads::drain() {
  host::UniqueLock lock(m_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void CompletionThreads::wait_for_work(host::UniqueLock<host::Mutex>& lock) {
  if (stop_ || !queue_.empty()) return;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kPollFor;
  for (unsigned spins = 0;; ++spins) {
    if (queued_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire))
      break;
    cpu_relax();
    if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
  }
  lock.lock();
  ++sleeping_;
  work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
  --sleeping_;
}

void CompletionThreads::run(unsigned index) {
  // In interrupt context `current` is whoever was interrupted; a kernel thread of our own stands
  // in for it, so that nothing a completion does lands on a user task.
  CurrentScope as(create_kthread((name_ + "/irq" + std::to_string(index)).c_str()));
  host::UniqueLock lock(m_);
  for (;;) {
    wait_for_work(lock);
    if (queue_.empty()) return;  // stopping, nothing left
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    ++busy_;
    lock.unlock();
    if (p.due != std::chrono::steady_clock::time_point::min()) host::this_thread::sleep_until(p.due);
    blk_status_t status = p.job.transfer ? p.job.transfer() : BLK_STS_OK;
    if (p.job.complete) {
      IrqScope irq;
      p.job.complete(status);
    }
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace sim

#pragma once
// The "hardware" of a file-backed disk: a few host threads that carry out queued transfers and
// then raise the completion. A job's `transfer` runs as the device would (no kernel context);
// its `complete` runs inside sim::IrqScope, so it counts as interrupt context and any sleeping
// call in it is reported. A job starts no earlier than the latency after it was queued.
//
// A thread that runs out of work polls the queue for a short while before it sleeps, as a device
// busy with a stream of requests would pick the next one up: a submitter that keeps one request
// in flight then pays no wake-up of the device thread, only the one of its own wait.
#include <host/sync.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <linux/blk_types.h>

namespace sim {

class CompletionThreads {
 public:
  struct Job {
    std::function<blk_status_t()> transfer;
    std::function<void(blk_status_t)> complete;  // given what transfer answered
  };

  CompletionThreads(std::string name, unsigned threads);
  CompletionThreads(const CompletionThreads&) = delete;
  CompletionThreads& operator=(const CompletionThreads&) = delete;
  // Runs every queued job, then stops the threads.
  ~CompletionThreads();

  void set_latency_ms(long long kernel_ms);
  void post(Job job);
  // Returns once every job queued so far has completed.
  void drain();

 private:
  struct Pending {
    Job job;
    std::chrono::steady_clock::time_point due;  // min(): at once
  };
  void run(unsigned index);
  // Caller holds m_ through `lock`. Waits until there is work or the threads stop: polls first,
  // then sleeps.
  void wait_for_work(host::UniqueLock<host::Mutex>& lock);

  host::Mutex m_;
  host::CondVar work_cv_;
  host::CondVar idle_cv_;
  std::deque<Pending> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without m_ while polling
  unsigned sleeping_ = 0;               // threads waiting on work_cv_
  unsigned busy_ = 0;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  long long latency_ms_ = 0;
  std::string name_;
  std::vector<host::Thread> threads_;
};

}  // namespace sim

#pragma once
// The "hardware" of a file-backed disk: a few host threads that carry out queued transfers and
// then raise the completion. A job's `transfer` runs as the device would (no kernel context);
// its `complete` runs inside sim::IrqScope, so it counts as interrupt context and any sleeping
// call in it is reported. A job starts no earlier than the latency after it was queued.
#include <host/sync.h>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class CompletionThreads {
 public:
  struct Job {
    std::function<void()> transfer;
    std::function<void()> complete;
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
    std::chrono::steady_clock::time_point due;
  };
  void run(unsigned index);

  host::Mutex m_;
  host::CondVar work_cv_;
  host::CondVar idle_cv_;
  std::deque<Pending> queue_;
  unsigned busy_ = 0;
  bool stop_ = false;
  long long latency_ms_ = 0;
  std::string name_;
  std::vector<host::Thread> threads_;
};

}  // namespace sim

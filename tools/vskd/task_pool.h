#pragma once
// Threads of one machine process for host threads to run as, one at a time each: the nbdkit
// threads serving a connection and the control socket's command threads borrow a thread of the
// right process per call. Tasks live until the program ends, so they are reused rather than made
// per call; each comes with a buffer of the process's user memory for copies in and out.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sim/task.h>
#include <sim/user_memory.h>

namespace vskd {

class TaskPool {
 public:
  struct Worker {
    task_struct* task;
    sim::UserBuffer buffer;
  };

  // While held, the calling host thread runs as the worker's task.
  class Lease {
   public:
    Lease(TaskPool& pool, std::unique_ptr<Worker> worker);
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    task_struct* task() const { return worker_->task; }
    sim::UserBuffer& buffer() const { return worker_->buffer; }

   private:
    TaskPool& pool_;
    std::unique_ptr<Worker> worker_;
    std::optional<sim::CurrentScope> scope_;
  };

  // `leader` is the process's first thread; it serves as the first worker.
  TaskPool(task_struct* leader, std::string thread_name, std::size_t buffer_size);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  task_struct* leader() const { return leader_; }
  std::size_t buffer_size() const { return buffer_size_; }
  Lease lease();

 private:
  void give_back(std::unique_ptr<Worker> worker);

  task_struct* leader_;
  std::string thread_name_;
  std::size_t buffer_size_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Worker>> idle_;
};

}  // namespace vskd

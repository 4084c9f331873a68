/*
 * Lends tasks to host threads: lease() takes an idle worker or makes one, and the lease's
 * destructor returns it. The pool grows to the largest number of leases held at once, never
 * shrinks, and must outlive its leases.
 */
#include "task_pool.h"

namespace vskd {

TaskPool::TaskPool(task_struct* leader, std::string thread_name, std::size_t buffer_size)
    : leader_(leader), thread_name_(std::move(thread_name)), buffer_size_(buffer_size) {
  idle_.push_back(std::make_unique<Worker>(Worker{leader, sim::UserBuffer(leader, buffer_size)}));
}

TaskPool::Lease TaskPool::lease() {
  std::unique_ptr<Worker> w;
  {
    std::lock_guard g(lock_);
    if (!idle_.empty()) {
      w = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Made outside the lock, so other threads can lease meanwhile; it joins idle_ when given back.
  if (!w) {
    task_struct* t = sim::create_thread(leader_, thread_name_.c_str());
    w = std::make_unique<Worker>(Worker{t, sim::UserBuffer(t, buffer_size_)});
  }
  return Lease(*this, std::move(w));
}

void TaskPool::give_back(std::unique_ptr<Worker> worker) {
  std::lock_guard g(lock_);
  idle_.push_back(std::move(worker));
}

TaskPool::Lease::Lease(TaskPool& pool, std::unique_ptr<Worker> worker)
    : pool_(pool), worker_(std::move(worker)) {
  scope_.emplace(worker_->task);
}

TaskPool::Lease::~Lease() {
  // Unbound before it is handed back: no two host threads ever run as one task.
  scope_.reset();
  pool_.give_back(std::move(worker_));
}

}  // namespace vskd

#pragma once
// A thread of the agent's process lent to a session as its worker: it enters RunIOThread with the
// backing file's descriptor and a staging buffer of the process, and stays in the driver until
// the session stops. The buffer must stay mapped and untouched meanwhile, and hold at least two
// blocks of the origin's file system.
#include <memory>

#include <agent/control.h>
#include <agent/status.h>
#include <sim/task.h>
#include <sim/user_memory.h>

namespace bkp {

class LentWorker {
 public:
  LentWorker(Control& control, int session_id, int file_fd, std::size_t buffer_size);
  LentWorker(const LentWorker&) = delete;
  LentWorker& operator=(const LentWorker&) = delete;
  // Joins: the session must have been stopped first.
  ~LentWorker() = default;

  // Waits until the worker entered (ThreadWaitTimeout); a worker that never came is shut down
  // with NoThreadShutdown and reported.
  Status wait_started();
  // Waits for the thread to leave the driver and answers what RunIOThread returned.
  Status join();

 private:
  Control& control_;
  int session_id_;
  sim::UserBuffer buffer_;
  Status result_;
  std::unique_ptr<sim::TaskThread> thread_;
};

}  // namespace bkp

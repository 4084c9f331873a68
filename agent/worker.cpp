/*
 * Runs the driver's worker loop on a thread of the agent's process, started by the constructor.
 * wait_started() confirms its entry, and join() collects its result after the session stops.
 */
#include <agent/worker.h>

namespace bkp {

LentWorker::LentWorker(Control& control, int session_id, int file_fd, std::size_t buffer_size)
    : control_(control),
      session_id_(session_id),
      buffer_(control.process(), buffer_size) {
  task_struct* thread = sim::create_thread(control.process(), "bkp-agent");
  thread_ = std::make_unique<sim::TaskThread>(thread, [this, file_fd] {
    result_ = control_.run_io_thread(session_id_, file_fd, buffer_.addr(),
                                     static_cast<int>(buffer_.size()));
  });
}

Status LentWorker::wait_started() {
  Status s = control_.thread_wait_timeout(session_id_);
  if (s.ok()) return s;
  control_.no_thread_shutdown(session_id_);
  return Status::failure(s.err, "the worker of vsk" + std::to_string(session_id_) +
                                    " did not start; the session was shut down");
}

Status LentWorker::join() {
  // The thread writes result_, so it is read only after joining; a second call just returns it
  // again.
  if (thread_ && thread_->joinable()) thread_->join();
  return result_;
}

}  // namespace bkp

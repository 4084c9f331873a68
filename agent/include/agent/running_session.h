#pragma once
// A started snapshot session with its backing file and lent worker, stopped on every way out.
// The task that calls start() is the session's owner: only it and its descendants may open the
// snapshot device.
#include <cstdint>
#include <memory>
#include <string>

#include <agent/control.h>
#include <agent/files.h>
#include <agent/status.h>
#include <agent/worker.h>

namespace bkp {

struct BackupOptions;

class RunningSession {
 public:
  explicit RunningSession(Control& control) : control_(control) {}
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;
  ~RunningSession() { stop(); }

  // Starts the session on options.device, opens its backing file and lends it a worker.
  Status start(const BackupOptions& options);
  // The session's error text as a failure, when the driver put it in error.
  Status check_error();
  Status block_size(std::uint64_t* out);
  // Stops the session and joins its worker; the stored backing-file name comes back when asked.
  Status stop(std::string* backing_file = nullptr);

  bool started() const { return started_; }
  const StartReply& reply() const { return reply_; }

 private:
  Control& control_;
  StartReply reply_;
  bool started_ = false;
  Fd backing_;
  std::unique_ptr<LentWorker> worker_;
};

}  // namespace bkp

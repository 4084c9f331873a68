#pragma once
// A started snapshot session with its backing file and lent worker, stopped on every way out.
// The task that calls start_snapshot() is the session's owner: only it and its descendants may
// open the snapshot device.
#include <cstdint>
#include <functional>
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

  // Takes the snapshot (StartVSK2) of options.device.
  Status start_snapshot(const BackupOptions& options);
  // Lends a thread of the agent as the session's worker, with the backing file.
  Status lend_worker(const BackupOptions& options);
  // Both, one after the other.
  Status start(const BackupOptions& options);
  // The session's error text as a failure, when the driver put it in error; a failure too when
  // the session is gone (stopped by someone else).
  Status check_error();
  Status block_size(std::uint64_t* out);
  // Stops the session and joins its worker; a stop the driver refuses (another process holds
  // the snapshot device open) is retried until it is accepted, calling on_stop_refused each
  // time. The stored backing-file name comes back when asked.
  Status stop(std::string* backing_file = nullptr);
  void on_stop_refused(std::function<void(int)> fn) { stop_refused_ = std::move(fn); }

  bool started() const { return started_; }
  const StartReply& reply() const { return reply_; }

 private:
  // Whether the id still names the session this started: ids are reused.
  bool still_ours();

  Control& control_;
  StartReply reply_;
  bool started_ = false;
  Fd backing_;
  std::unique_ptr<LentWorker> worker_;
  std::function<void(int)> stop_refused_;
  std::string device_path_;
};

}  // namespace bkp

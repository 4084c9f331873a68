#pragma once
// The daemon's machine: disks and file systems as configured, the module loaded, one long-lived
// agent process ("bkpd") that holds the control device open for the daemon's whole life and
// carries out every command through the agent library, a drainer that files the change records
// into the daemon's own journal, and the block devices served as NBD exports.
//
// Every export connection does its I/O through the device's node as a process of the machine:
// origins as "nbd-<device>", snapshot devices as a "bkp-nbd" child of the task that started the
// session, which the driver's open policy admits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <agent/control.h>
#include <agent/journal.h>
#include <agent/running_session.h>
#include <machine/machine.h>

#include "change_log.h"
#include "machine_config.h"
#include "task_pool.h"

namespace vskd {

using nlohmann::json;

struct Options {
  MachineSpec machine;
  std::string state_dir;  // journal and backing files; a fresh temporary one when empty
};

struct ExportInfo {
  std::string name;
  std::uint64_t size = 0;
  bool snapshot = false;
  int connections = 0;
};

class Daemon;

// Only the daemon makes exports.
class ExportKey {
  friend class Daemon;
  ExportKey() = default;
};

// One open NBD connection to a device.
class Export {
 public:
  Export(ExportKey, Daemon& daemon, std::shared_ptr<TaskPool> process, std::string name,
         int session_id);
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;
  ~Export();

  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  bool writable() const { return writable_; }
  // 0 or an errno; *error says what failed.
  int pread(void* buf, std::uint32_t count, std::uint64_t offset, std::string* error);
  int pwrite(const void* buf, std::uint32_t count, std::uint64_t offset, std::string* error);
  // Closes the device under the connection: later I/O fails with ESHUTDOWN. Waits for calls in
  // flight.
  void revoke();

 private:
  friend class Daemon;
  void close_node();

  Daemon& daemon_;
  std::shared_ptr<TaskPool> process_;
  std::string name_;
  int session_id_;  // 0 for an origin
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool writable_ = false;
  std::shared_mutex gate_;  // shared by I/O, exclusive to revoke
  bool revoked_ = false;
};

class Daemon {
 public:
  using Emit = std::function<bool(const json&)>;  // false once the requester is gone

  explicit Daemon(const Options& options);
  // Builds the machine, loads the module and opens the control device; empty on success, else
  // what failed (the destructor then undoes what was done).
  std::string start();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Stops its sessions, drains the journal a last time, unloads the module, tears the machine
  // down and removes a temporary state directory. No export may be open.
  ~Daemon();

  std::vector<ExportInfo> exports();
  // Null with *err (an errno) and *error set when there is no such device or it cannot be opened.
  std::unique_ptr<Export> open_export(const std::string& name, bool readonly, int* err,
                                      std::string* error);

  // Carries out one control request as a thread of the agent process; events (progress,
  // changes) go to `emit` before the reply comes back.
  json command(const json& request, const Emit& emit);

  // Closes the exports of connections still open; returns how many. nbdkit does not close the
  // connections it finds open when it quits, and no callback reaches them after that.
  int close_left_exports();

  // Wakes waiters (changes --follow) so the control server can stop.
  void closing() { changes_.close(); }

 private:
  friend class Export;
  struct Session {
    std::string device;
    std::unique_ptr<bkp::RunningSession> running;  // null for a session a backup holds
  };

  std::string build_machine();
  void drain_loop();
  std::string device_of(std::uint64_t major, std::uint64_t minor) const;
  // A device of the machine by name; false with a message naming the known ones.
  bool resolve(const std::string& device, int* major, int* minor, std::string* error) const;
  bkp::BackupOptions backup_options(const std::string& device, int major, int minor,
                                    const std::string& image, const Emit& emit);
  std::shared_ptr<TaskPool> export_process(const std::string& key, const std::string& comm,
                                          task_struct* parent);
  void forget_export(Export* e);

  json cmd_version();
  json cmd_list();
  json cmd_status(const json& request);
  json cmd_snapshot(const json& request);
  json cmd_stop(const json& request);
  json cmd_backup(const json& request, bool incremental, const Emit& emit);
  json cmd_changes(const json& request, const Emit& emit);
  // Copies an origin's whole contents to a host file as the agent process.
  bkp::Status capture_origin(const std::string& device, const std::string& path);
  // Closes every NBD connection to session `id`'s device. Caller holds lock_.
  int revoke_exports(int id);

  Options options_;
  bool temporary_state_ = false;
  std::unique_ptr<sim::Machine> machine_;
  bool module_loaded_ = false;
  std::unique_ptr<TaskPool> agent_;  // the "bkpd" process
  std::unique_ptr<bkp::Control> control_;
  std::unique_ptr<bkp::Journal> journal_;
  ChangeLog changes_;

  std::mutex drain_lock_;
  std::condition_variable drain_wake_;
  bool stopping_ = false;
  std::atomic<bool> tracking_{true};
  std::thread drainer_;

  // Origin writes from NBD clients hold it shared; a capture of the frozen image exclusive.
  std::shared_mutex origin_writes_;

  std::mutex lock_;  // guards what follows
  std::map<int, Session> sessions_;       // sessions this daemon started, by id
  std::map<int, task_struct*> owners_;    // the task that started each running session
  std::map<std::string, std::shared_ptr<TaskPool>> export_processes_;
  std::set<Export*> open_exports_;
};

}  // namespace vskd

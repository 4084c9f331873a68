#pragma once
// The control device as an agent speaks to it: one open descriptor of the agent's process, and a
// call per command. Records travel through user memory of that process. Every call must run as a
// task of that process (sim::CurrentScope), since the driver answers the calling process.
#include <cstdint>
#include <string>
#include <vector>

#include <backupdriver/vskdriver.h>
#include <sim/user_memory.h>

#include <agent/status.h>

struct task_struct;

namespace bkp {

inline constexpr const char* kControlNode = "/dev/vskdriver";

// What a started session's reply carries.
struct StartReply {
  int id = 0;
  unsigned long time = 0;  // snapshot time, wall-clock seconds
  unsigned long sec_get_freez = 0, nsec_get_freez = 0;  // time the freeze took
  unsigned long sec_froze = 0, nsec_froze = 0;          // time the origin stayed frozen
  int active_sessions = 0;
};

struct StartRequest {
  int major = 0;
  int minor = 0;
  int mode = CHANGE_TRACKING | USER_SPACE_FILE;
  std::string device_name;   // e.g. "sda1"
  std::string device_path;   // e.g. "/dev/sda1"
  std::string backing_file;  // base path; the driver stores it with ".cow_vsk<id>" appended
  std::string backing_dev;
};

// One change: sectors of a tracked range, counted from the range's start.
struct Change {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t start_sector = 0;
  std::uint64_t num_sectors = 0;
};

struct ChangeBatch {
  std::vector<Change> changes;
  bool tracking = true;  // false: changes were lost since the last snapshot with tracking
  int inqueue = 0;
};

enum class RecordFormat { v1, v2 };

class Control {
 public:
  // Opens the control device as the calling task, making its node first when there is none.
  explicit Control(task_struct* process);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control();

  const Status& open_status() const { return open_status_; }
  int fd() const { return fd_; }
  task_struct* process() const { return process_; }

  Status version(unsigned long long out[4]);
  Status start(const StartRequest& request, StartReply* reply);
  // The stored backing-file name comes back in *backing_file when given.
  Status stop(int id, std::string* backing_file = nullptr);
  Status list(std::vector<struct session_list>* sessions);
  Status count(int* n);
  // GetDevPath, GetBackingFile or GetSessionError of a session.
  Status device_path(int id, std::string* out);
  Status backing_file(int id, std::string* out);
  Status session_error(int id, std::string* out);
  // The session on an origin device, -1 in *id when none.
  Status session_of(int major, int minor, int* id);
  // Lends the calling thread to the session as its worker; returns when the worker leaves.
  Status run_io_thread(int session_id, int file_fd, unsigned long buffer_addr, int buffer_size);
  Status thread_wait_timeout(int id);
  Status no_thread_shutdown(int id);
  Status unblock_changes();
  Status error_cts();
  Status list_locks();
  // Takes what is queued now, up to `max` records per call, without waiting for more.
  Status drain(RecordFormat format, int max, ChangeBatch* out);
  // Waits for `max` records (or an unblock from another thread), then takes them.
  Status get_changes(RecordFormat format, int max, ChangeBatch* out);

 private:
  Status string_command(unsigned long code, const char* what, int id, std::string* out);
  Status request_command(unsigned long code, const char* what, struct snap_shot_request* ssr,
                         int* result);

  task_struct* process_;
  int fd_ = -1;
  Status open_status_;
};

}  // namespace bkp

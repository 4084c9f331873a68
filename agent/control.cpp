/*
 * Turns driver commands into methods that lay out a request in user memory, issue an ioctl on the
 * descriptor opened by the constructor and copy the answer back into ordinary types. Commands that
 * use snap_shot_request go through request_command and the text queries through string_command,
 * while drain repeats get_changes until the queue is used up. Failures come back as a Status built
 * from errno. The constructor cannot return one, so a failed open is kept in open_status_, to be
 * checked before the first command.
 */
#include <agent/control.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/kdev_t.h>
#include <machine/syscalls.h>

namespace bkp {
namespace {

// Text that does not fit is cut without notice: a 64-byte field keeps 63 characters and a final
// zero. The size must be at least 1, or size - 1 wraps. Clearing the field first also keeps stale
// bytes from reaching the driver.
void copy_text(char* to, std::size_t size, const std::string& from) {
  std::memset(to, 0, size);
  std::memcpy(to, from.data(), std::min(from.size(), size - 1));
}

// The length is bounded by the field, so text that fills it without a terminating zero is not read
// past its end.
std::string text_of(const char* s, std::size_t size) {
  return std::string(s, strnlen(s, size));
}

}  // namespace

// Only a missing node leads to mknod; other open errors are kept as they are. EEXIST from mknod
// counts as success, because another task may have made the node in between, and the open is then
// tried again.
Control::Control(task_struct* process) : process_(process) {
  fd_ = sim::sys::open(kControlNode, O_RDWR);
  if (fd_ < 0 && errno == ENOENT) {
    // No node yet: make it, as udev would for the registered character device.
    if (sim::sys::mknod(kControlNode, S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 0)) == 0 ||
        errno == EEXIST)
      fd_ = sim::sys::open(kControlNode, O_RDWR);
  }
  if (fd_ < 0) open_status_ = Status::failure(errno, std::string("cannot open ") + kControlNode);
}

Control::~Control() {
  if (fd_ >= 0) sim::sys::close(fd_);
}

Status Control::version(unsigned long long out[4]) {
  sim::UserBuffer reply(process_, sizeof(struct version_info));
  if (sim::sys::ioctl(fd_, IOCTL_GET_VERSION, reply.addr()) != 0)
    return Status::failure(errno, "GetVersion failed");
  struct version_info vi;
  std::memcpy(&vi, reply.data(), sizeof vi);
  out[0] = vi.major, out[1] = vi.minor, out[2] = vi.maint, out[3] = vi.build;
  return Status::success();
}

// The record travels both ways, so ssr is overwritten with the driver's answer. Only a negative
// return is a failure; a positive one is success and reaches the caller through result when that
// is given.
Status Control::request_command(unsigned long code, const char* what,
                                struct snap_shot_request* ssr, int* result) {
  sim::UserBuffer rec(process_, sizeof *ssr);
  std::memcpy(rec.data(), ssr, sizeof *ssr);
  int rc = sim::sys::ioctl(fd_, code, rec.addr());
  // errno is saved at once, before later calls can change it.
  int saved = errno;
  // The copy back happens on failure too: start reads the id of a refused request to explain the
  // refusal.
  std::memcpy(ssr, rec.data(), sizeof *ssr);
  if (result) *result = rc;
  if (rc < 0) return Status::failure(saved, std::string(what) + " failed");
  return Status::success();
}

Status Control::start(const StartRequest& request, StartReply* reply) {
  struct snap_shot_request ssr;
  std::memset(&ssr, 0, sizeof ssr);
  ssr.major = request.major;
  ssr.minor = request.minor;
  ssr.mode = request.mode;
  copy_text(ssr.device_name, sizeof ssr.device_name, request.device_name);
  copy_text(ssr.device_path, sizeof ssr.device_path, request.device_path);
  copy_text(ssr.backing_file, sizeof ssr.backing_file, request.backing_file);
  copy_text(ssr.backing_dev, sizeof ssr.backing_dev, request.backing_dev);
  Status s = request_command(IOCTL_START_VSK2, "StartVSK2", &ssr, nullptr);
  // These two fields are filled even when the start fails; the times further down are set only
  // after a snapshot is confirmed.
  if (reply) {
    reply->active_sessions = ssr.active_sessions;
    reply->id = ssr.id;
  }
  if (!s.ok()) {
    if (ssr.id == -2) s.message += " (the backing file is in use by another session)";
    return s;
  }
  // The mode field is both request and answer, so success of the ioctl alone is not taken as proof
  // of a snapshot.
  if (!(ssr.mode & SNAPSHOT_TAKEN))
    return Status::failure(EPROTO, "StartVSK2 answered success without taking a snapshot");
  if (reply) {
    reply->time = ssr.time;
    reply->sec_get_freez = ssr.sec_get_freez;
    reply->nsec_get_freez = ssr.nsec_get_freez;
    reply->sec_froze = ssr.sec_froze;
    reply->nsec_froze = ssr.nsec_froze;
  }
  return Status::success();
}

// On failure *backing_file keeps its earlier value. The name has to be taken from this reply, as
// the session is gone once the stop succeeds.
Status Control::stop(int id, std::string* backing_file) {
  struct snap_shot_request ssr;
  std::memset(&ssr, 0, sizeof ssr);
  ssr.id = id;
  Status s = request_command(IOCTL_STOP_VSK, "StopVSK", &ssr, nullptr);
  if (s.ok() && backing_file) *backing_file = text_of(ssr.backing_file, sizeof ssr.backing_file);
  return s;
}

Status Control::list(std::vector<struct session_list>* sessions) {
  int n = 0;
  if (Status s = count(&n); !s.ok()) return s;
  // A failed count leaves the caller's list untouched, while a count of zero empties it.
  sessions->clear();
  if (n <= 0) return Status::success();
  sim::UserBuffer entries(process_, n * sizeof(struct session_list));
  sim::UserBuffer req(process_, sizeof(struct session_list_request));
  // The request carries the address of the array, so both buffers must live until the ioctl
  // returns.
  struct session_list_request slr = {n, reinterpret_cast<struct session_list*>(entries.data())};
  std::memcpy(req.data(), &slr, sizeof slr);
  if (sim::sys::ioctl(fd_, IOCTL_GET_VSK_LIST2, req.addr()) != 0)
    return Status::failure(errno, "GetVSKList2 failed");
  sessions->resize(n);
  std::memcpy(sessions->data(), entries.data(), n * sizeof(struct session_list));
  // Sessions stopped between the count and the list leave zero entries behind.
  std::erase_if(*sessions, [](const struct session_list& e) { return e.id == 0; });
  return Status::success();
}

Status Control::count(int* n) {
  sim::UserBuffer reply(process_, sizeof(int));
  if (sim::sys::ioctl(fd_, IOCTL_GET_VSK_LIST_COUNT, reply.addr()) != 0)
    return Status::failure(errno, "GetVSKListCount failed");
  std::memcpy(n, reply.data(), sizeof *n);
  return Status::success();
}

// One record carries the id in and the text out. A failure leaves *out unchanged and names the
// command and session, as in "GetDevPath failed for vsk3".
Status Control::string_command(unsigned long code, const char* what, int id, std::string* out) {
  sim::UserBuffer rec(process_, sizeof(struct get_string));
  struct get_string gs;
  std::memset(&gs, 0, sizeof gs);
  gs.id = id;
  std::memcpy(rec.data(), &gs, sizeof gs);
  if (sim::sys::ioctl(fd_, code, rec.addr()) != 0)
    return Status::failure(errno, std::string(what) + " failed for vsk" + std::to_string(id));
  std::memcpy(&gs, rec.data(), sizeof gs);
  *out = text_of(gs.string, sizeof gs.string);
  return Status::success();
}

Status Control::device_path(int id, std::string* out) {
  return string_command(IOCTL_GET_DEV_PATH, "GetDevPath", id, out);
}

Status Control::backing_file(int id, std::string* out) {
  return string_command(IOCTL_GET_BACKING_FILE, "GetBackingFile", id, out);
}

Status Control::session_error(int id, std::string* out) {
  return string_command(IOCTL_GET_SESSION_ERROR, "GetSessionError", id, out);
}

Status Control::session_of(int major, int minor, int* id) {
  struct snap_shot_request ssr;
  std::memset(&ssr, 0, sizeof ssr);
  ssr.major = major;
  ssr.minor = minor;
  ssr.id = -1;
  int rc = 0;
  Status s = request_command(IOCTL_GET_VSK_DEV, "GetVSKDev", &ssr, &rc);
  *id = s.ok() ? ssr.id : -1;
  return Status::success();
}

Status Control::run_io_thread(int session_id, int file_fd, unsigned long buffer_addr,
                              int buffer_size) {
  sim::UserBuffer rec(process_, sizeof(struct qv_thread_info));
  // The initializer is positional and its order differs from the parameters: the buffer size comes
  // before its address. The descriptor and the buffer must stay valid until the call returns,
  // which is when the worker leaves.
  struct qv_thread_info ti = {0, session_id, file_fd, buffer_size, buffer_addr};
  std::memcpy(rec.data(), &ti, sizeof ti);
  if (sim::sys::ioctl(fd_, IOCTL_RUN_IO_THREAD, rec.addr()) != 0)
    return Status::failure(errno, "RunIOThread failed");
  return Status::success();
}

Status Control::thread_wait_timeout(int id) {
  struct snap_shot_request ssr;
  std::memset(&ssr, 0, sizeof ssr);
  ssr.id = id;
  return request_command(IOCTL_THREAD_WAIT_TIMEOUT, "ThreadWaitTimeout", &ssr, nullptr);
}

Status Control::no_thread_shutdown(int id) {
  struct snap_shot_request ssr;
  std::memset(&ssr, 0, sizeof ssr);
  ssr.id = id;
  return request_command(IOCTL_NO_THREAD_SHUTDOWN, "NoThreadShutdown", &ssr, nullptr);
}

Status Control::unblock_changes() {
  if (sim::sys::ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0UL) != 0)
    return Status::failure(errno, "UnblockChangeRecords failed");
  return Status::success();
}

Status Control::error_cts() {
  if (sim::sys::ioctl(fd_, IOCTL_ERROR_CTS, 0UL) != 0)
    return Status::failure(errno, "ErrorCTS failed");
  return Status::success();
}

Status Control::list_locks() {
  if (sim::sys::ioctl(fd_, IOCTL_LIST_LOCKS, 0UL) != 0)
    return Status::failure(errno, "ListLocks failed");
  return Status::success();
}

Status Control::get_changes(RecordFormat format, int max, ChangeBatch* out) {
  out->changes.clear();
  const bool v2 = format == RecordFormat::v2;
  const std::size_t rec_size = v2 ? sizeof(struct change_record_usr_v2)
                                   : sizeof(struct change_record_usr);
  // At least one record is allocated, so a max of zero or less still gives a usable buffer.
  sim::UserBuffer records(process_, std::max(1, max) * rec_size);
  // Both request formats share their layout: size, tracking, inqueue, then the array address.
  struct change_recrod_request_v2 crr;
  std::memset(&crr, 0, sizeof crr);
  crr.size = max;
  crr.cru = reinterpret_cast<struct change_record_usr_v2*>(records.data());
  sim::UserBuffer req(process_, sizeof crr);
  std::memcpy(req.data(), &crr, sizeof crr);
  // The return value is the number of records stored; tracking and inqueue come back inside the
  // request, which is why it is copied out again below.
  int n = sim::sys::ioctl(fd_, v2 ? IOCTL_GET_CHANGED_RECORDS_V2 : IOCTL_GET_CHANGED_RECORDS,
                          req.addr());
  if (n < 0)
    return Status::failure(errno, v2 ? "GetChangedRecordsV2 failed" : "GetChangedRecords failed");
  std::memcpy(&crr, req.data(), sizeof crr);
  out->tracking = crr.tracking != 0;
  out->inqueue = crr.inqueue;
  // Record i lies at i * rec_size, so the stride must match the format asked for. Both formats end
  // up as the same Change, and callers need not know which was used.
  for (int i = 0; i < n; ++i) {
    Change c;
    if (v2) {
      struct change_record_usr_v2 r;
      std::memcpy(&r, records.data() + i * rec_size, sizeof r);
      c = {r.major, r.minor, r.start_sector, r.num_sectors};
    } else {
      struct change_record_usr r;
      std::memcpy(&r, records.data() + i * rec_size, sizeof r);
      c = {r.major, r.minor, r.start_sector, r.num_sectors};
    }
    out->changes.push_back(c);
  }
  return Status::success();
}

Status Control::drain(RecordFormat format, int max, ChangeBatch* out) {
  out->changes.clear();
  out->tracking = true;
  for (;;) {
    // Unblock first so the call returns what is queued instead of waiting for `max` records.
    if (Status s = unblock_changes(); !s.ok()) return s;
    ChangeBatch batch;
    if (Status s = get_changes(format, max, &batch); !s.ok()) return s;
    // One batch that reports a loss marks the whole drain: true, false, true gives false.
    out->tracking = out->tracking && batch.tracking;
    out->inqueue = batch.inqueue;
    // Records of earlier rounds have left the queue, so they stay in *out even if a later round
    // fails.
    out->changes.insert(out->changes.end(), batch.changes.begin(), batch.changes.end());
    // With 10000 records queued and a max of 4096, the rounds take 4096, 4096 and 1808. An empty
    // batch also ends the loop, so a count that stays positive cannot keep it spinning.
    if (batch.inqueue <= 0 || batch.changes.empty()) return Status::success();
  }
}

}  // namespace bkp

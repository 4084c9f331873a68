#include <agent/running_session.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include <agent/backup.h>
#include <machine/syscalls.h>

namespace bkp {
namespace {

std::string backing_base(const BackupOptions& o) {
  return o.backing_path.empty() ? "/backing/" + o.device : o.backing_path;
}

}  // namespace

Status RunningSession::start_snapshot(const BackupOptions& o) {
  StartRequest req;
  req.major = o.major;
  req.minor = o.minor;
  req.device_name = o.device;
  req.device_path = "/dev/" + o.device;
  device_path_ = req.device_path;
  req.backing_file = backing_base(o);
  {
    Fd probe(sim::sys::open(req.device_path.c_str(), O_RDONLY));
    if (probe.get() < 0) return Status::failure(errno, "no origin device " + req.device_path);
  }
  if (Status s = control_.start(req, &reply_); !s.ok()) {
    if (reply_.id == -2) return s;
    return Status::failure(s.err, "StartVSK2 refused " + o.device + " (" +
                                      std::to_string(o.major) + "," + std::to_string(o.minor) +
                                      "); the origin must hold a mounted file system");
  }
  started_ = true;
  if (o.on_snapshot) o.on_snapshot(reply_);
  return Status::success();
}

Status RunningSession::lend_worker(const BackupOptions& o) {

  // The worker's buffer holds a block to read and at least one to write; refused here, before
  // the worker is lent, with a reason the driver would only give as the session's error.
  std::uint64_t bs = 0;
  if (Status s = block_size(&bs); !s.ok()) return s;
  // Stopped by someone else already, its id may have gone to another session: lent to that
  // one, the worker would stay until it stops.
  if (!still_ours())
    return Status::failure(ENOENT, "session vsk" + std::to_string(reply_.id) +
                                       " was stopped before the backup began");
  if (o.buffer_size < 2 * bs || o.buffer_size > static_cast<std::size_t>(INT_MAX))
    return Status::failure(EINVAL, "a worker buffer of " + std::to_string(o.buffer_size) +
                                       " bytes cannot be used with " + std::to_string(bs) +
                                       "-byte blocks (two blocks at least, under 2 GiB)");

  int fd = o.backing_fd;
  if (fd < 0) {
    const std::string path = backing_base(o) + ".cow_vsk" + std::to_string(reply_.id);
    int flags = O_RDWR | O_CREAT | O_TRUNC | (o.backing_direct ? O_DIRECT : 0);
    backing_.reset();
    backing_ = Fd(sim::sys::open(path.c_str(), flags, 0600));
    if (backing_.get() < 0) return Status::failure(errno, "cannot open backing file " + path);
    fd = backing_.get();
  }
  worker_ = std::make_unique<LentWorker>(control_, reply_.id, fd, o.buffer_size);
  if (Status s = worker_->wait_started(); !s.ok()) return s;
  return check_error();
}

Status RunningSession::check_error() {
  std::string text;
  if (Status s = control_.session_error(reply_.id, &text); !s.ok()) return s;
  // "NO ERROR" is the driver's answer for an id no session has.
  if (text == "NO ERROR" || !still_ours())
    return Status::failure(ENOENT, "session vsk" + std::to_string(reply_.id) +
                                       " was stopped before the backup ended");
  if (!text.empty())
    return Status::failure(EIO, "session vsk" + std::to_string(reply_.id) + " failed (" + text +
                                    ")");
  return Status::success();
}

Status RunningSession::block_size(std::uint64_t* out) {
  std::vector<struct session_list> sessions;
  if (Status s = control_.list(&sessions); !s.ok()) return s;
  for (const auto& e : sessions)
    if (e.id == reply_.id) return *out = e.block_size, Status::success();
  return Status::failure(ENOENT, "vsk" + std::to_string(reply_.id) + " is not listed");
}

Status RunningSession::stop(std::string* backing_file) {
  if (!started_) return Status::success();
  started_ = false;
  // Ids are reused: a session someone else stopped meanwhile is not stopped again, since its
  // id may name another agent's session by now.
  Status s;
  while (still_ours()) {
    s = control_.stop(reply_.id, backing_file);
    if (s.ok() || !still_ours()) break;
    if (stop_refused_) stop_refused_(reply_.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (worker_) worker_->join();
  worker_.reset();
  backing_.reset();
  return s;
}

bool RunningSession::still_ours() {
  std::vector<struct session_list> sessions;
  if (!control_.list(&sessions).ok()) return true;
  for (const auto& e : sessions) {
    if (e.id != reply_.id) continue;
    std::string path;
    if (!control_.device_path(e.id, &path).ok()) return true;
    return e.time == reply_.time && path == device_path_;
  }
  return false;
}

Status RunningSession::start(const BackupOptions& o) {
  if (Status s = start_snapshot(o); !s.ok()) return s;
  return lend_worker(o);
}

}  // namespace bkp

#include <agent/running_session.h>

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include <agent/backup.h>
#include <machine/syscalls.h>

namespace bkp {

Status RunningSession::start(const BackupOptions& o) {
  // The driver stores the base with ".cow_vsk<id>" appended; the agent opens that same name.
  const std::string base = o.backing_path.empty() ? "/backing/" + o.device : o.backing_path;
  StartRequest req;
  req.major = o.major;
  req.minor = o.minor;
  req.device_name = o.device;
  req.device_path = "/dev/" + o.device;
  req.backing_file = base;
  if (Status s = control_.start(req, &reply_); !s.ok()) return s;
  started_ = true;
  if (o.on_snapshot) o.on_snapshot(reply_);

  int fd = o.backing_fd;
  if (fd < 0) {
    const std::string path = base + ".cow_vsk" + std::to_string(reply_.id);
    int flags = O_RDWR | O_CREAT | O_TRUNC | (o.backing_direct ? O_DIRECT : 0);
    backing_.reset();
    backing_ = Fd(sim::sys::open(path.c_str(), flags, 0600));
    if (backing_.get() < 0) return Status::failure(errno, "cannot open backing file " + path);
    fd = backing_.get();
  }
  worker_ = std::make_unique<LentWorker>(control_, reply_.id, fd, o.buffer_size);
  return worker_->wait_started();
}

Status RunningSession::check_error() {
  std::string text;
  if (Status s = control_.session_error(reply_.id, &text); !s.ok()) return s;
  if (!text.empty())
    return Status::failure(EIO,
                           "session vsk" + std::to_string(reply_.id) + " failed (" + text + ")");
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
  Status s = control_.stop(reply_.id, backing_file);
  if (worker_) worker_->join();
  worker_.reset();
  backing_.reset();
  return s;
}

}  // namespace bkp

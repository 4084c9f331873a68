#include <agent/backup.h>

#include <fcntl.h>

#include <climits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <agent/files.h>
#include <agent/worker.h>
#include <machine/syscalls.h>

namespace bkp {
namespace {

std::string make_anchor(const StartReply& r) {
  // Session ids are reused; the counter and the host clock tell two snapshots apart.
  static std::atomic<unsigned long> serial{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "vsk" + std::to_string(r.id) + "@" + std::to_string(r.time) + "#" +
         std::to_string(serial.fetch_add(1)) + "." + std::to_string(now);
}

std::string backing_base(const BackupOptions& o) {
  return o.backing_path.empty() ? "/backing/" + o.device : o.backing_path;
}

// A started session with its backing file and worker; stopped on every way out.
class RunningSession {
 public:
  explicit RunningSession(Control& control) : control_(control) {}
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;
  ~RunningSession() { stop(); }

  Status start(const BackupOptions& o) {
    StartRequest req;
    req.major = o.major;
    req.minor = o.minor;
    req.device_name = o.device;
    req.device_path = "/dev/" + o.device;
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

    // The worker's buffer holds a block to read and at least one to write; refused here, before
    // the worker is lent, with a reason the driver would only give as the session's error.
    std::uint64_t bs = 0;
    if (Status s = block_size(&bs); !s.ok()) return s;
    if (o.buffer_size < 2 * bs || o.buffer_size > static_cast<std::size_t>(INT_MAX))
      return Status::failure(EINVAL, "a worker buffer of " + std::to_string(o.buffer_size) +
                                         " bytes cannot be used with " + std::to_string(bs) +
                                         "-byte blocks (two blocks at least, under 2 GiB)");

    int fd = o.backing_fd;
    if (fd < 0) {
      const std::string path = req.backing_file + ".cow_vsk" + std::to_string(reply_.id);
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

  // The session's error text, when the driver put it in error.
  Status check_error() {
    std::string text;
    if (Status s = control_.session_error(reply_.id, &text); !s.ok()) return s;
    // The driver's answer for an id no session has.
    if (text == "NO ERROR")
      return Status::failure(ENOENT, "session vsk" + std::to_string(reply_.id) +
                                         " was stopped before the backup ended");
    if (!text.empty())
      return Status::failure(EIO, "session vsk" + std::to_string(reply_.id) + " failed (" + text +
                                      ")");
    return Status::success();
  }

  Status block_size(std::uint64_t* out) {
    std::vector<struct session_list> sessions;
    if (Status s = control_.list(&sessions); !s.ok()) return s;
    for (const auto& e : sessions)
      if (e.id == reply_.id) return *out = e.block_size, Status::success();
    return Status::failure(ENOENT, "vsk" + std::to_string(reply_.id) + " is not listed");
  }

  // A stop the driver refuses (another process holds the snapshot device open) is retried until
  // it is accepted: the lent worker can leave the driver only once the session has stopped.
  Status stop(std::string* backing_file = nullptr) {
    if (!started_) return Status::success();
    started_ = false;
    Status s;
    for (;;) {
      s = control_.stop(reply_.id, backing_file);
      int still = -1;
      if (s.ok() || !listed(&still) || still == 0) break;
      if (stop_refused_) stop_refused_(reply_.id);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (worker_) worker_->join();
    worker_.reset();
    backing_.reset();
    return s;
  }

  const StartReply& reply() const { return reply_; }
  void on_stop_refused(std::function<void(int)> fn) { stop_refused_ = std::move(fn); }

 private:
  // *listed = 1 while the session is still in the driver's list; false when the list failed.
  bool listed(int* is_listed) {
    std::vector<struct session_list> sessions;
    if (!control_.list(&sessions).ok()) return false;
    *is_listed = 0;
    for (const auto& e : sessions)
      if (e.id == reply_.id) *is_listed = 1;
    return true;
  }

  Control& control_;
  StartReply reply_;
  bool started_ = false;
  Fd backing_;
  std::unique_ptr<LentWorker> worker_;
  std::function<void(int)> stop_refused_;
};

void fill_manifest(const BackupOptions& o, const StartReply& r, std::uint64_t size,
                   std::uint64_t block_size, Manifest* m) {
  m->origin = o.device;
  m->major = o.major;
  m->minor = o.minor;
  m->size = size;
  m->block_size = block_size;
  m->snapshot_time = r.time;
  m->session_id = r.id;
  m->sec_get_freez = r.sec_get_freez;
  m->nsec_get_freez = r.nsec_get_freez;
  m->sec_froze = r.sec_froze;
  m->nsec_froze = r.nsec_froze;
  m->image = o.image;
}

// Reads `ranges` of the session's snapshot into the image; `whole` creates the image afresh.
Status read_snapshot(Control& control, RunningSession& session, const BackupOptions& o,
                     bool whole, const std::vector<SectorRange>& ranges, std::uint64_t* size,
                     BackupResult* result) {
  int src = -1;
  if (Status s = open_snapshot(session.reply().id, &src, size); !s.ok()) return s;
  Fd snap(src);
  Fd image(sim::sys::open(o.image.c_str(), O_WRONLY | O_CREAT | (whole ? O_TRUNC : 0), 0644));
  if (image.get() < 0) return Status::failure(errno, "cannot create image " + o.image);
  std::vector<SectorRange> todo = whole ? std::vector<SectorRange>{{0, *size / 512}} : ranges;
  for (SectorRange& r : todo) {  // records never reach past the origin; clip all the same
    const std::uint64_t sectors = *size / 512;
    if (r.start >= sectors) r.count = 0;
    else r.count = std::min(r.count, sectors - r.start);
  }
  const auto began = std::chrono::steady_clock::now();
  Status s = copy_ranges(control.process(), snap.get(), image.get(), todo, o.copy,
                         &result->bytes_read);
  result->read_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!s.ok()) {
    // A read that failed because the driver gave up on the session says why.
    if (Status e = session.check_error(); !e.ok()) return e;
    return s;
  }
  return session.check_error();
}

Status finish(Control& control, RunningSession& session, const BackupOptions& o,
              BackupResult* result) {
  if (Status s = session.stop(&result->backing_file); !s.ok()) return s;
  if (Status s = checksum_file(control.process(), o.image, result->manifest.size,
                               &result->manifest.checksum);
      !s.ok())
    return s;
  result->manifest_path = manifest_path_of(o.image);
  return save_manifest(control.process(), result->manifest_path, result->manifest);
}

Status take_full(Control& control, Journal& journal, RunningSession& session,
                 const BackupOptions& o, BackupResult* result) {
  bool tracking = true;
  journal.set_records_per_call(o.records_per_drain);
  Journal::Rebase rebase{o.major, o.minor, make_anchor(session.reply())};
  if (Status s = journal.drain(control, o.format, &tracking, &rebase); !s.ok()) return s;
  result->records_drained += journal.last_drained();
  std::uint64_t size = 0, block_size = 0;
  if (Status s = session.block_size(&block_size); !s.ok()) return s;
  if (Status s = read_snapshot(control, session, o, true, {}, &size, result); !s.ok()) return s;
  result->manifest.kind = "full";
  result->manifest.anchor = rebase.new_anchor;
  fill_manifest(o, session.reply(), size, block_size, &result->manifest);
  return finish(control, session, o, result);
}

// Why the chain from `prev` cannot be continued; empty when it can.
std::string chain_problem(Control& control, const std::string& previous, const BackupOptions& o,
                          Manifest* prev) {
  if (Status s = load_manifest(control.process(), previous, prev); !s.ok()) return s.message;
  if (prev->major != o.major || prev->minor != o.minor)
    return "the previous backup is of another device";
  std::uint64_t sum = 0;
  if (Status s = checksum_file(control.process(), prev->image, prev->size, &sum); !s.ok())
    return s.message;
  if (sum != prev->checksum) return "the previous image does not match its manifest";
  return {};
}

// What can be refused before anything is asked of the driver.
Status check_options(const BackupOptions& o) {
  if (o.device.empty()) return Status::failure(EINVAL, "no origin device given");
  if (o.image.empty()) return Status::failure(EINVAL, "no image path given");
  if (o.records_per_drain < 1 || o.records_per_drain > kMaxRecordsPerDrain)
    return Status::failure(EINVAL, "cannot take " + std::to_string(o.records_per_drain) +
                                       " change records per call (1 to " +
                                       std::to_string(kMaxRecordsPerDrain) + ")");
  if (o.copy.io_size == 0 || o.copy.io_size % 512 || o.copy.in_flight < 1)
    return Status::failure(EINVAL, "reads of " + std::to_string(o.copy.io_size) + " bytes, " +
                                       std::to_string(o.copy.in_flight) +
                                       " at once, cannot be used (whole sectors, one at least)");
  return Status::success();
}

}  // namespace

Status full_backup(Control& control, Journal& journal, const BackupOptions& options,
                   BackupResult* result) {
  if (Status s = check_options(options); !s.ok()) return s;
  RunningSession session(control);
  session.on_stop_refused(options.on_stop_refused);
  if (Status s = session.start(options); !s.ok()) return s;
  return take_full(control, journal, session, options, result);
}

Status incremental_backup(Control& control, Journal& journal, const std::string& previous,
                          const BackupOptions& o, BackupResult* result) {
  if (Status s = check_options(o); !s.ok()) return s;
  Manifest prev;
  std::string problem = chain_problem(control, previous, o, &prev);
  bool tracking = true;
  if (problem.empty()) {
    journal.set_records_per_call(o.records_per_drain);
    if (Status s = journal.drain(control, o.format, &tracking); !s.ok()) return s;
    result->records_drained += journal.last_drained();
    if (!tracking) problem = "change tracking was lost since the previous backup";
  }

  RunningSession session(control);
  session.on_stop_refused(o.on_stop_refused);
  if (Status s = session.start(o); !s.ok()) return s;
  auto fall_back = [&](std::string why) {
    result->fell_back_to_full = true;
    result->fallback_reason = std::move(why);
    return take_full(control, journal, session, o, result);
  };
  if (!problem.empty()) return fall_back(problem);

  std::vector<SectorRange> changed;
  std::string old_anchor;
  Journal::Rebase rebase{o.major, o.minor, make_anchor(session.reply()), &changed, &old_anchor};
  if (Status s = journal.drain(control, o.format, &tracking, &rebase); !s.ok()) return s;
  result->records_drained += journal.last_drained();
  if (!tracking) return fall_back("change tracking was lost since the previous backup");
  if (old_anchor != prev.anchor) return fall_back("the change journal does not continue the chain");

  std::uint64_t block_size = 0;
  if (Status s = session.block_size(&block_size); !s.ok()) return s;
  if (Status s = copy_file(control.process(), prev.image, o.image, prev.size); !s.ok()) return s;
  std::uint64_t size = 0;
  if (Status s = read_snapshot(control, session, o, false, changed, &size, result); !s.ok())
    return s;
  if (size != prev.size) return fall_back("the origin changed size");

  Manifest& m = result->manifest;
  m.kind = "incremental";
  m.anchor = rebase.new_anchor;
  m.parent = previous;
  m.sequence = prev.sequence + 1;
  for (const SectorRange& r : changed) m.changed_sectors += r.count;
  result->changed = changed;
  fill_manifest(o, session.reply(), size, block_size, &m);
  return finish(control, session, o, result);
}

}  // namespace bkp

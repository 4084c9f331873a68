// The control requests, each carried out by a thread of the agent process through the agent
// library.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <agent/backup.h>
#include <agent/files.h>
#include <agent/sessions.h>
#include <agent/status.h>
#include <linux/kdev_t.h>
#include <machine/syscalls.h>

#include "daemon.h"

namespace vskd {
namespace {

// The shape of every refusal in this file: `ok` false, an errno value for programs and a message
// for people.
json failure(int err, const std::string& message) {
  return {{"ok", false}, {"errno", err}, {"error", message}};
}

// The library's message already ends in the errno's text.
json failure(const bkp::Status& s) { return failure(s.err, s.message); }

// A string field that must be there.
bool field(const json& request, const char* key, std::string* out, json* reply) {
  // An empty string is refused like a missing one. On failure only `reply` is written, and the
  // caller returns it as it stands.
  auto it = request.find(key);
  if (it == request.end() || !it->is_string() || it->get<std::string>().empty()) {
    *reply = failure(EINVAL, std::string("the request needs \"") + key + "\" (a string)");
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// A boolean field; absent or of another type reads as false. (No throwing accessors here: an
// exception thrown in the plugin ends nbdkit under a preloaded sanitizer runtime.)
bool flag(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

bool absolute(const std::string& path, json* reply) {
  if (!path.empty() && path[0] == '/') return true;
  *reply = failure(EINVAL, "'" + path + "' is not an absolute path");
  return false;
}

// The export name is built from the session number, 3 giving vsk3. Seconds and nanoseconds are
// joined into one number: 1 s and 500000000 ns give 1.5.
json session_json(const struct session_list& e) {
  return {{"id", e.id},
          {"export", "vsk" + std::to_string(e.id)},
          {"time", e.time},
          {"changed_blocks", e.changed_blocks},
          {"block_size", e.block_size},
          {"freeze_seconds", e.sec_get_freez + e.nsec_get_freez / 1e9},
          {"frozen_seconds", e.sec_froze + e.nsec_froze / 1e9},
          {"mode", e.mode},
          {"error", e.error}};
}

}  // namespace

// Picks the handler by name. Only the backups and `changes` get `emit`, since they send events
// before their final reply; the others answer once. The presence of `cmd` is tested first because
// indexing a const object with a missing key is undefined.
json Daemon::command(const json& request, const Emit& emit) {
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
    return failure(EINVAL, "a request is a JSON object with a \"cmd\" string");
  const std::string cmd = request["cmd"];
  if (cmd == "version") return cmd_version();
  if (cmd == "list") return cmd_list();
  if (cmd == "status") return cmd_status(request);
  if (cmd == "snapshot") return cmd_snapshot(request);
  if (cmd == "stop") return cmd_stop(request);
  if (cmd == "full") return cmd_backup(request, false, emit);
  if (cmd == "incremental") return cmd_backup(request, true, emit);
  if (cmd == "changes") return cmd_changes(request, emit);
  return failure(EINVAL, "unknown command '" + cmd +
                             "' (version, list, status, snapshot, stop, full, incremental, changes)");
}

// The reverse of resolve(), used to name the device in change records. Gives an empty string when
// no device of the machine has these numbers.
std::string Daemon::device_of(std::uint64_t major, std::uint64_t minor) const {
  for (const std::string& d : machine_->devices()) {
    kernel_dev_t dev = machine_->dev(d);
    if (MAJOR(dev) == major && MINOR(dev) == minor) return d;
  }
  return {};
}

bool Daemon::resolve(const std::string& device, int* major, int* minor, std::string* error) const {
  // A name beginning with vsk is taken as unknown without asking the machine, so a snapshot device
  // cannot be the source of a snapshot or backup.
  kernel_dev_t dev = device.rfind("vsk", 0) == 0 ? 0 : machine_->dev(device);
  if (!dev) {
    std::string known;
    for (const std::string& d : machine_->devices()) known += (known.empty() ? "" : ", ") + d;
    *error = "unknown device '" + device + "' (devices: " + known + ")";
    return false;
  }
  *major = static_cast<int>(MAJOR(dev));
  *minor = static_cast<int>(MINOR(dev));
  return true;
}

// Shared by cmd_snapshot, which passes an empty image and no emit, and cmd_backup. The backing
// path depends on the device name alone, so it is the same for each session of one device.
bkp::BackupOptions Daemon::backup_options(const std::string& device, int major, int minor,
                                          const std::string& image, const Emit& emit) {
  bkp::BackupOptions o;
  o.device = device;
  o.major = major;
  o.minor = minor;
  o.image = image;
  o.backing_path = options_.state_dir + "/backing/" + device;
  // Notes which task started the session, so that cmd_stop can tell a backup in progress from an
  // unknown number. The callback takes lock_ itself, so the calls that may run it are made without
  // that lock held.
  o.on_snapshot = [this](const bkp::StartReply& r) {
    std::lock_guard g(lock_);
    owners_[r.id] = sim::current_or_null();
  };
  if (emit)
    o.copy.progress = [emit](const bkp::Progress& p) {
      emit({{"event", "progress"}, {"done", p.done}, {"total", p.total}, {"seconds", p.seconds}});
    };
  return o;
}

json Daemon::cmd_version() {
  auto lease = agent_->lease();
  unsigned long long v[4] = {};
  if (bkp::Status s = control_->version(v); !s.ok()) return failure(s);
  return {{"ok", true},
          {"driver", std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                         std::to_string(v[2]) + " build " + std::to_string(v[3])},
          {"vskd", VSKD_VERSION}};
}

// The exports are listed even when the driver cannot list its sessions; the reply says why not.
json Daemon::cmd_list() {
  std::vector<struct session_list> sessions;
  json out = {{"ok", true}, {"sessions", json::array()}, {"exports", json::array()}};
  {
    auto lease = agent_->lease();
    if (bkp::Status s = control_->list(&sessions); !s.ok())
      out["sessions_error"] = s.message;
  }
  for (const auto& e : sessions) {
    json j = session_json(e);
    std::lock_guard g(lock_);
    auto it = sessions_.find(e.id);
    // sessions_ holds just what cmd_snapshot started, so a session the driver lists but the table
    // lacks is reported as a backup's, and without a device name.
    j["held_by"] = it == sessions_.end() ? "backup" : "snapshot";
    if (it != sessions_.end()) j["device"] = it->second.device;
    out["sessions"].push_back(j);
  }
  for (const ExportInfo& e : exports())
    out["exports"].push_back({{"name", e.name},
                              {"size", e.size},
                              {"kind", e.snapshot ? "snapshot" : "origin"},
                              {"connections", e.connections}});
  return out;
}

json Daemon::cmd_status(const json& request) {
  // 0 stands for every session, so a request with id 0 is answered like one without an id.
  int only = 0;
  if (request.contains("id")) {
    if (!request["id"].is_number_integer()) return failure(EINVAL, "\"id\" is a session number");
    only = request["id"];
  }
  std::vector<bkp::SessionStatus> all;
  std::string sessions_error;
  {
    auto lease = agent_->lease();
    if (bkp::Status s = bkp::session_status(*control_, &all); !s.ok()) {
      // When one session was asked for, a driver error leaves nothing to answer with. Without an
      // id the tracking state and change count are still worth sending, so the error travels
      // beside them.
      if (only) return failure(s);
      sessions_error = s.message;
    }
  }
  json sessions = json::array();
  for (const bkp::SessionStatus& st : all) {
    if (only && st.entry.id != only) continue;
    json j = session_json(st.entry);
    j["device_path"] = st.device_path;
    j["backing_file"] = st.backing_file;
    j["error_text"] = st.error;
    sessions.push_back(j);
  }
  if (only && sessions.empty())
    return failure(ENOENT, "no session " + std::to_string(only) + " is running");
  json out = {{"ok", true},
              {"sessions", sessions},
              {"tracking", tracking_.load()},
              {"changes_seen", changes_.last_seq()},
              {"state_dir", options_.state_dir}};
  if (!sessions_error.empty()) out["sessions_error"] = sessions_error;
  return out;
}

// Copies the whole origin through the lease's buffer, reading and writing at the same offset,
// until a read returns 0. A short read is fine, as only n bytes are written and the offset moves
// by n; a short write counts as a failure.
bkp::Status Daemon::capture_origin(const std::string& device, const std::string& path) {
  const std::string node = sim::Machine::node(device);
  auto lease = agent_->lease();
  bkp::Fd src(sim::sys::open(node.c_str(), O_RDONLY));
  if (src.get() < 0) return bkp::Status::failure(errno, "cannot open " + node);
  bkp::Fd dst(sim::sys::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (dst.get() < 0) return bkp::Status::failure(errno, "cannot create " + path);
  sim::UserBuffer& buf = lease.buffer();
  for (off_t off = 0;;) {
    ssize_t n = sim::sys::pread(src.get(), buf.data(), buf.size(), off);
    if (n < 0) return bkp::Status::failure(errno, "cannot read " + node);
    if (n == 0) return bkp::Status::success();
    if (sim::sys::pwrite(dst.get(), buf.data(), static_cast<std::size_t>(n), off) != n)
      return bkp::Status::failure(errno, "cannot write " + path);
    off += n;
  }
}

json Daemon::cmd_snapshot(const json& request) {
  json reply;
  std::string device, capture;
  if (!field(request, "device", &device, &reply)) return reply;
  // field() refuses an empty string, so from here on an empty `capture` can only mean that none
  // was asked for.
  if (request.contains("capture") &&
      (!field(request, "capture", &capture, &reply) || !absolute(capture, &reply)))
    return reply;
  int major = 0, minor = 0;
  std::string error;
  if (!resolve(device, &major, &minor, &error)) return failure(ENODEV, error);

  // With a capture, no NBD write reaches an origin from before the start until the copy is made,
  // so the copy is the image the snapshot froze.
  std::unique_lock<std::shared_mutex> frozen(origin_writes_, std::defer_lock);
  // Exclusive, so it first waits for the holders of the shared side to finish, then keeps new ones
  // out until the unlock or an early return.
  if (!capture.empty()) frozen.lock();
  auto lease = agent_->lease();
  // Declared after the lease, so that on every return it is destroyed first, while the lease is
  // still held.
  auto running = std::make_unique<bkp::RunningSession>(*control_);
  bkp::BackupOptions o = backup_options(device, major, minor, "", nullptr);
  if (bkp::Status s = running->start(o); !s.ok()) {
    // A start can fail after the session got its number, when on_snapshot may already have
    // recorded an owner. The entry must go, or cmd_stop would report a backup in progress for it.
    if (running->started()) {
      std::lock_guard g(lock_);
      owners_.erase(running->reply().id);
    }
    running.reset();
    return failure(s);
  }
  const int id = running->reply().id;
  if (!capture.empty()) {
    bkp::Status s = capture_origin(device, capture);
    // Origin writes resume as soon as the copy ends, whether or not it worked, so stopping a
    // failed session does not hold them up.
    frozen.unlock();
    if (!s.ok()) {
      running->stop();
      std::lock_guard g(lock_);
      owners_.erase(id);
      return failure(s);
    }
  }
  // Read before `running` is moved into the table, after which it points to nothing here.
  const unsigned long time = running->reply().time;
  {
    std::lock_guard g(lock_);
    // Keeps the session running after the reply, until cmd_stop takes it out. Its entry in owners_
    // stays too, and cmd_stop removes both.
    sessions_[id] = Session{device, std::move(running)};
  }
  return {{"ok", true}, {"id", id}, {"export", "vsk" + std::to_string(id)}, {"device", device},
          {"time", time}};
}

json Daemon::cmd_stop(const json& request) {
  if (!request.contains("id") || !request["id"].is_number_integer())
    return failure(EINVAL, "the request needs \"id\" (a session number)");
  const int id = request["id"];
  const bool force = flag(request, "force");
  std::unique_ptr<bkp::RunningSession> running;
  {
    // The checks and the removal happen under one hold of the lock, so of two requests for the
    // same number just one gets the session and the other finds none.
    std::lock_guard g(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      if (owners_.count(id))
        return failure(EBUSY, "vsk" + std::to_string(id) +
                                  " belongs to a backup in progress; it stops when the backup ends");
      return failure(ENOENT, "no session " + std::to_string(id) + " was started by bkp-agent snapshot");
    }
    // Counts the open connections to this session's export. With two open, a plain stop gets EBUSY
    // and changes nothing; a forced one goes on to revoke them.
    int readers = 0;
    for (Export* e : open_exports_)
      if (e->session_id_ == id) ++readers;
    if (readers && !force)
      return failure(EBUSY, "vsk" + std::to_string(id) + " has " + std::to_string(readers) +
                                " NBD connection(s) open; close them first or stop with --force");
    // Comes before the session is stopped, and still under lock_, the lock under which
    // open_exports_ was just counted.
    revoke_exports(id);
    running = std::move(it->second.running);
    sessions_.erase(it);
    owners_.erase(id);
  }
  // Taken once lock_ is released, so other requests can use the tables while the session stops.
  auto lease = agent_->lease();
  std::string backing;
  bkp::Status s = running->stop(&backing);
  // `running` was declared before the lease and would outlive it, so it is destroyed here by hand
  // while the lease is held.
  running.reset();
  if (!s.ok()) return failure(s);
  return {{"ok", true}, {"id", id}, {"backing_file", backing}};
}

json Daemon::cmd_backup(const json& request, bool incremental, const Emit& emit) {
  json reply;
  std::string device, image, from;
  if (!field(request, "device", &device, &reply) || !field(request, "image", &image, &reply) ||
      !absolute(image, &reply))
    return reply;
  if (incremental && (!field(request, "from", &from, &reply) || !absolute(from, &reply)))
    return reply;
  int major = 0, minor = 0;
  std::string error;
  if (!resolve(device, &major, &minor, &error)) return failure(ENODEV, error);

  auto lease = agent_->lease();
  bkp::BackupOptions o = backup_options(device, major, minor, image, emit);
  bkp::BackupResult r;
  // Runs the whole backup on the calling thread, so the reply comes only when it ends; progress
  // goes out through emit meanwhile.
  bkp::Status s = incremental ? bkp::incremental_backup(*control_, *journal_, from, o, &r)
                              : bkp::full_backup(*control_, *journal_, o, &r);
  {
    std::lock_guard g(lock_);
    // Done before the status is looked at, so a failed backup is forgotten as well. The manifest's
    // number may be 0, hence the sweep that follows.
    if (r.manifest.session_id) owners_.erase(r.manifest.session_id);
    // Drops what this task recorded, except snapshots still held. If the task owns 4, which is in
    // sessions_, and 7, left by a failed backup, 7 goes and 4 stays. erase() returns the next
    // entry, so the loop advances by one or the other.
    for (auto it = owners_.begin(); it != owners_.end();)
      it = it->second == lease.task() && !sessions_.count(it->first) ? owners_.erase(it) : ++it;
  }
  if (!s.ok()) return failure(s);
  const bkp::Manifest& m = r.manifest;
  return {{"ok", true},
          {"kind", m.kind},
          {"device", device},
          {"image", m.image},
          {"manifest", r.manifest_path},
          {"size", m.size},
          {"session_id", m.session_id},
          {"sequence", m.sequence},
          {"changed_sectors", m.changed_sectors},
          {"checksum", m.checksum},
          {"bytes_read", r.bytes_read},
          {"read_seconds", r.read_seconds},
          {"fell_back_to_full", r.fell_back_to_full},
          {"fallback_reason", r.fallback_reason}};
}

json Daemon::cmd_changes(const json& request, const Emit& emit) {
  const bool follow = flag(request, "follow");
  std::uint64_t cursor = 0;
  if (request.contains("since")) {
    // A negative or fractional number is refused, since the cursor is unsigned. Left out, it stays
    // 0, and numbering starts at 1, so every record still kept is sent.
    if (!request["since"].is_number_unsigned()) return failure(EINVAL, "\"since\" is a number");
    cursor = request["since"];
  }
  auto as_json = [this](const LoggedChange& c) {
    // A marker carries no change, so it has no device or sectors to show.
    if (c.lost) return json{{"seq", c.seq}, {"lost", true}};
    return json{{"seq", c.seq},
                {"device", device_of(c.change.major, c.change.minor)},
                {"major", c.change.major},
                {"minor", c.change.minor},
                {"start", c.change.start_sector},
                {"count", c.change.num_sectors}};
  };
  if (!follow) {
    json list = json::array();
    // A wait of 0 makes this a plain look at what is there.
    for (const LoggedChange& c : changes_.since(cursor, 0)) list.push_back(as_json(c));
    return {{"ok", true}, {"changes", list}, {"tracking", tracking_.load()}};
  }
  // Streams until the requester goes away or the daemon stops.
  while (!changes_.closed()) {
    // Waits at most 500 ms, so a quiet log still lets the loop test for closing and send a
    // heartbeat.
    for (const LoggedChange& c : changes_.since(cursor, 500)) {
      json event = as_json(c);
      event["event"] = "change";
      if (!emit(event)) return {{"ok", true}};
      // Moves on only after the record was sent. From cursor 40 with 41 and 42 logged, both go out
      // and the next pass waits for 43.
      cursor = c.seq;
    }
    // Sent on each pass, even after changes, because a failed emit is how this loop learns that
    // the requester has gone.
    if (!emit({{"event", "heartbeat"}})) return {{"ok", true}};
  }
  return {{"ok", true}};
}

}  // namespace vskd

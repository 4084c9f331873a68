/*
 * Runs the simulated machine and serves its devices as exports. start() builds disks, loads the
 * module, opens the control device and starts the thread that drains change records; the
 * destructor undoes this roughly in reverse. Device I/O runs under a lease from a TaskPool,
 * through that lease's buffer. lock_ guards the session and export tables, while each export's
 * gate_ lets revocation wait for its I/O. Where both are needed at once, lock_ comes before gate_.
 */
#include "daemon.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <agent/snapshot_copy.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <machine/syscalls.h>
#include <sim/module.h>

namespace vskd {
namespace {

constexpr const char* kModule = "vskdriver";
constexpr std::size_t kIoBuffer = 1 << 20;  // per borrowed task; larger requests go in pieces
constexpr auto kDrainEvery = std::chrono::milliseconds(200);

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// ---- exports ------------------------------------------------------------------------------

Export::Export(ExportKey, Daemon& daemon, std::shared_ptr<TaskPool> process, std::string name,
               int session_id)
    : daemon_(daemon), process_(std::move(process)), name_(std::move(name)),
      session_id_(session_id) {}

// gate_ is released before lock_ is taken, since revoke_exports() takes them in the opposite
// order. An export must therefore not be destroyed by a thread that holds lock_. Erasing is
// harmless for one that open_export() gave up on before inserting it.
Export::~Export() {
  {
    std::unique_lock g(gate_);
    if (!revoked_) close_node();
  }
  std::lock_guard g(daemon_.lock_);
  daemon_.open_exports_.erase(this);
}

// The caller holds gate_ exclusively. The descriptor was opened under a lease of process_, so it
// is closed under one too; -1 turns a repeat into a no-op.
void Export::close_node() {
  if (fd_ < 0) return;
  auto lease = process_->lease();
  sim::sys::close(fd_);
  fd_ = -1;
}

// May run with lock_ held, as in revoke_exports(), so nothing here may take lock_.
void Export::revoke() {
  std::unique_lock g(gate_);
  if (revoked_) return;
  close_node();
  revoked_ = true;
}

int Export::pread(void* buf, std::uint32_t count, std::uint64_t offset, std::string* error) {
  std::shared_lock g(gate_);
  if (revoked_) {
    *error = name_ + ": the session was stopped";
    return ESHUTDOWN;
  }
  auto lease = process_->lease();
  auto* out = static_cast<unsigned char*>(buf);
  for (std::uint32_t done = 0; done < count;) {
    // With a 1 MiB buffer, a 2.5 MiB request goes in pieces of 1, 1 and 0.5 MiB. A short read
    // advances done by what came, and the next turn asks for the rest.
    std::size_t n = std::min<std::size_t>(count - done, lease.buffer().size());
    ssize_t got = sim::sys::pread(fd_, lease.buffer().data(), n, static_cast<off_t>(offset + done));
    // A return of zero sets no errno, so an end of device inside the request is reported as EIO.
    if (got <= 0) {
      int err = got < 0 ? errno : EIO;
      *error = name_ + ": read at byte " + std::to_string(offset + done) + ": " + errno_text(err);
      return err;
    }
    std::memcpy(out + done, lease.buffer().data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint32_t>(got);
  }
  return 0;
}

int Export::pwrite(const void* buf, std::uint32_t count, std::uint64_t offset,
                   std::string* error) {
  // Set only for origins opened without readonly, so a write to a snapshot ends here.
  if (!writable_) {
    *error = name_ + " is read-only";
    return EROFS;
  }
  // Held for the whole request, so an exclusive holder finds a write that goes in pieces either
  // finished or not begun.
  std::shared_lock origin(daemon_.origin_writes_);
  std::shared_lock g(gate_);
  if (revoked_) {
    *error = name_ + ": the session was stopped";
    return ESHUTDOWN;
  }
  auto lease = process_->lease();
  const auto* in = static_cast<const unsigned char*>(buf);
  for (std::uint32_t done = 0; done < count;) {
    std::size_t n = std::min<std::size_t>(count - done, lease.buffer().size());
    // Copied anew on each turn: after a short write the next piece starts at in + done, not at a
    // buffer boundary.
    std::memcpy(lease.buffer().data(), in + done, n);
    ssize_t put = sim::sys::pwrite(fd_, lease.buffer().data(), n, static_cast<off_t>(offset + done));
    if (put <= 0) {
      int err = put < 0 ? errno : EIO;
      *error = name_ + ": write at byte " + std::to_string(offset + done) + ": " + errno_text(err);
      return err;
    }
    done += static_cast<std::uint32_t>(put);
  }
  return 0;
}

// Caller holds lock_. The first call for a key creates the process; later calls share its pool,
// and their comm and parent have no effect.
std::shared_ptr<TaskPool> Daemon::export_process(const std::string& key, const std::string& comm,
                                                 task_struct* parent) {
  auto& pool = export_processes_[key];
  if (!pool)
    pool = std::make_shared<TaskPool>(sim::create_process(comm.c_str(), parent), comm, kIoBuffer);
  return pool;
}

std::vector<ExportInfo> Daemon::exports() {
  std::vector<ExportInfo> out;
  for (const DiskSpec& d : options_.machine.disks) {
    out.push_back({d.name, d.bytes});
    for (std::size_t i = 0; i < d.parts.size(); ++i)
      out.push_back({d.name + std::to_string(i + 1), d.parts[i]});
  }
  // Copied before snapshots are added, so a snapshot's path is compared with origins only.
  const std::vector<ExportInfo> origins = out;
  std::vector<struct session_list> sessions;
  auto lease = agent_->lease();
  control_->list(&sessions);
  for (const auto& s : sessions) {
    ExportInfo e;
    e.name = "vsk" + std::to_string(s.id);
    e.snapshot = true;
    // A snapshot is as large as its origin.
    std::string origin;
    // If the path is not found, the size stays 0 and is filled in below from an open connection,
    // if there is one.
    if (control_->device_path(s.id, &origin).ok())
      for (const ExportInfo& o : origins)
        if (sim::Machine::node(o.name) == origin) e.size = o.size;
    out.push_back(e);
  }
  std::lock_guard g(lock_);
  for (ExportInfo& e : out)
    for (Export* x : open_exports_)
      if (x->name() == e.name) {
        // Several connections to one device are separate entries in open_exports_, so each adds
        // one.
        ++e.connections;
        if (!e.size) e.size = x->size();
      }
  return out;
}

std::unique_ptr<Export> Daemon::open_export(const std::string& name, bool readonly, int* err,
                                            std::string* error) {
  int id = 0;
  std::shared_ptr<TaskPool> process;
  std::unique_lock g(lock_);
  // At most three digits pass, so stoi cannot overflow: vsk999 is taken as a snapshot, while vsk
  // and vsk1000 are looked up as device names.
  if (name.rfind("vsk", 0) == 0 && name.size() > 3 &&
      name.find_first_not_of("0123456789", 3) == std::string::npos && name.size() < 7) {
    id = std::stoi(name.substr(3));
    // The owner's pid becomes part of the pool key, so a later session with the same id but
    // another starter does not get children of the earlier one.
    auto owner = owners_.find(id);
    if (owner == owners_.end()) {
      *err = ENOENT;
      *error = "no snapshot " + name + " is running (bkp-agent snapshot DEVICE starts one)";
      return nullptr;
    }
    // A child of the session's starter: the only processes its device admits.
    process = export_process(name + "@" + std::to_string(owner->second->pid), "bkp-nbd",
                             owner->second);
  } else if (machine_->dev(name)) {
    process = export_process(name, "nbd-" + name, nullptr);
  } else {
    std::string known;
    for (const std::string& d : machine_->devices()) known += (known.empty() ? "" : ", ") + d;
    *err = ENOENT;
    *error = "no export named '" + name + "' (devices: " + known +
             "; snapshots appear as vsk<N>)";
    return nullptr;
  }
  // The failure returns below destroy the export, and its destructor takes lock_.
  g.unlock();

  auto e = std::make_unique<Export>(ExportKey{}, *this, process, name, id);
  {
    // Ends before e does on a failure return, so the destructor can take a lease of its own to
    // close the node.
    auto lease = process->lease();
    if (id) {
      bkp::Status s = bkp::open_snapshot(id, &e->fd_, &e->size_);
      if (!s.ok()) {
        *err = s.err;
        *error = s.message;
        return nullptr;
      }
    } else {
      const std::string node = sim::Machine::node(name);
      e->fd_ = sim::sys::open(node.c_str(), readonly ? O_RDONLY : O_RDWR);
      if (e->fd_ < 0) {
        *err = errno;
        *error = "cannot open " + node + ": " + errno_text(*err);
        return nullptr;
      }
      // Moving the file position does no harm, as all export I/O passes explicit offsets.
      off_t end = sim::sys::lseek(e->fd_, 0, SEEK_END);
      if (end < 0) {
        *err = errno;
        *error = "cannot size " + node + ": " + errno_text(*err);
        return nullptr;  // the destructor closes the node
      }
      e->size_ = static_cast<std::uint64_t>(end);
      e->writable_ = !readonly;
    }
  }
  // Entered only now that descriptor, size and mode are set, so exports() and revoke_exports() see
  // no half-opened export.
  g.lock();
  open_exports_.insert(e.get());
  return e;
}

// Takes ownership of the raw pointers, so no connection may use or delete its export afterwards.
// The set is copied because each destructor locks lock_ and erases from it.
int Daemon::close_left_exports() {
  std::vector<Export*> left;
  {
    std::lock_guard g(lock_);
    left.assign(open_exports_.begin(), open_exports_.end());
  }
  // Each leaves open_exports_ as it is destroyed.
  for (Export* e : left) std::unique_ptr<Export> owned(e);
  return static_cast<int>(left.size());
}

// Revoked exports stay in open_exports_ until their owners destroy them, so the set does not
// change during the loop. The count includes exports revoked earlier.
int Daemon::revoke_exports(int id) {
  int n = 0;
  for (Export* e : open_exports_)
    if (e->session_id_ == id) {
      e->revoke();
      ++n;
    }
  return n;
}

// ---- life cycle ---------------------------------------------------------------------------

Daemon::Daemon(const Options& options) : options_(options) {}

std::string Daemon::build_machine() {
  machine_ = std::make_unique<sim::Machine>();
  int index = 0;
  for (const DiskSpec& d : options_.machine.disks) {
    const sector_t sectors = d.bytes / 512;
    sim::DiskConfig cfg =
        d.dir.empty() ? sim::DiskConfig::ram(d.name, sectors) : sim::DiskConfig::file(d.name, sectors);
    // Disks are 16 minors apart: the first is 8:0, the second 8:16, which leaves 15 numbers for
    // partitions.
    cfg.dev(8, 16 * index++);
    if (!d.dir.empty()) cfg.in_dir(d.dir).latency(d.latency_ms);
    // Partitions lie back to back: after one of 1 MiB, the next starts 2048 sectors further on.
    sector_t start = kFirstPartitionSector;
    for (std::uint64_t p : d.parts) {
      cfg.part(start, p / 512);
      start += p / 512;
    }
    int err = 0;
    // The machine reports negative errnos, hence the sign change for strerror.
    if (!machine_->add_disk(cfg, &err)) return "cannot add disk " + d.name + ": " + errno_text(-err);
    if (d.fs_block == 0) continue;
    std::vector<std::string> names = device_names(d);
    // With several names the first is dropped and the others are mounted; a sole name is mounted
    // itself.
    if (names.size() > 1) names.erase(names.begin());
    for (const std::string& n : names)
      if (!machine_->mount(n, d.fs_block, &err))
        return "cannot mount a file system on " + n + ": " + errno_text(-err);
  }
  // Runs after the disk loop, so a writer may name a file system on any disk.
  for (const WriterSpec& w : options_.machine.writers) {
    sim::FileSystem* fs = machine_->fs(w.device);
    if (!fs) return "no file system on " + w.device + " for the writer";
    machine_->start_writer(*fs, {w.first_block, w.blocks});
  }
  return {};
}

std::string Daemon::start() {
  if (options_.state_dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vskd-XXXXXX";
    // mkdtemp fills in the X characters in place, so templ then holds the real name.
    if (!mkdtemp(templ.data())) return "cannot make a state directory: " + errno_text(errno);
    options_.state_dir = templ;
    // Lets the destructor delete the directory; one given in the options is kept.
    temporary_state_ = true;
  }
  std::error_code ec;
  for (const char* sub : {"/journal", "/backing"}) {
    std::filesystem::create_directories(options_.state_dir + sub, ec);
    if (ec) return "cannot make " + options_.state_dir + sub + ": " + ec.message();
  }

  if (std::string e = build_machine(); !e.empty()) return e;
  if (int err = sim::insmod(kModule)) return std::string("cannot load ") + kModule + ": " + errno_text(-err);
  module_loaded_ = true;

  agent_ = std::make_unique<TaskPool>(sim::create_process("bkpd"), "bkpd", kIoBuffer);
  {
    auto lease = agent_->lease();
    control_ = std::make_unique<bkp::Control>(lease.task());
  }
  if (!control_->open_status().ok())
    return "cannot open the control device: " + control_->open_status().message;
  journal_ = std::make_unique<bkp::Journal>(agent_->leader(), options_.state_dir + "/journal");
  // Attached before the drainer starts, so changes_ gets the first batch too.
  journal_->observe([this](const bkp::ChangeBatch& b) { changes_.add(b); });
  // Last, because the thread uses agent_, control_ and journal_ at once. After an earlier failure
  // drainer_ is not joinable, which the destructor checks.
  drainer_ = std::thread([this] { drain_loop(); });
  return {};
}

// drain_lock_ protects only stopping_ and is released while draining, so the destructor can set
// the flag without waiting for a drain.
void Daemon::drain_loop() {
  std::unique_lock g(drain_lock_);
  while (!stopping_) {
    g.unlock();
    {
      auto lease = agent_->lease();
      bool tracking = true;
      // A failed drain leaves tracking_ at its last known value.
      if (journal_->drain(*control_, bkp::RecordFormat::v2, &tracking).ok()) tracking_ = tracking;
    }
    g.lock();
    // The predicate is tested before sleeping, so a stop requested during the drain is not slept
    // through.
    drain_wake_.wait_for(g, kDrainEvery, [this] { return stopping_; });
  }
}

Daemon::~Daemon() {
  if (drainer_.joinable()) {
    {
      std::lock_guard g(drain_lock_);
      stopping_ = true;
    }
    drain_wake_.notify_all();
    drainer_.join();
  }
  changes_.close();
  if (agent_) {
    std::map<int, Session> sessions;
    {
      std::lock_guard g(lock_);
      // Closes the device nodes before their sessions are stopped. The sessions are then moved
      // out, so that stopping them happens without lock_.
      for (auto& [id, s] : sessions_) revoke_exports(id);
      sessions.swap(sessions_);
    }
    auto lease = agent_->lease();
    for (auto& [id, s] : sessions)
      if (s.running) s.running->stop();
    sessions.clear();
    // Journal and control device go while the agent's lease is held, and before the module is
    // unloaded.
    journal_.reset();
    control_.reset();
  }
  if (module_loaded_) sim::rmmod(kModule);
  if (machine_) machine_->shutdown();
  machine_.reset();
  if (temporary_state_) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as an exception must not leave a
    // destructor.
    std::filesystem::remove_all(options_.state_dir, ec);
  }
}

}  // namespace vskd

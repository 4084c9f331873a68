// What a snapshot costs a machine and its backup: every figure is a session arm against the same
// machine without one, repetitions interleaved, on the RAM disk and on the file-backed disk, with
// the backing file in memory, as a host file and on another disk's file system (O_DIRECT).
//
//   snapshot_bench [--quick] [--reps N] [--out DIR] [--only ram|file] [--backing memory|host|disk]
//                  [--rows R1,R4,...]
//
// --out writes snapshot_bench.json, cdf.dat and ratios.dat there (scripts/vsk-bench draws them).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <agent/backup.h>
#include <agent/control.h>
#include <agent/journal.h>
#include <agent/snapshot_copy.h>
#include <agent/worker.h>
#include <backupdriver/cow.h>
#include <backupdriver/session.h>
#include <linux/kdev_t.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <machine/mem_file.h>
#include <machine/syscalls.h>
#include <sim/memory.h>
#include <sim/module.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "snapshot/origin_io.h"
#include "snapshot/report.h"

namespace snapbench {
namespace {

using Clock = std::chrono::steady_clock;
// The origin of every measure but tracking(), which puts its session on sdc1 and uses this
// partition as the arm without one.
constexpr const char* kOrigin = "sda1";
constexpr std::uint64_t kMiB = 1 << 20;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The first three fields are the averages over 1, 5 and 15 minutes.
std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Kernel memory in use: kmalloc bytes, pages, and the objects of every cache.
long long held_bytes() {
  // These counters cover the whole simulated kernel, so a difference between two readings includes
  // whatever else allocated or freed in between.
  long long bytes = sim::memory::kmalloc_live_bytes() + sim::memory::pages_live() * 4096LL;
  for (const auto& c : sim::memory::slabinfo()) bytes += c.live * (long long)c.object_size;
  return bytes;
}

// Each Bench keeps a reference to this object, so it has to outlive them.
struct Options {
  bool quick = false;
  int reps = 5;
  std::string out;
  std::string only_disk;
  std::string only_backing;
  std::string rows;  // e.g. "R1,R4"; empty: every row
  // A substring search, which is enough while every row id is a letter and one digit; an id such
  // as R10 would also select R1.
  bool wants(const char* row) const { return rows.empty() || rows.find(row) != std::string::npos; }
};

// The scattered fields count 4 KiB bios and seq_mib counts 1 MiB bios.
struct Sizes {
  std::uint64_t part_mib;
  std::size_t scattered_d1, scattered_d32, seq_mib;
  std::uint64_t r7_tib;
};

// Where a session's backing file lives.
enum class Backing { memory, host, disk };
// These names are also the values --backing is compared with and the second half of a row's
// config.
const char* name_of(Backing b) {
  return b == Backing::memory ? "memory" : b == Backing::host ? "host" : "disk";
}

// Measures one kind of disk with one kind of backing on a machine of its own. run() builds the
// machine, loads the driver and calls the chosen measures, which run their repetitions and then
// add rows to the shared report. A measure whose session does not start returns early, so rows it
// has not yet added are missing from the report.
class Bench {
 public:
  Bench(const Options& o, Report& report, std::string dir, bool file_disk, Backing backing)
      : o_(o), report_(report), dir_(std::move(dir)), file_disk_(file_disk), backing_(backing) {
    // The bios have to fit the partition for their offsets to be distinct: in the full run 8192 of
    // 4 KiB touch 32 MiB of 128, in the quick run 1024 touch 4 MiB of 16.
    sizes_ = o.quick ? Sizes{16, 256, 1024, 8, 1} : Sizes{128, 2048, 8192, 64, 16};
    config_ = std::string(file_disk ? "file" : "ram") + "/" + name_of(backing);
  }

  int run();
  // Filled by the first case of first_writes() and read by main for the curves; both stay empty
  // when neither R1 nor R5 is wanted.
  std::vector<double> session_latencies, plain_latencies;

 private:
  sim::DiskConfig disk(const std::string& name, std::uint64_t mib, int minor) const {
    // 2048 sectors make 1 MiB, and the extra 2048 are the gap before the partition. A 128 MiB
    // partition needs 262144 + 2048 = 264192 sectors.
    const sector_t sectors = mib * 2048 + 2048;
    auto c = file_disk_ ? sim::DiskConfig::file(name, sectors) : sim::DiskConfig::ram(name, sectors);
    c.dev(8, minor).part(2048, mib * 2048);
    return c;
  }
  int build();
  void prefill(const std::string& disk_name);

  // A session on an origin with its backing file and lent worker, stopped by stop().
  struct Session {
    int id = -1;
    // Set for a backing file in memory, while path is set for the other two kinds. Being declared
    // before worker, it is destroyed after it.
    std::unique_ptr<sim::MemFile> mem;
    int fd = -1;
    std::string path;
    std::unique_ptr<bkp::LentWorker> worker;
  };
  bool start(Session* s, const std::string& device, int mode,
             sim::MemFile::Fallocate fallocate = sim::MemFile::Fallocate::supported);
  void stop(Session* s);
  void wait_worker_idle(int id);

  IoResult writes(const std::string& device, const IoPlan& plan);
  double read_seq(const std::string& node);

  void first_writes();
  void rewrites();
  void snapshot_reads();
  void tracking();
  void zero_fill();
  void full_backup();

  const Options& o_;
  Report& report_;
  std::string dir_;
  bool file_disk_;
  Backing backing_;
  Sizes sizes_;
  std::string config_;
  std::unique_ptr<sim::Machine> m_;
  task_struct* agent_ = nullptr;
  std::unique_ptr<bkp::Control> control_;
  int failures_ = 0;  // sessions that did not start, bios and backups that failed
};

// sdc is a twin of sda in size and content for tracking(). sdb has three times the partition size
// and exists only when the backing files live on a disk. A nonzero return makes run() stop before
// the driver is loaded.
int Bench::build() {
  m_ = std::make_unique<sim::Machine>();
  int err = 0;
  if (!m_->add_disk(disk("sda", sizes_.part_mib, 0), &err) ||
      !m_->add_disk(disk("sdc", sizes_.part_mib, 32), &err) ||
      (backing_ == Backing::disk && !m_->add_disk(disk("sdb", sizes_.part_mib * 3, 16), &err))) {
    std::fprintf(stderr, "snapshot_bench: cannot add disks: %s\n", std::strerror(-err));
    return 1;
  }
  if (!m_->mount(kOrigin, sim::FsConfig(4096), &err) || !m_->mount("sdc1", sim::FsConfig(4096), &err) ||
      (backing_ == Backing::disk && !m_->mount("sdb1", sim::FsConfig(4096), &err))) {
    std::fprintf(stderr, "snapshot_bench: cannot mount: %s\n", std::strerror(-err));
    return 1;
  }
  prefill("sda");
  prefill("sdc");
  return 0;
}

// Every block of the partition holds data, so reads and copies move real bytes.
void Bench::prefill(const std::string& disk_name) {
  std::vector<unsigned char> chunk(kMiB);
  // The product is cut to one byte, so byte 2 holds 262 - 256 = 6. As 131 is odd, the values
  // repeat only after 256 bytes.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 131);
  // The store is addressed from the start of the disk, so each offset is moved up by 2048 * 512
  // bytes, the 1 MiB before the partition.
  for (std::uint64_t off = 0; off < sizes_.part_mib * kMiB; off += kMiB)
    m_->disk(disk_name)->store().write(2048 * 512 + off, chunk.data(), chunk.size());
}

// The session is started first because its id names the backing file and ties the worker to it.
// False means that failures_ has been raised and the calling measure gives up.
bool Bench::start(Session* s, const std::string& device, int mode, sim::MemFile::Fallocate fa) {
  bkp::StartRequest req;
  const kernel_dev_t dev = m_->dev(device);
  req.major = MAJOR(dev);
  req.minor = MINOR(dev);
  req.mode = mode;
  req.device_name = device;
  req.device_path = "/dev/" + device;
  req.backing_file = dir_ + "/" + device;
  bkp::StartReply reply;
  if (bkp::Status st = control_->start(req, &reply); !st.ok()) {
    std::fprintf(stderr, "snapshot_bench: start: %s\n", st.message.c_str());
    ++failures_;
    return false;
  }
  // Until this is set the id is -1 and stop() has nothing to do.
  s->id = reply.id;
  if (backing_ == Backing::memory) {
    sim::MemFile::Options mo;
    mo.fallocate = fa;
    s->mem = std::make_unique<sim::MemFile>("backing", mo);
    // Gives the in-memory file a descriptor, so that the worker is lent an fd for all three kinds
    // of backing.
    s->fd = sim::sys::install(s->mem->open());
  } else {
    s->path = backing_ == Backing::host
                  ? req.backing_file + ".cow_vsk" + std::to_string(reply.id)
                  : sim::Machine::mount_point("sdb1") + "/backing.cow_vsk" + std::to_string(reply.id);
    // O_DIRECT is asked for on sdb alone, so the copies go to that disk and not just into a page
    // cache.
    const int flags = O_RDWR | O_CREAT | O_TRUNC | (backing_ == Backing::disk ? O_DIRECT : 0);
    s->fd = sim::sys::open(s->path.c_str(), flags, 0600);
  }
  s->worker = std::make_unique<bkp::LentWorker>(*control_, s->id, s->fd, kMiB);
  // Without this wait the first timed writes could come before the worker is ready to take their
  // copies.
  if (bkp::Status st = s->worker->wait_started(); !st.ok()) {
    std::fprintf(stderr, "snapshot_bench: worker: %s\n", st.message.c_str());
    ++failures_;
    return false;
  }
  return true;
}

// The session is stopped before the join, since the worker serves it until then, and the
// descriptor is closed after the join because the worker may still be using it. The file is
// unlinked last. Setting the id back to -1 makes a second call return at once.
void Bench::stop(Session* s) {
  if (s->id < 0) return;
  control_->stop(s->id);
  if (s->worker) s->worker->join();
  s->worker.reset();
  if (s->fd >= 0) sim::sys::close(s->fd);
  s->fd = -1;
  if (!s->path.empty()) sim::sys::unlink(s->path.c_str());
  s->id = -1;
}

// Until the worker's queue is empty: what was copied is in the backing file.
void Bench::wait_worker_idle(int id) {
  for (;;) {
    // The lock is held while the session's pointers are followed, so the session cannot leave the
    // list meanwhile. It is released before the sleep, so that others can take it between polls.
    down(&session_list_lock);
    struct cow_session* cs = get_cow_session_by_id(id);
    // A missing session, thread info or I/O thread counts as an empty queue and ends the wait.
    const int queued = cs && cs->thread_info && cs->thread_info->io_threads[0]
                           ? atomic_read(&cs->thread_info->io_threads[0]->bio_list_count)
                           : 0;
    up(&session_list_lock);
    if (!queued) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

IoResult Bench::writes(const std::string& device, const IoPlan& plan) {
  IoResult r = run_io(m_->dev(device), plan);
  // One call adds one failure however many bios failed, and its figures are still used.
  if (r.errors) {
    std::fprintf(stderr, "snapshot_bench: %d bios failed on %s\n", r.errors, device.c_str());
    ++failures_;
  }
  return r;
}

// Sequential read of a whole device node in 1 MiB reads, as the agent process: MiB/s.
double Bench::read_seq(const std::string& node) {
  int fd = sim::sys::open(node.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  // The reads run with the agent as the current task, so the buffer is made in the agent's memory.
  sim::UserBuffer buf(agent_, kMiB);
  std::uint64_t bytes = 0;
  const auto t = Clock::now();
  for (off_t off = 0;; off += kMiB) {
    ssize_t n = sim::sys::pread(fd, buf.data(), kMiB, off);
    // The end of the device and a read error both end the loop; the rate then covers what was read
    // up to there.
    if (n <= 0) break;
    bytes += n;
  }
  const double s = since(t);
  sim::sys::close(fd);
  return bytes / double(kMiB) / s;
}

// Each repetition writes the same offsets twice, first without a session and then under a new one.
// The new session is essential: a block already copied in a session is not copied again, so a
// second pass in the same session would measure rewrites. The R5 latency rows come from the same
// passes as R1.
void Bench::first_writes() {
  const std::uint64_t span = sizes_.part_mib * kMiB;
  struct Case {
    const char* what;
    IoPlan plan;
    double bound;
  };
  // Half the plain throughput is asked only of the RAM disk with its backing in memory; every
  // other pairing has to reach a third.
  const double bound = file_disk_ || backing_ != Backing::memory ? 0.33 : 0.5;
  const char* target = bound == 0.5 ? ">= 0.5" : ">= 0.33";
  std::vector<Case> cases = {
      {"first writes 4 KiB scattered, depth 1", {scattered(span, 4096, sizes_.scattered_d1, 1), 4096, 1, 1}, bound},
      {"first writes 4 KiB scattered, depth 32 (4x8)", {scattered(span, 4096, sizes_.scattered_d32, 2), 4096, 4, 8}, bound},
      {"first writes 1 MiB sequential", {sequential(0, kMiB, sizes_.seq_mib), unsigned(kMiB), 1, 1}, bound},
  };
  std::vector<double> p50s, p99s, p50p, p99p, maxs, maxp;
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    Row row{"R1", cases[ci].what, config_, "ratio", {}, target, at_least, cases[ci].bound, {}};
    Row::Arm plain{"plain", "MiB/s", {}}, with{"session", "MiB/s", {}};
    for (int rep = 0; rep < o_.reps; ++rep) {
      IoResult a = writes(kOrigin, cases[ci].plan);
      Session s;
      // Leaving here also drops the R5 rows, which are built after the loop. Cases already
      // finished stay in the report.
      if (!start(&s, kOrigin, USER_SPACE_FILE)) return;
      IoResult b = writes(kOrigin, cases[ci].plan);
      stop(&s);
      plain.samples.push_back(a.mib_per_s());
      with.samples.push_back(b.mib_per_s());
      // Both rates come from the same repetition, so slow drift of the host largely cancels out.
      // 300 MiB/s with a session against 600 without gives 0.5.
      row.value.push_back(b.mib_per_s() / a.mib_per_s());
      // Latencies are kept from the depth 1 case alone, where no bio queues behind another of the
      // same task.
      if (ci == 0) {
        p50p.push_back(percentile(a.latencies_us, 0.5));
        p99p.push_back(percentile(a.latencies_us, 0.99));
        p50s.push_back(percentile(b.latencies_us, 0.5));
        p99s.push_back(percentile(b.latencies_us, 0.99));
        maxp.push_back(percentile(a.latencies_us, 1));
        maxs.push_back(percentile(b.latencies_us, 1));
        plain_latencies.insert(plain_latencies.end(), a.latencies_us.begin(), a.latencies_us.end());
        session_latencies.insert(session_latencies.end(), b.latencies_us.begin(), b.latencies_us.end());
      }
    }
    row.arms = {plain, with};
    report_.add(row);
  }
  Row p50{"R5", "added latency, 4 KiB first write depth 1, p50", config_, "us", {}, "<= +15 us", at_most, 15, {}};
  Row p99{"R5", "added latency, 4 KiB first write depth 1, p99", config_, "us", {}, "<= +60 us", at_most, 60, {}};
  // Subtracts the percentiles of one repetition's two arms, not the latencies of single bios. A
  // p50 of 22 us with a session and 10 us without gives 12, within the bound of 15.
  for (std::size_t i = 0; i < p50s.size(); ++i) {
    p50.value.push_back(p50s[i] - p50p[i]);
    p99.value.push_back(p99s[i] - p99p[i]);
  }
  p50.arms = {{"plain", "us", p50p}, {"session", "us", p50s}};
  p99.arms = {{"plain", "us", p99p}, {"session", "us", p99s}};
  // With a null meets and no bound this row is shown without a verdict.
  Row worst{"R5", "slowest 4 KiB first write depth 1 (with session)", config_, "us", maxs, "(reported)", nullptr, 0, {}};
  worst.arms = {{"plain", "us", maxp}, {"session", "us", maxs}};
  report_.add(p50);
  report_.add(p99);
  report_.add(worst);
}

// Runs three passes over the same offsets: without a session, under a session to get every block
// copied, and again under that session. The third is compared with the first, so the ratio shows
// what a write costs once its block needs no copy.
void Bench::rewrites() {
  const std::uint64_t span = sizes_.part_mib * kMiB;
  IoPlan plan{scattered(span, 4096, sizes_.scattered_d1, 3), 4096, 1, 1};
  Row row{"R2", "rewrites of copied blocks 4 KiB, depth 1", config_, "ratio", {}, ">= 0.97", at_least, 0.97, {}};
  Row::Arm plain{"plain", "MiB/s", {}}, with{"session", "MiB/s", {}};
  for (int rep = 0; rep < o_.reps; ++rep) {
    IoResult a = writes(kOrigin, plan);
    Session s;
    if (!start(&s, kOrigin, USER_SPACE_FILE)) return;
    writes(kOrigin, plan);  // the first writes: every block copied
    // Copies still queued would keep the worker busy during the rewrites about to be timed.
    wait_worker_idle(s.id);
    IoResult b = writes(kOrigin, plan);
    stop(&s);
    plain.samples.push_back(a.mib_per_s());
    with.samples.push_back(b.mib_per_s());
    row.value.push_back(b.mib_per_s() / a.mib_per_s());
  }
  row.arms = {plain, with};
  report_.add(row);
}

// Both rows come from one session per repetition. The snapshot is read first while nothing is
// copied, then again after the whole origin has been overwritten and its old content moved to the
// backing file. Each ratio is the snapshot's rate over the origin's in the same state, so the
// order of these steps must not change.
void Bench::snapshot_reads() {
  Row untouched{"R3", "sequential read of the snapshot, untouched", config_, "ratio", {}, ">= 0.95", at_least, 0.95, {}};
  Row copied{"R3", "sequential read of the snapshot, all copied", config_, "ratio", {}, ">= 0.95", at_least, 0.95, {}};
  Row::Arm o1{"origin", "MiB/s", {}}, s1{"snapshot", "MiB/s", {}}, o2{"origin", "MiB/s", {}},
      s2{"snapshot", "MiB/s", {}};
  // One 1 MiB bio for each MiB of the partition, so no block is left uncopied.
  const IoPlan all{sequential(0, kMiB, sizes_.part_mib), unsigned(kMiB), 1, 1};
  for (int rep = 0; rep < o_.reps; ++rep) {
    Session s;
    if (!start(&s, kOrigin, USER_SPACE_FILE)) return;
    const std::string node = bkp::snapshot_node(s.id);
    int fd = -1;
    std::uint64_t size = 0;
    if (bkp::open_snapshot(s.id, &fd, &size).ok()) sim::sys::close(fd);  // makes the node
    const double a = read_seq(sim::Machine::node(kOrigin));
    const double b = read_seq(node);
    o1.samples.push_back(a);
    s1.samples.push_back(b);
    untouched.value.push_back(b / a);
    writes(kOrigin, all);
    // Lets the worker finish, so the next read is not slowed by copies still being written.
    wait_worker_idle(s.id);
    const double c = read_seq(node);
    const double d = read_seq(sim::Machine::node(kOrigin));
    o2.samples.push_back(d);
    s2.samples.push_back(c);
    copied.value.push_back(c / d);
    stop(&s);
    // The node belongs to this session's id, so it is removed along with the session.
    sim::sys::unlink(node.c_str());
  }
  untouched.arms = {o1, s1};
  copied.arms = {o2, s2};
  report_.add(untouched);
  report_.add(copied);
}

// Tracking stays on sdc after its session stopped; sda, a disk like it, has none.
void Bench::tracking() {
  Session s;
  // The session exists only to switch tracking on. It is stopped before any timed write, so the on
  // arm pays for tracking and not for copying.
  if (!start(&s, "sdc1", USER_SPACE_FILE | CHANGE_TRACKING)) return;
  stop(&s);
  const std::uint64_t span = sizes_.part_mib * kMiB;
  // Depth 1 has one writer; at depth 32 four writers meet on the registry's semaphore.
  for (bool deep : {false, true}) {
    Row row{"R4", deep ? "writes 4 KiB scattered depth 32 (4x8), tracking on/off"
                       : "writes 4 KiB scattered depth 1, tracking on/off",
            config_, "ratio", {}, ">= 0.98", at_least, 0.98, {}};
    Row::Arm off{"off", "MiB/s", {}}, on{"on", "MiB/s", {}};
    IoPlan plan = deep ? IoPlan{scattered(span, 4096, sizes_.scattered_d32, 4), 4096, 4, 8}
                       : IoPlan{scattered(span, 4096, sizes_.scattered_d1, 4), 4096, 1, 1};
    for (int rep = 0; rep < o_.reps; ++rep) {
      // The arms run on two disks with the same offsets, sda1 untracked and sdc1 tracked, and the
      // ratio is sdc1 over sda1.
      IoResult a = writes(kOrigin, plan);
      IoResult b = writes("sdc1", plan);
      off.samples.push_back(a.mib_per_s());
      on.samples.push_back(b.mib_per_s());
      row.value.push_back(b.mib_per_s() / a.mib_per_s());
      bkp::ChangeBatch batch;
      // Takes out the changes recorded by this repetition so they do not pile up for the next one.
      // The batch itself is not used.
      control_->drain(bkp::RecordFormat::v2, 4096, &batch);
    }
    row.arms = {off, on};
    report_.add(row);
  }
}

// Bytes the worker wrote to an in-memory backing file for scattered 4 KiB first writes.
void Bench::zero_fill() {
  const std::uint64_t span = sizes_.part_mib * kMiB;
  IoPlan plan{scattered(span, 4096, sizes_.scattered_d1, 5), 4096, 1, 1};
  Row data{"R6", "data bytes to backing / first-written (zero-range)", config_, "ratio", {}, "1.0", at_most, 1.0, {}};
  Row zr{"R6", "zero-fill of new slots / first-written, zero-range", config_, "ratio", {}, "(reported)", nullptr, 0, {}};
  Row nozr{"R6", "all bytes to backing / first-written, no zero-range", config_, "ratio", {}, "(reported)", nullptr, 0, {}};
  for (int rep = 0; rep < o_.reps; ++rep) {
    for (auto fa : {sim::MemFile::Fallocate::supported, sim::MemFile::Fallocate::unsupported}) {
      Session s;
      if (!start(&s, kOrigin, USER_SPACE_FILE, fa)) return;
      IoResult w = writes(kOrigin, plan);
      // Copies still queued would be missing from the byte counts.
      wait_worker_idle(s.id);
      sim::MemFile* mem = s.mem.get();
      // keep owns the file until the end of this round, so the log can be read through mem after
      // stop() has joined the worker and no more calls are added.
      auto keep = std::move(s.mem);
      stop(&s);
      double written = 0, zeroed = 0;
      for (const auto& c : mem->calls()) {
        // A write's result is its byte count, so a short write counts for what it carried.
        // fallocate returns 0 on success, which is why its length is added instead.
        if (c.op == sim::MemFile::Op::write && c.result > 0) written += c.result;
        if (c.op == sim::MemFile::Op::fallocate && c.result == 0) zeroed += c.len;
      }
      if (fa == sim::MemFile::Fallocate::supported) {
        // 2048 writes of 4 KiB are 8388608 bytes. If the worker wrote exactly as many, the figure
        // is 1.0, which just meets the bound.
        data.value.push_back(written / w.bytes);
        zr.value.push_back(zeroed / w.bytes);
      } else {
        nozr.value.push_back(written / w.bytes);
      }
    }
  }
  report_.add(data);
  report_.add(zr);
  report_.add(nozr);
}

// A writer keeps first-writing 4 KiB blocks while the origin is read to an image, plain and as a
// full backup through the snapshot device.
void Bench::full_backup() {
  Row row{"R9", "full backup while writing / plain read of origin", config_, "ratio", {}, ">= 0.9", at_least, 0.9, {}};
  Row::Arm plain{"plain read", "MiB/s", {}}, backup{"full backup", "MiB/s", {}};
  const std::uint64_t span = sizes_.part_mib * kMiB;
  bkp::Journal journal(agent_, dir_);
  for (int rep = 0; rep < o_.reps; ++rep) {
    for (int arm = 0; arm < 2; ++arm) {
      // The writer looks at this flag between batches of 64 bios, so the join below may wait for
      // one batch to finish.
      std::atomic<bool> done{false};
      std::thread writer([&] {
        // A new seed for each batch picks other blocks, so the writer keeps reaching blocks that
        // the session has not copied yet.
        for (std::uint64_t seed = 100; !done.load(); ++seed)
          run_io(m_->dev(kOrigin), IoPlan{scattered(span, 4096, 64, seed), 4096, 1, 1});
      });
      const std::string image = dir_ + "/image";
      double rate = 0;
      if (arm == 0) {
        int src = sim::sys::open(sim::Machine::node(kOrigin).c_str(), O_RDONLY);
        int dst = sim::sys::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::uint64_t bytes = 0;
        const auto t = Clock::now();
        // The range is in sectors of 512 bytes: a 128 MiB partition is 262144 of them.
        bkp::copy_ranges(agent_, src, dst, {{0, span / 512}}, bkp::CopyOptions{}, &bytes);
        rate = bytes / double(kMiB) / since(t);
        sim::sys::close(src);
        sim::sys::close(dst);
      } else {
        bkp::BackupOptions b;
        b.device = kOrigin;
        b.major = MAJOR(m_->dev(kOrigin));
        b.minor = MINOR(m_->dev(kOrigin));
        b.image = image;
        std::unique_ptr<sim::MemFile> mem;
        int fd = -1;
        // A backing file in memory is handed over as an open descriptor, which this function
        // closes afterwards. For the other two kinds only a path is given, and the backing file
        // named in the result is unlinked below.
        if (backing_ == Backing::memory) {
          mem = std::make_unique<sim::MemFile>("backing");
          b.backing_fd = fd = sim::sys::install(mem->open());
          b.backing_path = dir_ + "/sda1";
        } else if (backing_ == Backing::host) {
          b.backing_path = dir_ + "/sda1";
        } else {
          b.backing_path = sim::Machine::mount_point("sdb1") + "/backing";
          b.backing_direct = true;
        }
        bkp::BackupResult result;
        bkp::Status st = bkp::full_backup(*control_, journal, b, &result);
        if (!st.ok()) {
          std::fprintf(stderr, "snapshot_bench: full backup: %s\n", st.message.c_str());
          ++failures_;
        }
        // Uses the backup's own count and time for its reading, which leaves its other steps out
        // of the rate. No read time gives 0 and avoids a division by zero.
        rate = result.read_seconds > 0 ? result.bytes_read / double(kMiB) / result.read_seconds : 0;
        if (fd >= 0) sim::sys::close(fd);
        if (!result.backing_file.empty()) sim::sys::unlink(result.backing_file.c_str());
        std::error_code ec;
        std::filesystem::remove(bkp::manifest_path_of(image), ec);
      }
      // Set after the rate is taken, so the writer's load lasts for the whole measurement.
      done = true;
      writer.join();
      (arm == 0 ? plain : backup).samples.push_back(rate);
    }
    // Each arm has just added one sample, so the two last ones belong to this repetition.
    row.value.push_back(backup.samples.back() / plain.samples.back());
  }
  row.arms = {plain, backup};
  report_.add(row);
}

// The order of setup and teardown matters. Disks are mounted and filled before the driver is
// loaded, the control is opened once the driver is there and dropped before it is unloaded, and
// the machine goes last. Any failure counted on the way makes the result 1, though the remaining
// measures still run.
int Bench::run() {
  if (int rc = build()) return rc;
  if (sim::insmod("vskdriver")) {
    std::fprintf(stderr, "snapshot_bench: insmod failed\n");
    return 1;
  }
  {
    agent_ = sim::create_process("bkp-agent");
    // Makes the agent the current task up to the end of this block, so the control calls and the
    // reads are made as that process.
    sim::CurrentScope as(agent_);
    control_ = std::make_unique<bkp::Control>(agent_);
    if (!control_->open_status().ok()) {
      std::fprintf(stderr, "snapshot_bench: %s\n", control_->open_status().message.c_str());
      return 1;
    }
    // R1 and R5 come from the same writes, so asking for either reports both.
    if (o_.wants("R1") || o_.wants("R5")) first_writes();
    if (o_.wants("R2")) rewrites();
    if (o_.wants("R3")) snapshot_reads();
    if (backing_ == Backing::memory && o_.wants("R6")) zero_fill();
    if (o_.wants("R4")) tracking();
    if (o_.wants("R9")) full_backup();  // last: its session leaves change tracking on the origin
    // The control is closed while the driver is still loaded; an open one could keep rmmod from
    // succeeding.
    control_.reset();
  }
  if (sim::rmmod("vskdriver")) ++failures_;
  m_.reset();
  return failures_ ? 1 : 0;
}

// Session start on a large sparse origin: time from the flush to the thaw, and kernel memory
// held once started, before anything is written.
void session_start_cost(const Options& o, Report& report, const std::string& dir) {
  const std::uint64_t tib = o.quick ? 1 : 16;
  Row time{"R7", "session start, " + std::to_string(tib) + " TiB sparse origin", "ram", "ms", {}, "< 10 ms", at_most, 10, {}};
  Row mem{"R7", "memory held per TiB until written", "ram", "KiB/TiB", {}, "<= 200 KiB/TiB", at_most, 200, {}};
  Row::Arm froze{"frozen (driver's figure)", "ms", {}};
  sim::Machine m;
  // 1 TiB is 2^40 bytes or 2^31 sectors of 512 bytes, hence the shift. 16 TiB gives 34359738368
  // sectors.
  const sector_t sectors = tib << 31;
  int err = 0;
  if (!m.add_disk(sim::DiskConfig::ram("sda", sectors + 2048).part(2048, sectors), &err) ||
      !m.mount(kOrigin, sim::FsConfig(4096), &err)) {
    std::fprintf(stderr, "snapshot_bench: no %llu TiB origin: %s\n", (unsigned long long)tib, std::strerror(-err));
    return;
  }
  if (sim::insmod("vskdriver")) return;
  {
    task_struct* agent = sim::create_process("bkp-agent");
    sim::CurrentScope as(agent);
    bkp::Control control(agent);
    for (int rep = 0; rep < o.reps; ++rep) {
      bkp::StartRequest req;
      req.major = MAJOR(m.dev(kOrigin));
      req.minor = MINOR(m.dev(kOrigin));
      // Copying and change tracking are both on, so the memory figure covers the structures of
      // both.
      req.mode = USER_SPACE_FILE | CHANGE_TRACKING;
      req.device_name = kOrigin;
      req.device_path = "/dev/sda1";
      req.backing_file = dir + "/big";
      bkp::StartReply reply;
      // The two readings enclose start() alone. The backing file and the worker are made after the
      // second one and do not count.
      const long long before = held_bytes();
      const auto t = Clock::now();
      // Ends the repetitions but keeps the samples so far, as the rows are still added below.
      if (!control.start(req, &reply).ok()) break;
      const double ms = since(t) * 1e3;
      const long long after = held_bytes();
      sim::MemFile file("backing");
      int fd = sim::sys::install(file.open());
      {
        // Nothing is written to the origin, so this worker has no copies to carry. The block
        // destroys it before its descriptor is closed.
        bkp::LentWorker worker(control, reply.id, fd, kMiB);
        worker.wait_started();
        control.stop(reply.id);
        worker.join();
      }
      sim::sys::close(fd);
      time.value.push_back(ms);
      // Joins seconds and nanoseconds into milliseconds: 0 s and 2500000 ns give 2.5.
      froze.samples.push_back(reply.sec_froze * 1e3 + reply.nsec_froze / 1e6);
      // 3 MiB more held on a 16 TiB origin is 3072 / 16 = 192 KiB per TiB, within the bound of
      // 200.
      mem.value.push_back((after - before) / 1024.0 / tib);
    }
  }
  sim::rmmod("vskdriver");
  time.arms = {froze};
  report.add(time);
  report.add(mem);
}

// Copies waiting for the worker when the backing file is slow (a file-backed disk with 1 ms per
// bio, O_DIRECT): the peak of kernel memory held above the idle session's, for two burst sizes.
void waiting_copies(const Options& o, Report& report, const std::string& dir) {
  const std::uint64_t part_mib = o.quick ? 16 : 128;
  sim::Machine m;
  int err = 0;
  // sdb's partition is twice the origin's, as 4096 sectors are 2 MiB for each MiB of part_mib.
  // That leaves room for a copy of every block.
  if (!m.add_disk(sim::DiskConfig::ram("sda", part_mib * 2048 + 2048).part(2048, part_mib * 2048), &err) ||
      !m.add_disk(sim::DiskConfig::file("sdb", part_mib * 4096 + 2048).dev(8, 16).part(2048, part_mib * 4096).latency(1), &err) ||
      !m.mount(kOrigin, sim::FsConfig(4096), &err) || !m.mount("sdb1", sim::FsConfig(4096), &err)) {
    std::fprintf(stderr, "snapshot_bench: R8 machine: %s\n", std::strerror(-err));
    return;
  }
  if (sim::insmod("vskdriver")) return;
  // The full run has bursts of 4096 and 16384 bios, or 16 and 64 MiB of first writes on a 128 MiB
  // partition. If waiting copies are bounded, the larger burst should not hold four times the
  // memory.
  const std::size_t base = o.quick ? 512 : 4096;
  std::vector<Row> rows;
  for (std::size_t burst : {base, 4 * base}) {
    rows.push_back(Row{"R8", "held by waiting copies, burst of " + std::to_string(burst) + " x 4 KiB", "ram/slow disk", "MiB", {}, "bounded", nullptr, 0, {}});
  }
  {
    task_struct* agent = sim::create_process("bkp-agent");
    sim::CurrentScope as(agent);
    bkp::Control control(agent);
    for (int rep = 0; rep < o.reps; ++rep) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Has to follow the order in which the rows were pushed above: row 0 is the small burst
        // and row 1 the large one.
        const std::size_t burst = i ? 4 * base : base;
        bkp::StartRequest req;
        req.major = MAJOR(m.dev(kOrigin));
        req.minor = MINOR(m.dev(kOrigin));
        req.mode = USER_SPACE_FILE;
        req.device_name = kOrigin;
        req.device_path = "/dev/sda1";
        req.backing_file = dir + "/slow";
        bkp::StartReply reply;
        if (!control.start(req, &reply).ok()) return;
        const std::string path = sim::Machine::mount_point("sdb1") + "/backing.cow_vsk" + std::to_string(reply.id);
        int fd = sim::sys::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600);
        bkp::LentWorker worker(control, reply.id, fd, kMiB);
        worker.wait_started();
        // Read with the session and its worker running but nothing written, so the difference to
        // the peak belongs to the burst.
        const long long idle = held_bytes();
        std::atomic<bool> done{false};
        // Starts at the idle level, so the reported difference cannot be negative.
        std::atomic<long long> peak{idle};
        // This thread alone changes peak while it runs, so a load followed by a store loses no
        // update. It looks about every 500 us, and a shorter spike can go unseen.
        std::thread sampler([&] {
          while (!done.load()) {
            long long h = held_bytes();
            if (h > peak.load()) peak.store(h);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        });
        // Returns once the origin's bios are complete, so sampling covers the burst and not the
        // worker's later draining. The seed depends on the repetition, which gives every new
        // session another set of blocks.
        run_io(m.dev(kOrigin), IoPlan{scattered(part_mib * kMiB, 4096, burst, 9 + rep), 4096, 4, 8});
        done = true;
        // The join makes the sampler's last store visible before the peak is read below.
        sampler.join();
        control.stop(reply.id);
        worker.join();
        sim::sys::close(fd);
        sim::sys::unlink(path.c_str());
        rows[i].value.push_back((peak.load() - idle) / double(kMiB));
      }
    }
  }
  sim::rmmod("vskdriver");
  for (auto& r : rows) report.add(r);
}

// Returns 0 to go on, 1 after printing help and 2 for an unknown argument; main turns the 1 into
// exit status 0.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own index on to take an option's value. At the end of the line it gives an
    // empty string, which the filters treat as no filter.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    // Options apply from left to right, so --quick sets one repetition and a --reps after it
    // overrides that. A --reps value that is no number becomes 1.
    if (a == "--quick") o->quick = true, o->reps = 1;
    else if (a == "--reps") o->reps = std::max(1, std::atoi(next().c_str()));
    else if (a == "--out") o->out = next();
    else if (a == "--only") o->only_disk = next();
    else if (a == "--backing") o->only_backing = next();
    else if (a == "--rows") o->rows = next();
    else {
      const bool help = a == "--help" || a == "-h";
      std::fprintf(help ? stdout : stderr,
                   "usage: snapshot_bench [--quick] [--reps N] [--out DIR] [--only ram|file] "
                   "[--backing memory|host|disk] [--rows R1,R4,...]\n");
      return help ? 1 : 2;
    }
  }
  return 0;
}

}  // namespace
}  // namespace snapbench

// Runs a Bench for each wanted pairing of disk and backing, then R7 and R8 on machines of their
// own, and writes the report once all figures are in. The exit status reflects the benches, not
// whether targets were met.
int main(int argc, char** argv) {
  using namespace snapbench;
  Options o;
  if (int rc = parse(argc, argv, &o)) return rc == 1 ? 0 : rc;
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/vsk-snapbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const std::string load_before = loadavg();
  std::printf("snapshot_bench: %d cores, load average %s, %d repetitions%s\n", cores,
              load_before.c_str(), o.reps, o.quick ? " (quick)" : "");
  Report report;
  std::vector<std::pair<std::string, std::vector<double>>> cdf;
  int rc = 0;
  for (bool file : {false, true}) {
    if (!o.only_disk.empty() && o.only_disk != (file ? "file" : "ram")) continue;
    for (Backing b : {Backing::memory, Backing::host, Backing::disk}) {
      if (!o.only_backing.empty() && o.only_backing != name_of(b)) continue;
      Bench bench(o, report, dir, file, b);
      const auto t = Clock::now();
      // Keeps an earlier failure in the exit status while the later benches still run.
      rc |= bench.run();
      std::fprintf(stderr, "snapshot_bench: %s/%s done in %.1f s\n", file ? "file" : "ram",
                   name_of(b), since(t));
      // Three of the six pairings get curves: ram/memory, file/memory and file/host.
      if (b == Backing::memory || (file && b == Backing::host)) {
        const std::string c = std::string(file ? "file" : "ram") + "/" + name_of(b);
        cdf.push_back({"without a session, " + c, bench.plain_latencies});
        cdf.push_back({"with a session, " + c, bench.session_latencies});
      }
    }
  }
  // R7 and R8 choose their own disks, so --only and --backing do not affect them.
  if (o.wants("R7")) session_start_cost(o, report, dir);
  if (o.wants("R8")) waiting_copies(o, report, dir);
  const std::string load_after = loadavg();
  report.print_table(stdout);
  std::printf("load average after: %s\n", load_after.c_str());
  if (!o.out.empty()) {
    std::filesystem::create_directories(o.out);
    report.write_json(o.out + "/snapshot_bench.json", cores, load_before, load_after);
    report.write_ratios(o.out + "/ratios.dat");
    write_cdf(o.out + "/cdf.dat", cdf);
  }
  std::error_code ec;
  // Passing ec keeps a failed removal from throwing, and the exit status stays that of the
  // benches.
  std::filesystem::remove_all(dir, ec);
  return rc;
}

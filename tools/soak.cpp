/*
 * Lets writers, backups and injected faults run against each other on the disk's partitions, and
 * fails if a completed backup's image is not what its partition held at the frozen moment. run()
 * builds the machine, loads the module, starts the writers, then gives each origin an agent thread
 * that repeats backups until the cycles or the time are used up. Writers draw their stamps from
 * seq_; the frozen hook saves the partition's bytes and the next number in its Origin, and
 * verify() tests the image against both. After the writers end, scribble_caught() checks the
 * checker on a damaged image.
 */
#include "soak.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <agent/backup.h>
#include <agent/control.h>
#include <agent/journal.h>
#include <agent/snapshot_copy.h>
#include <linux/kdev_t.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <machine/mem_file.h>
#include <machine/syscalls.h>
#include <sim/clock.h>
#include <sim/module.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "sector_stamp.h"

namespace vsk {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr const char* kModule = "vskdriver";

std::string part_name(int i) { return "sda" + std::to_string(i + 1); }

// A file that cannot be opened reads as empty, which verify() then finds unequal to the frozen
// bytes.
Bytes read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One origin: its file system, the image at its last frozen moment and the first sequence
// number that moment did not see.
struct Origin {
  std::string name;
  sim::FileSystem* fs = nullptr;
  std::uint64_t start = 0;  // byte offset on the disk
  std::mutex lock;
  Bytes frozen;
  // One more than the last number handed out when the partition was frozen; a stamp in the image
  // must be below it.
  std::uint64_t after_snapshot = 0;
  std::string last_good_image;  // guarded by lock
  std::uint64_t last_good_after = 0;
};

// Atomic because all agent threads, and writers through failure(), count at once.
struct Totals {
  std::atomic<std::uint64_t> cycles{0}, fulls{0}, incrementals{0}, fallbacks{0};
  std::atomic<std::uint64_t> bytes_verified{0}, records{0};
  std::atomic<std::uint64_t> stops{0}, holds{0}, refusals{0};
  std::atomic<std::uint64_t> failures{0};
};

class Soak {
 public:
  Soak(const SoakOptions& o, std::FILE* out) : o_(o), out_(out) {}
  int run();

 private:
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void failure(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int build_machine();
  void start_writers();
  void write_loop(Origin& origin, std::uint64_t first, std::uint64_t count, std::uint64_t seed);
  bool take_ticket();
  void agent_loop(int index);
  bool verify(Origin& origin, const std::string& image, const std::string& kind);
  bool scribble_caught();

  const SoakOptions& o_;
  std::FILE* out_;
  std::string dir_;
  sim::Machine machine_;
  std::vector<std::unique_ptr<Origin>> origins_;
  std::atomic<std::uint64_t> seq_{0};  // last sequence number handed to a writer
  std::atomic<bool> writing_{true};
  std::vector<std::unique_ptr<sim::TaskThread>> writers_;
  Clock::time_point deadline_;
  std::atomic<std::uint64_t> tickets_{0};
  Totals t_;
  std::mutex out_lock_;
};

void Soak::say(const char* fmt, ...) {
  if (o_.quiet) return;
  std::lock_guard g(out_lock_);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out_, fmt, ap);
  va_end(ap);
}

void Soak::failure(const char* fmt, ...) {
  // Unlike say(), this ignores o_.quiet, and its count alone is enough to make run() end with
  // failure.
  t_.failures++;
  std::lock_guard g(out_lock_);
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "vsk soak: ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

int Soak::build_machine() {
  // A MiB is 2048 sectors. With 64 MiB partitions, `part` is 131072 and the second origin starts
  // at sector 133120, byte 68157440 of the disk.
  const sector_t part = o_.part_mib * 2048;
  const sector_t sectors = 2048 + part * o_.origins;
  sim::DiskConfig disk = sim::DiskConfig::ram("sda", sectors);
  disk.dev(8, 0);
  for (int i = 0; i < o_.origins; ++i) disk.part(2048 + i * part, part);
  int err = 0;
  if (!machine_.add_disk(disk, &err)) return failure("cannot add disk sda: %s", std::strerror(-err)), 1;
  for (int i = 0; i < o_.origins; ++i) {
    auto origin = std::make_unique<Origin>();
    origin->name = part_name(i);
    origin->start = (2048 + i * part) * 512ULL;
    sim::FsConfig config(o_.block_size);
    config.dirty_expire_ms = 2000;  // kernel time, ten times faster than the host's
    config.writeback_interval_ms = 500;
    origin->fs = machine_.mount(origin->name, config, &err);
    if (!origin->fs) return failure("cannot mount %s: %s", origin->name.c_str(), std::strerror(-err)), 1;
    // A plain pointer for the hook: the unique_ptr is moved into origins_ below, but the Origin it
    // owns stays at its address.
    Origin* o = origin.get();
    const std::uint64_t bytes = part * 512ULL;
    o->fs->set_frozen_hook([this, o, bytes] {
      std::lock_guard g(o->lock);
      o->frozen.resize(bytes);
      machine_.disk("sda")->store().read(o->start, o->frozen.data(), bytes);
      // Read after the bytes: a writer takes its number before it writes, so a stamp found in
      // `frozen` is at most the counter's value here. With 500 handed out the bound becomes 501.
      o->after_snapshot = seq_.load() + 1;
    });
    origins_.push_back(std::move(origin));
  }
  say("machine: disk sda with %d partitions of %llu MiB, %u-byte blocks, %d writers each\n",
      o_.origins, static_cast<unsigned long long>(o_.part_mib), o_.block_size, o_.writers);
  return 0;
}

// Each writer rewrites random blocks of its share of the partition, every sector stamped with
// the write's sequence number.
void Soak::write_loop(Origin& origin, std::uint64_t first, std::uint64_t count,
                      std::uint64_t seed) {
  // `count` must not be 0, as it divides below.
  std::mt19937_64 rng(seed);
  const std::size_t bs = origin.fs->block_size();
  Bytes block(bs);
  std::uint64_t window = 0;
  for (std::uint64_t n = 0; writing_.load(); ++n) {
    // Mostly within a window that moves now and then, so increments stay small.
    if (n % 8192 == 0) window = rng() % count;
    // 63 of 64 writes land in a window of count / 16 blocks, the rest anywhere in the share. With
    // 8192 blocks the window spans 512; a start of 8000 plus 400 wraps to 208. max() keeps the
    // divisor at 1 or more for shares under 16 blocks.
    const std::uint64_t blk =
        first + (rng() % 64 ? (window + rng() % std::max<std::uint64_t>(1, count / 16)) % count
                            : rng() % count);
    // fetch_add gives the old value, so the first number is 1; stamped_seq() keeps 0 for a sector
    // without a valid stamp.
    const std::uint64_t seq = seq_.fetch_add(1) + 1;
    // Sectors are numbered from the start of the partition, as check_image() counts them: with
    // 4096-byte blocks, block 10 holds sectors 80 to 87.
    for (std::size_t s = 0; s < bs / kSector; ++s)
      stamp_sector(block.data() + s * kSector, blk * (bs / kSector) + s, seq);
    if (int err = origin.fs->write_block(blk, block.data())) {
      failure("writer on %s: block %llu: error %d", origin.name.c_str(),
              static_cast<unsigned long long>(blk), err);
      return;
    }
    if (n % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Soak::start_writers() {
  for (int i = 0; i < o_.origins; ++i) {
    Origin& origin = *origins_[i];
    // Each writer gets its own range, so no block has two writers; blocks left over by the
    // division are not written by any of them.
    const std::uint64_t share = origin.fs->blocks() / std::max(1, o_.writers);
    for (int w = 0; w < o_.writers; ++w) {
      task_struct* task = sim::create_process("soak-writer");
      // Gives each writer its own sequence while there are at most 16 per origin: with seed 1,
      // writer 2 of the second origin gets 1018.
      const std::uint64_t seed = o_.seed * 1000 + i * 16 + w;
      writers_.push_back(std::make_unique<sim::TaskThread>(task, [this, &origin, w, share, seed] {
        write_loop(origin, w * share, share, seed);
      }));
    }
  }
}

bool Soak::take_ticket() {
  // With a cycle count the agents share it, so ten cycles may fall unevenly on three agents.
  // Without one the clock decides, and a cycle begun before the deadline is still finished.
  if (o_.cycles) return tickets_.fetch_add(1) < o_.cycles;
  return Clock::now() < deadline_;
}

bool Soak::verify(Origin& origin, const std::string& image_path, const std::string& kind) {
  const Bytes image = read_host_file(image_path);
  Bytes want;
  std::uint64_t after = 0;
  {
    std::lock_guard g(origin.lock);
    want = origin.frozen;
    after = origin.after_snapshot;
  }
  // Byte equality comes first because it also catches a sector with an old but well-formed stamp,
  // which check_image() would accept.
  if (image != want) {
    // Which sectors differ, and whether the image holds older writes there (changes missed) or
    // something else.
    std::uint64_t sectors = 0, older = 0, first = ~0ULL;
    for (std::size_t s = 0; s < std::min(image.size(), want.size()) / kSector; ++s) {
      const unsigned char* a = image.data() + s * kSector;
      const unsigned char* b = want.data() + s * kSector;
      if (std::memcmp(a, b, kSector) == 0) continue;
      ++sectors;
      if (first == ~0ULL) first = s;
      std::string why;
      // stamped_seq() gives 0 for a blank or malformed sector, so one of those in place of a
      // stamped sector counts as older too.
      if (stamped_seq(a, s, &why) < stamped_seq(b, s, &why)) ++older;
    }
    failure("%s: %s image %s differs from the frozen moment in %llu sectors (%llu of them hold "
            "older writes), the first %llu",
            origin.name.c_str(), kind.c_str(), image_path.c_str(),
            static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(older),
            static_cast<unsigned long long>(first));
    return false;
  }
  // The second test needs no frozen copy and so would show a stamp that is misplaced or too new in
  // both.
  const ImageCheck c = check_image(image.data(), image.size(), after);
  if (!c.ok()) {
    failure("%s: image %s: %llu bad sectors, first %s", origin.name.c_str(), image_path.c_str(),
            static_cast<unsigned long long>(c.bad), c.first_problem.c_str());
    return false;
  }
  t_.bytes_verified += image.size();
  std::lock_guard g(origin.lock);
  origin.last_good_image = image_path;
  origin.last_good_after = after;
  return true;
}

// One agent process per origin: cycle after cycle, a full backup or an increment of the last
// good one, some of them stopped under the agent's feet or held open by another process.
void Soak::agent_loop(int index) {
  Origin& origin = *origins_[index];
  task_struct* agent = sim::create_process("bkp-agent");
  sim::CurrentScope as(agent);
  bkp::Control control(agent);
  if (!control.open_status().ok()) return failure("%s", control.open_status().message.c_str());
  bkp::Journal journal(agent, dir_);
  std::mt19937_64 rng(o_.seed * 7919 + index);
  std::string previous, older;  // manifests of the last good backup and the one before

  for (std::uint64_t cycle = 0; take_ticket(); ++cycle) {
    const int fault = static_cast<int>(rng() % 10);  // 0: stopped under it, 1: held open
    // Without a good predecessor the backup has to be full; otherwise about one in five is.
    const bool full = previous.empty() || rng() % 5 == 0;
    // Host milliseconds; the driver retries a busy stop for five kernel seconds (half a host
    // second here), so some holds outlast it and the stop is refused.
    const std::uint64_t hold_ms = 20 + rng() % 800;
    bkp::BackupOptions b;
    b.device = origin.name;
    const kernel_dev_t dev = machine_.dev(origin.name);
    b.major = MAJOR(dev);
    b.minor = MINOR(dev);
    b.image = dir_ + "/" + origin.name + "." + std::to_string(cycle) + ".img";
    b.backing_path = dir_ + "/" + origin.name;
    b.copy.io_size = 256 << 10;
    b.records_per_drain = 1 + static_cast<int>(rng() % 4096);
    b.format = rng() % 2 ? bkp::RecordFormat::v2 : bkp::RecordFormat::v1;
    sim::MemFile backing("backing-" + origin.name);
    b.backing_fd = sim::sys::install(backing.open());
    // The progress callback uses it, so on_snapshot has to fill it in first.
    int id = -1;
    b.on_snapshot = [&id](const bkp::StartReply& r) { id = r.id; };
    bool stopped = false;
    std::unique_ptr<sim::TaskThread> holder;
    std::uint64_t refused = 0;
    b.on_stop_refused = [&refused](int) { ++refused; };
    std::atomic<int> held{0};  // 1 once open, -1 when the open failed
    // Injects the cycle's fault from inside the copy. A stop is tried on the first progress call
    // and, if it fails, on the next ones. The reader is started once, at the call that reports all
    // data done, and the callback waits until it has the snapshot open, so that the stop that
    // follows meets an open snapshot.
    b.copy.progress = [&](const bkp::Progress& p) {
      if (fault == 0 && !stopped) {
        stopped = control.stop(id).ok();
      } else if (fault == 1 && !holder && p.done == p.total) {
        // A process that is no agent, a child of this one, holds the snapshot open for a while
        // as the agent comes to stop the session.
        holder = std::make_unique<sim::TaskThread>(
            sim::create_process("soak-reader", agent), [id, hold_ms, &held] {
              int fd = -1;
              std::uint64_t size = 0;
              // Stores -1 rather than leaving 0, or the agent would wait forever.
              if (!bkp::open_snapshot(id, &fd, &size).ok()) return held.store(-1);
              held = 1;
              std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
              sim::sys::close(fd);
            });
        while (held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (held.load() < 0) failure("%s: a child of the agent could not open vsk%d",
                                     origin.name.c_str(), id);
      }
    };

    bkp::BackupResult r;
    bkp::Status s = full ? bkp::full_backup(control, journal, b, &r)
                         : bkp::incremental_backup(control, journal, previous, b, &r);
    sim::sys::close(b.backing_fd);
    const bool holder_made = holder != nullptr;
    // Ended before `held`, which the reader's thread refers to, goes out of scope, and before the
    // search for a leftover session.
    holder.reset();
    t_.cycles++;
    t_.records += r.records_drained;
    t_.refusals += refused;
    if (holder_made) t_.holds++;
    // -1 stands for no session; a backup has to have closed its own by now, however it ended.
    int left = -1;
    control.session_of(b.major, b.minor, &left);
    if (left >= 0) failure("%s: session vsk%d left behind after cycle %llu", origin.name.c_str(),
                           left, static_cast<unsigned long long>(cycle));
    // A stop during the copy must surface as an error. The image goes, but `previous` stays, so
    // the next increment is still taken from the last good backup.
    if (stopped) {
      t_.stops++;
      if (s.ok()) failure("%s: a backup stopped under the agent answered success", origin.name.c_str());
      say("%s cycle %llu: stopped on purpose: %s\n", origin.name.c_str(),
          static_cast<unsigned long long>(cycle), s.message.c_str());
      std::filesystem::remove(b.image);
      continue;
    }
    if (!s.ok()) {
      failure("%s cycle %llu: %s", origin.name.c_str(), static_cast<unsigned long long>(cycle),
              s.message.c_str());
      continue;
    }
    if (r.manifest.kind == "full") t_.fulls++;
    else t_.incrementals++;
    if (r.fell_back_to_full) t_.fallbacks++;
    const std::string kind = r.fell_back_to_full ? "full (fallback)" : r.manifest.kind;
    if (!verify(origin, b.image, kind)) {
      previous.clear();  // a chain is not continued from an image that failed
      continue;
    }
    say("%s cycle %llu: %s%s%s, %llu KiB read, %llu records\n", origin.name.c_str(),
        static_cast<unsigned long long>(cycle), r.manifest.kind.c_str(),
        r.fell_back_to_full ? " (fell back: " : "",
        r.fell_back_to_full ? (r.fallback_reason + ")").c_str() : "",
        static_cast<unsigned long long>(r.bytes_read >> 10),
        static_cast<unsigned long long>(r.records_drained));
    // The chain needs only the last image; the one before goes, unless the scribble may want it.
    if (!older.empty()) {
      // The manifest is loaded before it is deleted because it names the image. After good cycles
      // 0, 1 and 2, the files of 0 go and those of 1 and 2 remain.
      bkp::Manifest m;
      if (bkp::load_manifest(agent, older, &m).ok()) {
        std::lock_guard g(origin.lock);
        if (m.image != origin.last_good_image) std::filesystem::remove(m.image);
      }
      std::filesystem::remove(older);
    }
    older = previous;
    previous = r.manifest_path;
  }
}

// Damages a copy of a verified image in one of three ways; the checker must notice.
bool Soak::scribble_caught() {
  // One origin is enough: the first with a verified image and two stamped sectors is damaged, in
  // memory only.
  std::mt19937_64 rng(o_.seed);
  for (auto& origin : origins_) {
    std::string path;
    std::uint64_t after = 0;
    {
      std::lock_guard g(origin->lock);
      path = origin->last_good_image;
      after = origin->last_good_after;
    }
    if (path.empty()) continue;
    Bytes image = read_host_file(path);
    std::vector<std::uint64_t> stamped;
    for (std::uint64_t s = 0; s < image.size() / kSector; ++s) {
      std::string why;
      if (stamped_seq(image.data() + s * kSector, s, &why)) stamped.push_back(s);
    }
    if (stamped.size() < 2) continue;
    const std::size_t at = rng() % stamped.size();
    const std::uint64_t victim = stamped[at];
    unsigned char* p = image.data() + victim * kSector;
    const char* how = nullptr;
    // Each way is caught by a different test. The flipped bit lies at byte 100 to 499, past the
    // 32-byte header, and breaks the checksum. The copied sector keeps a valid checksum but
    // carries another number. The third is well-formed and in place, with a sequence number equal
    // to the bound, the lowest that is too new.
    switch (rng() % 3) {
      case 0:
        p[100 + rng() % 400] ^= 0x40;
        how = "one flipped bit";
        break;
      case 1:
        std::memcpy(p, image.data() + stamped[(at + 1) % stamped.size()] * kSector, kSector);
        how = "a sector copied over another";
        break;
      default:
        stamp_sector(p, victim, after);
        how = "a sector written after the snapshot";
        break;
    }
    const ImageCheck c = check_image(image.data(), image.size(), after);
    say("scribble: %s in sector %llu of %s: %s\n", how, static_cast<unsigned long long>(victim),
        path.c_str(), c.ok() ? "NOT caught" : c.first_problem.c_str());
    // Exactly one bad sector: more would mean that an undamaged one was blamed as well.
    return !c.ok() && c.bad == 1;
  }
  failure("no verified image with stamped sectors to scribble on");
  return false;
}

int Soak::run() {
  char tmpl[] = "/tmp/vsk-soak-XXXXXX";
  if (!mkdtemp(tmpl)) return failure("cannot make a directory for the images"), 1;
  dir_ = tmpl;
  // The driver's second-long waits (a busy stop is retried every second) take a tenth of that.
  sim::clock::ScaleScope fast_clock(10);
  const auto began = Clock::now();
  deadline_ = began + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(o_.seconds));
  int rc = build_machine();
  if (!rc && sim::insmod(kModule)) rc = 1, failure("insmod %s failed", kModule);
  bool caught = false;
  if (!rc) {
    start_writers();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      // The agents are destroyed at the end of this block, while the writers are still at work.
      std::vector<std::unique_ptr<sim::TaskThread>> agents;
      for (int i = 0; i < o_.origins; ++i)
        agents.push_back(std::make_unique<sim::TaskThread>(sim::create_process("soak"),
                                                           [this, i] { agent_loop(i); }));
    }
    // The flag is cleared before the threads are destroyed: write_loop() leaves its loop only on
    // it or on a write error.
    writing_ = false;
    writers_.clear();
    caught = scribble_caught();
    if (int err = sim::rmmod(kModule)) failure("rmmod %s: %s", kModule, std::strerror(-err));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  // A run without a single cycle or without a caught scribble has proved nothing, so it does not
  // pass.
  const bool ok = !rc && caught && t_.failures == 0 && t_.cycles > 0;
  std::fprintf(out_,
               "soak: %llu cycles on %d origins (%llu full, %llu incremental, %llu fell back to "
               "full), %.1f MiB verified, %llu change records, %llu faults (%llu stops, %llu "
               "snapshots held open, %llu stops refused), %llu failures, %.1f s\n",
               static_cast<unsigned long long>(t_.cycles.load()), o_.origins,
               static_cast<unsigned long long>(t_.fulls.load()),
               static_cast<unsigned long long>(t_.incrementals.load()),
               static_cast<unsigned long long>(t_.fallbacks.load()),
               t_.bytes_verified.load() / 1048576.0,
               static_cast<unsigned long long>(t_.records.load()),
               static_cast<unsigned long long>(t_.stops.load() + t_.holds.load()),
               static_cast<unsigned long long>(t_.stops.load()),
               static_cast<unsigned long long>(t_.holds.load()),
               static_cast<unsigned long long>(t_.refusals.load()),
               static_cast<unsigned long long>(t_.failures.load()), secs);
  std::fprintf(out_, "%s\n", ok ? "soak: all images verified, the planted damage caught"
                                : "soak: FAILED");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  return ok ? 0 : 1;
}

}  // namespace

int run_soak(const SoakOptions& options, std::FILE* out) {
  Soak soak(options, out);
  return soak.run();
}

}  // namespace vsk

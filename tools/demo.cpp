/*
 * Runs a full and then an incremental backup of a simulated disk while writer tasks keep changing
 * it, and checks each image against the origin. Demo::run() builds the machine, loads the driver,
 * starts the writers and calls backup() for each round. A hook set in build_machine() copies the
 * origin into frozen_ while it is frozen, and backup() compares the image with that copy. The
 * result is 0 only if both rounds verify and the driver unloads.
 */
#include "demo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <agent/backup.h>
#include <agent/control.h>
#include <agent/journal.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <machine/mem_file.h>
#include <machine/syscalls.h>
#include <sim/log.h>
#include <sim/module.h>
#include <sim/task.h>

#include "demo_ext4.h"
#include "progress_bar.h"

namespace vsk {
namespace {

constexpr const char* kModule = "vskdriver";
constexpr const char* kOrigin = "sda1";

// A file that cannot be opened gives an empty vector, which backup() then reports as an image of
// the wrong size.
std::vector<unsigned char> read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// What one backup round did and whether its image matched the frozen moment.
struct Round {
  std::string name;
  bkp::BackupResult result;
  bkp::Status status;
  bool verified = false;
  std::uint64_t mismatched_bytes = 0;
  std::uint64_t backing_bytes = 0;
  std::uint64_t backing_blocks = 0;  // on the origin, left out of the comparison
};

// Holds the state of one demo run. backup() relies on what run() has set up before it: the mounted
// file system, the control and journal objects, and the current task.
class Demo {
 public:
  Demo(const DemoOptions& o, std::FILE* out) : o_(o), out_(out), rng_(o.seed) {}

  int run();

 private:
  // Prints the reason and returns 1, so that a caller can write return fail(...) from a function
  // that gives an exit code.
  int fail(const std::string& what) {
    std::fprintf(stderr, "vsk demo: %s\n", what.c_str());
    return 1;
  }
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int build_machine();
  sim::FileSystem* mount_origin(sector_t sectors, int* err);
  void start_writers();
  Round backup(const std::string& name, const std::string& previous_manifest);
  void print_round(const Round& r);
  void print_json(const std::vector<Round>& rounds, bool ok);

  // A reference and not a copy, so the options must outlive the Demo.
  const DemoOptions& o_;
  std::FILE* out_;
  std::mt19937_64 rng_;
  std::string dir_;
  // Declared before control_ and journal_, so it is destroyed after them.
  sim::Machine machine_;
  sim::FileSystem* fs_ = nullptr;
  std::uint64_t part_start_ = 0, part_bytes_ = 0;
  std::vector<unsigned char> frozen_;  // the origin at the last snapshot's frozen moment
  std::vector<bool> backing_blocks_;   // origin blocks that ever held a backing file
  task_struct* agent_ = nullptr;
  std::unique_ptr<bkp::Control> control_;
  std::unique_ptr<bkp::Journal> journal_;
};

void Demo::say(const char* fmt, ...) {
  // With JSON output the text is dropped, so that out_ receives just the one JSON object.
  if (o_.json) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out_, fmt, ap);
  va_end(ap);
}

// The file system the backups are taken under.
sim::FileSystem* Demo::mount_origin(sector_t sectors, int* err) {
  // Write-back within a backup's time, so that origin writes meet the snapshot while it is read.
  sim::FsConfig fs_config(o_.block_size);
  fs_config.dirty_expire_ms = 200;
  fs_config.writeback_interval_ms = 50;
  // For a partition of 65536 sectors and 4096-byte blocks this is 65536 * 512 / 4096 / 2 = 4096,
  // so files start at the middle of its 8192 blocks.
  fs_config.first_file_block = sectors * 512 / o_.block_size / 2;  // raw blocks below, files above
  return machine_.mount(kOrigin, fs_config, err);
}

int Demo::build_machine() {
  // One MiB is 2048 sectors. A 64 MiB disk has 131072; after the first 2048 are set aside, each
  // partition gets 64512. The disk must be larger than 1 MiB for half to be above zero.
  const sector_t sectors = o_.disk_mib * 2048;
  const sector_t half = (sectors - 2048) / 2;
  auto config = o_.disk == "file" ? sim::DiskConfig::file("sda", sectors)
                                  : sim::DiskConfig::ram("sda", sectors);
  config.dev(8, 0).part(2048, half).part(2048 + half, sectors - 2048 - half);
  int err = 0;
  if (!machine_.add_disk(config, &err))
    return fail("cannot add disk sda: " + std::string(std::strerror(-err)));
  fs_ = mount_origin(half, &err);
  if (!fs_) return fail("cannot mount sda1: " + std::string(std::strerror(-err)));
  // The partition's place in bytes, used below to read it from the store of the whole disk.
  part_start_ = 2048 * 512ULL;
  part_bytes_ = half * 512ULL;
  // The image every snapshot must show: the origin's bytes while it is frozen.
  fs_->set_frozen_hook([this] {
    // Each snapshot overwrites this copy, so an image has to be compared before the next backup
    // starts.
    frozen_.resize(part_bytes_);
    // Reads the store underneath the disk, without going through the snapshot, so the copy does
    // not depend on the driver that is being checked.
    machine_.disk("sda")->store().read(part_start_, frozen_.data(), frozen_.size());
  });
  say("machine: %s disk sda of %llu MiB, sda1 at sector 2048 with a %u-byte-block file system\n",
      o_.disk.c_str(), static_cast<unsigned long long>(o_.disk_mib), o_.block_size);
  return 0;
}

// Half the writers rewrite ranges of raw file-system blocks, the other half whole files (every
// other one with O_DIRECT), pass after pass.
void Demo::start_writers() {
  const std::uint64_t raw = fs_->config().first_file_block;
  // With 4096 raw blocks and 4 writers each range is 4096 / 8 = 512 blocks. The inner max avoids a
  // division by zero when there are no writers, the outer one keeps a range from being empty.
  const std::uint64_t span = std::max<std::uint64_t>(1, raw / (2 * std::max(1, o_.writers)));
  int files = 0;
  for (int i = 0; i < o_.writers; ++i) {
    // The random start is below raw - span, so a range ends before the first file block. Ranges of
    // different writers may overlap. raw must be greater than span, or the modulo would be by
    // zero.
    sim::WriterConfig w(rng_() % (raw - span), span);
    // Odd writers work on files: of four, 0 and 2 write raw blocks, 1 writes data1 through the
    // page cache and 3 writes data3 with O_DIRECT.
    if (i % 2) {
      w = sim::WriterConfig(0, span);
      w.in_file(sim::Machine::mount_point(kOrigin) + "/data" + std::to_string(i), files++ % 2);
    }
    machine_.start_writer(*fs_, w);
  }
  say("writers: %d tasks (%d on files) writing %llu blocks each, pass after pass\n", o_.writers,
      files, static_cast<unsigned long long>(span));
}

// Takes one backup and checks its image. An empty previous_manifest asks for a full backup,
// otherwise the new one builds on the backup that manifest describes. Backing storage is measured
// and, for memory and origin, released before the status is looked at, so a failed round passes
// through that cleanup too.
Round Demo::backup(const std::string& name, const std::string& previous_manifest) {
  Round r;
  r.name = name;
  bkp::BackupOptions b;
  b.device = kOrigin;
  const kernel_dev_t dev = machine_.dev(kOrigin);
  b.major = MAJOR(dev);
  b.minor = MINOR(dev);
  b.image = dir_ + "/sda1." + name + ".img";
  std::unique_ptr<sim::MemFile> memory_file;
  int memory_fd = -1;
  if (o_.backing == "memory") {
    memory_file = std::make_unique<sim::MemFile>("backing-" + name);
    // The backup is given this descriptor, so it stays open until the backup has returned and is
    // closed further down.
    memory_fd = sim::sys::install(memory_file->open());
    b.backing_fd = memory_fd;
    b.backing_path = dir_ + "/sda1";
  } else if (o_.backing == "origin") {
    // On the snapshotted file system itself: the worker's own writes pass straight to the disk,
    // so it must not go through the page cache, whose write-back would be copied in turn.
    b.backing_path = sim::Machine::mount_point(kOrigin) + "/backing";
    b.backing_direct = true;
  } else {
    b.backing_path = dir_ + "/sda1";
  }
  // The writers' next write-back lands under the snapshot, however fast it is read, so that
  // blocks are copied aside while it stands.
  b.on_snapshot = [this](const bkp::StartReply&) { fs_->sync(); };
  ProgressBar bar(out_, name, !o_.quiet && !o_.json && isatty(fileno(out_)));
  b.copy.progress = [&bar](const bkp::Progress& p) { bar.update(p); };
  r.status = previous_manifest.empty()
                 ? bkp::full_backup(*control_, *journal_, b, &r.result)
                 : bkp::incremental_backup(*control_, *journal_, previous_manifest, b, &r.result);
  bar.done();
  // Blocks a backing file took on the origin were free at the frozen moment; the worker wrote
  // them past copy-on-write and unrecorded, so an image (and every later increment) may hold a
  // backing file's bytes there.
  std::vector<bool>& skip = backing_blocks_;
  // Marks from earlier rounds are kept and only new entries start as false, because an increment
  // begins as a copy of the previous image and may carry the same bytes.
  skip.resize(fs_->blocks(), false);
  if (memory_file) {
    r.backing_bytes = memory_file->size();
    sim::sys::close(memory_fd);
  } else if (o_.backing == "origin") {
    // The session number is part of the backing file's name: session 3 gives backing.cow_vsk3.
    const std::string name = "backing.cow_vsk" + std::to_string(r.result.manifest.session_id);
    // The blocks are collected before the unlink below, after which the file could no longer be
    // asked for them. Holes have no block on the disk and are passed over.
    for (std::uint64_t blk : fs_->file_blocks(name))
      if (blk != sim::FileSystem::kHole && blk < skip.size()) skip[blk] = true, ++r.backing_blocks;
    r.backing_bytes = r.backing_blocks * fs_->block_size();
    sim::sys::unlink((sim::Machine::mount_point(kOrigin) + "/" + name).c_str());
  } else if (r.status.ok()) {
    std::error_code ec;
    r.backing_bytes = std::filesystem::file_size(r.result.backing_file, ec);
    std::filesystem::remove(r.result.backing_file, ec);
  }
  if (!r.status.ok()) return r;
  const auto image = read_host_file(b.image);
  // The sizes are compared separately because the loop below stops at the shorter of the two and
  // would not notice a cut image.
  r.verified = image.size() == frozen_.size();
  const std::size_t bs = fs_->block_size();
  // Each byte is mapped to its block, so with 4096-byte blocks byte 10000 belongs to block 2. A
  // difference inside a marked block is not counted.
  for (std::size_t i = 0; i < std::min(image.size(), frozen_.size()); ++i)
    if (image[i] != frozen_[i] && !(i / bs < skip.size() && skip[i / bs])) ++r.mismatched_bytes;
  r.verified = r.verified && r.mismatched_bytes == 0;
  return r;
}

void Demo::print_round(const Round& r) {
  if (!r.status.ok()) {
    say("%s backup failed: %s\n", r.name.c_str(), r.status.message.c_str());
    return;
  }
  const bkp::Manifest& m = r.result.manifest;
  // The nanoseconds are padded to nine digits so they read as a decimal fraction: 5000000 ns
  // prints as 0.005000000 s.
  say("%s backup: session vsk%d, snapshot at %llu, frozen for %llu.%09llu s\n", r.name.c_str(),
      m.session_id, static_cast<unsigned long long>(m.snapshot_time),
      static_cast<unsigned long long>(m.sec_froze), static_cast<unsigned long long>(m.nsec_froze));
  if (r.result.fell_back_to_full)
    say("  fell back to a full backup: %s\n", r.result.fallback_reason.c_str());
  say("  change records drained: %llu\n", static_cast<unsigned long long>(r.result.records_drained));
  if (m.kind == "incremental")
    say("  changed sectors copied: %llu\n", static_cast<unsigned long long>(m.changed_sectors));
  // The rate below is printed as 0 when no read time was measured, which avoids a division by
  // zero.
  const double mib = r.result.bytes_read / 1048576.0;
  say("  read %.1f MiB from the snapshot in %.3f s (%.1f MiB/s); %.1f KiB copied aside\n", mib,
      r.result.read_seconds, r.result.read_seconds > 0 ? mib / r.result.read_seconds : 0.0,
      r.backing_bytes / 1024.0);
  if (r.backing_blocks)
    say("  %llu blocks of the origin hold the backing file, left out of the comparison\n",
        static_cast<unsigned long long>(r.backing_blocks));
  say("  image %s: %s\n", m.image.c_str(),
      r.verified ? "verified, equal to the origin at the frozen moment"
                 : ("MISMATCH in " + std::to_string(r.mismatched_bytes) + " bytes").c_str());
}

void Demo::print_json(const std::vector<Round>& rounds, bool ok) {
  // Strings are written as they stand, without escaping, so the option values and names must not
  // hold quotes or backslashes.
  std::fprintf(out_, "{\"ok\": %s, \"disk\": \"%s\", \"block_size\": %u, \"writers\": %d, "
               "\"backing\": \"%s\", \"rounds\": [", ok ? "true" : "false", o_.disk.c_str(),
               o_.block_size, o_.writers, o_.backing.c_str());
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    const bkp::Manifest& m = r.result.manifest;
    // Every round is listed, a failed one with "ok" and "verified" false. froze_ns joins the two
    // parts of the frozen time: 1 s and 500 ns give 1000000500.
    std::fprintf(out_,
                 "%s{\"name\": \"%s\", \"ok\": %s, \"kind\": \"%s\", \"session\": %d, "
                 "\"bytes_read\": %llu, \"read_seconds\": %.6f, \"records_drained\": %llu, "
                 "\"changed_sectors\": %llu, "
                 "\"backing_bytes\": %llu, \"froze_ns\": %llu, \"verified\": %s}",
                 i ? ", " : "", r.name.c_str(), r.status.ok() ? "true" : "false", m.kind.c_str(),
                 m.session_id, static_cast<unsigned long long>(r.result.bytes_read),
                 r.result.read_seconds, static_cast<unsigned long long>(r.result.records_drained),
                 static_cast<unsigned long long>(m.changed_sectors),
                 static_cast<unsigned long long>(r.backing_bytes),
                 static_cast<unsigned long long>(m.sec_froze * 1000000000ULL + m.nsec_froze),
                 r.verified ? "true" : "false");
  }
  std::fprintf(out_, "]}\n");
}

int Demo::run() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/vsk-demo-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("cannot make a directory for the images");
  dir_ = tmpl;
  if (int rc = build_machine()) return rc;
  if (int err = sim::insmod(kModule)) return fail("insmod vskdriver: " + std::string(std::strerror(-err)));
  say("module %s loaded\n", kModule);

  std::vector<Round> rounds;
  {
    agent_ = sim::create_process("bkp-agent");
    // The agent's task is the current one until the end of this block, so the control calls and
    // both backups run as that process. Loading and unloading the module happen outside it.
    sim::CurrentScope as(agent_);
    control_ = std::make_unique<bkp::Control>(agent_);
    if (!control_->open_status().ok()) return fail(control_->open_status().message);
    unsigned long long v[4];
    if (bkp::Status s = control_->version(v); s.ok())
      say("vskdriver version %llu.%llu.%llu build %llu\n", v[0], v[1], v[2], v[3]);
    journal_ = std::make_unique<bkp::Journal>(agent_, dir_);

    start_writers();
    const auto pause = std::chrono::duration<double>(o_.write_seconds);
    // The pauses give the writers time to change the origin, here before the full backup and later
    // so that the increment has something to copy.
    std::this_thread::sleep_for(pause);
    rounds.push_back(backup("full", ""));
    print_round(rounds.back());
    if (rounds.back().status.ok()) {
      std::this_thread::sleep_for(pause);
      // The manifest path refers into rounds, which is fine because backup() has returned before
      // push_back can move the elements.
      rounds.push_back(backup("incremental", rounds.back().result.manifest_path));
      print_round(rounds.back());
    }
    // The writers run through both backups and stop only now, before the control object is
    // released and the module unloaded.
    machine_.stop_writers();
    control_.reset();
  }
  // Success needs two rounds, each finished and verified. After a failed full backup there is only
  // one, as there is no manifest to build on.
  bool ok = !rounds.empty();
  for (const Round& r : rounds) ok = ok && r.status.ok() && r.verified;
  ok = ok && rounds.size() == 2;

  // A failed unload makes the demo fail but does not return, so the results are still printed.
  // Here fail() is called just for its message.
  if (int err = sim::rmmod(kModule)) {
    ok = false;
    fail("rmmod vskdriver: " + std::string(std::strerror(-err)));
  } else {
    say("module %s unloaded\n", kModule);
  }
  if (o_.json) print_json(rounds, ok);
  if (!o_.quiet && !o_.json) {
    say("driver log:\n");
    // Searching backwards from position 0 can match only at the start of the line, so this keeps
    // the lines that begin with the driver's prefix.
    for (const auto& line : sim::log::texts())
      if (line.rfind("vsk: ", 0) == 0) say("  %s", line.c_str());
  }
  say("%s\n", ok ? "demo: both backups verified" : "demo: FAILED");
  // The images and manifests are deleted with the directory, even after a failed comparison,
  // unless the keep option is set.
  if (!o_.keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  return ok ? 0 : 1;
}

}  // namespace

// The ext4 variant is a separate demo; any other value of fs runs the simulated one here. The
// options have to stay alive until run() returns, as Demo only refers to them.
int run_demo(const DemoOptions& options, std::FILE* out) {
  if (options.fs == "ext4") return run_ext4_demo(options, out);
  Demo demo(options, out);
  return demo.run();
}

}  // namespace vsk

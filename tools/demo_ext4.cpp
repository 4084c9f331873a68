/*
 * Runs two backups of a live ext4 partition and judges each image against what the writer tasks
 * had finished when its snapshot was taken. run() builds the machine, loads the module and starts
 * the writers before any backup, since the frozen hook set at mount reads the writers' list. At
 * each frozen moment that hook refills expected_ under expected_lock_, and backup() compares the
 * finished image with it under the same lock. The manifest path of the first backup makes the
 * second an increment. Images, manifests and backing files share one temporary directory, dir_.
 */
#include "demo_ext4.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <agent/backup.h>
#include <agent/control.h>
#include <agent/journal.h>
#include <linux/kdev_t.h>
#include <machine/ext4_image.h>
#include <machine/machine.h>
#include <sim/log.h>
#include <sim/module.h>
#include <sim/task.h>

#include "progress_bar.h"

namespace vsk {
namespace {

constexpr const char* kModule = "vskdriver";
constexpr const char* kOrigin = "sda1";

class Ext4Demo {
 public:
  Ext4Demo(const DemoOptions& o, std::FILE* out) : o_(o), out_(out) {}
  int run();

 private:
  int fail(const std::string& what) {
    std::fprintf(stderr, "vsk demo: %s\n", what.c_str());
    return 1;
  }
  int build_machine();
  bool backup(bkp::Control& control, bkp::Journal& journal, const char* name,
              const std::string& previous, std::string* manifest);

  const DemoOptions& o_;
  std::FILE* out_;
  std::string dir_;
  sim::Machine machine_;
  sim::Ext4Fs* fs_ = nullptr;
  std::vector<sim::FileWriterTask*> writers_;
  std::mutex expected_lock_;
  sim::Ext4Files expected_;  // the writers' completed files at the last frozen moment
};

int Ext4Demo::build_machine() {
  // Half the disk size goes to ext4, with whole MiB halved in integers: 64 gives 32 MiB, and so
  // does 65. That is 65536 sectors, and the disk below gets 2048 more on either side, 69632 in
  // all.
  const std::uint64_t fs_bytes = o_.disk_mib / 2 * (1ULL << 20);
  const std::string image = dir_ + "/mkfs.img";
  std::string log;
  if (sim::make_ext4_image(image, fs_bytes, o_.block_size == 4096 ? 4096 : 1024, &log) != 0)
    return fail("mkfs.ext4 failed: " + log);
  const sector_t sectors = fs_bytes / 512;
  sim::DiskConfig config(std::string("sda"),
                         o_.disk == "file" ? sim::DiskConfig::Kind::file : sim::DiskConfig::Kind::ram,
                         2048 + sectors + 2048);
  config.dev(8, 0).part(2048, sectors);
  int err = 0;
  if (!machine_.add_disk(config, &err)) return fail("cannot add disk sda");
  if ((err = sim::load_image(machine_.dev(kOrigin), image)))
    return fail("cannot load the ext4 image: " + std::string(std::strerror(-err)));
  // The disk holds the contents now, so the image need not take up room next to the backups.
  std::filesystem::remove(image);
  // Write-back within a backup's time, so that origin writes meet the snapshot while it is read.
  sim::Ext4Options options;
  options.dirty_expire_ms = 100;
  options.writeback_interval_ms = 50;
  fs_ = machine_.mount_ext4(kOrigin, options, &err);
  if (!fs_) return fail("cannot mount ext4 on sda1: " + std::string(std::strerror(-err)));
  // The hook looks writers_ up when it runs, not here, where the list is still empty. It starts
  // from an empty set each time, so that files of the first backup's moment do not leak into the
  // second's check.
  fs_->set_frozen_hook([this] {
    std::lock_guard<std::mutex> lock(expected_lock_);
    expected_ = sim::Ext4Files();
    for (auto* w : writers_) expected_.add(w->completed());
  });
  std::fprintf(out_, "machine: %s disk sda, sda1 holds ext4 made by mkfs.ext4 (%llu MiB, %u-byte "
               "blocks)\n", o_.disk.c_str(), static_cast<unsigned long long>(fs_bytes >> 20),
               fs_->block_size());
  return 0;
}

bool Ext4Demo::backup(bkp::Control& control, bkp::Journal& journal, const char* name,
                      const std::string& previous, std::string* manifest) {
  bkp::BackupOptions b;
  b.device = kOrigin;
  b.major = MAJOR(machine_.dev(kOrigin));
  b.minor = MINOR(machine_.dev(kOrigin));
  b.image = dir_ + "/sda1." + name + ".img";
  b.backing_path = dir_ + "/sda1";
  // The writers' next write-back lands under the snapshot, however fast it is read, so that
  // blocks are copied aside while it stands.
  b.on_snapshot = [this](const bkp::StartReply&) { fs_->sync(); };
  // Lives through the whole backup because the progress callback holds a reference to it; done()
  // then ends its line before any result is printed.
  ProgressBar bar(out_, name, !o_.quiet && isatty(fileno(out_)));
  b.copy.progress = [&bar](const bkp::Progress& p) { bar.update(p); };
  bkp::BackupResult r;
  // An empty `previous` asks for a full backup. *manifest is written only once a backup succeeds,
  // so when the first one fails the second call gets an empty path and takes a full backup too.
  bkp::Status s = previous.empty() ? bkp::full_backup(control, journal, b, &r)
                                   : bkp::incremental_backup(control, journal, previous, b, &r);
  bar.done();
  if (!s.ok()) {
    std::fprintf(out_, "%s backup failed: %s\n", name, s.message.c_str());
    return false;
  }
  std::error_code ec;
  const std::uint64_t backing_bytes = std::filesystem::file_size(r.backing_file, ec);
  std::filesystem::remove(r.backing_file, ec);
  *manifest = r.manifest_path;
  sim::ImageVerdict v;
  {
    std::lock_guard<std::mutex> lock(expected_lock_);
    v = sim::check_image(b.image, expected_);
  }
  const bkp::Manifest& m = r.manifest;
  const double mib = r.bytes_read / 1048576.0;
  std::fprintf(out_, "%s backup: session vsk%d (%s), frozen for %llu.%09llu s\n", name,
               m.session_id, m.kind.c_str(), static_cast<unsigned long long>(m.sec_froze),
               static_cast<unsigned long long>(m.nsec_froze));
  if (r.fell_back_to_full) std::fprintf(out_, "  fell back to full: %s\n", r.fallback_reason.c_str());
  std::fprintf(out_, "  change records drained: %llu; changed sectors copied: %llu\n",
               static_cast<unsigned long long>(r.records_drained),
               static_cast<unsigned long long>(m.changed_sectors));
  std::fprintf(out_, "  read %.1f MiB from the snapshot in %.3f s (%.1f MiB/s); %.1f KiB copied "
               "aside\n", mib, r.read_seconds, r.read_seconds > 0 ? mib / r.read_seconds : 0.0,
               backing_bytes / 1024.0);
  std::fprintf(out_, "  image %s: %s\n", b.image.c_str(), v.summary().c_str());
  return v.clean();
}

int Ext4Demo::run() {
  char tmpl[] = "/tmp/vsk-demo-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("cannot make a directory for the images");
  dir_ = tmpl;
  if (int rc = build_machine()) return rc;
  if (int err = sim::insmod(kModule)) return fail("insmod: " + std::string(std::strerror(-err)));
  // At least one writer runs even for --writers 0, and each gets its own seed: seed 1 with two
  // writers gives 1 and 2.
  for (int i = 0; i < std::max(1, o_.writers); ++i) {
    sim::FileWriterConfig w;
    w.seed = o_.seed + i;
    writers_.push_back(&machine_.start_file_writer(*fs_, w));
  }
  std::fprintf(out_, "writers: %zu tasks doing file operations (create, write, truncate, rename, "
               "unlink, mkdir)\n", writers_.size());
  bool ok = false;
  {
    // Control and Journal work as the agent process only inside this block; both are destroyed at
    // its end, before the writers stop and the module is unloaded.
    task_struct* agent = sim::create_process("bkp-agent");
    sim::CurrentScope as(agent);
    bkp::Control control(agent);
    if (!control.open_status().ok()) return fail(control.open_status().message);
    bkp::Journal journal(agent, dir_);
    const auto pause = std::chrono::duration<double>(o_.write_seconds);
    std::this_thread::sleep_for(pause);
    std::string full, incr;
    ok = backup(control, journal, "full", "", &full);
    std::this_thread::sleep_for(pause);
    // backup() stands on the left of && so that the second backup runs even when the first one
    // failed.
    ok = backup(control, journal, "incremental", full, &incr) && ok;
  }
  machine_.stop_writers();
  // A module that will not unload fails the demo, but the log and the verdict are still printed.
  if (int err = sim::rmmod(kModule)) {
    ok = false;
    fail("rmmod: " + std::string(std::strerror(-err)));
  }
  if (!o_.quiet) {
    std::fprintf(out_, "driver log:\n");
    for (const auto& line : sim::log::texts())
      if (line.rfind("vsk: ", 0) == 0) std::fprintf(out_, "  %s", line.c_str());
  }
  std::fprintf(out_, "%s\n", ok ? "demo: both backups verified" : "demo: FAILED");
  if (!o_.keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  return ok ? 0 : 1;
}

}  // namespace

int run_ext4_demo(const DemoOptions& options, std::FILE* out) {
  Ext4Demo demo(options, out);
  return demo.run();
}

}  // namespace vsk

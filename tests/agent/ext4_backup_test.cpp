// Backups of a live ext4 origin, judged as users judge them: each image passes `e2fsck -fn` and
// holds every file its writers had completed at the snapshot's frozen moment.
#include <gtest/gtest.h>

#include <filesystem>

#include <linux/kdev_t.h>
#include <machine/ext4_image.h>
#include <machine/machine.h>
#include <sim/module.h>
#include <sim/task.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <agent/backup.h>
#include <agent/control.h>
#include <agent/journal.h>

#include "machine/ext4_fixture.h"
#include "support/eventually.h"

namespace {

struct Ext4Case {
  sim::DiskConfig::Kind kind;
  unsigned block_size;
};

class Ext4Backup : public testing::TestWithParam<Ext4Case> {};

TEST_P(Ext4Backup, FullAndIncrementalImagesAreCleanAndHoldEveryCompletedFile) {
  testutil::ImageDir dir;
  sim::Machine m;
  testutil::Ext4Disk d;
  d.kind = GetParam().kind;
  d.block_size = GetParam().block_size;
  // Write-back within a backup's time, so that origin writes meet the snapshot while it is read.
  sim::Ext4Options options;
  options.dirty_expire_ms = 50;
  options.writeback_interval_ms = 20;
  sim::Ext4Fs* fs = testutil::mount_fresh_ext4(m, dir, d, options);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(sim::insmod("vskdriver"), 0);

  std::vector<sim::FileWriterTask*> writers;
  for (std::uint64_t seed : {11u, 12u}) {
    sim::FileWriterConfig w;
    w.seed = seed;
    writers.push_back(&m.start_file_writer(*fs, w));
  }
  // What every image must hold: the writers' completed files at its frozen moment.
  std::mutex expected_lock;
  sim::Ext4Files expected;
  fs->set_frozen_hook([&] {
    std::lock_guard<std::mutex> lock(expected_lock);
    expected = sim::Ext4Files();
    for (auto* w : writers) expected.add(w->completed());
  });

  task_struct* agent = sim::create_process("bkp-agent");
  {
    sim::CurrentScope as(agent);
    bkp::Control control(agent);
    ASSERT_TRUE(control.open_status().ok()) << control.open_status().message;
    bkp::Journal journal(agent, dir.file(""));
    bkp::BackupOptions o;
    o.device = "sda1";
    o.major = MAJOR(m.dev("sda1"));
    o.minor = MINOR(m.dev("sda1"));
    o.backing_path = dir.file("backing");
    // Later file writes reach the origin under each snapshot, however fast it is read: blocks
    // are copied aside and read back from the backing file.
    o.on_snapshot = [&](const bkp::StartReply&) {
      const std::uint64_t before = writers[0]->ops();
      ASSERT_TRUE(testutil::eventually([&] { return writers[0]->ops() > before; }));
      ASSERT_EQ(fs->sync(), 0);
    };

    auto check = [&](const bkp::BackupResult& r) {
      std::lock_guard<std::mutex> lock(expected_lock);
      sim::ImageVerdict v = sim::check_image(r.manifest.image, expected);
      EXPECT_TRUE(v.clean()) << v.summary();
      std::error_code err;
      EXPECT_GT(std::filesystem::file_size(r.backing_file, err), 0u)
          << "nothing was copied aside to " << r.backing_file << ": " << err.message();
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    o.image = dir.file("full.img");
    bkp::BackupResult full;
    bkp::Status s = bkp::full_backup(control, journal, o, &full);
    ASSERT_TRUE(s.ok()) << s.message;
    check(full);

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    o.image = dir.file("incr.img");
    bkp::BackupResult incr;
    s = bkp::incremental_backup(control, journal, full.manifest_path, o, &incr);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_FALSE(incr.fell_back_to_full) << incr.fallback_reason;
    EXPECT_EQ(incr.manifest.kind, "incremental");
    check(incr);
  }
  m.stop_writers();
  for (auto* w : writers) EXPECT_EQ(w->error(), 0);
  EXPECT_EQ(sim::rmmod("vskdriver"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, Ext4Backup,
    testing::Values(Ext4Case{sim::DiskConfig::Kind::ram, 4096},
                    Ext4Case{sim::DiskConfig::Kind::ram, 1024},
                    Ext4Case{sim::DiskConfig::Kind::file, 4096},
                    Ext4Case{sim::DiskConfig::Kind::file, 1024}),
    [](const auto& info) {
      return std::string(info.param.kind == sim::DiskConfig::Kind::ram ? "Ram" : "File") +
             std::to_string(info.param.block_size);
    });

}  // namespace

// The agent's main job on a live machine: full and incremental backups taken while writers
// write, each compared byte for byte with the origin at its snapshot's frozen moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "agent/backup_fixture.h"
#include "support/eventually.h"

namespace agentscenario {
namespace {

class LiveBackup : public BackupScenario, public testing::WithParamInterface<MachineKind> {
 public:
  void SetUp() override { build(GetParam()); }
};

// Sectors that differ between two images.
std::vector<std::uint64_t> differing_sectors(const Bytes& a, const Bytes& b) {
  std::vector<std::uint64_t> out;
  for (std::size_t s = 0; s * 512 < a.size(); ++s)
    if (!std::equal(a.begin() + s * 512, a.begin() + (s + 1) * 512, b.begin() + s * 512))
      out.push_back(s);
  return out;
}

bool covered(const std::vector<bkp::SectorRange>& ranges, std::uint64_t sector) {
  for (const bkp::SectorRange& r : ranges)
    if (sector >= r.start && sector < r.start + r.count) return true;
  return false;
}

TEST_P(LiveBackup, FullAndIncrementalUnderWritersEqualTheirFrozenImages) {
  start_writers("sda1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Later writes reach the origin under the snapshot, however fast the read: blocks are copied
  // aside and read back from the backing file.
  bkp::BackupOptions o = options("sda1", "full");
  o.on_snapshot = [this](const bkp::StartReply&) {
    sim::WriterTask* w = writers_of("sda1")[0];
    const std::uint64_t before = w->writes();
    ASSERT_TRUE(testutil::eventually([&] { return w->writes() > before; }));
    ASSERT_EQ(machine_->fs("sda1")->sync(), 0);
  };
  sim::MemFile backing("backing-sda1");
  bkp::BackupResult full;
  bkp::Status s = backup(*control_, *journal_, o, "", &full, &backing);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_GT(backing.size(), 0) << "nothing was copied aside";
  const Bytes first = frozen("sda1");
  EXPECT_EQ(full.manifest.kind, "full");
  EXPECT_EQ(full.manifest.block_size, GetParam().block_size);
  EXPECT_EQ(full.bytes_read, kPartSectors * 512);
  EXPECT_EQ(mismatches("sda1", full.manifest.image), 0u);

  write_once("sda1", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  bkp::BackupResult inc;
  s = backup("sda1", "inc", full.manifest_path, &inc);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_FALSE(inc.fell_back_to_full) << inc.fallback_reason;
  EXPECT_EQ(inc.manifest.kind, "incremental");
  EXPECT_EQ(inc.manifest.parent, full.manifest_path);
  EXPECT_EQ(mismatches("sda1", inc.manifest.image), 0u) << "previous image + increment";
  EXPECT_GT(inc.records_drained, 0u);
  EXPECT_LT(inc.bytes_read, kPartSectors * 512) << "only the changed sectors were read";

  // Every sector written between the two frozen moments is in the changed set.
  const std::vector<std::uint64_t> written = differing_sectors(first, frozen("sda1"));
  EXPECT_FALSE(written.empty());
  for (std::uint64_t sector : written) ASSERT_TRUE(covered(inc.changed, sector)) << sector;

  // A second increment continues the chain from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bkp::BackupResult inc2;
  s = backup("sda1", "inc2", inc.manifest_path, &inc2);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_FALSE(inc2.fell_back_to_full) << inc2.fallback_reason;
  EXPECT_EQ(inc2.manifest.sequence, 2u);
  EXPECT_EQ(mismatches("sda1", inc2.manifest.image), 0u);
  EXPECT_EQ(sessions(), 0);
}

std::string kind_name(const testing::TestParamInfo<MachineKind>& info) {
  return std::string(info.param.file_disk ? "FileDisk" : "RamDisk") +
         std::to_string(info.param.block_size);
}

INSTANTIATE_TEST_SUITE_P(Machines, LiveBackup,
                         testing::Values(MachineKind{false, 1024}, MachineKind{false, 4096},
                                         MachineKind{true, 1024}, MachineKind{true, 4096}),
                         kind_name);

class AgentBackup : public BackupScenario {
 public:
  void SetUp() override { build(); }
};

// Ways change tracking is lost between two backups.
enum class Loss { last_close, error_cts, record_allocation };

class LostTracking : public BackupScenario, public testing::WithParamInterface<Loss> {
 public:
  void SetUp() override { build(); }
};

TEST_P(LostTracking, NextIncrementalFallsBackToAVerifiedFull) {
  start_writers("sda1");
  bkp::BackupResult full;
  bkp::Status s = backup("sda1", "full", "", &full);
  ASSERT_TRUE(s.ok()) << s.message;

  switch (GetParam()) {
    case Loss::last_close:
      // Records of writes since the drain are queued when the last descriptor goes.
      ASSERT_TRUE(testutil::eventually([] { return atomic_read(&record_list_lenght) > 0; }));
      control_ = std::make_unique<bkp::Control>(agent_);
      control_.reset();
      control_ = std::make_unique<bkp::Control>(agent_);
      ASSERT_TRUE(control_->open_status().ok());
      break;
    case Loss::error_cts:
      ASSERT_TRUE(control_->error_cts().ok());
      break;
    case Loss::record_allocation:
      sim::fault::reset_counts();
      sim::fault::fail_every("kmem_cache_alloc", "bkp_record_cache");
      ASSERT_TRUE(testutil::eventually([] { return sim::fault::injected() >= 2; }));
      sim::fault::clear();
      break;
  }

  bkp::BackupResult inc;
  s = backup("sda1", "inc", full.manifest_path, &inc);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_TRUE(inc.fell_back_to_full);
  EXPECT_EQ(inc.fallback_reason, "change tracking was lost since the previous backup");
  EXPECT_EQ(inc.manifest.kind, "full");
  EXPECT_EQ(inc.bytes_read, kPartSectors * 512);
  EXPECT_EQ(mismatches("sda1", inc.manifest.image), 0u);

  // Tracking is whole again from that full backup on.
  bkp::BackupResult next;
  s = backup("sda1", "next", inc.manifest_path, &next);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_FALSE(next.fell_back_to_full) << next.fallback_reason;
  EXPECT_EQ(mismatches("sda1", next.manifest.image), 0u);
}

std::string loss_name(const testing::TestParamInfo<Loss>& info) {
  static const char* const names[] = {"LastClose", "ErrorCTS", "RecordAllocation"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Losses, LostTracking,
                         testing::Values(Loss::last_close, Loss::error_cts,
                                         Loss::record_allocation),
                         loss_name);

TEST_F(AgentBackup, BrokenChainFallsBackToFull) {
  start_writers("sda1");
  bkp::BackupResult full;
  ASSERT_TRUE(backup("sda1", "full", "", &full).ok());
  // The previous image no longer matches its manifest.
  {
    int fd = sim::sys::open(full.manifest.image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    sim::UserBuffer junk(agent_, 512);
    std::memset(junk.data(), 0x5a, 512);
    const long wrote = sim::sys::pwrite(fd, junk.data(), 512, 4096);
    sim::sys::close(fd);
    ASSERT_EQ(wrote, 512);
  }
  bkp::BackupResult inc;
  bkp::Status s = backup("sda1", "inc", full.manifest_path, &inc);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_TRUE(inc.fell_back_to_full);
  EXPECT_EQ(inc.fallback_reason, "the previous image does not match its manifest");
  EXPECT_EQ(mismatches("sda1", inc.manifest.image), 0u);
}

TEST_F(AgentBackup, TwoOriginsBackedUpAtOnceByTwoAgents) {
  start_writers("sda1");
  start_writers("sda2");
  struct Agent {
    explicit Agent(std::string p) : part(std::move(p)) {}
    std::string part;
    bkp::Status full_status, inc_status;
    bkp::BackupResult full, inc;
    Bytes full_frozen;
  } agents[2] = {Agent("sda1"), Agent("sda2")};
  {
    std::vector<std::unique_ptr<sim::TaskThread>> threads;
    for (Agent& a : agents) {
      task_struct* process = sim::create_process("bkp-agent");
      threads.push_back(std::make_unique<sim::TaskThread>(process, [this, process, &a] {
        bkp::Control control(process);
        bkp::Journal journal(process, dir_);
        a.full_status = backup(control, journal, options(a.part, "full"), "", &a.full);
        if (!a.full_status.ok()) return;
        a.full_frozen = frozen(a.part);
        write_once(a.part, a.part == "sda1" ? 2 : 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        a.inc_status = backup(control, journal, options(a.part, "inc"), a.full.manifest_path,
                              &a.inc);
      }));
    }
  }
  for (Agent& a : agents) {
    ASSERT_TRUE(a.full_status.ok()) << a.part << ": " << a.full_status.message;
    ASSERT_TRUE(a.inc_status.ok()) << a.part << ": " << a.inc_status.message;
    EXPECT_FALSE(a.inc.fell_back_to_full) << a.part << ": " << a.inc.fallback_reason;
    EXPECT_EQ(mismatches(a.part, a.inc.manifest.image), 0u) << a.part;
    EXPECT_EQ(read_image(a.full.manifest.image), a.full_frozen) << a.part;
  }
  EXPECT_EQ(sessions(), 0);
}

TEST_F(AgentBackup, StopRefusedWhileAnotherProcessHoldsTheSnapshotOpen) {
  start_writers("sda1");
  // No agent (its name lacks the prefix) but a child of the agent's, as only the owner's
  // descendants may open a snapshot device.
  task_struct* holder = sim::create_process("holder", agent_);
  std::atomic<int> held_fd{-1};
  std::atomic<bool> release{false};
  std::unique_ptr<sim::TaskThread> holding;
  int refusals = 0;
  bkp::BackupOptions o = options("sda1", "full");
  // Opened once the agent reads the snapshot, by a process that is no agent.
  o.copy.progress = [&](const bkp::Progress&) {
    if (holding) return;
    std::vector<struct session_list> list;
    ASSERT_TRUE(control_->list(&list).ok());
    ASSERT_EQ(list.size(), 1u);
    holding = std::make_unique<sim::TaskThread>(holder, [&, id = list[0].id] {
      int fd = -1;
      std::uint64_t size = 0;
      bkp::Status opened = bkp::open_snapshot(id, &fd, &size);
      EXPECT_TRUE(opened.ok()) << opened.message;
      held_fd = opened.ok() ? fd : -2;
      while (opened.ok() && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fd >= 0) sim::sys::close(fd);
    });
    ASSERT_TRUE(testutil::eventually([&] { return held_fd != -1; }));
  };
  o.on_stop_refused = [&](int id) {
    EXPECT_EQ(sessions(), 1) << "vsk" << id << " stays while it is refused";
    if (++refusals == 3) release = true;
  };
  bkp::BackupResult full;
  bkp::Status s = backup(*control_, *journal_, o, "", &full);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_GE(held_fd.load(), 0);
  EXPECT_EQ(refusals, 3) << "refused while held, accepted once closed";
  holding.reset();
  EXPECT_EQ(mismatches("sda1", full.manifest.image), 0u);
  EXPECT_EQ(sessions(), 0);
}

// A session stopped under the agent fails its backup; its id, given meanwhile to a session on
// another origin, gets no worker from the agent and is not stopped by its clean-up.
TEST_F(AgentBackup, SessionStoppedUnderItFailsWithoutStoppingTheNextHolderOfItsId) {
  start_writers("sda1");
  const bkp::StartRequest other = start_request("sda2", dir_ + "/other");
  bkp::StartReply taken;
  int stopped_id = -1;
  bkp::BackupOptions o = options("sda1", "full");
  // Stopped before the worker is lent, its id given to a session on sda2 at once.
  o.on_snapshot = [&](const bkp::StartReply& r) {
    stopped_id = r.id;
    ASSERT_TRUE(control_->stop(stopped_id).ok());
    ASSERT_TRUE(control_->start(other, &taken).ok());
  };
  bkp::BackupResult r;
  bkp::Status s = backup(*control_, *journal_, o, "", &r);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message.find("was stopped before the backup began"), std::string::npos)
      << s.message;
  ASSERT_EQ(taken.id, stopped_id) << "the id went to the new session";
  int on_sda2 = -1;
  ASSERT_TRUE(control_->session_of(other.major, other.minor, &on_sda2).ok());
  EXPECT_EQ(on_sda2, taken.id) << "the other origin's session is still there";
  control_->no_thread_shutdown(taken.id);
  EXPECT_EQ(sessions(), 0);
}

TEST_F(AgentBackup, BackingFileFillingUpFailsTheBackupAndSparesTheOrigin) {
  start_writers("sda1");
  sim::MemFile::Options small;
  small.size_limit = 64 << 10;
  sim::MemFile backing("small-backing", small);
  bkp::BackupOptions o = options("sda1", "full");
  o.copy.io_size = 64 << 10;
  o.copy.in_flight = 1;
  // The read waits, at its first progress report, until the writers' copies have overrun the
  // backing file and the session says so (the worker is lent by then), so it cannot end first.
  std::atomic<int> id{-1};
  std::atomic<bool> failed{false};
  o.on_snapshot = [&id](const bkp::StartReply& r) { id = r.id; };
  o.copy.progress = [&](const bkp::Progress&) {
    if (failed) return;
    failed = testutil::eventually([&] {
      std::string text;
      return control_->session_error(id, &text).ok() && !text.empty();
    });
  };
  bkp::BackupResult result;
  bkp::Status s = backup(*control_, *journal_, o, "", &result, &backing);
  ASSERT_TRUE(failed) << "the copies never overran the backing file";
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message.find("FILE IO ERROR"), std::string::npos) << s.message;
  EXPECT_EQ(sessions(), 0);
  EXPECT_LE(backing.size(), small.size_limit);
  // The writers went on, unharmed, and every write of theirs is on the origin.
  const std::uint64_t before = writers_of("sda1")[0]->writes();
  ASSERT_TRUE(testutil::eventually([&] { return writers_of("sda1")[0]->writes() > before + 8; }));
  machine_->stop_writers();
  expect_origin_holds_every_write("sda1");
}

// Input the agent cannot use: each fails with a message that says why, loses nothing on the
// origin and leaves no session.
TEST_F(AgentBackup, BadInputFailsClearlyAndLeavesNoSession) {
  start_writers("sda1");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A session on sda2 whose stored backing-file name a request then asks for.
  const bkp::StartRequest other = start_request("sda2", dir_ + "/held");
  bkp::StartReply held;
  ASSERT_TRUE(control_->start(other, &held).ok());
  std::string held_name;
  ASSERT_TRUE(control_->backing_file(held.id, &held_name).ok());

  struct Case {
    const char* what;
    std::function<void(bkp::BackupOptions&)> change;
    const char* says;
  } cases[] = {
      {"no such device", [](bkp::BackupOptions& o) { o.device = "sdq1", o.major = 65, o.minor = 17; },
       "no origin device /dev/sdq1: No such file or directory"},
      {"unmounted origin",
       [this](bkp::BackupOptions& o) {
         o.device = "sda3";
         o.major = MAJOR(machine_->dev("sda3"));
         o.minor = MINOR(machine_->dev("sda3"));
       },
       "the origin must hold a mounted file system"},
      {"backing file in use", [&](bkp::BackupOptions& o) { o.backing_path = held_name; },
       "the backing file is in use by another session"},
      {"buffer too small", [](bkp::BackupOptions& o) { o.buffer_size = 4096; },
       "a worker buffer of 4096 bytes cannot be used with 4096-byte blocks"},
      {"no records per call", [](bkp::BackupOptions& o) { o.records_per_drain = 0; },
       "cannot take 0 change records per call"},
      {"ragged reads", [](bkp::BackupOptions& o) { o.copy.io_size = 1000; },
       "reads of 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::MemFile mem("backing");
    bkp::BackupOptions o = options("sda1", "bad");
    const int mem_fd = sim::sys::install(mem.open());
    o.backing_fd = mem_fd;
    c.change(o);
    bkp::BackupResult r;
    bkp::Status s = bkp::full_backup(*control_, *journal_, o, &r);
    sim::sys::close(mem_fd);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message.find(c.says), std::string::npos) << s.message;
    EXPECT_EQ(sessions(), 1) << "only the held session is left";
  }
  // A session without a worker: shut down (and so stopped) by NoThreadShutdown.
  control_->no_thread_shutdown(held.id);
  EXPECT_EQ(sessions(), 0);
  machine_->stop_writers();
  expect_origin_holds_every_write("sda1");
}

}  // namespace
}  // namespace agentscenario

// A backup as an agent runs it, end to end: a tracked session started on a mounted partition
// while writers keep writing, a worker lent with RunIOThread and waited for, the snapshot device
// read whole and compared with the partition at the frozen moment, the lists and texts, the
// change records drained, the stop and the unload, with nothing left allocated or intercepted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <agent/control.h>
#include <agent/worker.h>
#include <backupdriver/clone.h>
#include <kernel/vfs.h>
#include <machine/backing_store.h>
#include <machine/host_file.h>
#include <machine/mem_file.h>

#include "backupdriver/agent_fixture.h"
#include "machine/user_io.h"
#include "support/eventually.h"

namespace agenttest {
namespace {

using Bytes = std::vector<unsigned char>;

// Where the backing file lives: in memory, on the host, in a file system of the snapshotted
// partition itself, of another partition of the snapshotted disk, or of another disk that a
// session of its own intercepts.
enum class Backing { memory, host_file, same_partition, same_disk, other_disk };

constexpr std::uint64_t kWrittenBlocks = 256;  // the writers' blocks; files live above them

class AgentBackup : public AgentTest, public testing::WithParamInterface<Backing> {
 public:
  void SetUp() override {
    AgentTest::SetUp();
    // Files on sda1 are kept clear of the blocks the writers write.
    ASSERT_EQ(machine().unmount("sda1"), 0);
    sim::FsConfig config(4096);
    config.first_file_block = kWrittenBlocks;
    ASSERT_NE(machine().mount("sda1", config), nullptr);
    if (GetParam() == Backing::other_disk) {
      ASSERT_NE(machine().add_disk(
                    sim::DiskConfig::ram("sdb", 4 * kPartSectors).dev(8, 16).part(kPartSectors,
                                                                                  2 * kPartSectors)),
                nullptr);
      ASSERT_NE(machine().mount("sdb1", 4096), nullptr);
    }
  }
  void TearDown() override {
    if (!host_path_.empty()) ::unlink(host_path_.c_str());
    AgentTest::TearDown();
  }

  // The backing file, open in the agent's process: its descriptor.
  int open_backing() {
    struct file* f = nullptr;
    switch (GetParam()) {
      case Backing::memory:
        mem_ = std::make_unique<sim::MemFile>("backing");
        f = mem_->open();
        break;
      case Backing::host_file: {
        char path[] = "/tmp/vsk-agent-backing-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        ::close(fd);
        host_path_ = path;
        f = sim::open_host_file(path, O_RDWR);
        break;
      }
      case Backing::same_partition:
        // O_DIRECT: the worker writes the file's blocks itself, so they pass the copy-on-write
        // of the partition they are on. Written back by the flusher they would be copied in
        // turn, into new slots, and fill the partition.
        return sim::sys::open("/mnt/sda1/backing", O_RDWR | O_CREAT | O_DIRECT);
      case Backing::same_disk:
        return sim::sys::open("/mnt/sda2/backing", O_RDWR | O_CREAT);
      case Backing::other_disk:
        return sim::sys::open("/mnt/sdb1/backing", O_RDWR | O_CREAT);
    }
    EXPECT_FALSE(IS_ERR_OR_NULL(f));
    return sim::vfs::install_fd(agent_, f);
  }

  Bytes partition_bytes(const std::string& part) {
    Bytes b(kPartSectors * 512);
    sector_t start = part == "sda1" ? kPartSectors : 2 * kPartSectors;
    EXPECT_EQ(machine().disk("sda")->store().read(start * 512, b.data(), b.size()), 0);
    return b;
  }

  std::unique_ptr<sim::MemFile> mem_;
  std::string host_path_;
};

TEST_P(AgentBackup, SnapshotUnderLiveWritersEqualsTheFrozenImage) {
  sim::FileSystem* fs = machine().fs("sda1");
  // The other disk is intercepted by a session of its own.
  const int other = GetParam() == Backing::other_disk ? start("sdb1", USER_SPACE_FILE, "/o") : 0;
  if (GetParam() == Backing::other_disk) {
    ASSERT_EQ(other, 1);
  }
  // Writers over the file system's first blocks, some of them held by the freeze.
  const std::uint64_t blocks = kWrittenBlocks;
  sim::WriterTask& w1 = machine().start_writer(*fs, {0, blocks / 2});
  sim::WriterTask& w2 = machine().start_writer(*fs, {blocks / 2, blocks - blocks / 2});
  ASSERT_TRUE(testutil::eventually([&] { return w1.writes() > blocks && w2.writes() > blocks; }));
  ASSERT_EQ(fs->sync(), 0);

  Bytes frozen;
  fs->set_frozen_hook([&] { frozen = partition_bytes("sda1"); });
  Request req(agent_);
  fill(req, "sda1", USER_SPACE_FILE | CHANGE_TRACKING, "/backup/sda1");
  ASSERT_EQ(ioctl(IOCTL_START_VSK2, req), 0);
  fs->set_frozen_hook({});
  const int id = req.r().id;
  ASSERT_EQ(id, other + 1);
  ASSERT_EQ(frozen.size(), kPartSectors * 512);

  // The worker, lent from a thread of the agent, as the agent library lends it.
  const int backing_fd = open_backing();
  ASSERT_GE(backing_fd, 0);
  auto control = std::make_unique<bkp::Control>(agent_);
  ASSERT_TRUE(control->open_status().ok()) << control->open_status().message;
  auto worker = std::make_unique<bkp::LentWorker>(*control, id, backing_fd, 64 * 4096);
  EXPECT_TRUE(worker->wait_started().ok());
  EXPECT_EQ(id_request(IOCTL_NO_THREAD_SHUTDOWN, id), 0) << "it has a worker: nothing to do";

  // The snapshot device, read whole while the writers go on and their writes reach the origin.
  std::atomic<bool> reading{true};
  sim::TaskThread flusher(sim::create_kthread("flush-8:0"), [&] {
    while (reading) {
      EXPECT_EQ(fs->sync(), 0);
      testutil::let_others_run();
    }
  });
  testutil::UserProcess reader("bkp-reader", kPartSectors * 512, agent_);
  const int vfd = reader.open("/dev/vsk" + std::to_string(id), O_RDONLY);
  ASSERT_GE(vfd, 0);
  // At least one write-back of later writes reaches the origin under the snapshot, however slowly
  // the flusher above gets going: the read may otherwise end before it syncs once.
  const std::uint64_t before = w1.writes();
  ASSERT_TRUE(testutil::eventually([&] { return w1.writes() > before; }));
  ASSERT_EQ(fs->sync(), 0);
  ASSERT_EQ(reader.pread(vfd, kPartSectors * 512, 0), (long)(kPartSectors * 512));
  reading = false;
  flusher.join();
  // A backing file on the snapshotted partition takes blocks that were free at the frozen
  // moment, written by the worker past the copy-on-write: the image is compared outside them.
  const std::size_t compared =
      GetParam() == Backing::same_partition ? kWrittenBlocks * 4096 : kPartSectors * 512;
  Bytes snapshot = reader.bytes(kPartSectors * 512);
  EXPECT_TRUE(std::equal(frozen.begin(), frozen.begin() + compared, snapshot.begin()))
      << "the snapshot is the frozen image";
  EXPECT_EQ(reader.close(vfd), 0);
  EXPECT_NE(partition_bytes("sda1"), frozen) << "the origin moved on meanwhile";

  // Lists and texts.
  EXPECT_EQ(count(), other ? 2 : 1);
  sim::UserBuffer gs(agent_, sizeof(struct get_string));
  std::memcpy(gs.data(), &id, sizeof id);
  EXPECT_EQ(ioctl(IOCTL_GET_SESSION_ERROR, gs.addr()), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(gs.data() + 4), "") << "no error";
  EXPECT_EQ(ioctl(IOCTL_GET_BACKING_FILE, gs.addr()), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(gs.data() + 4),
               ("/backup/sda1.cow_vsk" + std::to_string(id)).c_str());
  EXPECT_EQ(sim::sys::ioctl(fd_, IOCTL_LIST_LOCKS, 0UL), 0);

  machine().stop_writers();
  fs->sync();

  // Change records, drained as the agent does between backups.
  bkp::ChangeBatch drained;
  ASSERT_TRUE(control->drain(bkp::RecordFormat::v2, 64, &drained).ok());
  EXPECT_TRUE(drained.tracking);
  EXPECT_EQ(drained.inqueue, 0);
  for (const bkp::Change& c : drained.changes) {
    EXPECT_EQ(c.major, 8u);
    EXPECT_EQ(c.minor, 1u);
    EXPECT_LT(c.start_sector, kPartSectors);
  }
  EXPECT_GT(drained.changes.size(), 0u) << "the writes after the freeze were recorded";

  std::string backing;
  int active = -1;
  EXPECT_EQ(stop(id, &backing, &active), 0);
  EXPECT_EQ(backing, "/backup/sda1.cow_vsk" + std::to_string(id));
  EXPECT_EQ(active, other ? 1 : 0);
  EXPECT_TRUE(worker->join().ok()) << "the worker returned when the session stopped";
  worker.reset();
  control.reset();
  EXPECT_EQ(sim::vfs::close_fd(agent_, backing_fd), 0);
  if (other) {
    EXPECT_EQ(stop(other), 0);
  }
  EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0UL), 0);
  EXPECT_EQ(origin_fn(), disk_fn_);
}

std::string backing_name(const testing::TestParamInfo<Backing>& info) {
  static const char* const names[] = {"Memory", "HostFile", "SamePartition", "SameDisk",
                                      "OtherDisk"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Backings, AgentBackup,
                         testing::Values(Backing::memory, Backing::host_file,
                                         Backing::same_partition, Backing::same_disk,
                                         Backing::other_disk),
                         backing_name);

}  // namespace
}  // namespace agenttest

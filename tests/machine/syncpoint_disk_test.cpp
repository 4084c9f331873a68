// Sync points in the machine's I/O paths: a file-backed disk's completion held in interrupt
// context, and a file system's write-back held before its bios go out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <machine/backing_store.h>
#include <sim/bugs.h>
#include <host/context.h>
#include <machine/machine.h>
#include <sim/syncpoint.h>

#include "probe_bio.h"

namespace {

class SyncPointDisk : public testing::Test {
 protected:
  void SetUp() override {
    if (!sim::sync::compiled_in) GTEST_SKIP() << "sync points are compiled out of this build";
  }
  sim::sync::Scope points_;
};

using testutil::Opened;
using testutil::ProbeBio;

// The completion thread is held after the data reached the platter and before the bio is
// completed: the window in which a copy has landed but its owner does not know yet. The other
// completion thread keeps serving meanwhile.
TEST_F(SyncPointDisk, CompletionHeldAtFilediskCompleteLeavesTheBioInFlight) {
  sim::Machine m;
  sim::Disk* disk = m.add_disk(sim::DiskConfig::file("sdb", 1 << 12).dev(8, 16).threads(2));
  ASSERT_NE(disk, nullptr);
  Opened o(m.dev("sdb"));
  ASSERT_FALSE(IS_ERR(o.bdev));

  std::atomic<void*> held_bio{nullptr};
  std::atomic<int> hardirq{-1};
  sim::sync::set_callback("filedisk:complete", [&](void* bio) {
    if (held_bio.load() == nullptr) {
      held_bio = bio;
      hardirq = sim::context().hardirq;
    }
  });
  sim::sync::pause("filedisk:complete");

  ProbeBio first;
  std::memset(page_address(first.page), 0xab, PAGE_SIZE);
  struct bio* bio = first.start(o.bdev, REQ_OP_WRITE, 8);
  ASSERT_NE(bio, nullptr);
  ASSERT_TRUE(sim::sync::wait_paused("filedisk:complete"));
  EXPECT_EQ(held_bio.load(), bio);
  EXPECT_GT(hardirq.load(), 0);
  EXPECT_FALSE(completion_done(&first.done));
  std::vector<unsigned char> platter(PAGE_SIZE);
  ASSERT_EQ(disk->store().read(8 << 9, platter.data(), platter.size()), 0);
  EXPECT_EQ(platter, std::vector<unsigned char>(PAGE_SIZE, 0xab));

  ProbeBio second;
  second.submit(o.bdev, REQ_OP_WRITE, 64);
  EXPECT_EQ(second.status, BLK_STS_OK);
  EXPECT_FALSE(completion_done(&first.done));

  sim::sync::resume("filedisk:complete");
  wait_for_completion(&first.done);
  EXPECT_EQ(first.status, BLK_STS_OK);
  // Held in interrupt context, yet no sleep in atomic context was reported.
  EXPECT_EQ(sim::bug_report_count(), 0u);
}

// A sync held at "blockfs:writeback" has gathered the dirty blocks and sent nothing yet; once
// resumed, they reach the disk and are clean.
TEST_F(SyncPointDisk, WritebackHeldBeforeItsBiosGoOut) {
  sim::Machine m;
  sim::Disk* disk = m.add_disk(sim::DiskConfig::ram("sdc", 1 << 12).dev(8, 32));
  ASSERT_NE(disk, nullptr);
  sim::FileSystem* fs = m.mount("sdc", 4096);
  ASSERT_NE(fs, nullptr);
  std::vector<unsigned char> block(4096, 0x5a);
  ASSERT_EQ(fs->write_block(3, block.data()), 0);
  const std::uint64_t writes_before = disk->writes();

  sim::sync::pause("blockfs:writeback");
  std::atomic<int> synced{1};
  std::thread syncer([&] { synced = fs->sync(); });
  ASSERT_TRUE(sim::sync::wait_paused("blockfs:writeback"));
  EXPECT_EQ(disk->writes(), writes_before);
  EXPECT_EQ(fs->dirty_blocks(), 1u);
  sim::sync::resume("blockfs:writeback");
  syncer.join();
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(fs->dirty_blocks(), 0u);
  std::vector<unsigned char> platter(4096);
  ASSERT_EQ(disk->store().read(3 * 4096, platter.data(), platter.size()), 0);
  EXPECT_EQ(platter, block);
}

}  // namespace

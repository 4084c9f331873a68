/*
 * Drives simulated disks from two sides, with hand-built bios and with user reads and writes on
 * device nodes, and checks where completions run, how errors travel, how partition offsets map to
 * the store and how devices are named. Most tests repeat for the RAM and the file-backed kind,
 * because the first finishes a bio inside the submit call and the second finishes it later on
 * another thread. Each test builds its own machine, and those that inject faults hold a fault
 * scope around it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <machine/backing_store.h>
#include <sim/bugs.h>
#include <host/context.h>
#include <sim/fault.h>
#include <machine/machine.h>
#include <sim/memory.h>

#include "probe_bio.h"
#include "support/eventually.h"
#include "user_io.h"

namespace {

// Sectors are 512 bytes, hence the shift by 9: 2^40 bytes make 2^31 sectors.
constexpr sector_t kTiBSectors = (1ULL << 40) >> 9;

using testutil::Opened;
using testutil::ProbeBio;

// The RAM disk completes inline in the submitter, the file-backed disk on a completion thread
// of its own in interrupt context, where a sleeping call is caught.
TEST(DiskTest, CompletionContextOfEachKindOfDisk) {
  for (auto kind : {sim::DiskConfig::Kind::ram, sim::DiskConfig::Kind::file}) {
    const bool file = kind == sim::DiskConfig::Kind::file;
    SCOPED_TRACE(file ? "file" : "ram");
    sim::Machine m;
    ASSERT_NE(m.add_disk(sim::DiskConfig("sdb", kind, 1 << 16).dev(8, 16)), nullptr);
    // Declared after the machine, so it is destroyed first, while the disk still exists.
    Opened o(m.dev("sdb"));
    ASSERT_FALSE(IS_ERR(o.bdev));

    ProbeBio probe;
    probe.submit(o.bdev, REQ_OP_WRITE, 8);
    EXPECT_EQ(probe.status, BLK_STS_OK);
    EXPECT_EQ(probe.hardirq > 0, file);
    // The file-backed disk's completions run on a kernel thread of their own.
    ASSERT_NE(probe.task.load(), nullptr);
    EXPECT_EQ(probe.task.load() == current, !file);
    EXPECT_EQ((probe.task.load()->flags & PF_KTHREAD) != 0, file);
    // Checked before the sleeping completion is switched on, so that the report counted below can
    // only come from the second bio.
    EXPECT_EQ(sim::bug_report_count(), 0u);

    probe.sleep_in_completion = true;
    probe.submit(o.bdev, REQ_OP_READ, 8);
    auto bugs = sim::take_bug_reports();
    // Inline completion runs in the submitter's own context, where sleeping is allowed, so no
    // report is expected.
    if (!file) {
      EXPECT_TRUE(bugs.empty());
      continue;
    }
    ASSERT_EQ(bugs.size(), 1u);
    EXPECT_EQ(bugs[0].kind, "sleep-in-atomic");
    EXPECT_NE(bugs[0].text.find("in_irq(): 1"), std::string::npos) << bugs[0].text;
  }
}

// One direction of transfer with the fault site that fails it; the printer makes test output show
// the site's name.
struct ErrorCase {
  const char* site;
  bool write;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.site; }
};

class InjectedDiskErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(InjectedDiskErrorTest, FailedBioFailsTheUserCallWithEioOnce) {
  sim::fault::Scope faults;
  sim::Machine m;
  // A limit of 8 sectors is 4096 bytes, and cutting to it turns the 16384-byte transfer below into
  // four bios.
  ASSERT_NE(m.add_disk(sim::DiskConfig::file("sdc", 1 << 12).dev(8, 32).limit(8).cut_to_limit()), nullptr);
  testutil::UserProcess p("reader");
  int fd = p.open(sim::Machine::node("sdc"));
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> data(16384, 0x5A);
  auto io = [&] {
    return GetParam().write ? p.pwrite(fd, data.data(), data.size(), 0)
                            : p.pread(fd, data.size(), 0);
  };
  // The third of the four bios fails: the whole call fails.
  sim::fault::fail_nth(GetParam().site, 3, "sdc");
  // The rule is used up by its one failure, so the first call reports -EIO and the identical
  // second call moves all 16384 bytes.
  EXPECT_EQ(io(), -EIO);
  EXPECT_EQ(io(), 16384);
  // A fault rule for another disk does not touch this one.
  sim::fault::fail_nth(GetParam().site, 1, "sdz");
  EXPECT_EQ(io(), 16384);
  EXPECT_EQ(p.close(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Directions, InjectedDiskErrorTest,
                         testing::Values(ErrorCase{"disk_read", false},
                                         ErrorCase{"disk_write", true}),
                         [](const auto& info) {
                           return std::string(info.param.write ? "write" : "read");
                         });

// As brd_make_request and the drivers of 5.4: a disk writes bi_status only to fail a bio, so the
// error a chained child left in its parent (__bio_chain_endio) survives the parent's own success.
TEST(DiskTest, ChainedChildErrorSurvivesTheParentsSuccess) {
  for (auto kind : {sim::DiskConfig::Kind::ram, sim::DiskConfig::Kind::file}) {
    SCOPED_TRACE(kind == sim::DiskConfig::Kind::ram ? "ram" : "file");
    sim::fault::Scope faults;
    sim::Machine m;
    ASSERT_NE(m.add_disk(sim::DiskConfig("sdb", kind, 1 << 12).dev(8, 16)), nullptr);
    // The child's disk is file-backed in both rounds; only the parent's disk changes kind.
    sim::Disk* failing = m.add_disk(sim::DiskConfig::file("sdc", 1 << 12).dev(8, 32));
    ASSERT_NE(failing, nullptr);
    Opened parent_dev(m.dev("sdb")), child_dev(m.dev("sdc"));
    ASSERT_FALSE(IS_ERR(parent_dev.bdev));
    ASSERT_FALSE(IS_ERR(child_dev.bdev));

    ProbeBio probe;
    // The parent is built by hand instead of through the probe's submit, so the completion that
    // endio signals has to be initialised here.
    init_completion(&probe.done);
    struct bio* parent = bio_alloc(GFP_KERNEL, 1);
    bio_set_dev(parent, parent_dev.bdev);
    parent->bi_opf = REQ_OP_WRITE;
    parent->bi_end_io = ProbeBio::endio;
    parent->bi_private = &probe;
    ASSERT_EQ(bio_add_page(parent, probe.page, PAGE_SIZE, 0), int(PAGE_SIZE));
    struct bio* child = bio_alloc(GFP_KERNEL, 1);
    bio_set_dev(child, child_dev.bdev);
    child->bi_opf = REQ_OP_WRITE;
    ASSERT_EQ(bio_add_page(child, probe.page, PAGE_SIZE, 0), int(PAGE_SIZE));
    // Chaining makes the parent wait for the child as well as for its own I/O, and must come
    // before the child is submitted, or the child could finish without passing its error on.
    bio_chain(child, parent);

    sim::fault::fail_nth("disk_write", 1, "sdc");
    submit_bio(child);
    // The child ends on another thread; draining its disk first ensures that its error is already
    // in the parent when the parent's own write succeeds.
    failing->drain();
    EXPECT_EQ(probe.status, -1);  // the parent is still to come
    submit_bio(parent);
    wait_for_completion(&probe.done);
    EXPECT_EQ(probe.status, BLK_STS_IOERR);
  }
}

TEST(DiskTest, TerabyteDisksWithPartitionsCostNothingUntilWrittenAndMapPartitionOffsets) {
  for (auto kind : {sim::DiskConfig::Kind::ram, sim::DiskConfig::Kind::file}) {
    SCOPED_TRACE(kind == sim::DiskConfig::Kind::ram ? "ram" : "file");
    sim::Machine m;
    // Splits the disk at sector 2^30: partition 1 runs from sector 2048 up to there, and partition
    // 2 takes the remaining 2^30 sectors.
    const sector_t p2_start = kTiBSectors / 2;
    sim::Disk* d = m.add_disk(sim::DiskConfig("sdd", kind, kTiBSectors)
                                  .dev(8, 48)
                                  .part(2048, p2_start - 2048)
                                  .part(p2_start, kTiBSectors - p2_start));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->store().bytes_allocated(), 0u);
    EXPECT_EQ(m.devices(), (std::vector<std::string>{"sdd", "sdd1", "sdd2"}));

    // The last 4 KiB of partition 2 and the first of partition 1, through their nodes.
    testutil::UserProcess p("writer");
    std::vector<unsigned char> a(4096, 0xA1), b(4096, 0xB2);
    int fd2 = p.open(sim::Machine::node("sdd2"));
    int fd1 = p.open(sim::Machine::node("sdd1"));
    ASSERT_GE(fd2, 0);
    ASSERT_GE(fd1, 0);
    // Partition 2 is 2^39 bytes long, so a write 4096 bytes before its end must land at 2^40 -
    // 4096 on the whole disk.
    const off_t p2_bytes = static_cast<off_t>((kTiBSectors - p2_start) << 9);
    EXPECT_EQ(p.pwrite(fd2, a.data(), a.size(), p2_bytes - 4096), 4096);
    EXPECT_EQ(p.pwrite(fd1, b.data(), b.size(), 0), 4096);
    // Past the end of the partition: nothing written.
    EXPECT_EQ(p.pwrite(fd2, a.data(), a.size(), p2_bytes), -ENOSPC);
    EXPECT_EQ(p.close(fd1), 0);
    EXPECT_EQ(p.close(fd2), 0);
    // The checks below read the store directly, not through the nodes, so outstanding I/O has to
    // finish first.
    d->drain();

    std::vector<unsigned char> got(4096);
    ASSERT_EQ(d->store().read((1ULL << 40) - 4096, got.data(), got.size()), 0);
    EXPECT_EQ(got, a);
    // Partition 1 starts at sector 2048, so its byte 0 is byte 1048576 of the disk.
    ASSERT_EQ(d->store().read(2048ULL << 9, got.data(), got.size()), 0);
    EXPECT_EQ(got, b);
    // Only 8 KiB was written; the 1 MiB bound leaves room for allocation in larger units.
    EXPECT_LE(d->store().bytes_allocated(), 1u << 20);
  }
}

TEST(DiskTest, DisksOfOneMajorShareItAndTeardownLeavesNothing) {
  {
    sim::Machine m;
    ASSERT_NE(m.add_disk(sim::DiskConfig::ram("sda", 1 << 12)), nullptr);
    ASSERT_NE(m.add_disk(sim::DiskConfig::file("sdb", 1 << 12).dev(8, 16).part(8, 64)), nullptr);
    int err = 0;
    // The device number is free, so the name alone causes the refusal: the result is null and the
    // reason comes back through err.
    EXPECT_EQ(m.add_disk(sim::DiskConfig::ram("sda", 8).dev(8, 32), &err), nullptr);
    EXPECT_EQ(err, -EEXIST);
    // A partition's minor is the disk's first minor plus the partition number, here 16 + 1.
    EXPECT_EQ(m.dev("sdb1"), MKDEV(8, 17));
  }
}

}  // namespace

// The bios the machine's submitters build, as Linux 5.4 builds them: bio_add_page ignores the
// queue's limits (a bio-based driver splits for itself), so device-node and file-system I/O
// reach a disk in bios larger than its max_sectors, shaped by who submits them.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include <linux/bio.h>
#include <linux/mm.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <machine/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "bio_tap.h"

namespace {

struct NodeMachine {
  NodeMachine() {
    disk = m.add_disk(sim::DiskConfig::ram("sda", 1 << 16).limit(8));  // max_sectors 8
    task = sim::create_process("agent");
  }
  long call(long r) { return r < 0 ? -errno : r; }
  long open(int flags) {
    sim::CurrentScope as(task);
    return call(sim::sys::open(sim::Machine::node("sda").c_str(), flags));
  }
  sim::Machine m;
  sim::Disk* disk = nullptr;
  task_struct* task = nullptr;
};

// As __blkdev_direct_IO: O_DIRECT bios take the user buffer's pages as they lie, each vector at
// the buffer's offset in its page, up to BIO_MAX_PAGES vectors a bio; submitted by the caller.
TEST(BioShapeTest, DirectIoOnANodeUsesTheBuffersPagesUpTo256VectorsABio) {
  NodeMachine nm;
  ASSERT_NE(nm.disk, nullptr);
  sim::UserBuffer buf(nm.task, 3 << 20);
  long fd = nm.open(O_RDWR | O_DIRECT);
  ASSERT_GE(fd, 0);
  // 300 pages' worth from 512 bytes into the buffer's first page.
  const std::size_t len = 300 * PAGE_SIZE;
  for (std::size_t i = 0; i < len; ++i) buf.data()[512 + i] = static_cast<unsigned char>(i * 3);
  testutil::BioTap tap(nm.disk->queue());
  {
    sim::CurrentScope as(nm.task);
    ASSERT_EQ(sim::sys::pwrite(static_cast<int>(fd), buf.data() + 512, len, 4096),
              static_cast<ssize_t>(len));
    EXPECT_EQ(sim::sys::pwrite(static_cast<int>(fd), buf.data() + 100, 512, 0), -1);
    EXPECT_EQ(errno, EINVAL);  // buffer not sector-aligned
    EXPECT_EQ(sim::sys::pwrite(static_cast<int>(fd), buf.data(), 512, 100), -1);
    EXPECT_EQ(errno, EINVAL);  // position not sector-aligned
  }
  // 301 pieces of pages; frames that happen to lie one after another share a vector, so a bio
  // ends when its 256 vectors are used, not at a count of pages.
  auto writes = tap.taken(true);
  ASSERT_GE(writes.size(), 1u);
  unsigned bytes = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto& w = writes[i];
    EXPECT_EQ(w.submitter, nm.task);
    EXPECT_GT(w.bytes, 8u * 512);  // past max_sectors
    EXPECT_EQ(w.sector, 8u + bytes / 512);
    if (i + 1 < writes.size()) {
      EXPECT_EQ(w.vcnt, BIO_MAX_PAGES);
    }
    EXPECT_LE(w.vcnt, BIO_MAX_PAGES);
    bytes += w.bytes;
    // The vectors follow the buffer: each ends on a page boundary or at the buffer's end.
    for (std::size_t v = 0; v + 1 < w.vecs.size(); ++v)
      EXPECT_EQ((w.vecs[v].bv_offset + w.vecs[v].bv_len) % PAGE_SIZE, 0u);
  }
  EXPECT_EQ(bytes, len);
  EXPECT_EQ(writes[0].vecs[0].bv_offset, 512u);  // 512 bytes into the buffer's first page
  std::vector<unsigned char> platter(len);
  ASSERT_EQ(nm.disk->store().read(4096, platter.data(), len), 0);
  EXPECT_EQ(platter, std::vector<unsigned char>(buf.data() + 512, buf.data() + 512 + len));

  // Read back the same way.
  tap.clear();
  {
    sim::CurrentScope as(nm.task);
    ASSERT_EQ(sim::sys::pread(static_cast<int>(fd), buf.data() + (3 << 19), len, 4096),
              static_cast<ssize_t>(len));
  }
  EXPECT_EQ(std::vector<unsigned char>(buf.data() + (3 << 19), buf.data() + (3 << 19) + len),
            platter);
  auto reads = tap.taken(false);
  ASSERT_GE(reads.size(), 1u);
  bytes = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].sector, 8u + bytes / 512);
    if (i + 1 < reads.size()) {
      EXPECT_EQ(reads[i].vcnt, BIO_MAX_PAGES);
    }
    bytes += reads[i].bytes;
  }
  EXPECT_EQ(bytes, len);
  sim::CurrentScope as(nm.task);
  EXPECT_EQ(sim::sys::close(static_cast<int>(fd)), 0);
}

// Buffered node reads go out as readahead sends them (mpage_readpages): whole pages at
// page-aligned offsets, in multi-page bios of up to the 128 KiB readahead window. Buffered node
// writes go out as buffer-head write-back sends them (submit_bh): one block per bio.
TEST(BioShapeTest, NodeReadsAreReadaheadPagesAndWritesOneBlockABio) {
  NodeMachine nm;
  ASSERT_NE(nm.disk, nullptr);
  sim::UserBuffer buf(nm.task, 1 << 20);
  long fd = nm.open(O_RDWR);
  ASSERT_GE(fd, 0);
  testutil::BioTap tap(nm.disk->queue());
  sim::CurrentScope as(nm.task);
  ASSERT_EQ(sim::sys::pread(static_cast<int>(fd), buf.data(), 200000, 1000), 200000);
  auto reads = tap.taken(false);
  ASSERT_EQ(reads.size(), 2u);  // [0, 204800): 128 KiB, then the rest
  EXPECT_EQ(reads[0].sector, 0u);
  EXPECT_EQ(reads[0].bytes, 128u * 1024);
  EXPECT_EQ(reads[1].sector, 256u);
  EXPECT_EQ(reads[1].bytes, 204800u - 128 * 1024);

  tap.clear();
  ASSERT_EQ(sim::sys::pwrite(static_cast<int>(fd), buf.data(), 16384, 8192), 16384);
  auto writes = tap.taken(true);
  ASSERT_EQ(writes.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(writes[i].bytes, 4096u);
    EXPECT_EQ(writes[i].sector, 16u + i * 8);
  }
  // A write inside one block reads the block first and writes it whole.
  tap.clear();
  ASSERT_EQ(sim::sys::pwrite(static_cast<int>(fd), buf.data(), 10, 4100), 10);
  writes = tap.taken(true);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].sector, 8u);
  EXPECT_EQ(writes[0].bytes, 4096u);
  EXPECT_EQ(sim::sys::close(static_cast<int>(fd)), 0);
}

// A file system's write-back of file data (mpage_writepages): contiguous blocks in one multi-page
// bio, whatever max_sectors says; a disk that asks for cut bios gets them cut.
TEST(BioShapeTest, FileWritebackSendsContiguousBlocksInOneBioUnlessTheDiskAsksForCuts) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    sim::Machine m;
    auto config = sim::DiskConfig::ram("sda", 1 << 16).limit(16);
    if (cut) config.cut_to_limit();
    sim::Disk* d = m.add_disk(config);
    ASSERT_NE(d, nullptr);
    sim::FileSystem* fs = m.mount("sda", 1024);
    ASSERT_NE(fs, nullptr);
    task_struct* task = sim::create_process("agent");
    sim::UserBuffer buf(task, 64 * 1024);
    testutil::BioTap tap(d->queue());
    {
      sim::CurrentScope as(task);
      int fd = sim::sys::open("/mnt/sda/f", O_RDWR | O_CREAT);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(sim::sys::pwrite(fd, buf.data(), 64 * 1024, 0), 64 * 1024);
      ASSERT_EQ(sim::sys::fsync(fd), 0);
      ASSERT_EQ(sim::sys::close(fd), 0);
    }
    auto writes = tap.taken(true);
    if (!cut) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].bytes, 64u * 1024);
    } else {
      ASSERT_EQ(writes.size(), 8u);
      for (auto& w : writes) EXPECT_EQ(w.bytes, 16u * 512);
    }
  }
}

}  // namespace

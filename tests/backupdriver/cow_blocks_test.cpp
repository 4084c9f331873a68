// Block processing: requests cut into pieces, placed in extent slots of the backing file in the
// order of first write, zero fill of new slots, reads coherent with the write buffer.
#include <gtest/gtest.h>

#include <backupdriver/chunk.h>
#include <backupdriver/cow.h>
#include <backupdriver/kfc.h>
#include <linux/errno.h>
#include <sim/fault.h>
#include <sim/log.h>

#include "backupdriver/worker_fixture.h"

namespace {

using namespace workertest;
using sessiontest::ERR;
using testing_support::driver_log;
using testing_support::LogLines;
using Op = sim::MemFile::Op;

constexpr sector_t kSectorsPerBlock = 8;

class Blocks : public sessiontest::SessionTest {
 public:
  // Staging buffer of `buffer_blocks` blocks: the first reads, the rest writes.
  void prepare(std::unique_ptr<BackingFile> b, int buffer_blocks = 3, unsigned blk_size = 4096) {
    backing_ = std::move(b);
    file_ = backing_->open();
    cs_ = make(1);
    cs_->blk_size = blk_size;
    cs_->chunk_len = 131072 / blk_size;
    start(cs_, 1);
    ubuf_ = std::make_unique<sim::UserBuffer>(proc_, buffer_blocks * blk_size);
    ubread_ = {ubuf_->addr(), static_cast<int>(blk_size), 0, 0, 0, 0};
    ubwrite_ = {
        ubuf_->addr() + blk_size, static_cast<int>((buffer_blocks - 1) * blk_size), 0, 0, 0, 0};
    ASSERT_EQ(init_extent_map(&em_), 1);
    sim::log::clear();
  }
  // Drops the session, file and map of an earlier prepare and prepares again.
  void reprepare(std::unique_ptr<BackingFile> b, unsigned blk_size = 4096, int buffer_blocks = 3) {
    kernel_close_file(file_);
    free_extent_map(em_);
    em_ = nullptr;
    stop(cs_);
    pos_ = 0;
    prepare(std::move(b), buffer_blocks, blk_size);
  }
  void TearDown() override {
    if (em_) free_extent_map(em_);
    kernel_close_file(file_);
    ubuf_.reset();
    SessionTest::TearDown();
  }

  void run(struct bio* bio) { processBIO(cs_, &pos_, &ubread_, &ubwrite_, em_, file_, bio); }
  // Writes block `blk` (a block copy) with pattern `seed`.
  Bytes copy_block(u64 blk, unsigned seed) {
    Bytes data = pattern(cs_->blk_size, seed);
    run(reqs_.write(blk * cs_->blk_size / 512, data));
    return data;
  }
  Bytes read_back(sector_t sector, std::size_t len, unsigned first_offset = 0) {
    std::size_t i = reqs_.size();
    run(reqs_.read(sector, len, first_offset));
    EXPECT_EQ(reqs_[i].status.load(), BLK_STS_OK);
    return reqs_[i].data;
  }
  Bytes file_after_flush() {
    EXPECT_GE(flush_ub(file_, &ubwrite_, 0), 0);
    return backing_->contents();
  }
  std::vector<std::pair<u64, u64>> map() const {
    std::vector<std::pair<u64, u64>> out;
    for (u64 c = 0; c < 64; ++c)
      if (struct extent_node* en = extent_search(em_, c)) out.emplace_back(c, en->value);
    return out;
  }
  sim::MemFile& mem() { return static_cast<MemBacking&>(*backing_).mem(); }

  task_struct* proc_ = sim::create_process("bkp-agent");
  sim::CurrentScope as_{proc_};
  std::unique_ptr<BackingFile> backing_;
  struct file* file_ = nullptr;
  std::unique_ptr<sim::UserBuffer> ubuf_;
  struct user_buffer ubread_ {};
  struct user_buffer ubwrite_ {};
  struct extent_map* em_ = nullptr;
  u64 pos_ = 0;
  struct cow_session* cs_ = nullptr;
  Requests reqs_;
};

class Layout : public Blocks, public testing::WithParamInterface<Kind> {
 public:
  void SetUp() override {
    Blocks::SetUp();
    prepare(make_backing(GetParam()));
  }
};

// Slot 0 starts at offset 0 whatever the file held: old bytes there are zeroed, not kept.
TEST_P(Layout, SlotsAreHandedOutInOrderOfFirstWrite) {
  backing_->set_contents(Bytes(3 * kSlot, 0xEE));
  Bytes b1000 = copy_block(1000, 1);  // chunk 31, block 8 of it
  EXPECT_EQ(pos_, 1u);
  Bytes b5 = copy_block(5, 2);  // chunk 0
  EXPECT_EQ(pos_, 2u);
  Bytes b1001 = copy_block(1001, 3);  // chunk 31 again: no new slot
  EXPECT_EQ(pos_, 2u);
  EXPECT_EQ(map(), (std::vector<std::pair<u64, u64>>{{0, 1}, {31, 0}}));

  Bytes f = file_after_flush();
  ASSERT_GE(f.size(), static_cast<std::size_t>(2 * kSlot));
  EXPECT_EQ(slice(f, at(0, 8), 4096), b1000);
  EXPECT_EQ(slice(f, at(0, 9), 4096), b1001);
  EXPECT_EQ(slice(f, at(1, 5), 4096), b5);
  EXPECT_EQ(slice(f, 0, at(0, 8)), Bytes(at(0, 8), 0));
  EXPECT_EQ(slice(f, at(0, 10), kSlot - at(0, 10)), Bytes(kSlot - at(0, 10), 0));
  EXPECT_EQ(slice(f, kSlot, at(0, 5)), Bytes(at(0, 5), 0));
  EXPECT_EQ(slice(f, 2 * kSlot, 16), Bytes(16, 0xEE));  // beyond the slots in use: untouched
  EXPECT_EQ(read_back(1000 * kSectorsPerBlock, 4096), b1000);
  EXPECT_EQ(read_back(5 * kSectorsPerBlock, 4096), b5);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(reqs_[i].status.load(), BLK_STS_OK);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_P(Layout, ChunksKeepTheSlotOfTheirFirstWrite) {
  for (u64 chunk : {7, 3, 7, 9}) copy_block(chunk * 32 + chunk, static_cast<unsigned>(chunk));
  EXPECT_EQ(map(), (std::vector<std::pair<u64, u64>>{{3, 1}, {7, 0}, {9, 2}}));
  EXPECT_EQ(pos_, 3u);
  Bytes f = file_after_flush();
  EXPECT_EQ(slice(f, at(0, 7), 4096), pattern(4096, 7));
  EXPECT_EQ(slice(f, at(1, 3), 4096), pattern(4096, 3));
  EXPECT_EQ(slice(f, at(2, 9), 4096), pattern(4096, 9));
}

// A piece that does not start on a block boundary goes sector by sector, each sector to where
// its own block lies; here the last sector crosses into the next chunk and so into another slot.
TEST_P(Layout, UnalignedPieceIsPlacedSectorBySector) {
  struct Case {
    sector_t sector;
    std::vector<loff_t> offsets;  // of its eight sectors
  };
  const Case cases[] = {
      {1, {512, 1024, 1536, 2048, 2560, 3072, 3584, at(0, 1)}},
      {31 * kSectorsPerBlock + 1,
       {at(0, 31) + 512, at(0, 31) + 1024, at(0, 31) + 1536, at(0, 31) + 2048, at(0, 31) + 2560,
        at(0, 31) + 3072, at(0, 31) + 3584, at(1, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    Bytes data = pattern(4096, static_cast<unsigned>(c.sector));
    std::size_t i = reqs_.size();
    run(reqs_.write(c.sector, data));
    EXPECT_EQ(reqs_[i].status.load(), BLK_STS_OK);
    Bytes f = file_after_flush();
    for (std::size_t s = 0; s < 8; ++s)
      EXPECT_EQ(slice(f, c.offsets[s], 512), slice(data, s * 512, 512)) << "sector " << s;
    EXPECT_EQ(read_back(c.sector, 4096), data);
  }
  EXPECT_EQ(pos_, 2u);  // chunk 0, then chunk 0 again and chunk 1 at the crossing
}

// A 4096-byte read whose memory starts 512 bytes into a page is two pieces: 3584 bytes from the
// block's start (sector by sector), then 512 bytes from its last sector.
TEST_P(Layout, RequestSplitAcrossPagesReadsEachPieceInPlace) {
  Bytes b = copy_block(12, 5);
  ASSERT_GE(flush_ub(file_, &ubwrite_, 1), 0);
  EXPECT_EQ(read_back(12 * kSectorsPerBlock, 4096, 512), b);
  Bytes w = pattern(4096, 6);
  std::size_t i = reqs_.size();
  run(reqs_.write(12 * kSectorsPerBlock, w, 512));
  EXPECT_EQ(reqs_[i].status.load(), BLK_STS_OK);
  EXPECT_EQ(slice(file_after_flush(), at(0, 12), 4096), w);
}

// Blocks above a page are always done sector by sector: no piece is a whole block.
TEST_P(Layout, BlocksLargerThanAPage) {
  reprepare(make_backing(GetParam()), 8192);
  backing_->set_contents(Bytes(kSlot, 0xEE));
  Bytes data = pattern(4096, 9);
  run(reqs_.write(5 * 16 + 8, data));  // second half of block 5
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_OK);
  Bytes f = file_after_flush();
  EXPECT_EQ(slice(f, 5 * 8192 + 4096, 4096), data);
  EXPECT_EQ(slice(f, 0, 5 * 8192 + 4096), Bytes(5 * 8192 + 4096, 0));
  EXPECT_EQ(read_back(5 * 16 + 8, 4096), data);
  EXPECT_EQ(pos_, 1u);
}

INSTANTIATE_TEST_SUITE_P(BackingFiles, Layout, testing::Values(Kind::memory, Kind::host),
                         kind_name);

class ZeroFill : public Blocks {};

// Without fallocate the slot is zeroed by chunk_len block writes through the write buffer,
// which merges them into writes of its capacity.
TEST_F(ZeroFill, ByWritesWhenFallocateIsUnsupportedOrAbsent) {
  prepare(std::make_unique<MemBacking>());
  for (auto fa : {sim::MemFile::Fallocate::unsupported, sim::MemFile::Fallocate::absent}) {
    SCOPED_TRACE(static_cast<int>(fa));
    sim::log::clear();
    sim::MemFile::Options o;
    o.fallocate = fa;
    reprepare(std::make_unique<MemBacking>(o), 4096, 9);  // 8 blocks of write buffer
    mem().set_contents(Bytes(kSlot + 100, 0xEE));
    Bytes b = copy_block(2, 1);
    std::vector<loff_t> writes;
    for (auto& c : mem().calls())
      if (c.op == Op::write) writes.push_back(c.pos);
    EXPECT_EQ(writes, (std::vector<loff_t>{0, 32768, 65536, 98304}));  // each of 8 blocks
    Bytes f = file_after_flush();
    EXPECT_EQ(slice(f, 0, at(0, 2)), Bytes(at(0, 2), 0));
    EXPECT_EQ(slice(f, at(0, 2), 4096), b);
    EXPECT_EQ(slice(f, at(0, 3), kSlot - at(0, 3)), Bytes(kSlot - at(0, 3), 0));
    EXPECT_EQ(slice(f, kSlot, 100), Bytes(100, 0xEE));
    EXPECT_EQ(driver_log(), LogLines{});
  }
}

// A block of 8192 bytes is zeroed in two page-sized writes.
TEST_F(ZeroFill, BlocksLargerThanAPageByPageSizedWrites) {
  sim::MemFile::Options o;
  o.fallocate = sim::MemFile::Fallocate::absent;
  prepare(std::make_unique<MemBacking>(o), 2, 8192);  // write buffer of one block
  mem().set_contents(Bytes(kSlot, 0xEE));
  Bytes data = pattern(4096, 3);
  struct bio* bio = reqs_.write(3 * 16, data);  // first half of block 3
  sim::fault::reset_counts();
  run(bio);
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_OK);
  // Two zero pages a block, then the data sector by sector.
  EXPECT_EQ(sim::fault::calls("copy_to_user"), 2u * 16 + 8);
  std::size_t writes = 0;
  for (auto& c : mem().calls()) writes += c.op == Op::write;
  EXPECT_EQ(writes, 16u);  // the write buffer is full after each block
  Bytes f = file_after_flush();
  EXPECT_EQ(slice(f, 3 * 8192, 4096), data);
  EXPECT_EQ(slice(f, 3 * 8192 + 4096, kSlot - 3 * 8192 - 4096), Bytes(kSlot - 3 * 8192 - 4096, 0));
  EXPECT_EQ(slice(f, 0, 3 * 8192), Bytes(3 * 8192, 0));
}

TEST_F(ZeroFill, ByFallocateWhenOffered) {
  prepare(std::make_unique<MemBacking>());
  copy_block(40, 1);  // chunk 1
  copy_block(70, 2);  // chunk 2
  std::vector<std::pair<loff_t, std::size_t>> fallocs;
  for (auto& c : mem().calls()) {
    if (c.op == Op::fallocate) {
      fallocs.emplace_back(c.pos, c.len);
      EXPECT_EQ(c.mode, FALLOC_FL_ZERO_RANGE);
    }
  }
  EXPECT_EQ(fallocs, (std::vector<std::pair<loff_t, std::size_t>>{{0, kSlot}, {kSlot, kSlot}}));
}

TEST_F(ZeroFill, FailedFallocateIsLoggedAndFilledByWrites) {
  prepare(std::make_unique<MemBacking>());
  mem().fail_next(Op::fallocate, EIO);
  Bytes b = copy_block(2, 1);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: zeroBlock: fallocate failed: -5\n"}}));
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_OK);
  Bytes f = file_after_flush();
  EXPECT_EQ(f.size(), static_cast<std::size_t>(kSlot));
  EXPECT_EQ(slice(f, at(0, 2), 4096), b);
}

// A failed zero fill fails the request; the slot stays given and mapped.
TEST_F(ZeroFill, NoPageForTheFillFailsTheRequest) {
  sim::MemFile::Options o;
  o.fallocate = sim::MemFile::Fallocate::absent;
  prepare(std::make_unique<MemBacking>(o));
  struct bio* bio = reqs_.write(40 * kSectorsPerBlock, pattern(4096, 1));
  sim::fault::fail_nth("alloc_pages", 1);
  run(bio);
  EXPECT_EQ(
      driver_log(),
      (LogLines{{ERR, "vsk: ERROR: zeroBlock: Failed to allocate page!\n"},
                {ERR, "vsk: ERROR: processBlocks: Failed to zero out extent 1 -> 0\n"},
                {ERR, "vsk: ERROR: Failed to do IO on block, return value -1 expected 4096\n"},
                {ERR, "vsk: ERROR: Failed to do file io!\n"}}));
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_IOERR);
  EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
  EXPECT_EQ(pos_, 1u);
  EXPECT_EQ(map(), (std::vector<std::pair<u64, u64>>{{1, 0}}));
}

class Failures : public Blocks {
 public:
  void SetUp() override {
    Blocks::SetUp();
    prepare(std::make_unique<MemBacking>());
  }
};

TEST_F(Failures, ReadBeforeWriteFailsTheRequestAndTheSession) {
  struct Case {
    sector_t sector;
    unsigned len;
    LogLines log;
  };
  const Case cases[] = {
      {7 * kSectorsPerBlock,
       4096,
       {{ERR, "vsk: ERROR: READ BEFORE WRITE: blk: 7, RW: 0, POS: 0\n"},
        {ERR, "vsk: ERROR: Failed to do IO on block, return value -1 expected 4096\n"},
        {ERR, "vsk: ERROR: Failed to do file io!\n"}}},
      {7 * kSectorsPerBlock + 3,
       512,
       {{ERR, "vsk: ERROR: READ BEFORE WRITE: blk: 7, RW: 0, POS: 0\n"},
        {ERR, "vsk: ERROR: Failed to do file io!\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    sim::log::clear();
    atomic_set(&cs_->error, 0);
    cs_->errorMsg[0] = 0;
    std::size_t i = reqs_.size();
    run(reqs_.read(c.sector, c.len));
    EXPECT_EQ(driver_log(), c.log);
    EXPECT_EQ(reqs_[i].status.load(), BLK_STS_IOERR);
    EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
  }
  EXPECT_TRUE(mem().calls().empty());
}

TEST_F(Failures, NewExtentThatCannotBeMappedFailsTheRequest) {
  struct Case {
    sector_t sector;
    unsigned len;
    LogLines log;
  };
  const Case cases[] = {
      {1000 * kSectorsPerBlock,
       4096,
       {{ERR, "vsk: ERROR: Failed to allocate extent size: 40\n"},
        {ERR, "vsk: ERROR: processBlocks: Failed to add extent 31 -> 0 \n"},
        {ERR, "vsk: ERROR: Failed to do IO on block, return value -1 expected 4096\n"},
        {ERR, "vsk: ERROR: Failed to do file io!\n"}}},
      {1000 * kSectorsPerBlock + 1,
       512,
       {{ERR, "vsk: ERROR: Failed to allocate extent size: 40\n"},
        {ERR, "vsk: ERROR: processSectors: Failed to add extent 31 -> 0\n"},
        {ERR, "vsk: ERROR: Failed to do file io!\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    sim::log::clear();
    atomic_set(&cs_->error, 0);
    std::size_t i = reqs_.size();
    struct bio* bio = reqs_.write(c.sector, pattern(c.len, 1));
    sim::fault::fail_nth("kmem_cache_alloc", 1, "qv_extent_node");
    run(bio);
    EXPECT_EQ(driver_log(), c.log);
    EXPECT_EQ(reqs_[i].status.load(), BLK_STS_IOERR);
  }
  EXPECT_EQ(pos_, 0u);
  EXPECT_TRUE(map().empty());
}

TEST_F(Failures, ShortSectorTransferFailsTheRequest) {
  copy_block(0, 1);
  struct bio* bio = reqs_.read(3, 512);
  sim::fault::fail_nth("copy_from_user", 1);
  run(bio);
  ASSERT_EQ(driver_log().size(), 4u);
  EXPECT_EQ(driver_log()[1],
            (std::pair<int, std::string>{
                ERR, "vsk: ERROR: An error occurred while reading from backing buffer!\n"}));
  EXPECT_EQ(driver_log()[2], (std::pair<int, std::string>{
                                 ERR, "vsk: ERROR: Failed to do IO on sector, return value 0\n"}));
  EXPECT_EQ(reqs_[1].status.load(), BLK_STS_IOERR);
}

// A session no longer valid fails the request at once, without a message and without I/O.
TEST_F(Failures, InvalidSessionFailsSilently) {
  atomic_inc(&cs_->sd);
  run(reqs_.write(0, pattern(4096, 1)));
  EXPECT_EQ(reqs_[0].status.load(), BLK_STS_IOERR);
  EXPECT_EQ(driver_log(), LogLines{});
  EXPECT_TRUE(mem().calls().empty());
  EXPECT_EQ(pos_, 0u);
}

class Coherence : public Blocks {
 public:
  void SetUp() override {
    Blocks::SetUp();
    prepare(std::make_unique<MemBacking>(), 3);  // write buffer of two blocks
  }
  std::size_t file_reads() {
    std::size_t n = 0;
    for (auto& c : mem().calls()) n += c.op == Op::read;
    return n;
  }
};

// A sector read refills the read buffer from its offset on, reading ahead into the next block;
// that block copied afterwards must not be served from the stale read-ahead.
TEST_F(Coherence, ReadAheadOverABlockCopiedLater) {
  Bytes b0 = copy_block(0, 1);
  copy_block(2, 2);                                   // block 0 goes out to the file
  EXPECT_EQ(read_back(1, 512), slice(b0, 512, 512));  // read buffer now holds 512 .. 4607
  Bytes b1 = copy_block(1, 3);
  copy_block(3, 4);  // block 1 goes out to the file, the write window moves on
  EXPECT_EQ(read_back(kSectorsPerBlock, 512), slice(b1, 0, 512));
}

// A whole-block read over a block whose first sectors are still in the write buffer only
// partly overlaps its window: it goes to the read buffer, whose refill must see those sectors.
TEST_F(Coherence, PartialOverlapWithTheWriteWindow) {
  copy_block(4, 1);
  ASSERT_GE(flush_ub(file_, &ubwrite_, 1), 0);
  Bytes head = pattern(2048, 2);
  run(reqs_.write(5 * kSectorsPerBlock, head));  // sector by sector into block 5
  ASSERT_EQ(reqs_[1].status.load(), BLK_STS_OK);
  Bytes expect = head;
  expect.resize(4096, 0);
  EXPECT_EQ(read_back(5 * kSectorsPerBlock, 4096), expect);
}

TEST_F(Coherence, ReadInsideTheWriteWindowIsServedFromIt) {
  Bytes b = copy_block(6, 1);
  EXPECT_EQ(read_back(6 * kSectorsPerBlock + 2, 512), slice(b, 1024, 512));
  EXPECT_EQ(read_back(6 * kSectorsPerBlock, 4096), b);
  EXPECT_EQ(file_reads(), 0u);
}

}  // namespace

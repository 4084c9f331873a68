// The copy-on-write engine on a machine's disk: origin writes held until their blocks are safe,
// block copies and their failures, and the snapshot device's request path. The session's worker
// queue is served by the fixture's WorkerDouble, so a test decides when and can look at it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/sched.h>

#include "backupdriver/cow_fixture.h"
#include "kernel/block_test_disk.h"

namespace cowtest {
namespace {

using Kind = sim::DiskConfig::Kind;
constexpr int ERR = LOGLEVEL_ERR;

class CowEngine : public testing::TestWithParam<Kind>, public CowFixture {
 protected:
  void SetUp() override { set_up(GetParam()); }
  void TearDown() override { tear_down(); }

  // Writes and reads below the copies are checked against what the partition held at start.
  void fill_start_image() {
    image_ = pattern(128 * 4096, 7);
    fill_platter(0, image_);
  }
  std::vector<unsigned char> image(sector_t sector, unsigned bytes) const {
    return {image_.begin() + sector * 512, image_.begin() + sector * 512 + bytes};
  }
  static bool bit(struct sp_bitmap* bm, u64 b) { return spbm_check_bit(bm, b) == 1; }

  std::vector<unsigned char> image_;
};

INSTANTIATE_TEST_SUITE_P(Disks, CowEngine, testing::Values(Kind::ram, Kind::file),
                         [](const testing::TestParamInfo<Kind>& i) {
                           return i.param == Kind::ram ? "Ram" : "File";
                         });

// Origin side.

TEST_P(CowEngine, ReadsPassUnchangedUncopiedAndUnrecorded) {
  fill_start_image();
  struct cow_session* cs = start(4096, 1, USER_SPACE_FILE | CHANGE_TRACKING);
  Io io(origin(), REQ_OP_READ, kPartStart + 3, 8192);
  ASSERT_EQ(io.start().wait(), BLK_STS_OK);
  EXPECT_EQ(io.data(), image(3, 8192));
  for (u64 b = 0; b < 3; ++b) EXPECT_FALSE(bit(cs->cowed, b) || bit(cs->copying, b));
  EXPECT_EQ(worker(cs).queued(), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// Every block holding a sector of the write is copied before the write reaches the disk, and the
// queued copies are block writes at the block's sector within the range.
TEST_P(CowEngine, UnalignedWriteCopiesBothBlocksFirst) {
  fill_start_image();
  struct cow_session* cs = start(4096);
  ASSERT_EQ(write_origin(4, pattern(4096, 1)), BLK_STS_OK);
  EXPECT_TRUE(bit(cs->cowed, 0) && bit(cs->cowed, 1));
  EXPECT_FALSE(bit(cs->cowed, 2));
  EXPECT_FALSE(bit(cs->copying, 0) || bit(cs->copying, 1));
  EXPECT_EQ(worker(cs).queued(), 2);
  EXPECT_EQ(worker(cs).serve(), 2);
  EXPECT_EQ(worker(cs).stored(0, 16), image(0, 8192)) << "both blocks as they were";
  EXPECT_EQ(platter(4, 4096), pattern(4096, 1));
  EXPECT_TRUE(testutil::eventually([&] { return get_users(cs) == 0; }));
}

// A write of 256 pages starting mid-block, over blocks of which every other one was copied
// already: more separate claims than one pass remembers, so it takes several passes, and still
// every block is copied exactly once.
TEST_P(CowEngine, FullSizeWriteOverScatteredCopies) {
  fill_start_image();
  struct cow_session* cs = start(4096);
  worker(cs).start();
  for (sector_t b = 0; b <= 100; b += 2) ASSERT_EQ(write_origin(b * 8, pattern(512, 200 + b)), 0);
  // 256 pages, the data starting 512 bytes into the first: sectors 3 to 2049, blocks 0 to 256.
  const auto data = pattern(256 * 4096 - 512, 3);
  Io io(origin(), REQ_OP_WRITE, kPartStart + 3, (unsigned)data.size(), data.data(), 512);
  ASSERT_EQ(io.start().wait(), BLK_STS_OK);
  for (u64 b = 0; b <= 256; ++b) ASSERT_TRUE(bit(cs->cowed, b)) << b;
  EXPECT_FALSE(bit(cs->cowed, 257));
  worker(cs).stop();
  worker(cs).serve();
  EXPECT_EQ(worker(cs).stats().writes, 257);
  EXPECT_EQ(worker(cs).stored(0, 128 * 8), image(0, 128 * 4096));
  EXPECT_EQ(platter(3, (unsigned)data.size()), data);
}

// A copy completing while another write looks at the block: found not cowed, then not being
// copied any more. The block is not claimed and copied a second time (which would copy what the
// first write put there).
TEST_P(CowEngine, BlockCopiedWhileLookedAtIsNotCopiedAgain) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  if (GetParam() == Kind::ram) GTEST_SKIP() << "a RAM disk completes the copy inline";
  fill_start_image();
  struct cow_session* cs = start(4096);
  worker(cs).start();
  sim::sync::Scope sync;
  sim::sync::pause("filedisk:complete");
  sim::TaskThread first(sim::create_process("writer"),
                        [&] { EXPECT_EQ(write_origin(0, pattern(512, 1)), BLK_STS_OK); });
  ASSERT_TRUE(sim::sync::wait_paused("filedisk:complete"));  // the copy's read
  static struct cow_session* session;
  static std::atomic<bool> once;
  session = cs;
  once = false;
  sim::sync::set_callback("cow_request:block_not_cowed", [](void* arg) {
    auto* bio = static_cast<struct bio*>(arg);
    if (bio->bi_iter.bi_sector != kPartStart + 4 || once.exchange(true)) return;
    sim::sync::resume("filedisk:complete");
    EXPECT_TRUE(testutil::eventually([] {
      return spbm_check_bit(session->cowed, 0) == 1 && spbm_check_bit(session->copying, 0) == 0;
    }));
  });
  ASSERT_EQ(write_origin(4, pattern(512, 2)), BLK_STS_OK);
  first.join();
  EXPECT_TRUE(once.load());
  EXPECT_EQ(disk_->reads(), 1u) << "one copy of block 0";
  EXPECT_EQ(read_snap(cs, 0, 4096), image(0, 4096));
}

TEST_P(CowEngine, WriteWaitsForASnapshotReadOfItsBlock) {
  fill_start_image();
  struct cow_session* cs = start(4096);
  worker(cs).start();
  ASSERT_EQ(spbm_set_bit(cs->reading, 5), 1);  // a snapshot read of block 5 is in flight
  std::atomic<bool> done{false};
  sim::TaskThread writer(sim::create_process("writer"), [&] {
    EXPECT_EQ(write_origin(40, pattern(1024, 9)), BLK_STS_OK);
    done = true;
  });
  testutil::let_others_run();
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(bit(cs->copying, 5)) << "no copy while the block is being read";
  EXPECT_EQ(platter(40, 1024), image(40, 1024));
  spbm_unset_bit(cs->reading, 5);
  writer.join();
  EXPECT_TRUE(bit(cs->cowed, 5)) << "still clean afterwards: copied then";
  EXPECT_EQ(read_snap(cs, 40, 4096), image(40, 4096));
  EXPECT_EQ(platter(40, 1024), pattern(1024, 9));
}

// The worker's own writes are backing-file I/O, wherever they go: no copy, no change record.
// Another thread of its process is an ordinary writer.
TEST_P(CowEngine, RegisteredWorkerWritesPassUncopiedAndUnrecorded) {
  spin_lock_init(&cow_thread_lock);
  struct cow_session* cs = start(4096, 1, USER_SPACE_FILE | CHANGE_TRACKING);
  task_struct* agent = sim::create_process("bkp-agent");
  sim::TaskThread worker_thread(agent, [&] {
    ASSERT_EQ(add_cow_thread(), 0);
    EXPECT_EQ(write_origin(0, pattern(4096, 1)), BLK_STS_OK);
    remove_cow_thread();
  });
  worker_thread.join();
  EXPECT_FALSE(bit(cs->copying, 0) || bit(cs->cowed, 0));
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(platter(0, 4096), pattern(4096, 1));

  sim::TaskThread other(sim::create_thread(agent, "bkp-agent"),
                        [&] { EXPECT_EQ(write_origin(8, pattern(4096, 2)), BLK_STS_OK); });
  other.join();
  EXPECT_TRUE(bit(cs->cowed, 1));
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

TEST_P(CowEngine, TwoSessionsCoveringOneWriteEachCopyTheirBlocks) {
  fill_start_image();
  struct cow_session* a = start(4096, 1);
  struct cow_session* b = start(1024, 2);
  // Sectors 6 to 9: block 0 and 1 of a, blocks 3 and 4 of b.
  ASSERT_EQ(write_origin(6, pattern(2048, 2)), BLK_STS_OK);
  EXPECT_TRUE(bit(a->cowed, 0) && bit(a->cowed, 1));
  EXPECT_TRUE(bit(b->cowed, 3) && bit(b->cowed, 4));
  EXPECT_FALSE(bit(b->cowed, 2) || bit(b->cowed, 5));
  EXPECT_EQ(worker(a).serve(), 2);
  EXPECT_EQ(worker(b).serve(), 2);
  EXPECT_EQ(worker(a).stored(0, 16), image(0, 8192));
  EXPECT_EQ(worker(b).stored(6, 4), image(6, 2048));
  worker(b).start();
  EXPECT_EQ(read_snap(b, 4, 4096), image(4, 4096));
}

TEST_P(CowEngine, SessionInErrorIsNotCopiedButTheWriteIsRecorded) {
  struct cow_session* cs = start(4096, 1, USER_SPACE_FILE | CHANGE_TRACKING);
  invalidate_session(cs, "FILE ERROR");
  ASSERT_EQ(write_origin(0, pattern(4096, 4)), BLK_STS_OK);
  EXPECT_FALSE(bit(cs->cowed, 0) || bit(cs->copying, 0));
  EXPECT_EQ(worker(cs).queued(), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

// Change tracking keeps the disk after its last snapshot session stopped: every write is recorded
// once and passes; a write without data touches no block.
TEST_P(CowEngine, TrackedDiskWithoutSessionsRecordsEachWriteOnce) {
  struct cow_session* cs = start(4096, 1, USER_SPACE_FILE | CHANGE_TRACKING);
  stop(cs);
  ASSERT_EQ(origin()->queue->make_request_fn, &cow_request);
  ASSERT_EQ(write_origin(16, pattern(8192, 5)), BLK_STS_OK);
  ASSERT_EQ(write_origin(100, pattern(512, 6)), BLK_STS_OK);
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);
  EXPECT_EQ(platter(16, 8192), pattern(8192, 5));

  struct cow_session* again = start(4096);
  Io empty(origin(), REQ_OP_WRITE, kPartStart, 0);
  ASSERT_EQ(empty.start().wait(), BLK_STS_OK);
  EXPECT_FALSE(bit(again->copying, 0) || bit(again->cowed, 0));
}

// Discards and write-zeroes count as writes: their blocks are copied before they reach the disk.
TEST_P(CowEngine, DiscardAndWriteZeroesAreCopiedFirst) {
  struct cow_session* cs = start(4096);
  struct request_queue* q = origin()->queue;
  blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
  blk_queue_max_write_zeroes_sectors(q, 1u << 16);
  // The disk's driver, as the saved function: notes what reaches it, and does the two
  // data-less operations itself.
  static std::vector<std::pair<unsigned, sector_t>> seen;
  static make_request_fn* disk_fn;
  seen.clear();
  struct saved_mrf* smrf = find_smrf(origin());
  disk_fn = smrf->mrf;
  smrf->mrf = [](struct request_queue* q, struct bio* bio) -> blk_qc_t {
    seen.emplace_back(bio_op(bio), bio->bi_iter.bi_sector);
    if (bio_has_data(bio)) return disk_fn(q, bio);
    bio_endio(bio);
    return BLK_QC_T_NONE;
  };
  Io discard(origin(), REQ_OP_DISCARD, kPartStart + 8, 8192);
  ASSERT_EQ(discard.start().wait(), BLK_STS_OK);
  Io zeroes(origin(), REQ_OP_WRITE_ZEROES, kPartStart + 32, 4096);
  ASSERT_EQ(zeroes.start().wait(), BLK_STS_OK);
  smrf->mrf = disk_fn;
  using Seen = std::vector<std::pair<unsigned, sector_t>>;
  EXPECT_EQ(seen, (Seen{{REQ_OP_READ, kPartStart + 8},
                        {REQ_OP_READ, kPartStart + 16},
                        {REQ_OP_DISCARD, kPartStart + 8},
                        {REQ_OP_READ, kPartStart + 32},
                        {REQ_OP_WRITE_ZEROES, kPartStart + 32}}));
  EXPECT_TRUE(bit(cs->cowed, 1) && bit(cs->cowed, 2) && bit(cs->cowed, 4));
}

TEST_P(CowEngine, WithoutASavedFunctionEveryRequestFails) {
  start(4096);
  hide_mrf();
  sim::log::clear();
  Io read(origin(), REQ_OP_READ, kPartStart, 4096);
  Io write(origin(), REQ_OP_WRITE, kPartStart, 4096, pattern(4096, 1).data());
  EXPECT_EQ(read.start().wait(), BLK_STS_IOERR);
  EXPECT_EQ(write.start().wait(), BLK_STS_IOERR);
  restore_mrf();
  const std::pair<int, std::string> missing{ERR, "vsk: ERROR: MRF not found!\n"};
  auto log = driver_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), missing), 2);
}

// Copies.

// The copy reads the block at its sector of the disk into one page and queues a write of one
// block at its sector within the range.
TEST_P(CowEngine, CopyReadsTheBlockAndQueuesItsWrite) {
  struct Case {
    unsigned blk_size;
    u64 blk;
    sector_t queued_sector;
  };
  for (const Case& c : {Case{4096, 10, 80}, Case{1024, 10, 20}}) {
    SCOPED_TRACE(c.blk_size);
    fill_start_image();
    struct cow_session* cs = start(c.blk_size);
    ASSERT_EQ(spbm_set_bit(cs->copying, c.blk), 1);
    ASSERT_EQ(cow_block(cs, c.blk, origin(), find_smrf(origin())->mrf), 1);
    // The completion has ended once it gave the session user back.
    ASSERT_TRUE(testutil::eventually([&] { return get_users(cs) == 0; }));
    ASSERT_EQ(worker(cs).queued(), 1);
    struct bio* copy = worker(cs).head();
    EXPECT_EQ(copy->bi_iter.bi_sector, c.queued_sector);
    EXPECT_EQ(copy->bi_iter.bi_size, c.blk_size);
    EXPECT_EQ(copy->bi_opf, (unsigned)REQ_OP_WRITE);
    EXPECT_EQ(copy->bi_end_io, &write_block_endIO);
    EXPECT_EQ(copy->bi_vcnt, 1);
    EXPECT_EQ(copy->bi_io_vec[0].bv_len, c.blk_size);
    EXPECT_TRUE(bit(cs->cowed, c.blk));
    EXPECT_FALSE(bit(cs->copying, c.blk));
    worker(cs).serve();
    EXPECT_EQ(worker(cs).stored(c.queued_sector, c.blk_size / 512),
              image(c.queued_sector, c.blk_size));
    stop(cs);
  }
}

// Each allocation of a copy gets a second try; when that fails too nothing is held.
TEST_P(CowEngine, CopyAllocationFailures) {
  struct Case {
    const char* site;
    const char* message;
  };
  const Case cases[] = {
      {"bio_alloc", "vsk: ERROR: COPY_BIO: Failed to allocate bio\n"},
      {"kmalloc", "vsk: ERROR: COPY_BIO: Failed to allocate cbi.\n"},
      {"alloc_pages", "vsk: ERROR: COPY_BIO: Failed to allocate page!\n"},
  };
  struct cow_session* cs = start(4096);
  make_request_fn* mrf = find_smrf(origin())->mrf;
  u64 blk = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    sim::log::clear();
    sim::fault::fail_nth(c.site, 1);
    ASSERT_EQ(cow_block(cs, blk, origin(), mrf), 1) << "the second try serves";
    ASSERT_TRUE(testutil::eventually([&] { return bit(cs->cowed, blk); }));
    ++blk;
    sim::fault::fail_every(c.site);
    EXPECT_EQ(cow_block(cs, blk, origin(), mrf), 0);
    sim::fault::clear();
    EXPECT_EQ(driver_log(), (LogLines{{ERR, c.message}}));
    EXPECT_EQ(get_users(cs), 0u);
    ++blk;
  }
  EXPECT_EQ(worker(cs).serve(), 3);
}

// Through the request function: the copy cannot start, the session goes in error with the
// block still claimed, and the write passes.
TEST_P(CowEngine, CopyThatCannotStartPutsTheSessionInError) {
  fill_start_image();
  struct cow_session* cs = start(4096);
  Io write(origin(), REQ_OP_WRITE, kPartStart, 4096, pattern(4096, 1).data());
  sim::fault::fail_every("bio_alloc", "fs_bio_set");
  ASSERT_EQ(write.start().wait(), BLK_STS_OK);
  sim::fault::clear();
  EXPECT_STREQ(cs->errorMsg, "COW_REQ COWED SET BIT");
  EXPECT_TRUE(bit(cs->copying, 0));
  EXPECT_EQ(platter(0, 4096), pattern(4096, 1));
}

// The old contents cannot be read: nothing is stored as the block's snapshot contents, the
// session goes in error, the claim and the user are given back, and the write goes on.
TEST_P(CowEngine, FailedCopyReadPutsTheSessionInError) {
  if (GetParam() == Kind::ram) GTEST_SKIP() << "read errors are injected on file-backed disks";
  fill_start_image();
  struct cow_session* cs = start(4096);
  sim::fault::fail_nth("disk_read", 1, "sda");
  ASSERT_EQ(write_origin(8, pattern(4096, 1)), BLK_STS_OK);
  // The write may pass as soon as the session is in error, before the completion goes on.
  EXPECT_TRUE(testutil::eventually([&] { return !bit(cs->copying, 1) && get_users(cs) == 0; }));
  EXPECT_STREQ(cs->errorMsg, "COPY BLOCK READ ERROR");
  EXPECT_FALSE(bit(cs->cowed, 1));
  EXPECT_EQ(worker(cs).queued(), 0);
  EXPECT_EQ(platter(8, 4096), pattern(4096, 1));
  blk_status_t st;
  read_snap(cs, 8, 4096, &st);
  EXPECT_EQ(st, BLK_STS_IOERR);
}

// The cowed bit cannot be set in completion context: the copy stays queued, the claim is still
// given back, and the session is in error.
TEST_P(CowEngine, CowedBitThatCannotBeSetAtCompletion) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  fill_start_image();
  struct cow_session* cs = start(4096);
  sim::sync::Scope sync;
  static std::atomic<bool> armed;
  armed = false;
  // The completion's first allocation is the cowed bit's page.
  sim::sync::set_callback("bio_endio:before_end_io", [](void* arg) {
    if (static_cast<struct bio*>(arg)->bi_end_io == &copy_block_endIO && !armed.exchange(true))
      sim::fault::fail_nth("alloc_pages", 1);
  });
  ASSERT_EQ(write_origin(0, pattern(4096, 1)), BLK_STS_OK);
  sim::sync::clear();
  sim::fault::clear();
  // The write may pass as soon as the session is in error, before the completion goes on; a
  // pass that began before may even find the block clean and copy it once more.
  EXPECT_TRUE(testutil::eventually([&] { return !bit(cs->copying, 0) && get_users(cs) == 0; }));
  EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO COWED SET BIT");
  EXPECT_GE(worker(cs).serve(), 1);
  const std::pair<int, std::string> msg{ERR, "vsk: ERROR: Failed to set cowed bit on endIO!\n"};
  auto log = driver_log();
  EXPECT_NE(std::find(log.begin(), log.end(), msg), log.end());
}

// Inside a request function the writes already waiting behind the running one are in the
// thread's second list: a write waiting on a copy goes on with them instead of yielding.
TEST(CowOutstandingWrites, CountsTheWritesWaitingBehindTheRunningOne) {
  blocktest::TestDisk lower("lower", 8, 32, 1, 1 << 20);
  blocktest::TestDisk upper("upper", 8, 48, 1, 1 << 20);
  std::vector<int> counts;
  lower.set_handler([&](struct request_queue*, struct bio* bio) {
    counts.push_back(current_outstanding_writes());
    bio_endio(bio);
    return BLK_QC_T_NONE;
  });
  // A stacking driver: one request becomes a read and three writes to the disk below.
  upper.set_handler([&](struct request_queue*, struct bio* bio) {
    for (unsigned op : {REQ_OP_READ, REQ_OP_WRITE, REQ_OP_WRITE, REQ_OP_WRITE}) {
      struct bio* b = blocktest::sized_bio(lower.disk(), op, 0, 8);
      b->bi_end_io = bio_put;
      generic_make_request(b);
    }
    EXPECT_EQ(current_outstanding_writes(), 3) << "submitted by this call";
    bio_endio(bio);
    return BLK_QC_T_NONE;
  });
  lower.add();
  upper.add();
  EXPECT_EQ(current_outstanding_writes(), 0) << "outside a submission";
  blocktest::Completion c;
  struct bio* top = blocktest::sized_bio(upper.disk(), REQ_OP_READ, 0, 8);
  c.attach(top);
  generic_make_request(top);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(counts, (std::vector<int>{3, 2, 1, 0}));
}

// An unload overlapping a tracked write: the write records while the change-tracking session
// cannot be freed, and unload frees it only afterwards.
TEST_P(CowEngine, RecordingOverlapsUnload) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  struct cow_session* cs = start(4096, 1, USER_SPACE_FILE | CHANGE_TRACKING);
  stop(cs);  // change tracking keeps the disk
  sim::sync::Scope sync;
  sim::sync::pause("cow_request:record");
  sim::TaskThread writer(sim::create_process("writer"),
                         [&] { EXPECT_EQ(write_origin(0, pattern(4096, 1)), BLK_STS_OK); });
  ASSERT_TRUE(sim::sync::wait_paused("cow_request:record"));
  std::atomic<bool> unloaded{false};
  sim::TaskThread unload(sim::create_process("rmmod"), [&] {
    down(&workLock);
    stop_all_cts();
    up(&workLock);
    unloaded = true;
  });
  testutil::let_others_run();
  EXPECT_FALSE(unloaded.load()) << "unload waits for the recording write";
  sim::sync::resume("cow_request:record");
  writer.join();
  unload.join();
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

// Snapshot device.

// Requests reach the origin cut into single blocks, at the snapshot sector plus the range's
// start, and return the frozen contents.
TEST_P(CowEngine, SnapshotReadsAreSplitIntoBlocksAndForwarded) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  struct Case {
    sector_t sector;
    unsigned bytes;
    std::vector<std::pair<sector_t, unsigned>> pieces;  // (snapshot sector, sectors)
  };
  const Case cases[] = {
      {0, 8192, {{0, 8}, {8, 8}}},
      {4, 4096, {{4, 4}, {8, 4}}},
      {2, 2048, {{2, 4}}},
      // Block-sized pieces first, each then cut at its block boundary.
      {3, 8192, {{3, 5}, {8, 3}, {11, 5}, {16, 3}}},
  };
  fill_start_image();
  struct cow_session* cs = start(4096);
  static std::mutex m;
  static std::vector<std::pair<sector_t, unsigned>> forwarded;
  sim::sync::Scope sync;
  sim::sync::set_callback("generic_make_request:dispatch", [](void* arg) {
    auto* bio = static_cast<struct bio*>(arg);
    if (bio->bi_disk->major == 8 && bio->bi_end_io == &forward_endIO) {
      std::lock_guard<std::mutex> lock(m);
      forwarded.emplace_back(bio->bi_iter.bi_sector - kPartStart, bio_sectors(bio));
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    forwarded.clear();
    EXPECT_EQ(read_snap(cs, c.sector, c.bytes), image(c.sector, c.bytes));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(forwarded, c.pieces);
  }
  // forward_endIO drops its user after the request's own completion ran.
  EXPECT_TRUE(testutil::eventually([&] { return get_users(cs) == 0; }));
  for (u64 b = 0; b < 4; ++b) EXPECT_FALSE(bit(cs->reading, b));
}

// The forwarded read gives the block back to origin writes before its submitter hears of it.
TEST_P(CowEngine, ForwardedReadClearsReadingBeforeItsOwnCompletion) {
  struct cow_session* cs = start(4096);
  static struct cow_session* session;
  static std::atomic<int> reading_at_end;
  session = cs;
  reading_at_end = -1;
  struct completion done;
  init_completion(&done);
  struct bio* bio = bio_alloc(GFP_KERNEL, 1);
  struct page* page = alloc_page(GFP_KERNEL);
  ASSERT_EQ(bio_add_page(bio, page, 4096, 0), 4096);
  bio->bi_disk = snap(cs);
  bio->bi_opf = REQ_OP_READ;
  bio->bi_iter.bi_sector = 24;
  bio->bi_private = &done;
  bio->bi_end_io = [](struct bio* b) {
    reading_at_end = spbm_check_bit(session->reading, 3);
    complete(static_cast<struct completion*>(b->bi_private));
  };
  generic_make_request(bio);
  wait_for_completion(&done);
  EXPECT_EQ(reading_at_end.load(), 0);
  EXPECT_EQ(bio->bi_status, BLK_STS_OK);
  EXPECT_EQ(bio->bi_disk, origin()) << "completed as sent on";
  bio_put(bio);
  __free_page(page);
  EXPECT_TRUE(testutil::eventually([&] { return get_users(cs) == 0; }));
}

// A second read of a block waits while the first one is reading it from the origin.
TEST_P(CowEngine, SecondReadOfABlockWaitsForTheFirst) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  if (GetParam() == Kind::ram) GTEST_SKIP() << "a RAM disk completes before anyone can look";
  fill_start_image();
  struct cow_session* cs = start(4096);
  sim::sync::Scope sync;
  sim::sync::pause("filedisk:transfer");
  Io first(snap(cs), REQ_OP_READ, 8, 4096);
  first.start();
  ASSERT_TRUE(sim::sync::wait_paused("filedisk:transfer"));
  EXPECT_TRUE(bit(cs->reading, 1));
  EXPECT_EQ(get_users(cs), 1u) << "the forwarded read holds the session";
  std::atomic<bool> second_done{false};
  task_struct* second = sim::create_process("reader");
  sim::TaskThread reader(second, [&] {
    EXPECT_EQ(read_snap(cs, 10, 1024), image(10, 1024));
    second_done = true;
  });
  // Its retries let others run: the completion that ends its wait may need its CPU.
  EXPECT_TRUE(testutil::eventually([&] { return sim::resched_points(second) > 2; }));
  EXPECT_FALSE(second_done.load());
  sim::sync::resume("filedisk:transfer");
  EXPECT_EQ(first.wait(), BLK_STS_OK);
  EXPECT_EQ(first.data(), image(8, 4096));
  reader.join();
  EXPECT_FALSE(bit(cs->reading, 1));
}

// A block whose copy is queued but not yet stored is read behind the copy.
TEST_P(CowEngine, ReadOfAQueuedCopyReturnsTheCopiedData) {
  fill_start_image();
  struct cow_session* cs = start(4096);
  ASSERT_EQ(write_origin(24, pattern(4096, 1)), BLK_STS_OK);
  ASSERT_EQ(worker(cs).queued(), 1);
  Io read(snap(cs), REQ_OP_READ, 24, 4096);
  read.start();
  ASSERT_EQ(worker(cs).queued(), 2);
  EXPECT_FALSE(read.done());
  EXPECT_EQ(worker(cs).serve(), 2);
  EXPECT_EQ(read.wait(), BLK_STS_OK);
  EXPECT_EQ(read.data(), image(24, 4096));
}

TEST_P(CowEngine, WholeBlockSnapshotWriteReadsNothingFromTheOrigin) {
  fill_start_image();
  struct cow_session* cs = start(4096, 1, USER_SPACE_FILE | CHANGE_TRACKING);
  const auto reads = disk_->reads();
  Io write(snap(cs), REQ_OP_WRITE, 16, 4096, pattern(4096, 2).data());
  write.start();
  EXPECT_EQ(disk_->reads(), reads);
  EXPECT_TRUE(bit(cs->cowed, 2));
  EXPECT_FALSE(bit(cs->copying, 2));
  EXPECT_EQ(worker(cs).serve(), 1);
  EXPECT_EQ(write.wait(), BLK_STS_OK);
  worker(cs).start();
  EXPECT_EQ(read_snap(cs, 16, 4096), pattern(4096, 2));
  EXPECT_EQ(platter(16, 4096), image(16, 4096));
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

TEST_P(CowEngine, PartialSnapshotWriteLandsOnTheCopiedBlock) {
  fill_start_image();
  struct cow_session* cs = start(4096);
  worker(cs).start();
  Io write(snap(cs), REQ_OP_WRITE, 17, 512, pattern(512, 3).data());
  ASSERT_EQ(write.start().wait(), BLK_STS_OK);
  auto expected = image(16, 4096);
  std::copy_n(pattern(512, 3).begin(), 512, expected.begin() + 512);
  EXPECT_EQ(read_snap(cs, 16, 4096), expected);
  EXPECT_EQ(platter(16, 4096), image(16, 4096));
}

// Each pass of a waiting snapshot write is recorded.
TEST_P(CowEngine, RetriedSnapshotWriteIsRecordedOncePerPass) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  struct cow_session* cs = start(4096, 1, USER_SPACE_FILE | CHANGE_TRACKING);
  ASSERT_EQ(spbm_set_bit(cs->copying, 3), 1);  // a copy of block 3 is under way
  static std::atomic<int> passes;
  static struct cow_session* session;
  passes = 0;
  session = cs;
  sim::sync::Scope sync;
  // The copy completes just before the third pass.
  sim::sync::set_callback("generic_make_request:dispatch", [](void* arg) {
    auto* bio = static_cast<struct bio*>(arg);
    if (bio->bi_disk->major != kSnapMajor || ++passes != 3) return;
    spbm_set_bit(session->cowed, 3);
    spbm_unset_bit(session->copying, 3);
  });
  Io write(snap(cs), REQ_OP_WRITE, 24, 4096, pattern(4096, 1).data());
  write.start();
  EXPECT_EQ(passes.load(), 3);
  EXPECT_EQ(atomic_read(&record_list_lenght), 3);
  worker(cs).serve();
  EXPECT_EQ(write.wait(), BLK_STS_OK);
}

TEST_P(CowEngine, EveryRequestFailsOnceTheSessionIsInvalid) {
  struct cow_session* cs = start(4096);
  invalidate_session(cs, "FILE IO ERROR");
  sim::log::clear();
  struct Req {
    unsigned op;
    sector_t sector;
    unsigned bytes;
  };
  for (const Req& r : {Req{REQ_OP_READ, 0, 4096}, Req{REQ_OP_READ, 3, 65536},
                       Req{REQ_OP_WRITE, 8, 4096}, Req{REQ_OP_WRITE, 9, 512}}) {
    Io io(snap(cs), r.op, r.sector, r.bytes, pattern(r.bytes, 1).data());
    EXPECT_EQ(io.start().wait(), BLK_STS_IOERR);
    EXPECT_EQ(io.end_calls(), 1);
  }
  EXPECT_EQ(driver_log(), LogLines{});
  EXPECT_EQ(worker(cs).queued(), 0);
  EXPECT_EQ(get_users(cs), 0u);
}

// The request function's own checks, each failing the request with its message.
TEST_P(CowEngine, SnapshotDeviceChecks) {
  struct cow_session* cs = start(4096);
  struct blkdev_replica* r = replica(cs);
  struct block_device* unopened = bdget(disk_->dev(2));
  ASSERT_NE(unopened, nullptr);
  struct block_device* origin_bdev = r->bdev;
  struct Case {
    const char* message;
    std::function<void()> arrange, restore;
  };
  const Case cases[] = {
      {"vsk: ERROR: IO on virtual device without clone!\n", [&] { replicas[1] = nullptr; },
       [&] { replicas[1] = r; }},
      {"vsk: ERROR: clone with no bdev!\n", [&] { r->bdev = nullptr; },
       [&] { r->bdev = origin_bdev; }},
      {"vsk: ERROR: could not get target queue for read.\n", [&] { r->bdev = unopened; },
       [&] { r->bdev = origin_bdev; }},
      {"vsk: ERROR: could not get target MRF.\n", [&] { hide_mrf(); }, [&] { restore_mrf(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    c.arrange();
    sim::log::clear();
    blk_status_t st;
    read_snap(cs, 0, 4096, &st);
    c.restore();
    EXPECT_EQ(st, BLK_STS_IOERR);
    auto log = driver_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (std::pair<int, std::string>{ERR, c.message}));
  }
  bdput(unopened);
  EXPECT_TRUE(is_valid_session(cs));
}

// Failures on the snapshot path: the bit that cannot be set, the split, the forwarding record
// and the copy of a partial write, each with its message and reason.
TEST_P(CowEngine, SnapshotPathFailures) {
  struct Case {
    unsigned op;
    sector_t sector;
    unsigned bytes;
    const char* site;
    bool every;
    const char* message;  // null: none
    const char* reason;   // null: the session stays valid
  };
  const Case cases[] = {
      {REQ_OP_READ, 8, 4096, "alloc_pages", true, "vsk: ERROR: Read failed to set reading bit 1\n",
       "VIRT READ BIT"},
      {REQ_OP_WRITE, 8, 4096, "alloc_pages", true,
       "vsk: ERROR: Write failed to set copying bit 1\n", "VIRT FWC COPY BIT"},
      {REQ_OP_WRITE, 9, 512, "alloc_pages", true, "vsk: ERROR: Write failed to set copying bit 1\n",
       "VIRT COPYING BIT"},
      {REQ_OP_READ, 0, 8192, "bio_split", false, nullptr, "VIRT FILE SPLIT"},
      {REQ_OP_READ, 8, 4096, "kmalloc", true,
       "vsk: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n", nullptr},
      {REQ_OP_WRITE, 9, 512, "bio_alloc", true, "vsk: ERROR: Write failed to copy block 1\n",
       "VIRT WRITE COW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.site) + " " + std::to_string(c.op) + "/" + std::to_string(c.bytes));
    struct cow_session* cs = start(4096);
    Io io(snap(cs), c.op, c.sector, c.bytes, pattern(c.bytes, 1).data());
    sim::log::clear();
    if (c.every)
      sim::fault::fail_every(c.site);
    else
      sim::fault::fail_nth(c.site, 1);
    EXPECT_EQ(io.start().wait(), BLK_STS_IOERR);
    sim::fault::clear();
    auto log = driver_log();
    if (c.message) {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), (std::pair<int, std::string>{ERR, c.message}));
    }
    if (c.reason)
      EXPECT_STREQ(cs->errorMsg, c.reason);
    else
      EXPECT_TRUE(is_valid_session(cs));
    EXPECT_FALSE(bit(cs->reading, 1));
    EXPECT_TRUE(testutil::eventually([&] { return get_users(cs) == 0; }));
    stop(cs);
  }
}

}  // namespace
}  // namespace cowtest

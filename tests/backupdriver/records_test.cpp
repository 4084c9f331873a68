// Change records: what a write becomes, the queue, its two deliveries and their releases, the
// last close and unload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <backupdriver/cow.h>
#include <backupdriver/mrf.h>
#include <backupdriver/session.h>
#include <backupdriver/vskdriver.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <sim/block.h>
#include <sim/context.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>
#include <sim/module.h>
#include <sim/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "kernel/block_test_disk.h"
#include "support/driver_log.h"
#include "support/eventually.h"

namespace {

using Lines = testing_support::LogLines;
using testing_support::driver_log;
using Rec = std::array<unsigned long long, 4>;  // major, minor, start, count

const std::pair<int, std::string> kRecordError{3, "vsk: ERROR: record_change Error!\n"};
const std::pair<int, std::string> kNoCru{3, "vsk: ERROR: Could not allocate cru.\n"};
const std::pair<int, std::string> kNoRequest{3,
                                             "vsk: ERROR: Could not copy request from user space."};
const std::pair<int, std::string> kCrrLost{
    3, "vsk: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n"};
const std::pair<int, std::string> kCruLost{
    3, "vsk: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n"};

std::pair<int, std::string> disabled(const ct_session* cts) {
  return {6, "vsk: INFO: CTS has been disabled " + std::to_string(cts->major) + "." +
                 std::to_string(cts->first_minor) + "[" + std::to_string(cts->start_sect) + "+" +
                 std::to_string(cts->nr_sects) + "]\n"};
}

blk_qc_t intercept_fn(struct request_queue*, struct bio* bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

constexpr sector_t kPart = 2048;  // partition p starts at p * kPart and is kPart long

// The queue seen from outside, without taking anything from it.
std::vector<Rec> queued() {
  std::vector<Rec> out;
  struct change_record* rc;
  list_for_each_entry(rc, &record_list, list)
      out.push_back({rc->major, rc->minor, rc->start_sector, rc->num_sectors});
  return out;
}

// One GetChangedRecords or GetChangedRecordsV2 call: the request and the array in the agent's
// memory. The array starts filled with 0xAA, the reply fields with -7.
class Request {
 public:
  Request(task_struct* agent, unsigned int code, int size)
      : code_(code),
        crr_(agent, sizeof(struct change_recrod_request)),
        cru_(agent, (size > 0 ? size : 1) * rec_size()) {
    std::memset(cru_.data(), 0xAA, cru_.size());
    struct change_recrod_request crr = {size, -7, -7, nullptr};
    crr.cru = reinterpret_cast<struct change_record_usr*>(cru_.data());
    std::memcpy(crr_.data(), &crr, sizeof crr);
  }
  // Runs as current.
  long run() { return result_ = cow_ioctl_unlocked(nullptr, code_, crr_.addr()); }
  void point_cru_at(unsigned long addr) {
    std::memcpy(crr_.data() + offsetof(struct change_recrod_request, cru), &addr, sizeof addr);
  }

  long result() const { return result_; }
  int tracking() const { return field(offsetof(struct change_recrod_request, tracking)); }
  int inqueue() const { return field(offsetof(struct change_recrod_request, inqueue)); }
  Rec entry(int i) const {
    if (code_ == IOCTL_GET_CHANGED_RECORDS) {
      struct change_record_usr u;
      std::memcpy(&u, cru_.data() + i * sizeof u, sizeof u);
      return {u.major, u.minor, u.start_sector, u.num_sectors};
    }
    struct change_record_usr_v2 u;
    std::memcpy(&u, cru_.data() + i * sizeof u, sizeof u);
    return {u.major, u.minor, u.start_sector, u.num_sectors};
  }
  std::vector<Rec> entries(int n) const {
    std::vector<Rec> out;
    for (int i = 0; i < n; ++i) out.push_back(entry(i));
    return out;
  }
  // Every byte of entries [from, to) has the value.
  bool entries_are(int from, int to, unsigned char value) const {
    for (std::size_t b = from * rec_size(); b < to * rec_size(); ++b)
      if (cru_.data()[b] != value) return false;
    return true;
  }
  std::size_t rec_size() const {
    return code_ == IOCTL_GET_CHANGED_RECORDS ? sizeof(struct change_record_usr)
                                              : sizeof(struct change_record_usr_v2);
  }

 private:
  int field(std::size_t off) const {
    int v;
    std::memcpy(&v, crr_.data() + off, sizeof v);
    return v;
  }
  unsigned int code_;
  sim::UserBuffer crr_;
  sim::UserBuffer cru_;
  long result_ = -100;
};

// A write request, made before the test arms its faults or enters atomic context.
struct WriteBio {
  WriteBio(struct gendisk* disk, sector_t sector, unsigned int bytes)
      : bio(bio_alloc(GFP_KERNEL, 0)) {
    bio->bi_disk = disk;
    bio->bi_opf = REQ_OP_WRITE;
    bio->bi_iter.bi_sector = sector;
    bio->bi_iter.bi_size = bytes;
  }
  WriteBio(const WriteBio&) = delete;
  WriteBio& operator=(const WriteBio&) = delete;
  ~WriteBio() { bio_put(bio); }
  struct bio* bio;
};

const unsigned int kBothCodes[] = {IOCTL_GET_CHANGED_RECORDS, IOCTL_GET_CHANGED_RECORDS_V2};

// The module loaded, a disk (8,0) with partitions 1 and 2, and an agent process. `track` makes
// the change-tracking session of a partition the way a first tracked start does: its own
// reference and mapping of the disk's saved request function, listed and started. Unload frees
// them and puts the disk's request function back.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int p : {1, 2}) ASSERT_EQ(sim::block::add_partition(disk_.disk(), p, p * kPart, kPart), 0);
    disk_.add();
    whole_ = bdget(disk_.devt(0));
    ASSERT_NE(whole_, nullptr);
    ASSERT_EQ(blkdev_get(whole_, FMODE_READ, nullptr), 0);
    before_ = sim::memory::snapshot();
    load();
  }
  void TearDown() override {
    if (!threads_.empty()) handle_ioctlUnblockChangeRecords(0);  // a test that failed early
    threads_.clear();
    unload();
    EXPECT_EQ(disk_.queue()->make_request_fn, &blocktest::TestDisk::request_fn);
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
    blkdev_put(whole_, FMODE_READ);
  }

  void load() {
    ASSERT_EQ(sim::insmod("vskdriver"), 0);
    loaded_ = true;
    sim::log::clear();
  }
  void unload() {
    if (!loaded_) return;
    loaded_ = false;
    EXPECT_EQ(sim::rmmod("vskdriver"), 0);
  }

  struct ct_session* track(int partno, u32 dev = 0) {
    struct ct_session* cts = alloc_cts_session();
    EXPECT_NE(cts, nullptr);
    cts->dev = dev ? dev : (u32)((8u << 20) | (u32)partno);
    cts->major = 8;
    cts->first_minor = 0;
    cts->start_sect = (u64)partno * kPart;
    cts->nr_sects = kPart;
    down(&workLock);
    struct saved_mrf* smrf = find_smrf(disk_.disk());
    if (smrf) {
      grab_smrf(smrf);
      inc_mapped(smrf);
    } else {
      smrf = get_smrf(disk_.disk());
      EXPECT_EQ(set_mrf(smrf, whole_, intercept_fn), 0);
    }
    cts->smrf = smrf;
    atomic_set(&cts->mapped, 1);
    down(&session_list_lock);
    start_cts(cts);
    up(&session_list_lock);
    up(&workLock);
    sim::log::clear();
    return cts;
  }

  // A write of `bytes` at disk sector `sector`, recorded as the origin path does (`virt` 0) or
  // the snapshot device's path (1).
  void write(struct ct_session* cts, sector_t sector, unsigned int bytes,
             struct gendisk* disk = nullptr, int virt = 0) {
    WriteBio bio(disk ? disk : disk_.disk(), sector, bytes);
    record_change(cts, bio.bio, virt);
  }

  long ioctl(unsigned int code, unsigned long arg = 0) {
    sim::CurrentScope as(agent_);
    return cow_ioctl_unlocked(nullptr, code, arg);
  }
  long deliver(Request& r) {
    sim::CurrentScope as(agent_);
    return r.run();
  }
  // Runs the request in another thread of the agent; returns that thread's task.
  task_struct* deliver_in_thread(Request& r) {
    task_struct* t = sim::create_thread(agent_, "bkp-reader");
    threads_.emplace_back(t, [&r] { r.run(); });
    return t;
  }
  static bool someone_waits() { return waitqueue_active(&record_list_wait_queue); }
  void join_readers() { threads_.clear(); }

  blocktest::TestDisk disk_{"sda", 8, 0, 16, 3 * kPart};
  struct block_device* whole_ = nullptr;
  sim::memory::Snapshot before_;
  sim::fault::Scope faults_;
  task_struct* agent_ = sim::create_process("bkp-agent");
  std::vector<sim::TaskThread> threads_;
  bool loaded_ = false;
};

TEST_F(Records, WhatAWriteIsRecordedAs) {
  struct ct_session* part1 = track(1);
  struct ct_session* wide_minor = track(2, (8u << 20) | 70000u);
  blocktest::TestDisk snapshot("vsk3", 121, 3, 1, 8192);
  struct {
    const char* what;
    struct ct_session* cts;
    sector_t sector;
    unsigned int bytes;
    int virt;
    Rec expected;
  } cases[] = {
      {"4 KiB into (8,1)", part1, 2056, 4096, 0, {8, 1, 8, 8}},
      {"700 bytes round up", part1, 2048, 700, 0, {8, 1, 0, 2}},
      {"one byte", part1, 3000, 1, 0, {8, 1, 952, 1}},
      {"whole sectors stay whole", part1, 4095, 1024, 0, {8, 1, 2047, 2}},
      {"the minor of dev, not of the disk", wide_minor, 4096, 512, 0, {8, 70000, 0, 1}},
      {"snapshot device: its disk, its sectors", part1, 2056, 4096, 1, {121, 3, 2056, 8}},
  };
  std::vector<Rec> expected;
  for (auto& c : cases) {
    write(c.cts, c.sector, c.bytes, c.virt ? snapshot.disk() : nullptr, c.virt);
    expected.push_back(c.expected);
  }
  EXPECT_EQ(queued(), expected);
  EXPECT_EQ(atomic_read(&record_list_lenght), (int)std::size(cases));
  int i = 0;
  struct change_record* rc;
  list_for_each_entry(rc, &record_list, list) EXPECT_EQ(rc->cts, cases[i++].cts) << cases[i].what;
  EXPECT_EQ(driver_log(), Lines{});
}

// The first format keeps the low 16 bits of the numbers; the second keeps them whole.
TEST_F(Records, BothFormats) {
  track(1);
  struct ct_session* wide = track(2, (8u << 20) | 70000u);
  for (unsigned int code : kBothCodes) {
    SCOPED_TRACE(code);
    write(wide, 4100, 4096);
    Request r(agent_, code, 1);
    EXPECT_EQ(deliver(r), 1);
    unsigned long long minor = code == IOCTL_GET_CHANGED_RECORDS ? 4464 : 70000;
    EXPECT_EQ(r.entry(0), (Rec{8, minor, 4, 8}));
  }
}

TEST_F(Records, NothingRecordedWithoutAWorkingSession) {
  struct ct_session* cts = track(1);
  write(nullptr, 2056, 4096);
  EXPECT_EQ(driver_log(), Lines{});
  atomic_set(&cts->missed_write, 1);
  write(cts, 2056, 4096);
  EXPECT_EQ(driver_log(), Lines{kRecordError});
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// A write may be recorded in completion context or under a spin lock.
TEST_F(Records, RecordingNeverSleeps) {
  struct ct_session* cts = track(1);
  WriteBio first(disk_.disk(), 2048, 512);
  WriteBio second(disk_.disk(), 2049, 512);
  {
    sim::IrqScope irq;
    record_change(cts, first.bio, 0);
  }
  spinlock_t lock;
  spin_lock_init(&lock);
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  record_change(cts, second.bio, 0);
  spin_unlock_irqrestore(&lock, flags);
  EXPECT_EQ(queued().size(), 2u);
}

// One failed try is retried; two put the range in error.
TEST_F(Records, AllocationIsTriedTwice) {
  for (bool with_cache : {true, false}) {
    SCOPED_TRACE(with_cache ? "from the record cache" : "from kmalloc");
    if (!with_cache) {
      unload();
      sim::fault::fail_every("kmem_cache_create", "bkp_record_cache");
      load();
      sim::fault::clear();
      ASSERT_EQ(record_cache, nullptr);
    }
    struct ct_session* cts = track(1);
    const char* site = with_cache ? "kmem_cache_alloc" : "kmalloc";
    const std::string name = with_cache ? "bkp_record_cache" : "";

    WriteBio once(disk_.disk(), 2056, 4096);
    WriteBio twice(disk_.disk(), 2060, 4096);
    sim::fault::reset_counts();
    sim::fault::fail_nth(site, 1, name);
    record_change(cts, once.bio, 0);
    EXPECT_EQ(sim::fault::calls(site), 2u);
    EXPECT_EQ(queued(), (std::vector<Rec>{{8, 1, 8, 8}}));
    EXPECT_EQ(driver_log(), Lines{});

    sim::fault::fail_every(site, name);
    record_change(cts, twice.bio, 0);
    sim::fault::clear();
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(driver_log(), (Lines{kRecordError, disabled(cts)}));
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);

    // The records of either source go back where they came from.
    Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 1);
    EXPECT_EQ(deliver(r), 1);
    EXPECT_EQ(r.tracking(), 0);
  }
}

TEST_F(Records, OldestFirstWithWhatIsLeft) {
  struct ct_session* cts = track(1);
  for (unsigned int code : kBothCodes) {
    SCOPED_TRACE(code);
    for (int i = 0; i < 5; ++i) write(cts, 2048 + i, 512);
    Request first(agent_, code, 2);
    EXPECT_EQ(deliver(first), 2);
    EXPECT_EQ(first.entries(2), (std::vector<Rec>{{8, 1, 0, 1}, {8, 1, 1, 1}}));
    EXPECT_EQ(first.inqueue(), 3);
    EXPECT_EQ(first.tracking(), 1);

    Request rest(agent_, code, 3);
    EXPECT_EQ(deliver(rest), 3);
    EXPECT_EQ(rest.entries(3), (std::vector<Rec>{{8, 1, 2, 1}, {8, 1, 3, 1}, {8, 1, 4, 1}}));
    EXPECT_EQ(rest.inqueue(), 0);
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  }
  EXPECT_EQ(driver_log(), Lines{});
}

// A delivery blocked in one thread: new records wake it, but it goes on only once its size is
// queued.
TEST_F(Records, WaitsUntilItsSizeIsQueued) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 3);
  deliver_in_thread(r);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  write(cts, 2049, 512);
  testutil::let_others_run();
  EXPECT_TRUE(someone_waits());
  EXPECT_EQ(r.result(), -100);
  write(cts, 2050, 512);
  join_readers();
  EXPECT_EQ(r.result(), 3);
  EXPECT_EQ(r.entries(3), (std::vector<Rec>{{8, 1, 0, 1}, {8, 1, 1, 1}, {8, 1, 2, 1}}));
  EXPECT_EQ(r.inqueue(), 0);
}

TEST_F(Records, UnblockReleasesAWaitingDelivery) {
  struct ct_session* cts = track(1);
  for (unsigned int code : kBothCodes) {
    SCOPED_TRACE(code);
    for (int i = 0; i < 3; ++i) write(cts, 2048 + 8 * i, 4096);
    Request r(agent_, code, 10);
    deliver_in_thread(r);
    ASSERT_TRUE(testutil::eventually(someone_waits));
    EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0xdead), 0);
    join_readers();
    EXPECT_EQ(r.result(), 3);
    EXPECT_EQ(r.entries(3), (std::vector<Rec>{{8, 1, 0, 8}, {8, 1, 8, 8}, {8, 1, 16, 8}}));
    EXPECT_TRUE(r.entries_are(3, 10, 0));
    EXPECT_EQ(r.inqueue(), 0);
    EXPECT_EQ(r.tracking(), 1);
    EXPECT_EQ(atomic_read(&record_list_unblock), 0);
  }
}

// An unblock with nobody waiting lets the next delivery through at once, and only that one.
TEST_F(Records, UnblockAheadOfTheDelivery) {
  struct ct_session* cts = track(1);
  EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS), 0);
  Request early(agent_, IOCTL_GET_CHANGED_RECORDS, 4);
  EXPECT_EQ(deliver(early), 0);
  EXPECT_EQ(early.inqueue(), 0);
  EXPECT_TRUE(early.entries_are(0, 4, 0));

  Request next(agent_, IOCTL_GET_CHANGED_RECORDS, 1);
  deliver_in_thread(next);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  EXPECT_EQ(next.result(), -100);
  write(cts, 2048, 512);
  join_readers();
  EXPECT_EQ(next.result(), 1);
}

// A signal ends the wait as a release does: no failure, what is queued is delivered.
TEST_F(Records, SignalEndsTheWait) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 4);
  task_struct* reader = deliver_in_thread(r);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  ASSERT_TRUE(sim::send_signal(reader, SIGUSR1));
  join_readers();
  EXPECT_EQ(r.result(), 1);
  EXPECT_EQ(r.entry(0), (Rec{8, 1, 0, 1}));
  EXPECT_EQ(r.inqueue(), 0);
  EXPECT_EQ(driver_log(), Lines{});
}

TEST_F(Records, SizeZeroAnswersAtOnce) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  write(cts, 2049, 512);
  for (unsigned int code : kBothCodes) {
    Request r(agent_, code, 0);
    EXPECT_EQ(deliver(r), 0);
    EXPECT_EQ(r.tracking(), 1);
    EXPECT_EQ(r.inqueue(), 2);
    EXPECT_TRUE(r.entries_are(0, 1, 0xAA));
  }
  EXPECT_EQ(queued().size(), 2u);
}

// A request that fails before the delivery takes nothing and writes nothing back.
TEST_F(Records, FailuresBeforeTheDeliveryTakeNothing) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  write(cts, 2049, 512);
  struct {
    const char* what;
    int size;
    const char* site;
    std::pair<int, std::string> message;
  } cases[] = {
      {"negative size", -1, nullptr, kNoCru},
      {"most negative size", -2147483647 - 1, nullptr, kNoCru},
      {"array beyond kmalloc", 1 << 20, nullptr, kNoCru},
      {"no memory for the array", 1, "kmalloc", kNoCru},
      {"request unreadable", 1, "copy_from_user", kNoRequest},
  };
  for (auto& c : cases) {
    for (unsigned int code : kBothCodes) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(code));
      sim::log::clear();
      if (c.site) sim::fault::fail_nth(c.site, 1);
      Request r(agent_, code, c.size);
      EXPECT_EQ(deliver(r), -1);
      sim::fault::clear();
      EXPECT_EQ(driver_log(), Lines{c.message});
      EXPECT_EQ(r.tracking(), -7);
      EXPECT_EQ(queued().size(), 2u);
    }
  }
  sim::log::clear();
  EXPECT_EQ(ioctl(IOCTL_GET_CHANGED_RECORDS, 16), -1);  // nothing mapped there
  EXPECT_EQ(driver_log(), Lines{kNoRequest});
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);
}

// Records that could not reach the agent are lost: tracking goes into error, so the agent's next
// reply says so.
TEST_F(Records, LostRepliesDisableTracking) {
  struct {
    const char* what;
    unsigned fail_copy_to_user;  // 0: none; else the nth copy
    bool cru_readonly;
    std::pair<int, std::string> message;
  } cases[] = {
      {"reply record", 1, false, kCrrLost},
      {"records", 2, false, kCruLost},
      {"records to a read-only array", 0, true, kCruLost},
  };
  sim::UserBuffer readonly(agent_, 4096, false);
  for (auto& c : cases) {
    for (unsigned int code : kBothCodes) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(code));
      unload();
      load();
      struct ct_session* one = track(1);
      struct ct_session* two = track(2);
      for (int i = 0; i < 3; ++i) write(one, 2048 + i, 512);

      Request r(agent_, code, 2);
      if (c.cru_readonly) r.point_cru_at(readonly.addr());
      if (c.fail_copy_to_user) sim::fault::fail_nth("copy_to_user", c.fail_copy_to_user);
      EXPECT_EQ(deliver(r), -1);
      sim::fault::clear();
      EXPECT_EQ(driver_log(), (Lines{c.message, disabled(one), disabled(two)}));
      EXPECT_EQ(atomic_read(&record_list_lenght), 1);
      EXPECT_EQ(atomic_read(&one->missed_write), 1);
      EXPECT_EQ(atomic_read(&two->missed_write), 1);

      Request after(agent_, code, 1);
      EXPECT_EQ(deliver(after), 1);
      EXPECT_EQ(after.tracking(), 0);
      EXPECT_EQ(after.entry(0), (Rec{8, 1, 2, 1}));
    }
  }
}

TEST_F(Records, ErrorCTSMarksEveryStartedRange) {
  EXPECT_EQ(ioctl(IOCTL_ERROR_CTS), 0);  // nothing tracked: nothing to say
  EXPECT_EQ(driver_log(), Lines{});

  struct ct_session* one = track(1);
  struct ct_session* two = track(2);
  Request before(agent_, IOCTL_GET_CHANGED_RECORDS, 0);
  EXPECT_EQ(deliver(before), 0);
  EXPECT_EQ(before.tracking(), 1);

  EXPECT_EQ(ioctl(IOCTL_ERROR_CTS, 0xdead), 0);
  EXPECT_EQ(ioctl(IOCTL_ERROR_CTS), 0);
  EXPECT_EQ(driver_log(), (Lines{disabled(one), disabled(two), disabled(one), disabled(two)}));
  Request after(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 0);
  EXPECT_EQ(deliver(after), 0);
  EXPECT_EQ(after.tracking(), 0);

  // A new reference point (a tracked start) clears it.
  cts_clear_error(one);
  cts_clear_error(two);
  Request cleared(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 0);
  EXPECT_EQ(deliver(cleared), 0);
  EXPECT_EQ(cleared.tracking(), 1);
}

// Unload releases the waiting deliveries and empties the queue; nothing is left in the cache.
TEST_F(Records, UnloadDropsTheQueue) {
  struct ct_session* cts = track(1);
  for (int i = 0; i < 4; ++i) write(cts, 2048 + i, 512);
  Request r(agent_, IOCTL_GET_CHANGED_RECORDS_V2, 10);
  deliver_in_thread(r);
  ASSERT_TRUE(testutil::eventually(someone_waits));
  EXPECT_EQ(ioctl(IOCTL_UNLOAD), 0);
  join_readers();
  // The released delivery raced the flush for the queue: between them, each record once.
  ASSERT_GE(r.result(), 0);
  ASSERT_LE(r.result(), 4);
  for (int i = 0; i < r.result(); ++i)
    EXPECT_EQ(r.entry(i), (Rec{8, 1, (unsigned long long)(4 - r.result() + i), 1}));
  EXPECT_EQ(r.inqueue(), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&record_list));
  EXPECT_EQ(sim::memory::cache_live("bkp_record_cache"), 0);
  EXPECT_EQ(mrf_hash, nullptr);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

// A delivery released by the unload flush may be taking records while the flush empties the
// queue: the flush waits for the queue's lock like everyone else.
TEST_F(Records, UnloadFlushTakesTheQueueLock) {
  struct ct_session* cts = track(1);
  for (int i = 0; i < 3; ++i) write(cts, 2048 + i, 512);
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);  // as a delivery taking records holds it
  sim::TaskThread flusher(sim::create_thread(agent_, "bkp-unload"),
                          [] { shutdown_flush_changed_recores(); });
  bool flushing = testutil::eventually([] { return atomic_read(&record_list_unblock) == 1; });
  testutil::let_others_run();
  int left = atomic_read(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  flusher.join();
  ASSERT_TRUE(flushing);
  EXPECT_EQ(left, 3);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(sim::memory::cache_live("bkp_record_cache"), 0);
}

// Unload frees the change-tracking sessions while their records are still queued: not while a
// delivery, which reads them, is inside the queue.
TEST_F(Records, UnloadFreesTrackingOnlyOutsideTheQueue) {
  struct ct_session* cts = track(1);
  write(cts, 2048, 512);
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);  // as a delivery taking records holds it
  sim::TaskThread unloader(sim::create_thread(agent_, "bkp-unload"),
                           [] { EXPECT_EQ(cow_ioctl_unlocked(nullptr, IOCTL_UNLOAD, 0), 0); });
  bool started = testutil::eventually([] { return atomic_read(&shutdown_requested) == 1; });
  testutil::let_others_run();
  bool still_listed = !list_empty(&ct_list_head);
  spin_unlock_irqrestore(&record_list_lock, flags);
  unloader.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(still_listed);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

// The control device as the agent uses it: the last close ends the stream.
class RecordsThroughTheDevice : public Records {
 protected:
  void SetUp() override {
    Records::SetUp();
    ASSERT_EQ(sim::sys::mknod(kNode, S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 0)), 0);
  }
  void TearDown() override {
    sim::sys::unlink(kNode);
    Records::TearDown();
  }
  int open_ctl() {
    sim::CurrentScope as(agent_);
    return sim::sys::open(kNode, O_RDWR);
  }
  int close_ctl(int fd) {
    sim::CurrentScope as(agent_);
    return sim::sys::close(fd);
  }
  int sys_ioctl(int fd, unsigned long code, unsigned long arg) {
    sim::CurrentScope as(agent_);
    return sim::sys::ioctl(fd, code, arg);
  }
  static constexpr const char* kNode = "/dev/vskdriver";
};

TEST_F(RecordsThroughTheDevice, LastCloseDropsAndMarks) {
  struct ct_session* one = track(1);
  struct ct_session* two = track(2);
  int a = open_ctl();
  int b = open_ctl();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  write(one, 2048, 512);
  write(one, 2049, 512);

  EXPECT_EQ(close_ctl(a), 0);
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);

  EXPECT_EQ(close_ctl(b), 0);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(sim::memory::cache_live("bkp_record_cache"), 0);
  EXPECT_EQ(atomic_read(&one->missed_write), 1);  // its records were dropped
  EXPECT_EQ(atomic_read(&two->missed_write), 0);  // nothing of it was
  EXPECT_EQ(driver_log(), Lines{});

  // The next delivery does not wait, and says changes were lost.
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  sim::UserBuffer req(agent_, sizeof(struct change_recrod_request));
  sim::UserBuffer cru(agent_, 5 * sizeof(struct change_record_usr_v2));
  struct change_recrod_request_v2 in = {5, -7, -7,
                                        reinterpret_cast<struct change_record_usr_v2*>(cru.data())};
  std::memcpy(req.data(), &in, sizeof in);
  EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, req.addr()), 0);
  struct change_recrod_request_v2 out;
  std::memcpy(&out, req.data(), sizeof out);
  EXPECT_EQ(out.tracking, 0);
  EXPECT_EQ(out.inqueue, 0);

  // Failures reach the agent as error number 1.
  in.size = -3;
  std::memcpy(req.data(), &in, sizeof in);
  errno = 0;
  EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, req.addr()), -1);
  EXPECT_EQ(errno, 1);
  EXPECT_EQ(close_ctl(fd), 0);
}

// A delivery through the device, blocked until another thread of the agent unblocks it.
TEST_F(RecordsThroughTheDevice, UnblockFromAnotherThread) {
  struct ct_session* cts = track(1);
  int fd = open_ctl();
  ASSERT_GE(fd, 0);
  write(cts, 2056, 4096);
  sim::UserBuffer req(agent_, sizeof(struct change_recrod_request));
  sim::UserBuffer cru(agent_, 3 * sizeof(struct change_record_usr));
  struct change_recrod_request in = {3, -7, -7,
                                     reinterpret_cast<struct change_record_usr*>(cru.data())};
  std::memcpy(req.data(), &in, sizeof in);
  int result = -100;
  task_struct* reader = sim::create_thread(agent_, "bkp-reader");
  threads_.emplace_back(
      reader, [&] { result = sim::sys::ioctl(fd, IOCTL_GET_CHANGED_RECORDS, req.addr()); });
  ASSERT_TRUE(testutil::eventually(someone_waits));
  EXPECT_EQ(sys_ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
  join_readers();
  EXPECT_EQ(result, 1);
  struct change_record_usr got;
  std::memcpy(&got, cru.data(), sizeof got);
  EXPECT_EQ((Rec{got.major, got.minor, got.start_sector, got.num_sectors}), (Rec{8, 1, 8, 8}));
  EXPECT_EQ(close_ctl(fd), 0);
}

}  // namespace

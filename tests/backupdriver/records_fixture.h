#pragma once
// The module loaded over a partitioned test disk with an agent process, change-tracking
// sessions made as a first tracked start makes them, and change-record requests in the
// agent's memory, called directly or through the control device.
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
#include <host/context.h>
#include <kernel/block.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <machine/syscalls.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>
#include <sim/module.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "backupdriver/partitioned_disk.h"
#include "support/driver_log.h"
#include "support/eventually.h"

namespace recordstest {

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

inline std::pair<int, std::string> disabled(const ct_session* cts) {
  return {6, "vsk: INFO: CTS has been disabled " + std::to_string(cts->major) + "." +
                 std::to_string(cts->first_minor) + "[" + std::to_string(cts->start_sect) + "+" +
                 std::to_string(cts->nr_sects) + "]\n"};
}

inline blk_qc_t intercept_fn(struct request_queue*, struct bio* bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

constexpr sector_t kPart = testing_support::PartitionedDisk::kPartSectors;  // partition p starts at p * kPart

// The queue seen from outside, without taking anything from it.
inline std::vector<Rec> queued() {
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
  // The same through an open descriptor of the control device.
  long run(int fd) { return result_ = sim::sys::ioctl(fd, code_, crr_.addr()); }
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

inline const unsigned int kBothCodes[] = {IOCTL_GET_CHANGED_RECORDS, IOCTL_GET_CHANGED_RECORDS_V2};

// The module loaded, a disk (8,0) with partitions 1 and 2, and an agent process. `track` makes
// the change-tracking session of a partition the way a first tracked start does: its own
// reference and mapping of the disk's saved request function, listed and started. Unload frees
// them and puts the disk's request function back.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    whole_ = disk_.open(0);
    ASSERT_NE(whole_, nullptr);
    load();
  }
  void TearDown() override {
    if (!threads_.empty()) handle_ioctlUnblockChangeRecords(0);  // a test that failed early
    threads_.clear();
    unload();
    EXPECT_EQ(disk_.queue_fn(), testing_support::kDiskFn);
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
    cts->dev = dev ? dev : MKDEV(8u, (u32)partno);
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

  testing_support::PartitionedDisk disk_{"sda", 8, 0, 16, {1, 2}};
  struct block_device* whole_ = nullptr;
  sim::fault::Scope faults_;
  task_struct* agent_ = sim::create_process("bkp-agent");
  std::vector<sim::TaskThread> threads_;
  bool loaded_ = false;
};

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

}  // namespace recordstest

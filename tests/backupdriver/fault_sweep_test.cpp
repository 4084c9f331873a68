// Countdown fault sweeps over whole driver scenarios: each runs once per injectable call it makes,
// that call failing, and must end clean every time (see support/fault_sweep.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <backupdriver/cow.h>
#include <backupdriver/mrf.h>
#include <backupdriver/session.h>
#include <backupdriver/vskdriver.h>
#include <linux/bio.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <machine/syscalls.h>
#include <sim/log.h>
#include <sim/module.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "backupdriver/session_fixture.h"
#include "support/fault_sweep.h"

namespace {

using sessiontest::intercept_fn;
using sessiontest::kDiskFn;
using sessiontest::PartitionedDisk;
using testing_support::SweepOutcome;
using testing_support::SweepRun;

constexpr const char* kNode = "/dev/vskdriver";
constexpr const char* kLostUnmapping = "vsk: INFO: Could not find (8,0) for unmapping!\n";

std::string str(long v) {
  return std::to_string(v);
}

// Every run must have gone through the sweep's checks; this only shows what it saw.
void print_summary(const std::string& name, const std::vector<SweepOutcome>& outcomes) {
  std::map<std::string, int> verdicts;
  for (auto& o : outcomes)
    if (!o.site.empty()) verdicts[o.site + " " + o.verdict]++;
  std::string text = name + ": " + str((long)outcomes.size()) + " runs\n";
  for (auto& [what, count] : verdicts) text += "  " + str(count) + "x " + what + "\n";
  testing::Test::RecordProperty(name, (int)outcomes.size());
  if (std::getenv("SWEEP_VERBOSE"))
    for (auto& o : outcomes)
      text += "  N=" + str(o.n) + " " + o.site + " " + o.verdict + "\n    " + o.result + "\n" +
              o.errors;
  std::fputs(text.c_str(), stderr);
}

// The last unset_mrf of a disk could not look the disk up: the queue keeps our function and the
// record stays linked, so the record is never freed (reported; the rule says the queue and the
// table stay as they are). Checks that this is what happened, puts the disk back by hand and
// takes the record out of the table when it still exists.
bool undo_lost_unmapping(SweepRun& run, PartitionedDisk& disk, struct saved_mrf* smrf) {
  if (disk.queue_fn() == kDiskFn) return false;
  EXPECT_TRUE(sim::log::contains(LOGLEVEL_WARNING, kLostUnmapping)) << "N=" << run.n;
  EXPECT_EQ(disk.queue_fn(), intercept_fn) << "N=" << run.n;
  EXPECT_EQ(smrf->mrf, kDiskFn) << "N=" << run.n;
  disk.disk()->queue->make_request_fn = smrf->mrf;
  if (mrf_hash) {
    spin_lock(&mrf_mapping_lock);
    list_del_init(&smrf->list);
    spin_unlock(&mrf_mapping_lock);
  }
  kfree(smrf);
  run.tolerate("disk not found at unmapping: queue left intercepted, record kept");
  return true;
}

// Unload tries a lost unmapping again: one failed call never leaves a disk intercepted.
void expect_no_lost_unmappings(const std::vector<SweepOutcome>& outcomes) {
  for (auto& o : testing_support::with_verdict(outcomes, "tolerated: disk not found"))
    ADD_FAILURE() << "N=" << o.n << " (" << o.site << ") left the disk intercepted";
}

// Only a failed bdget may leave a disk intercepted, and the sweep reaches that case.
void expect_lost_unmappings_only_at_bdget(const std::vector<SweepOutcome>& outcomes) {
  auto lost = testing_support::with_verdict(outcomes, "tolerated: disk not found");
  EXPECT_FALSE(lost.empty());
  for (auto& o : lost) EXPECT_EQ(o.site, "bdget") << "N=" << o.n;
}

class FaultSweep : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim::sys::mknod(kNode, S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 0)), 0);
  }
  void TearDown() override { sim::sys::unlink(kNode); }

  // A system call that failed with something else than the driver's -1 (errno 1) failed
  // outside the driver, and said so to its caller.
  static void note_syscall_failure(SweepRun& run, const char* what, int result, int err) {
    if (result < 0 && err != 1) run.caller_saw(std::string(what) + ": errno " + str(err));
  }

  task_struct* agent_ = sim::create_process("bkp-agent");
  sim::CurrentScope as_agent_{agent_};
};

// Load, open the control device, GetVersion, close, unload.
TEST_F(FaultSweep, LoadGetVersionUnload) {
  sim::UserBuffer vi(agent_, sizeof(struct version_info));
  auto scenario = [&](SweepRun& run) {
    int rc = sim::insmod("vskdriver");
    std::string result = "insmod " + str(rc);
    if (rc != 0) return result;
    int fd = sim::sys::open(kNode, O_RDWR);
    note_syscall_failure(run, "open", fd, errno);
    if (fd >= 0) {
      std::memset(vi.data(), 0, vi.size());
      int r = sim::sys::ioctl(fd, IOCTL_GET_VERSION, vi.addr());
      note_syscall_failure(run, "ioctl", r, errno);
      struct version_info v;
      std::memcpy(&v, vi.data(), sizeof v);
      result += "; GetVersion " + str(r) + " " + str((long)v.major) + "." + str((long)v.minor) +
                "." + str((long)v.maint) + " " + str((long)v.build);
      result += "; close " + str(sim::sys::close(fd));
    }
    result += "; rmmod " + str(sim::rmmod("vskdriver"));
    return result;
  };
  auto outcomes = testing_support::sweep("*", scenario);
  EXPECT_EQ(outcomes.front().result, "insmod 0; GetVersion 0 4.6.530 209; close 0; rmmod 0");
  print_summary("load_getversion_unload", outcomes);
}

// Change tracking on partitions 1 and 2 of sda, as creation and start make it: writes recorded,
// one delivery, the last close dropping the rest, unload.
class ChangeTrackingSweep : public FaultSweep {
 protected:
  void SetUp() override {
    FaultSweep::SetUp();
    for (sector_t s : {2048, 2056, 2064}) bios_.push_back(write_bio(s));
    bios_.push_back(write_bio(4096));
  }
  void TearDown() override {
    for (auto* b : bios_) bio_put(b);
    FaultSweep::TearDown();
  }
  struct bio* write_bio(sector_t sector) {
    return blocktest::sized_bio(disk_.disk(), REQ_OP_WRITE, sector, 8);
  }

  // The change-tracking steps of creating, starting and stopping a snapshot session on
  // partition `partno`, with a session record of the test's own: the tracking outlives it.
  // Caller holds workLock.
  struct ct_session* track(std::string& result, int partno) {
    struct cow_session cs;
    std::memset(&cs, 0, sizeof cs);
    cs.dev = MKDEV(8u, (u32)partno);
    cs.major = 8;
    cs.part = *disk_get_part(disk_.disk(), partno);
    cs.mode = CHANGE_TRACKING | USER_SPACE_FILE;
    result += "; track " + str(partno);
    cs.smrf = get_smrf(disk_.disk());
    if (!cs.smrf) {
      result += " no smrf";
      return nullptr;
    }
    if (attach_cts_session(&cs) == 0) {
      if (set_mrf(cs.smrf, disk_.part_bdev(partno), intercept_fn) == 0) {
        down(&session_list_lock);
        start_session_cts(&cs);
        up(&session_list_lock);
        result += " started";
        unset_mrf(cs.smrf);
      }
    } else {
      result += " no cts";
    }
    put_smrf(cs.smrf);
    return cs.cts;
  }

  std::string deliver(SweepRun& run, int fd, int size) {
    sim::UserBuffer crr(agent_, sizeof(struct change_recrod_request_v2));
    sim::UserBuffer cru(agent_, size * sizeof(struct change_record_usr_v2));
    struct change_recrod_request_v2 in = {
        size, -7, -7, reinterpret_cast<struct change_record_usr_v2*>(cru.data())};
    std::memcpy(crr.data(), &in, sizeof in);
    int r = sim::sys::ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, crr.addr());
    note_syscall_failure(run, "ioctl", r, errno);
    struct change_recrod_request_v2 out;
    std::memcpy(&out, crr.data(), sizeof out);
    // Formatted with snprintf: GCC 12 at -O3 reports a false overlap on chained string +.
    char line[96];
    snprintf(line, sizeof line, "; delivered %d tracking %d inqueue %d", r, out.tracking,
             out.inqueue);
    std::string result = line;
    for (int i = 0; i < r; ++i) {
      struct change_record_usr_v2 u;
      std::memcpy(&u, cru.data() + i * sizeof u, sizeof u);
      snprintf(line, sizeof line, " %ld@%ld", (long)u.minor, (long)u.start_sector);
      result += line;
    }
    return result;
  }

  std::string scenario(SweepRun& run) {
    int rc = sim::insmod("vskdriver");
    std::string result = "insmod " + str(rc);
    if (rc != 0) return result;
    if (without_record_cache_ && record_cache) {
      // As a load that could not create it leaves the module: records come from kmalloc.
      kmem_cache_destroy(record_cache);
      record_cache = nullptr;
    }
    int fd = sim::sys::open(kNode, O_RDWR);
    note_syscall_failure(run, "open", fd, errno);
    if (fd < 0) return result + "; open failed; rmmod " + str(sim::rmmod("vskdriver"));

    down(&workLock);
    struct ct_session* one = track(result, 1);
    struct ct_session* two = track(result, 2);
    up(&workLock);
    struct saved_mrf* smrf = one ? one->smrf : two ? two->smrf : nullptr;
    for (int i = 0; i < 3; ++i) record_change(one, bios_[i], 0);
    record_change(two, bios_[3], 0);
    int queued = atomic_read(&record_list_lenght);
    result += "; queued " + str(queued);
    if (queued < 3) handle_ioctlUnblockChangeRecords(0);  // no wait for what cannot come
    result += deliver(run, fd, 3);
    if (unload_command_) {
      // Frees the change tracking: the close after it finds nothing to mark.
      int r = sim::sys::ioctl(fd, IOCTL_UNLOAD, 0UL);
      note_syscall_failure(run, "ioctl", r, errno);
      result += "; Unload " + str(r) + " queued " + str(atomic_read(&record_list_lenght));
      one = two = nullptr;
    }
    result += "; close " + str(sim::sys::close(fd));
    bool missed = one && two && atomic_read(&one->missed_write) + atomic_read(&two->missed_write);
    result += missed ? "; missed writes marked" : "";
    result += "; rmmod " + str(sim::rmmod("vskdriver"));
    if (smrf && undo_lost_unmapping(run, disk_, smrf)) result += "; disk left intercepted";
    return result;
  }

  PartitionedDisk disk_{"sda", 0};
  std::vector<struct bio*> bios_;
  bool without_record_cache_ = false;
  bool unload_command_ = false;
};

// With the last close before unload, and with the Unload command first: unload then runs twice,
// the second time finding nothing.
TEST_F(ChangeTrackingSweep, EveryCall) {
  const std::string common =
      "insmod 0; track 1 started; track 2 started; queued 4; delivered 3 tracking 1 inqueue 1 "
      "1@0 1@8 1@16; ";
  struct {
    const char* name;
    bool unload_command;
    std::string clean;
  } cases[] = {
      {"change_tracking", false, common + "close 0; missed writes marked; rmmod 0"},
      {"unload_command", true, common + "Unload 0 queued 0; close 0; rmmod 0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    unload_command_ = c.unload_command;
    auto outcomes = testing_support::sweep("*", [this](SweepRun& run) { return scenario(run); });
    EXPECT_EQ(outcomes.front().result, c.clean);
    expect_no_lost_unmappings(outcomes);
    print_summary(c.name, outcomes);
  }
}

// The record cache alone: one failed try of each record is retried unseen; a cache that cannot
// be created is logged, and records come from kmalloc, retried the same way.
TEST_F(ChangeTrackingSweep, RecordAllocations) {
  struct {
    const char* site;
    bool without_cache;
    const char* verdict;
    std::size_t runs;
  } cases[] = {
      {"kmem_cache_alloc", false, "absorbed", 4},  // each of the four records
      {"kmem_cache_create", false, "logged", 1},
      {"kmalloc", true, "absorbed", 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.site);
    without_record_cache_ = c.without_cache;
    auto outcomes = testing_support::sweep(c.site, [this](SweepRun& run) { return scenario(run); },
                                           {.match = c.without_cache ? "" : "bkp_record_cache"});
    EXPECT_EQ(testing_support::with_verdict(outcomes, c.verdict).size(), c.runs);
    print_summary(std::string("records_") + c.site, outcomes);
  }
}

// The saved request-function registry on its own: two partitions of one disk share the record
// and its mapping; the last unmapping restores the queue and the last put frees the record.
class MrfSweep : public testing::Test {
 protected:
  void SetUp() override {
    sema_init(&workLock, 1);
    ASSERT_EQ(init_mrf_hash(), 1);
  }
  void TearDown() override { free_mrf_hash(); }

  std::string scenario(SweepRun& run) {
    std::string result;
    down(&workLock);
    struct saved_mrf* a = get_smrf(disk_.disk());
    struct saved_mrf* b = get_smrf(disk_.disk());
    result += std::string(a ? "a" : "-") + (b ? "b" : "-") + (a && a == b ? " shared" : "");
    if (a) result += "; set a " + str(set_mrf(a, disk_.part_bdev(1), intercept_fn));
    struct saved_mrf* c = get_smrf(disk_.disk());  // the mapped record, found
    result += std::string("; c ") + (c && c == a ? "found" : c ? "new" : "none");
    if (c) result += "; set c " + str(set_mrf(c, disk_.part_bdev(2), intercept_fn));
    result += std::string("; fn ") + (get_mrf_fn(disk_.disk()) == kDiskFn ? "saved" : "lost");
    if (c) result += "; unset c " + unset(c);
    if (a) result += "; unset a " + unset(a);
    if (c) put_smrf(c);
    if (b) put_smrf(b);
    bool lost = a && undo_lost_unmapping(run, disk_, a);
    if (a && !lost) put_smrf(a);
    up(&workLock);
    return result + (lost ? "; disk left intercepted" : "");
  }
  std::string unset(struct saved_mrf* smrf) {
    std::string result = str(unset_mrf(smrf));
    return result + (disk_.queue_fn() == kDiskFn ? " restored" : " intercepted");
  }

  PartitionedDisk disk_{"sda", 0};
};

TEST_F(MrfSweep, EveryCall) {
  auto outcomes = testing_support::sweep("*", [this](SweepRun& run) { return scenario(run); });
  EXPECT_EQ(outcomes.front().result,
            "ab; set a 0; c found; set c 0; fn saved; unset c 0 intercepted; unset a 0 restored");
  expect_lost_unmappings_only_at_bdget(outcomes);
  print_summary("mrf", outcomes);
}

}  // namespace

// A session's containers as creation makes and the copy path uses them: a bitmap over three
// pages, bits set, cleared (a page emptying into the spare) and set again, and an extent map.
// Their constructors return failure to creation, which logs it.
class ContainerSweep : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(extent_init_slabs(), 1); }
  void TearDown() override { extent_destory_slabs(); }

  static std::string bitmap(SweepRun& run) {
    struct sp_bitmap* bm = nullptr;
    if (init_spbm(&bm, 3 * SPBM_BITS_PER_PAGE)) {
      run.caller_saw("init_spbm: 1");
      return "no bitmap";
    }
    const u64 page = SPBM_BITS_PER_PAGE, far = 2 * page + 7;
    std::string result = "set";
    for (u64 bit : {u64{0}, u64{1}, page + 5, far}) result += " " + str(spbm_set_bit(bm, bit));
    result += "; unset " + str(spbm_unset_bit(bm, 1));
    result += " " + str(spbm_unset_bit(bm, page + 5));
    result += "; set again " + str(spbm_set_bit(bm, page + 6));
    result += "; check";
    for (u64 bit : {u64{0}, u64{1}, page + 5, page + 6, far})
      result += " " + str(spbm_check_bit(bm, bit));
    free_spbm(bm);
    return result;
  }

  static std::string extents(SweepRun& run) {
    struct extent_map* em = nullptr;
    if (!init_extent_map(&em)) {
      run.caller_saw("init_extent_map: 0");
      return "no map";
    }
    std::string result = "add";
    for (u64 key : {7, 3, 11}) result += extent_add(em, key, key * 10) ? " ok" : " -";
    result += "; search";
    for (u64 key : {3, 7, 11}) {
      struct extent_node* en = extent_search(em, key);
      result += " " + (en ? str((long)en->value) : "-");
    }
    free_extent_map(em);
    return result;
  }
};

TEST_F(ContainerSweep, Bitmap) {
  auto outcomes = testing_support::sweep("*", bitmap);
  EXPECT_EQ(outcomes.front().result, "set 1 1 1 1; unset 1 1; set again 1; check 1 0 0 1 1");
  print_summary("bitmap", outcomes);
}

TEST_F(ContainerSweep, ExtentMap) {
  auto outcomes = testing_support::sweep("*", extents);
  EXPECT_EQ(outcomes.front().result, "add ok ok ok; search 30 70 110");
  print_summary("extent_map", outcomes);
}

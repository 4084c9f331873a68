// Countdown fault sweep over a whole tracked session's life as an agent drives it: load, open the
// control device, StartVSK2 on a mounted partition, StopVSK, close, unload. Whatever call fails,
// the run ends with nothing allocated and the origin's queue given back (see
// support/fault_sweep.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <backupdriver/cow.h>
#include <backupdriver/mrf.h>
#include <backupdriver/session.h>
#include <backupdriver/vskdriver.h>
#include <linux/kdev_t.h>
#include <machine/machine.h>
#include <machine/syscalls.h>
#include <sim/log.h>
#include <sim/module.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "support/fault_sweep.h"

namespace {

using testing_support::SweepRun;

constexpr const char* kCtl = "/dev/vskdriver";

// The scenario runs many times against this one machine, so the disk, the mount and the device
// node are made once, and each run has to hand them back as it found them.
class SessionSweep : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(machine_.add_disk(sim::DiskConfig::ram("sda", 4 * 8192).part(8192, 8192)), nullptr);
    ASSERT_NE(machine_.mount("sda1", 4096), nullptr);
    // Saved before the driver is first loaded, so that the scenario can tell after unload whether
    // the queue has its own function again.
    disk_fn_ = machine_.disk("sda")->queue()->make_request_fn;
    ASSERT_EQ(sim::sys::mknod(kCtl, S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 0)), 0);
  }
  void TearDown() override { sim::sys::unlink(kCtl); }

  static std::string str(long v) { return std::to_string(v); }
  static void note(SweepRun& run, const char* what, int result, int err) {
    // Errno 1 (EPERM) is left out: a call failing with it is not recorded as having told its
    // caller why.
    if (result < 0 && err != 1) run.caller_saw(std::string(what) + ": errno " + str(err));
  }

  sim::Machine machine_;
  make_request_fn* disk_fn_ = nullptr;
  task_struct* agent_ = sim::create_process("bkp-agent");
  // Declared after agent_ because members are initialised in that order, and the scope needs the
  // process to exist.
  sim::CurrentScope as_agent_{agent_};
};

TEST_F(SessionSweep, StartAndStopATrackedSession) {
  sim::UserBuffer buf(agent_, sizeof(struct snap_shot_request));
  // The same bytes seen from the test's side; the ioctls get them by the agent's address,
  // buf.addr().
  auto* req = reinterpret_cast<struct snap_shot_request*>(buf.data());
  struct gendisk* disk = machine_.disk("sda")->gendisk();

  auto scenario = [&](SweepRun& run) {
    int rc = sim::insmod("vskdriver");
    std::string result = "insmod " + str(rc);
    if (rc != 0) return result;
    int fd = sim::sys::open(kCtl, O_RDWR);
    note(run, "open", fd, errno);
    if (fd >= 0) {
      std::memset(req, 0, sizeof *req);
      req->major = 8;
      req->minor = 1;
      req->mode = USER_SPACE_FILE | CHANGE_TRACKING;
      std::strcpy(req->backing_file, "/snap/sda1");
      int r = sim::sys::ioctl(fd, IOCTL_START_VSK2, buf.addr());
      note(run, "start", r, errno);
      // Kept in a local because the buffer is cleared and reused for the stop request.
      const int id = req->id;
      result += "; start " + str(r) + " id " + str(id) + " sessions " + str(session_count);
      if (r == 0) {
        std::memset(req, 0, sizeof *req);
        req->id = id;
        r = sim::sys::ioctl(fd, IOCTL_STOP_VSK, buf.addr());
        note(run, "stop", r, errno);
        result += "; stop " + str(r) + " " + req->backing_file;
        // The empty list shows that the session did stop and only the reply was lost. With a
        // session still listed, the failure is not tolerated.
        if (r == -1 && list_empty(&session_list_head))
          run.tolerate("StopVSK's reply not delivered, silently, as the command says: stopped");
      }
      // Reached after a failed start as well, so the descriptor is closed before the unload.
      result += "; close " + str(sim::sys::close(fd));
    }
    result += "; rmmod " + str(sim::rmmod("vskdriver"));
    // A lost unmapping at unload (the disk not found) leaves the queue intercepted, reported.
    if (disk->queue->make_request_fn != disk_fn_) {
      EXPECT_TRUE(sim::log::contains(LOGLEVEL_WARNING, "vsk: INFO: Could not find (8,0) for unmapping!\n"))
          << "N=" << run.n;
      result += "; origin left intercepted";
    }
    EXPECT_EQ(session_count, 0) << "N=" << run.n;
    return result;
  };
  auto outcomes = testing_support::sweep("*", scenario);
  // The first outcome must be a run in which every step succeeded; it also pins the id and the
  // backing file name that StopVSK returns.
  EXPECT_EQ(outcomes.front().result,
            "insmod 0; start 0 id 1 sessions 1; stop 0 /snap/sda1.cow_vsk1; close 0; rmmod 0");
  std::fprintf(stderr, "session sweep: %zu runs\n", outcomes.size());
}

}  // namespace

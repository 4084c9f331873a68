#pragma once
// A machine with the module loaded and an agent process that drives it through the control
// device, as a backup agent does: disk sda with sda1 (4096-byte blocks) and sda2 (1024-byte
// blocks) mounted and sda3 unmounted. Teardown unloads the module and the machine and checks
// that nothing was left allocated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include <backupdriver/cow.h>
#include <backupdriver/session.h>
#include <backupdriver/vskdriver.h>
#include <linux/kdev_t.h>
#include <machine/machine.h>
#include <machine/syscalls.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>
#include <sim/module.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "support/driver_log.h"

namespace agenttest {

using testing_support::driver_log;
using testing_support::LogLines;

constexpr int ERR = LOGLEVEL_ERR;
constexpr int INFO = LOGLEVEL_INFO;
constexpr const char* kCtl = "/dev/vskdriver";

// One snap_shot_request in the agent's memory.
class Request {
 public:
  explicit Request(task_struct* agent, bool writable = true)
      : buf_(agent, sizeof(struct snap_shot_request), writable) {}
  struct snap_shot_request& r() const {
    return *reinterpret_cast<struct snap_shot_request*>(buf_.data());
  }
  unsigned long addr() const { return buf_.addr(); }

 private:
  sim::UserBuffer buf_;
};

class AgentTest : public testing::Test {
 public:
  static constexpr sector_t kPartSectors = 8192;

  void SetUp() override {
    before_ = sim::memory::snapshot();
    machine_ = std::make_unique<sim::Machine>();
    ASSERT_NE(machine_->add_disk(sim::DiskConfig::ram("sda", 4 * kPartSectors)
                                     .part(kPartSectors, kPartSectors)
                                     .part(2 * kPartSectors, kPartSectors)
                                     .part(3 * kPartSectors, kPartSectors)),
              nullptr);
    ASSERT_NE(machine_->mount("sda1", 4096), nullptr);
    ASSERT_NE(machine_->mount("sda2", 1024), nullptr);
    disk_fn_ = machine_->disk("sda")->queue()->make_request_fn;
    ASSERT_EQ(sim::insmod("vskdriver"), 0);
    ASSERT_EQ(sim::sys::mknod(kCtl, S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 0)), 0);
    fd_ = sim::sys::open(kCtl, O_RDWR);
    ASSERT_GE(fd_, 0);
    sim::log::clear();
  }

  void TearDown() override {
    if (fd_ >= 0) {
      EXPECT_EQ(sim::sys::close(fd_), 0);
    }
    sim::sys::unlink(kCtl);
    EXPECT_EQ(sim::rmmod("vskdriver"), 0);
    EXPECT_EQ(session_count, 0);
    EXPECT_TRUE(list_empty(&session_list_head));
    EXPECT_EQ(machine_->disk("sda")->queue()->make_request_fn, disk_fn_)
        << "the origin's queue has its own function back";
    machine_.reset();
    sim::fault::clear();
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
  }

  int ioctl(unsigned int code, unsigned long arg) { return sim::sys::ioctl(fd_, code, arg); }
  int ioctl(unsigned int code, const Request& req) { return ioctl(code, req.addr()); }

  // A start request for a device by name, with the backing file's base path.
  void fill(Request& req, const std::string& device, int mode, const std::string& backing) {
    std::memset(&req.r(), 0, sizeof(struct snap_shot_request));
    kernel_dev_t dev = machine_->dev(device);
    req.r().major = (int)MAJOR(dev);
    req.r().minor = (int)MINOR(dev);
    req.r().mode = mode;
    std::snprintf(req.r().device_name, sizeof(req.r().device_name), "%s", device.c_str());
    std::snprintf(req.r().device_path, sizeof(req.r().device_path), "/dev/%s", device.c_str());
    std::snprintf(req.r().backing_file, sizeof(req.r().backing_file), "%s", backing.c_str());
    std::snprintf(req.r().backing_dev, sizeof(req.r().backing_dev), "/dev/sdz");
    req.r().bfree = 777;
  }

  // StartVSK2: the session id, or -1.
  int start(const std::string& device, int mode = USER_SPACE_FILE | CHANGE_TRACKING,
            const std::string& backing = "/snap/file") {
    Request req(agent_);
    fill(req, device, mode, backing);
    return ioctl(IOCTL_START_VSK2, req) == 0 ? req.r().id : -1;
  }

  // StopVSK of `id`: the result; *backing gets the name the reply carries.
  int stop(int id, std::string* backing = nullptr, int* active = nullptr) {
    Request req(agent_);
    std::memset(&req.r(), 0, sizeof(struct snap_shot_request));
    req.r().id = id;
    int ret = ioctl(IOCTL_STOP_VSK, req);
    if (backing) *backing = req.r().backing_file;
    if (active) *active = req.r().active_sessions;
    return ret;
  }

  int id_request(unsigned int code, int id) {
    Request req(agent_);
    std::memset(&req.r(), 0, sizeof(struct snap_shot_request));
    req.r().id = id;
    return ioctl(code, req);
  }

  int count() {
    sim::UserBuffer n(agent_, sizeof(int));
    EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST_COUNT, n.addr()), 0);
    return *reinterpret_cast<int*>(n.data());
  }

  // The registered session with that id, looked up as the driver does (under the registry's
  // lock). Valid until the test stops it.
  static struct cow_session* session(int id) {
    down(&session_list_lock);
    struct cow_session* cs = get_cow_session_by_id(id);
    up(&session_list_lock);
    return cs;
  }

  make_request_fn* origin_fn() const { return machine_->disk("sda")->queue()->make_request_fn; }

  sim::Machine& machine() { return *machine_; }

  sim::memory::Snapshot before_;
  std::unique_ptr<sim::Machine> machine_;
  make_request_fn* disk_fn_ = nullptr;
  task_struct* agent_ = sim::create_process("bkp-agent");
  sim::CurrentScope as_agent_{agent_};
  int fd_ = -1;
  sim::fault::Scope faults_;
};

}  // namespace agenttest

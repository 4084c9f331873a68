#include "demo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <backupdriver/vskdriver.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <sim/log.h>
#include <sim/module.h>
#include <machine/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>

namespace vsk {
namespace {

constexpr const char* kModule = "vskdriver";
constexpr const char* kControlNode = "/dev/vskdriver";

int fail(const char* step, int err) {
  std::fprintf(stderr, "vsk demo: %s failed: %s\n", step, std::strerror(err));
  return 1;
}

// A descriptor of the calling task's process, closed when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) sim::sys::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's own result.
  int close() {
    int rc = sim::sys::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Asks for change records the way an agent does between backups: release the call first so it
// does not wait for records nobody writes, then take what is queued.
int drain_change_records(int ctl, task_struct* agent, std::FILE* out) {
  if (sim::sys::ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, 0UL) != 0)
    return fail("UnblockChangeRecords", errno);
  constexpr int kWanted = 16;
  sim::UserBuffer records(agent, kWanted * sizeof(struct change_record_usr_v2));
  sim::UserBuffer request(agent, sizeof(struct change_recrod_request_v2));
  struct change_recrod_request_v2 crr;
  std::memset(&crr, 0, sizeof crr);
  crr.size = kWanted;
  crr.cru = reinterpret_cast<struct change_record_usr_v2*>(records.data());
  std::memcpy(request.data(), &crr, sizeof crr);
  int delivered = sim::sys::ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, request.addr());
  if (delivered < 0) return fail("GetChangedRecordsV2", errno);
  std::memcpy(&crr, request.data(), sizeof crr);
  std::fprintf(out, "change records: %d delivered, %d still queued, tracking %s\n", delivered,
               crr.inqueue, crr.tracking ? "intact" : "lost (a full backup is needed)");
  return 0;
}

// What the agent does: open the control device, ask for the version and the change records,
// close.
int talk_as_agent(std::FILE* out) {
  task_struct* agent = sim::create_process("bkp-agent");
  sim::CurrentScope as(agent);

  Fd ctl(sim::sys::open(kControlNode, O_RDWR));
  if (ctl.get() < 0) return fail("open /dev/vskdriver", errno);
  std::fprintf(out, "vsk demo: %s opened by %s (pid %d)\n", kControlNode, agent->comm, agent->pid);

  sim::UserBuffer reply(agent, sizeof(struct version_info));
  if (sim::sys::ioctl(ctl.get(), IOCTL_GET_VERSION, reply.addr()) != 0)
    return fail("GetVersion", errno);
  struct version_info vi;
  std::memcpy(&vi, reply.data(), sizeof vi);
  std::fprintf(out, "vskdriver version %llu.%llu.%llu build %llu\n", vi.major, vi.minor, vi.maint,
               vi.build);

  if (int rc = drain_change_records(ctl.get(), agent, out)) return rc;

  if (ctl.close() != 0) return fail("close", errno);
  return 0;
}

}  // namespace

int run_demo(std::FILE* out) {
  int err = sim::insmod(kModule);
  if (err) return fail("insmod vskdriver", -err);
  std::fprintf(out, "vsk demo: module %s loaded\n", kModule);

  int rc = 0;
  if (sim::sys::mknod(kControlNode, S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 0)) != 0)
    rc = fail("mknod /dev/vskdriver", errno);
  else
    rc = talk_as_agent(out);

  err = sim::rmmod(kModule);
  if (err)
    rc = fail("rmmod vskdriver", -err);
  else
    std::fprintf(out, "vsk demo: module %s unloaded\n", kModule);

  std::fprintf(out, "kernel log:\n%s", sim::log::dump().c_str());
  return rc;
}

}  // namespace vsk

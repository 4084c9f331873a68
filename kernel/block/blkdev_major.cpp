// The table of block majors and the names they are registered under.
#include <host/sync.h>
#include <map>
#include <string>

#include <linux/blkdev.h>
#include <linux/kernel.h>
#include <kernel/block.h>
#include <sim/fault.h>
#include <sim/memory.h>

namespace {

// Dynamic majors are handed out from here downwards, as the kernel does.
constexpr unsigned kHighestDynamicMajor = 254;

// Each function here holds m for its whole body, which makes the search for a free major and its
// insertion one step.
struct MajorTable {
  host::Mutex m;
  std::map<unsigned, std::string> names;
};

MajorTable& majors() {
  static MajorTable t;
  return t;
}

}  // namespace

// Major 0 asks for a free number and returns it: with an empty table the first call gets 254, the
// next 253. A specific major returns 0 on success.
int register_blkdev(unsigned int major, const char* name) {
  host::LockGuard lock(majors().m);
  auto& names = majors().names;
  const bool dynamic = major == 0;
  if (dynamic) {
    // Stops before 0, so major is still 0 after the loop exactly when 1 to 254 are all taken.
    for (unsigned m = kHighestDynamicMajor; m > 0; --m) {
      if (!names.count(m)) {
        major = m;
        break;
      }
    }
    if (major == 0) {
      printk(KERN_ERR "%s: failed to get major for %s\n", __func__, name);
      return -EBUSY;
    }
  } else if (major >= BLKDEV_MAJOR_MAX) {
    printk(KERN_ERR "%s: major requested (%u) is greater than the maximum (%u) for %s\n", __func__,
           major, BLKDEV_MAJOR_MAX - 1, name);
    return -EINVAL;
  }
  if (names.count(major)) {
    printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
    return -EBUSY;
  }
  if (sim::fault::should_fail("register_blkdev", name)) return -ENOMEM;
  names.emplace(major, name);
  sim::memory::account("blkdev_major", 1);
  return dynamic ? (int)major : 0;
}

void unregister_blkdev(unsigned int major, const char* name) {
  host::LockGuard lock(majors().m);
  auto& names = majors().names;
  auto it = names.find(major);
  // The name has to match too, so one driver cannot drop another's entry by number alone.
  if (WARN_ON(it == names.end() || it->second != name)) return;
  names.erase(it);
  sim::memory::account("blkdev_major", -1);
}

std::optional<std::string> sim::block::blkdev_major_name(unsigned int major) {
  host::LockGuard lock(majors().m);
  auto it = majors().names.find(major);
  if (it == majors().names.end()) return std::nullopt;
  // Hands out a copy, which stays valid after the entry is erased.
  return it->second;
}

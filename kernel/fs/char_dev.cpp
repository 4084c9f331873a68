// Character-device number ranges and the open of a character node.
#include <host/sync.h>
#include <string>
#include <vector>

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <sim/fault.h>
#include <kernel/vfs.h>

#include "char_dev.h"

namespace sim::vfs {
namespace {

// Covers minors baseminor to baseminor + count - 1 of one major. `fops` is kept as a pointer, so
// the operations must outlive the registration.
struct Range {
  unsigned int major, baseminor, count;
  std::string name;
  const struct file_operations* fops;
};

struct Table {
  host::Mutex m;
  std::vector<Range> ranges;
};

Table& table() {
  static Table t;
  return t;
}

// Ranges are half open: minors 0-3 and 4-7 do not overlap, since 4 < 0 + 4 is false.
bool overlaps(const Range& r, unsigned int major, unsigned int baseminor, unsigned int count) {
  return r.major == major && baseminor < r.baseminor + r.count && r.baseminor < baseminor + count;
}

// Caller holds the table's mutex.
bool major_used(unsigned int major) {
  for (const Range& r : table().ranges)
    if (r.major == major) return true;
  return false;
}

}  // namespace

const struct file_operations* chrdev_lookup(kernel_dev_t dev) {
  host::LockGuard lock(table().m);
  // One number is looked up as a range of length 1. Registered ranges never overlap, so at most
  // one matches.
  for (const Range& r : table().ranges)
    if (overlaps(r, MAJOR(dev), MINOR(dev), 1)) return r.fops;
  return nullptr;
}

// Opens a character node: the registered range's operations, a module reference, their open.
struct file* chrdev_open(std::shared_ptr<struct inode> inode, unsigned int flags,
                         const std::string& path) {
  const struct file_operations* fops = chrdev_lookup(inode->i_rdev);
  if (!fops) return static_cast<struct file*>(ERR_PTR(-ENXIO));
  struct file* f = alloc_file(fops, flags, inode, path);
  if (IS_ERR(f)) return f;
  if (fops->open) {
    int err = fops->open(f->f_inode, f);
    if (err) {
      // The caller gets the driver's error and no file, so the new file has to be given up here.
      discard_file(f);
      return static_cast<struct file*>(ERR_PTR(err));
    }
  }
  return f;
}

}  // namespace sim::vfs

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char* name, const struct file_operations* fops) {
  using sim::vfs::table;
  if (sim::fault::should_fail("register_chrdev", name ? name : "")) return -ENOMEM;
  // The last test catches wraparound: 0xFFFFFFFF + 2 is 1, which passes the limit but is below
  // baseminor.
  if (major >= CHRDEV_MAJOR_MAX || count == 0 || baseminor + count > MINORMASK + 1 ||
      baseminor + count < baseminor)
    return -EINVAL;
  // Held from the choice of a major to the insertion, so two callers cannot be given the same
  // numbers.
  host::LockGuard lock(table().m);
  unsigned int chosen = major;
  if (major == 0) {  // the dynamic majors, highest first
    // A major qualifies only if it has no range at all, whatever the minors asked for.
    for (unsigned int m = 254; m >= 234 && !chosen; --m)
      if (!sim::vfs::major_used(m)) chosen = m;
    if (!chosen) return -EBUSY;
  }
  // A fixed major may be shared as long as the minors are disjoint.
  for (const auto& r : table().ranges)
    if (sim::vfs::overlaps(r, chosen, baseminor, count)) return -EBUSY;
  table().ranges.push_back({chosen, baseminor, count, name ? name : "", fops});
  // A caller that passed 0 learns its major from the result; one that named a major gets 0.
  return major == 0 ? static_cast<int>(chosen) : 0;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char* name) {
  (void)name;
  using sim::vfs::table;
  host::LockGuard lock(table().m);
  auto& rs = table().ranges;
  for (auto it = rs.begin(); it != rs.end(); ++it)
    if (it->major == major && it->baseminor == baseminor && it->count == count) {
      rs.erase(it);
      return;
    }
}

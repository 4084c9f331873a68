// The device-node namespace: nodes made with mknod, and the open of a path. A path with no node
// goes to the machine's path opener.
#include <host/sync.h>
#include <map>
#include <string>

#include <linux/errno.h>
#include <linux/fs.h>
#include <kernel/vfs.h>

#include "char_dev.h"

namespace sim::vfs {
namespace {

// One mutex guards both the nodes and the hooks. The transparent std::less<> lets find take a C
// string without building a std::string.
struct Namespace {
  host::Mutex m;
  std::map<std::string, std::shared_ptr<struct inode>, std::less<>> nodes;
  BlockDeviceOpener block_opener;
  PathOpener path_opener;
  PathUnlinker path_unlinker;
};

// Built on first use, so it is ready even for calls made during static initialisation.
Namespace& ns() {
  static Namespace n;
  return n;
}

}  // namespace

int mknod(const char* path, umode_t mode, kernel_dev_t dev) {
  if (!S_ISCHR(mode) && !S_ISBLK(mode)) return -EINVAL;
  host::LockGuard lock(ns().m);
  // emplace leaves an existing node untouched when the path is taken.
  if (!ns().nodes.emplace(path, new_inode(mode, dev)).second) return -EEXIST;
  return 0;
}

int unlink(const char* path) {
  PathUnlinker unlinker;
  {
    host::LockGuard lock(ns().m);
    if (ns().nodes.erase(path)) return 0;
    // Copied under the lock but called after it is released, so the hook may itself call into this
    // namespace without deadlocking on the mutex.
    unlinker = ns().path_unlinker;
  }
  return unlinker ? unlinker(path) : -ENOENT;
}

void set_path_unlinker(PathUnlinker unlinker) {
  host::LockGuard lock(ns().m);
  ns().path_unlinker = std::move(unlinker);
}

int unlink_device_node(const char* path, umode_t type, kernel_dev_t dev) {
  host::LockGuard lock(ns().m);
  auto it = ns().nodes.find(path);
  // Only the type bits are compared, so permissions do not matter: a node made with S_IFBLK | 0600
  // matches S_IFBLK. Check and erase share one lock, so the node cannot be swapped in between.
  if (it == ns().nodes.end() || (it->second->i_mode & S_IFMT) != type || it->second->i_rdev != dev)
    return -ENOENT;
  ns().nodes.erase(it);
  return 0;
}

void set_block_device_opener(BlockDeviceOpener opener) {
  host::LockGuard lock(ns().m);
  ns().block_opener = std::move(opener);
}

void set_path_opener(PathOpener opener) {
  host::LockGuard lock(ns().m);
  ns().path_opener = std::move(opener);
}

}  // namespace sim::vfs

struct file* filp_open(const char* filename, int flags, umode_t mode) {
  using namespace sim::vfs;
  std::shared_ptr<struct inode> node;
  BlockDeviceOpener opener;
  PathOpener path_opener;
  {
    host::LockGuard lock(ns().m);
    auto it = ns().nodes.find(filename);
    // The shared_ptr copy keeps the inode alive if the path is unlinked while the open goes on
    // without the lock.
    if (it != ns().nodes.end()) node = it->second;
    opener = ns().block_opener;
    path_opener = ns().path_opener;
  }
  if (!node) {
    if (!path_opener) return static_cast<struct file*>(ERR_PTR(-ENOENT));
    return path_opener(filename, flags, mode);
  }
  if (S_ISCHR(node->i_mode)) return chrdev_open(node, flags, filename);
  if (!opener) return static_cast<struct file*>(ERR_PTR(-ENXIO));
  struct file* f = opener(node->i_rdev, flags);
  // A null from the block opener becomes an error pointer, so callers need only one kind of check
  // here.
  return f ? f : static_cast<struct file*>(ERR_PTR(-ENXIO));
}

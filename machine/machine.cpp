// The machine assembler: disks with partitions and their device nodes, file systems mounted on
// them, and writer tasks; torn down in the reverse order.
#include <machine/machine.h>

#include <cstring>
#include <vector>

#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/genhd.h>
#include <machine/blkdev_node.h>
#include <kernel/block.h>
#include <kernel/vfs.h>
#include <machine/host_file.h>

namespace sim {

// Routes path opens and unlinks by mount point: a path below a mount goes to that file system, any
// other opens as a host file or, for unlink, gives -ENOENT. Both hooks capture `this`, so the
// destructor must clear them.
Machine::Machine() {
  vfs::set_path_opener([this](const char* path, int flags, umode_t mode) -> struct file* {
    std::string name;
    FileSystem* fs = nullptr;
    if (struct super_block* sb = fs_of_path(path, &name, &fs)) {
      struct file* f = fs->open(name, flags, mode);
      deactivate_super(sb);
      return f;
    }
    return open_host_file(path, flags, mode);
  });
  vfs::set_path_unlinker([this](const char* path) {
    std::string name;
    FileSystem* fs = nullptr;
    struct super_block* sb = fs_of_path(path, &name, &fs);
    if (!sb) return -ENOENT;
    int r = fs->unlink(name);
    deactivate_super(sb);
    return r;
  });
}

Machine::~Machine() {
  shutdown();
  vfs::set_path_opener(nullptr);
  vfs::set_path_unlinker(nullptr);
}

std::string Machine::mount_point(const std::string& device) {
  return "/mnt/" + device;
}

struct super_block* Machine::fs_of_path(const std::string& path, std::string* name,
                                        FileSystem** fs) {
  host::LockGuard lock(mounts_m_);
  for (auto& [device, mounted] : mounts_) {
    // The trailing slash keeps sda1 from matching /mnt/sda10/f; /mnt/sda1/f leaves the name f.
    const std::string dir = mount_point(device) + "/";
    if (path.compare(0, dir.size(), dir) != 0) continue;
    *name = path.substr(dir.size());
    *fs = mounted.get();
    // Taken while the lock still keeps the entry in the map; the caller drops it with
    // deactivate_super.
    atomic_inc_active(mounted->sb());
    return mounted->sb();
  }
  return nullptr;
}

// Tears down users before what they use: writers, file systems, device nodes, then disks, newest
// first. It leaves the lists empty, so the destructor's call after an earlier one finds nothing to
// do.
void Machine::shutdown() {
  stop_writers();
  writers_.clear();
  std::map<std::string, std::unique_ptr<FileSystem>> gone;
  {
    host::LockGuard lock(mounts_m_);
    // Swapped out so that the file systems are destroyed without holding mounts_m_, which
    // fs_of_path takes.
    gone.swap(mounts_);
  }
  gone.clear();
  for (auto& path : nodes_) vfs::unlink(path.c_str());
  nodes_.clear();
  while (!disks_.empty()) disks_.pop_back();
}

std::string Machine::node(const std::string& device) {
  return "/dev/" + device;
}

Disk* Machine::add_disk(const DiskConfig& config, int* err) {
  int dummy;
  if (!err) err = &dummy;
  if (!config.name.empty() && dev(config.name)) {
    *err = -EEXIST;
    return nullptr;
  }
  auto d = Disk::create(config, err);
  if (!d) return nullptr;
  Disk* disk = disks_.emplace_back(std::move(d)).get();
  for (auto& name : names_of(*disk)) {
    // A node that cannot be made does not fail the call; only those made are kept for shutdown to
    // unlink.
    if (make_block_node(node(name), this->dev(name)) == 0) nodes_.push_back(node(name));
  }
  return disk;
}

FileSystem* Machine::mount(const std::string& device, unsigned block_size, int* err) {
  return mount(device, FsConfig(block_size), err);
}

FileSystem* Machine::mount(const std::string& device, const FsConfig& config, int* err) {
  int dummy;
  if (!err) err = &dummy;
  kernel_dev_t d = dev(device);
  if (!d) {
    *err = -ENODEV;
    return nullptr;
  }
  if (mounts_.count(device)) {
    *err = -EBUSY;
    return nullptr;
  }
  auto fs = FileSystem::mount(d, config, err);
  if (!fs) return nullptr;
  host::LockGuard lock(mounts_m_);
  return mounts_.emplace(device, std::move(fs)).first->second.get();
}

int Machine::unmount(const std::string& device) {
  auto it = mounts_.find(device);
  if (it == mounts_.end()) return -ENOENT;
  // Writers refer to their file system, so those on this one are destroyed before it.
  for (auto w = writers_.begin(); w != writers_.end();) {
    if (&(*w)->fs() == it->second.get())
      w = writers_.erase(w);
    else
      ++w;
  }
  // Declared outside the locked block so that the file system is destroyed at return, after the
  // lock is released.
  std::unique_ptr<FileSystem> gone;
  {
    host::LockGuard lock(mounts_m_);
    gone = std::move(it->second);
    mounts_.erase(it);
  }
  return 0;
}

// The returned reference lasts until unmount or shutdown destroys the task; stop_writers leaves it
// in the list.
WriterTask& Machine::start_writer(FileSystem& fs, const WriterConfig& config) {
  return *writers_.emplace_back(std::make_unique<WriterTask>(fs, config, next_writer_id_++));
}

void Machine::stop_writers() {
  for (auto& w : writers_) w->stop();
}

Disk* Machine::disk(const std::string& name) const {
  for (auto& d : disks_)
    if (d->name() == name) return d.get();
  return nullptr;
}

FileSystem* Machine::fs(const std::string& device) const {
  auto it = mounts_.find(device);
  return it == mounts_.end() ? nullptr : it->second.get();
}

kernel_dev_t Machine::dev(const std::string& device) const {
  // An unknown name gives 0, which add_disk and mount read as no such device.
  return block::devt_by_name(device).value_or(0);
}

std::vector<std::string> Machine::names_of(const Disk& d) {
  std::vector<std::string> out;
  char buf[BDEVNAME_SIZE];
  // The bound is inclusive because index 0 names the whole disk: two partitions give three names,
  // such as sda, sda1 and sda2.
  for (std::size_t i = 0; i <= d.config().partitions.size(); ++i)
    out.emplace_back(disk_name(d.gendisk(), static_cast<int>(i), buf));
  return out;
}

std::vector<std::string> Machine::devices() const {
  std::vector<std::string> out;
  for (auto& d : disks_)
    for (auto& name : names_of(*d)) out.push_back(name);
  return out;
}

}  // namespace sim

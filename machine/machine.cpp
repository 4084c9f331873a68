// The machine assembler: disks with partitions and their device nodes, file systems mounted on
// them, and writer tasks; torn down in the reverse order.
#include <machine/machine.h>

#include <cstring>
#include <vector>

#include <linux/errno.h>
#include <linux/genhd.h>
#include <machine/blkdev_node.h>
#include <kernel/block.h>
#include <kernel/vfs.h>
#include <machine/host_file.h>

namespace sim {

Machine::Machine() {
  vfs::set_path_opener(
      [](const char* path, int flags, umode_t mode) { return open_host_file(path, flags, mode); });
}

Machine::~Machine() {
  shutdown();
  vfs::set_path_opener(nullptr);
}

void Machine::shutdown() {
  stop_writers();
  writers_.clear();
  file_writers_.clear();
  mounts_.clear();
  ext4_mounts_.clear();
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
    if (make_block_node(node(name), this->dev(name)) == 0) nodes_.push_back(node(name));
  }
  return disk;
}

kernel_dev_t Machine::unmounted_dev(const std::string& device, int* err) const {
  kernel_dev_t d = dev(device);
  if (!d) {
    *err = -ENODEV;
    return 0;
  }
  if (mounts_.count(device) || ext4_mounts_.count(device)) {
    *err = -EBUSY;
    return 0;
  }
  return d;
}

FileSystem* Machine::mount(const std::string& device, unsigned block_size, int* err) {
  int dummy;
  if (!err) err = &dummy;
  kernel_dev_t d = unmounted_dev(device, err);
  if (!d) return nullptr;
  auto fs = FileSystem::mount(d, block_size, err);
  if (!fs) return nullptr;
  return mounts_.emplace(device, std::move(fs)).first->second.get();
}

Ext4Fs* Machine::mount_ext4(const std::string& device, const Ext4Options& options, int* err) {
  int dummy;
  if (!err) err = &dummy;
  kernel_dev_t d = unmounted_dev(device, err);
  if (!d) return nullptr;
  auto fs = Ext4Fs::mount(d, options, err);
  if (!fs) return nullptr;
  return ext4_mounts_.emplace(device, std::move(fs)).first->second.get();
}

int Machine::unmount(const std::string& device) {
  if (auto e = ext4_mounts_.find(device); e != ext4_mounts_.end()) {
    std::erase_if(file_writers_, [&](auto& w) { return &w->fs() == e->second.get(); });
    ext4_mounts_.erase(e);
    return 0;
  }
  auto it = mounts_.find(device);
  if (it == mounts_.end()) return -ENOENT;
  for (auto w = writers_.begin(); w != writers_.end();) {
    if (&(*w)->fs() == it->second.get())
      w = writers_.erase(w);
    else
      ++w;
  }
  mounts_.erase(it);
  return 0;
}

WriterTask& Machine::start_writer(FileSystem& fs, const WriterConfig& config) {
  return *writers_.emplace_back(std::make_unique<WriterTask>(fs, config, next_writer_id_++));
}

FileWriterTask& Machine::start_file_writer(Ext4Fs& fs, const FileWriterConfig& config) {
  return *file_writers_.emplace_back(
      std::make_unique<FileWriterTask>(fs, config, next_writer_id_++));
}

void Machine::stop_writers() {
  for (auto& w : writers_) w->stop();
  for (auto& w : file_writers_) w->stop();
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

Ext4Fs* Machine::ext4(const std::string& device) const {
  auto it = ext4_mounts_.find(device);
  return it == ext4_mounts_.end() ? nullptr : it->second.get();
}

kernel_dev_t Machine::dev(const std::string& device) const {
  return block::devt_by_name(device).value_or(0);
}

std::vector<std::string> Machine::names_of(const Disk& d) {
  std::vector<std::string> out;
  char buf[BDEVNAME_SIZE];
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

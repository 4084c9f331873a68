#pragma once
// A whole machine for tests and tools: disks with partitions, file systems mounted on them,
// writer tasks, and a device node per disk and partition. Teardown stops the writers, unmounts,
// and deletes the disks, in that order.
//
//   sim::Machine m;
//   m.add_disk(sim::DiskConfig::ram("sda", 1 << 21).part(2048, 1 << 20));
//   sim::FileSystem* fs = m.mount("sda1", 4096);   // node: /dev/sda1, files: /mnt/sda1/<name>
//   sim::WriterTask& w = m.start_writer(*fs, {0, 64});   // blocks 0-63, until stopped
//   int fd = sim::sys::open("/mnt/sda1/store", O_RDWR | O_CREAT);   // as a user process
#include <host/sync.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <machine/disk.h>
#include <machine/filesystem.h>
#include <machine/writer.h>

namespace sim {

class Machine {
 public:
  // While the machine runs, paths under the mount point of a mounted file system open (and
  // unlink) its files; other paths that are no device node open as host files.
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  ~Machine();

  // Null with *err set on failure.
  Disk* add_disk(const DiskConfig& config, int* err = nullptr);
  // Mounts a file system on a disk or partition by name ("sda", "sda1").
  FileSystem* mount(const std::string& device, unsigned block_size, int* err = nullptr);
  FileSystem* mount(const std::string& device, const FsConfig& config, int* err = nullptr);
  // Where the files of the file system on `device` are: "/mnt/<device>".
  static std::string mount_point(const std::string& device);
  // Stops the writers on that file system first. 0 or -ENOENT.
  int unmount(const std::string& device);
  WriterTask& start_writer(FileSystem& fs, const WriterConfig& config);
  void stop_writers();

  Disk* disk(const std::string& name) const;
  FileSystem* fs(const std::string& device) const;
  // Device number of any added disk or partition by name (snapshot devices too); 0 when none.
  kernel_dev_t dev(const std::string& device) const;
  // The node of a device, "/dev/<name>". add_disk makes one for the disk and each partition;
  // shutdown removes them. For other devices make one with sim::make_block_node.
  static std::string node(const std::string& device);
  // Names of every disk and partition, e.g. {"sda", "sda1", "sda2"}.
  std::vector<std::string> devices() const;

  // Tears everything down now (the destructor does the same).
  void shutdown();

 private:
  static std::vector<std::string> names_of(const Disk& d);
  // The mounted file system a path lies on, with an active reference, and the file's name.
  struct super_block* fs_of_path(const std::string& path, std::string* name, FileSystem** fs);
  mutable host::Mutex mounts_m_;  // guards mounts_ against the path opener
  std::vector<std::unique_ptr<WriterTask>> writers_;
  std::map<std::string, std::unique_ptr<FileSystem>> mounts_;
  std::vector<std::unique_ptr<Disk>> disks_;
  std::vector<std::string> nodes_;
  int next_writer_id_ = 1;
};

}  // namespace sim

#pragma once
// A whole machine for tests and tools: disks with partitions, file systems mounted on them,
// writer tasks, and a device node per disk and partition. Teardown stops the writers, unmounts,
// and deletes the disks, in that order.
//
//   sim::Machine m;
//   m.add_disk(sim::DiskSpec::ram("sda", 1 << 21).part(2048, 1 << 20));
//   sim::FileSystem* fs = m.mount("sda1", 4096);   // node: /dev/sda1
//   sim::WriterTask& w = m.start_writer(*fs, {0, 64});   // blocks 0-63, until stopped
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sim/disk.h>
#include <sim/filesystem.h>
#include <sim/task.h>

namespace sim {

// Contents a writer gives block `blk` in its `round`-th pass: a recognisable stamp, so a test can
// tell which write an image holds.
void fill_block(void* buf, std::size_t len, std::uint64_t blk, std::uint64_t round, int writer_id);
// The round stamped into a block by fill_block, or -1 when the block is not such a block (or was
// stamped for another block or writer).
long long block_round(const void* buf, std::size_t len, std::uint64_t blk, int writer_id);

struct WriterSpec {
  WriterSpec(std::uint64_t first, std::uint64_t count, std::uint64_t passes = 0)
      : first_block(first), blocks(count), rounds(passes) {}
  std::uint64_t first_block;
  std::uint64_t blocks;
  // Stop by itself after this many passes over the range; 0: until stop().
  std::uint64_t rounds;
};

// A process that writes its range of file-system blocks, pass after pass, through the file
// system (and so is held while it is frozen).
class WriterTask {
 public:
  WriterTask(FileSystem& fs, const WriterSpec& spec, int id);
  WriterTask(const WriterTask&) = delete;
  WriterTask& operator=(const WriterTask&) = delete;
  ~WriterTask();

  // Asks the writer to stop after its current write, and waits for it.
  void stop();
  // Waits until a writer with a number of rounds has done them all.
  void wait();
  int id() const { return id_; }
  task_struct* task() const { return task_; }
  const WriterSpec& spec() const { return spec_; }
  FileSystem& fs() const { return fs_; }
  // Block writes that returned so far.
  std::uint64_t writes() const { return writes_.load(); }
  // The first error a write returned, 0 when none.
  int error() const { return error_.load(); }

 private:
  void run();

  FileSystem& fs_;
  WriterSpec spec_;
  int id_;
  task_struct* task_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<int> error_{0};
  std::unique_ptr<TaskThread> thread_;
};

class Machine {
 public:
  Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  ~Machine();

  // Null with *err set on failure.
  Disk* add_disk(const DiskSpec& spec, int* err = nullptr);
  // Mounts a file system on a disk or partition by name ("sda", "sda1").
  FileSystem* mount(const std::string& device, unsigned block_size, int* err = nullptr);
  // Stops the writers on that file system first. 0 or -ENOENT.
  int unmount(const std::string& device);
  WriterTask& start_writer(FileSystem& fs, const WriterSpec& spec);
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
  std::vector<std::unique_ptr<WriterTask>> writers_;
  std::map<std::string, std::unique_ptr<FileSystem>> mounts_;
  std::vector<std::unique_ptr<Disk>> disks_;
  std::vector<std::string> nodes_;
  int next_writer_id_ = 1;
};

}  // namespace sim

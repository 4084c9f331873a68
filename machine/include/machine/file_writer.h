#pragma once
// The file workload of an ext4 file system: a process that makes scripted file operations in a
// directory of its own ("/w<id>"): create, write (append, overwrite, past the end), truncate,
// unlink, rename and mkdir, chosen by a seeded generator. It records each operation as completed
// inside the operation's write section, so at a frozen moment its record is exactly what the
// device holds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <host/sync.h>
#include <machine/ext4.h>
#include <sim/task.h>

namespace sim {

struct FileWriterConfig {
  std::uint64_t seed = 1;
  std::uint64_t ops = 0;             // stop by itself after this many; 0: until stop()
  unsigned files = 12;               // names f0..f<files-1>, in the top directory or a subdirectory
  unsigned subdirs = 2;              // d0.., made by mkdir along the way
  std::size_t max_write = 48 << 10;  // bytes of one write
  std::size_t max_size = 256 << 10;  // files do not grow beyond about this
};

class FileWriterTask {
 public:
  FileWriterTask(Ext4Fs& fs, const FileWriterConfig& config, int id);
  FileWriterTask(const FileWriterTask&) = delete;
  FileWriterTask& operator=(const FileWriterTask&) = delete;
  ~FileWriterTask();

  // Asks the writer to stop after its current operation, and waits for it.
  void stop();
  // Waits until a writer with a number of operations has done them all.
  void wait();
  int id() const { return id_; }
  task_struct* task() const { return task_; }
  Ext4Fs& fs() const { return fs_; }
  std::string dir() const { return "/w" + std::to_string(id_); }
  // Operations completed so far.
  std::uint64_t ops() const { return ops_.load(); }
  // Bytes its completed writes carried.
  std::uint64_t bytes_written() const { return bytes_.load(); }
  // The first error an operation returned, 0 when none; the writer stops at it.
  int error() const { return error_.load(); }
  // What its directory holds after the operations completed so far.
  Ext4Files completed() const;

 private:
  void run();

  Ext4Fs& fs_;
  FileWriterConfig config_;
  int id_;
  task_struct* task_;
  mutable host::Mutex m_;
  Ext4Files done_;  // guarded by m_
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> ops_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<int> error_{0};
  std::unique_ptr<TaskThread> thread_;
};

}  // namespace sim

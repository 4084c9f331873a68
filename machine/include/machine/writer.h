#pragma once
// The writer workload: a process that writes its range of file-system blocks, or of blocks of a
// file, pass after pass, through the file system (and so is held while it is frozen). Each block carries a stamp of
// writer, block and round, so a torn or misplaced block shows.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <machine/filesystem.h>
#include <sim/task.h>

namespace sim {

// Contents a writer gives block `blk` in its `round`-th pass: a recognisable stamp, so a test can
// tell which write an image holds.
void fill_block(void* buf, std::size_t len, std::uint64_t blk, std::uint64_t round, int writer_id);
// The round stamped into a block by fill_block, or -1 when the block is not such a block (or was
// stamped for another block or writer).
long long block_round(const void* buf, std::size_t len, std::uint64_t blk, int writer_id);

struct WriterConfig {
  WriterConfig(std::uint64_t first, std::uint64_t count, std::uint64_t passes = 0)
      : first_block(first), blocks(count), rounds(passes) {}
  // Writes the blocks of a file instead (block N at offset N * block size), through the system
  // calls as a user process, e.g. "/mnt/sda1/data" on a Machine; O_DIRECT when `direct`.
  WriterConfig& in_file(std::string file_path, bool use_direct = false) {
    path = std::move(file_path);
    direct = use_direct;
    return *this;
  }
  std::uint64_t first_block;
  std::uint64_t blocks;
  // Stop by itself after this many passes over the range; 0: until stop().
  std::uint64_t rounds;
  std::string path;  // empty: file-system blocks (write_block)
  bool direct = false;
};

// A process that writes its range of file-system blocks, pass after pass, through the file
// system (and so is held while it is frozen).
class WriterTask {
 public:
  WriterTask(FileSystem& fs, const WriterConfig& config, int id);
  WriterTask(const WriterTask&) = delete;
  WriterTask& operator=(const WriterTask&) = delete;
  ~WriterTask();

  // Asks the writer to stop after its current write, and waits for it.
  void stop();
  // Waits until a writer with a number of rounds has done them all.
  void wait();
  int id() const { return id_; }
  task_struct* task() const { return task_; }
  const WriterConfig& config() const { return config_; }
  FileSystem& fs() const { return fs_; }
  // Block writes that returned so far (successfully).
  std::uint64_t writes() const { return writes_.load(); }
  // The first error a write returned, 0 when none.
  int error() const { return error_.load(); }

 private:
  void run();
  int write_to_file();

  FileSystem& fs_;
  WriterConfig config_;
  int id_;
  task_struct* task_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<int> error_{0};
  std::unique_ptr<TaskThread> thread_;
};

}  // namespace sim

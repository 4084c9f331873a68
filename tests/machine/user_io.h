#pragma once
// User-side helpers for machine tests: a process with a buffer in its address space, and
// open/pread/pwrite/close of device nodes through the system calls.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <machine/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>

namespace testutil {

class UserProcess {
 public:
  // A child of `parent` (init when null).
  explicit UserProcess(const char* comm, std::size_t buffer = 1 << 20,
                       task_struct* parent = nullptr)
      : task_(sim::create_process(comm, parent)), buf_(task_, buffer) {}

  task_struct* task() const { return task_; }
  unsigned char* buf() const { return buf_.data(); }

  // Each returns what the system call returned; -errno on failure.
  int open(const std::string& path, int flags = O_RDWR) {
    sim::CurrentScope as(task_);
    int fd = sim::sys::open(path.c_str(), flags);
    return fd < 0 ? -errno : fd;
  }
  int close(int fd) {
    sim::CurrentScope as(task_);
    return sim::sys::close(fd) < 0 ? -errno : 0;
  }
  long pread(int fd, std::size_t len, off_t off) {
    sim::CurrentScope as(task_);
    long n = sim::sys::pread(fd, buf_.data(), len, off);
    return n < 0 ? -errno : n;
  }
  long pwrite(int fd, const void* data, std::size_t len, off_t off) {
    sim::CurrentScope as(task_);
    std::memcpy(buf_.data(), data, len);
    long n = sim::sys::pwrite(fd, buf_.data(), len, off);
    return n < 0 ? -errno : n;
  }
  std::vector<unsigned char> bytes(std::size_t len) const {
    return std::vector<unsigned char>(buf_.data(), buf_.data() + len);
  }

 private:
  task_struct* task_;
  sim::UserBuffer buf_;
};

}  // namespace testutil

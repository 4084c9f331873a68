#pragma once
// Small whole-file helpers over the machine's system calls, for the agent's own files (images,
// manifests, change journals). Paths are opened by the calling process.
#include <cstdint>
#include <string>

#include <agent/status.h>

struct task_struct;

namespace bkp {

// An open descriptor of the calling process, closed at the end of its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

Status read_text(task_struct* process, const std::string& path, std::string* out);
Status write_text(task_struct* process, const std::string& path, const std::string& text);
// Copies `size` bytes of one file into another (created or truncated).
Status copy_file(task_struct* process, const std::string& from, const std::string& to,
                 std::uint64_t size);
// 64-bit FNV-1a of the first `size` bytes of a file.
Status checksum_file(task_struct* process, const std::string& path, std::uint64_t size,
                     std::uint64_t* sum);

}  // namespace bkp

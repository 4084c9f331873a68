#pragma once
// User memory of emulated processes. Each process (thread group) has one address space, made of
// the host ranges registered in it; a user address is simply a host address inside one of them,
// so user-side code passes ordinary pointers to its own buffers. Kernel threads have none.
#include <cstddef>
#include <memory>

struct task_struct;
struct mm_struct;

namespace sim {

// The address space of `task`'s process, created on first use; null for a kernel thread.
mm_struct* mm_of(task_struct* task);

// Registers the host range [addr, addr + len) as user memory of `task`'s process. Returns 0,
// -EINVAL for an empty range or a kernel thread, -EEXIST when it overlaps a mapped range.
// Read-only ranges refuse copy_to_user.
int map_user(task_struct* task, const void* addr, std::size_t len, bool writable = true);
// Removes whatever part of [addr, addr + len) is mapped; a region cut in the middle is split.
void unmap_user(task_struct* task, const void* addr, std::size_t len);
// Bytes mapped contiguously from `addr` on, at most `len`.
std::size_t user_mapped_prefix(task_struct* task, const void* addr, std::size_t len,
                               bool for_write = false);

// Zero-filled host memory mapped into a process for its lifetime. Page aligned.
class UserBuffer {
 public:
  UserBuffer(task_struct* task, std::size_t size, bool writable = true);
  UserBuffer(const UserBuffer&) = delete;
  UserBuffer& operator=(const UserBuffer&) = delete;
  UserBuffer(UserBuffer&& other) noexcept;
  UserBuffer& operator=(UserBuffer&&) = delete;
  ~UserBuffer();

  unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  // The user address, as the driver receives it in a command record.
  unsigned long addr() const { return reinterpret_cast<unsigned long>(data_.get()); }
  task_struct* task() const { return task_; }

 private:
  struct Free {
    void operator()(unsigned char* p) const;
  };
  task_struct* task_;
  std::size_t size_;
  std::unique_ptr<unsigned char, Free> data_;
};

}  // namespace sim

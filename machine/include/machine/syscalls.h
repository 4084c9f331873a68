#pragma once
// System calls of user programs, each run as `current` and answering as libc does: a failure is
// -1 (MAP_FAILED for mmap) with errno set to the error's magnitude, success the call's value.
// Buffers are user addresses of the calling process (<sim/user_memory.h>). Pending signals are
// taken on the way out of every call, as a return to user space would; a call the file answered
// with a restart code (-ERESTARTSYS, -ERESTARTNOINTR, -ERESTARTNOHAND) is run again or fails
// with EINTR, as the signal taken and its handler's SA_RESTART decide.
#include <poll.h>
#include <sys/types.h>

#include <cstddef>

#include <linux/types.h>

struct file;

namespace sim::sys {

int mknod(const char* path, mode_t mode, kernel_dev_t dev);
int unlink(const char* path);
int open(const char* path, int flags, mode_t mode = 0644);
int close(int fd);
ssize_t read(int fd, void* buf, std::size_t count);
ssize_t write(int fd, const void* buf, std::size_t count);
ssize_t pread(int fd, void* buf, std::size_t count, off_t offset);
ssize_t pwrite(int fd, const void* buf, std::size_t count, off_t offset);
off_t lseek(int fd, off_t offset, int whence);
int fallocate(int fd, int mode, off_t offset, off_t len);
int fsync(int fd);
int ftruncate(int fd, off_t length);
void sync();
// Asks each file once for its ready events and fills revents; never waits, whatever `timeout`.
int poll(struct pollfd* fds, nfds_t nfds, int timeout);
// Reserves an inaccessible range and hands it to the file's mmap operation (-ENODEV without
// one); the mapping holds a file reference until munmap.
void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, std::size_t length);
int ioctl(int fd, unsigned long request, unsigned long arg);
inline int ioctl(int fd, unsigned long request, const void* arg) {
  return ioctl(fd, request, reinterpret_cast<unsigned long>(arg));
}
// Puts an existing file (an in-memory one, say) in the calling process's table; takes over the
// caller's reference.
int install(struct file* file);

}  // namespace sim::sys

// System calls: argument checks, the file operation, the libc-style result, and the signals
// that a return to user space takes.
#include <host/sync.h>
#include <machine/syscalls.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/mm_types.h>
#include <linux/sched.h>
#include <linux/uaccess.h>
#include <sim/task.h>
#include <kernel/vfs.h>



namespace sim::sys {
namespace {

constexpr long kERESTARTNOHAND = 514;  // restart only when no handler ran

bool restart_code(long ret) {
  return ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -kERESTARTNOHAND;
}

// As a return to user space after an interrupted call (handle_signal, and do_signal when no
// handler runs): with a handler, -ERESTARTNOINTR restarts, -ERESTARTSYS restarts if the handler
// has SA_RESTART, anything else becomes EINTR; without one, every restart code restarts. A fatal
// signal would end the process; the stand-in lets it go on and the call fails with EINTR.
bool restarts(long ret, const sim::TakenSignal& sig) {
  if (sig.handler) return ret == -ERESTARTNOINTR || (ret == -ERESTARTSYS && sig.sa_restart);
  return !sig.fatal;
}

// The way back to user space: pending signals are taken, errors become -1 with errno.
long to_user(long ret) {
  deliver_signals(current);
  if (ret < 0 && ret >= -MAX_ERRNO) {
    errno = static_cast<int>(-ret);
    return -1;
  }
  return ret;
}

// Runs a call that may be interrupted: restarted, or its restart code becomes EINTR.
template <typename Call>
long syscall(Call call) {
  for (;;) {
    long ret = call();
    if (!restart_code(ret)) return to_user(ret);
    bool again = restarts(ret, sim::take_signal(current));
    deliver_signals(current);
    if (!again) return to_user(-EINTR);
  }
}

// The result of a call that cannot be run again (checks made before the call proper).
long finish(long ret) {
  return to_user(restart_code(ret) ? -EINTR : ret);
}

// A reference on the descriptor's file for the length of one call.
struct FileRef {
  explicit FileRef(int fd) : f(fd < 0 ? nullptr : fget(fd)) {}
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
  ~FileRef() { fput(f); }
  struct file* f;
};

// Largest transfer one call makes, as the kernel's MAX_RW_COUNT.
constexpr std::size_t kMaxRwCount = INT_MAX & PAGE_MASK;

// What the kernel checks before a file sees a read or write: the buffer lies in user space and
// the range ends at an offset that exists. Longer counts are cut to kMaxRwCount.
long verify_area(const void* buf, std::size_t* n, loff_t pos) {
  if (!access_ok(buf, *n)) return -EFAULT;
  if (pos < 0 || static_cast<unsigned long long>(pos) + *n > LLONG_MAX) return -EINVAL;
  *n = std::min(*n, kMaxRwCount);
  return 0;
}

ssize_t do_read(struct file* f, void* buf, std::size_t n, loff_t* pos) {
  if (!(f->f_mode & FMODE_READ)) return -EBADF;
  if (long err = verify_area(buf, &n, *pos)) return err;
  if (f->f_op && f->f_op->read) return f->f_op->read(f, static_cast<char*>(buf), n, pos);
  struct iovec iov = {buf, n};
  struct iov_iter iter;
  iov_iter_init(&iter, READ, &iov, 1, n);
  return vfs::iter_transfer(f, READ, &iter, pos);
}

ssize_t do_write(struct file* f, const void* buf, std::size_t n, loff_t* pos) {
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  if (long err = verify_area(buf, &n, *pos)) return err;
  if (f->f_op && f->f_op->write) return f->f_op->write(f, static_cast<const char*>(buf), n, pos);
  struct iovec iov = {const_cast<void*>(buf), n};
  struct iov_iter iter;
  iov_iter_init(&iter, WRITE, &iov, 1, n);
  return vfs::iter_transfer(f, WRITE, &iter, pos);
}

// Transfers at the file position, which they advance.
template <typename Fn>
long at_f_pos(int fd, Fn fn) {
  FileRef ref(fd);
  if (!ref.f) return -EBADF;
  host::LockGuard lock(vfs::file_pos_lock(ref.f));
  loff_t pos = ref.f->f_pos;
  long r = fn(ref.f, &pos);
  if (r >= 0) ref.f->f_pos = pos;
  return r;
}

struct Mapping {
  std::size_t length;
  struct file* file;
};

struct Mappings {
  host::Mutex m;
  std::map<void*, Mapping> all;
};

Mappings& mappings() {
  static Mappings m;
  return m;
}

}  // namespace

int mknod(const char* path, mode_t mode, kernel_dev_t dev) {
  return static_cast<int>(finish(vfs::mknod(path, static_cast<umode_t>(mode), dev)));
}

int unlink(const char* path) {
  return static_cast<int>(finish(vfs::unlink(path)));
}

int open(const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall([&]() -> long {
    struct file* f = filp_open(path, flags, static_cast<umode_t>(mode));
    if (IS_ERR(f)) return PTR_ERR(f);
    return vfs::install_fd(current, f);
  }));
}

int close(int fd) {
  return static_cast<int>(finish(vfs::close_fd(current, fd)));
}

int install(struct file* file) {
  return static_cast<int>(finish(vfs::install_fd(current, file)));
}

ssize_t read(int fd, void* buf, std::size_t count) {
  return syscall([&] {
    return at_f_pos(fd, [&](struct file* f, loff_t* pos) { return do_read(f, buf, count, pos); });
  });
}

ssize_t write(int fd, const void* buf, std::size_t count) {
  return syscall([&] {
    return at_f_pos(fd, [&](struct file* f, loff_t* pos) { return do_write(f, buf, count, pos); });
  });
}

ssize_t pread(int fd, void* buf, std::size_t count, off_t offset) {
  FileRef ref(fd);
  if (!ref.f) return finish(-EBADF);
  if (offset < 0) return finish(-EINVAL);
  if (!(ref.f->f_mode & FMODE_PREAD)) return finish(-ESPIPE);
  return syscall([&] {
    loff_t pos = offset;
    return do_read(ref.f, buf, count, &pos);
  });
}

ssize_t pwrite(int fd, const void* buf, std::size_t count, off_t offset) {
  FileRef ref(fd);
  if (!ref.f) return finish(-EBADF);
  if (offset < 0) return finish(-EINVAL);
  if (!(ref.f->f_mode & FMODE_PWRITE)) return finish(-ESPIPE);
  return syscall([&] {
    loff_t pos = offset;
    return do_write(ref.f, buf, count, &pos);
  });
}

off_t lseek(int fd, off_t offset, int whence) {
  FileRef ref(fd);
  if (!ref.f) return finish(-EBADF);
  host::LockGuard lock(vfs::file_pos_lock(ref.f));
  return finish(vfs_llseek(ref.f, offset, whence));
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  FileRef ref(fd);
  if (!ref.f) return static_cast<int>(finish(-EBADF));
  return static_cast<int>(syscall([&] { return vfs_fallocate(ref.f, mode, offset, len); }));
}

int fsync(int fd) {
  FileRef ref(fd);
  if (!ref.f) return static_cast<int>(finish(-EBADF));
  return static_cast<int>(finish(vfs_fsync(ref.f, 0)));
}

int ftruncate(int fd, off_t length) {
  FileRef ref(fd);
  if (!ref.f) return static_cast<int>(finish(-EBADF));
  return static_cast<int>(finish(do_truncate(ref.f, length)));
}

void sync() {
  ksys_sync();
  finish(0);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  (void)timeout;
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    FileRef ref(fds[i].fd);
    unsigned int mask = POLLNVAL;
    if (ref.f)
      mask =
          ref.f->f_op && ref.f->f_op->poll ? ref.f->f_op->poll(ref.f, nullptr) : DEFAULT_POLLMASK;
    fds[i].revents = static_cast<short>(mask & (fds[i].events | POLLERR | POLLHUP | POLLNVAL));
    ready += fds[i].revents != 0;
  }
  return static_cast<int>(finish(ready));
}

void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  FileRef ref(fd);
  long err = 0;
  if (!ref.f)
    err = -EBADF;
  else if (length == 0 || offset < 0 || (offset & 4095))
    err = -EINVAL;
  else if (!ref.f->f_op || !ref.f->f_op->mmap)
    err = -ENODEV;
  if (err) {
    finish(err);
    return MAP_FAILED;
  }
  void* area = MAP_FAILED;
  long r = syscall([&]() -> long {
    // The range the file may fill in; nothing is user memory until the file makes it so.
    area = ::mmap(addr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return -ENOMEM;
    struct vm_area_struct vma = {};
    vma.vm_start = reinterpret_cast<unsigned long>(area);
    vma.vm_end = vma.vm_start + length;
    vma.vm_flags = (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
                   (flags & MAP_SHARED ? VM_SHARED : 0);
    vma.vm_pgoff = static_cast<unsigned long>(offset) >> 12;
    vma.vm_file = ref.f;
    int mapped = ref.f->f_op->mmap(ref.f, &vma);
    if (mapped) {
      ::munmap(area, length);
      area = MAP_FAILED;
    }
    return mapped;
  });
  if (r) return MAP_FAILED;
  host::LockGuard lock(mappings().m);
  mappings().all[area] = {length, get_file(ref.f)};
  return area;
}

int munmap(void* addr, std::size_t length) {
  struct file* f = nullptr;
  {
    host::LockGuard lock(mappings().m);
    auto it = mappings().all.find(addr);
    if (it == mappings().all.end() || it->second.length != length)
      return static_cast<int>(finish(-EINVAL));
    f = it->second.file;
    mappings().all.erase(it);
  }
  ::munmap(addr, length);
  fput(f);
  return static_cast<int>(finish(0));
}

int ioctl(int fd, unsigned long request, unsigned long arg) {
  FileRef ref(fd);
  if (!ref.f) return static_cast<int>(finish(-EBADF));
  return static_cast<int>(syscall([&] {
    long r = -ENOTTY;
    if (ref.f->f_op && ref.f->f_op->unlocked_ioctl)
      r = ref.f->f_op->unlocked_ioctl(ref.f, static_cast<unsigned int>(request), arg);
    return r == -ENOIOCTLCMD ? -ENOTTY : r;
  }));
}

}  // namespace sim::sys

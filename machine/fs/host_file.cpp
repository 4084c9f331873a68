// Files on the host's file system. Data moves through a bounce buffer, so the user side of every
// transfer keeps the checks of copy_to_user/copy_from_user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <sim/fault.h>
#include <kernel/vfs.h>
#include <machine/host_file.h>

namespace sim {
namespace {

constexpr size_t kBounce = 1 << 20;

// Owns the host descriptor and closes it on destruction; copying is deleted because a second owner
// would close it twice.
struct HostFile {
  HostFile(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  ~HostFile() { ::close(fd); }
  int fd;
  std::string path;
};

HostFile* host(struct file* f) {
  return static_cast<HostFile*>(f->private_data);
}

ssize_t host_read_iter(struct kiocb* iocb, struct iov_iter* to) {
  HostFile* h = host(iocb->ki_filp);
  if (fault::should_fail("file_read_iter", h->path)) return -EIO;
  size_t want = iov_iter_count(to), done = 0;
  // Holds at most 1 MiB, so a larger request goes round the loop in pieces. A request for zero
  // bytes skips the loop and returns 0.
  std::vector<char> bounce(min(want, kBounce));
  while (done < want) {
    size_t n = min(bounce.size(), want - done);
    ssize_t r = ::pread(h->fd, bounce.data(), n, iocb->ki_pos);
    if (r < 0 && errno == EINTR) continue;
    // Once some bytes have reached the user, their count is returned and the error is dropped.
    if (r < 0) return done ? static_cast<ssize_t>(done) : -errno;
    size_t c = copy_to_iter(bounce.data(), r, to);
    // Advances by what the user side accepted, not by what pread delivered, so bytes that failed
    // to copy are still ahead of the position.
    iocb->ki_pos += c;
    done += c;
    if (c < static_cast<size_t>(r)) return done ? static_cast<ssize_t>(done) : -EFAULT;
    // A short pread is taken as the end of the file: with 1.5 MiB wanted from a 1.25 MiB file, the
    // second round asks for 512 KiB, gets 256 KiB and stops.
    if (static_cast<size_t>(r) < n) break;  // end of file
  }
  return static_cast<ssize_t>(done);
}

ssize_t host_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  HostFile* h = host(iocb->ki_filp);
  if (fault::should_fail("file_write_iter", h->path)) return -EIO;
  size_t want = iov_iter_count(from), done = 0;
  std::vector<char> bounce(min(want, kBounce));
  while (done < want) {
    size_t chunk = min(bounce.size(), want - done);
    size_t n = copy_from_iter(bounce.data(), chunk, from);
    if (n == 0) return done ? static_cast<ssize_t>(done) : -EFAULT;
    size_t put = 0;
    // The bytes in the buffer have already been consumed from the iterator, so a partial pwrite
    // must resume at put instead of fetching again.
    while (put < n) {
      ssize_t w = ::pwrite(h->fd, bounce.data() + put, n - put, iocb->ki_pos);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A pwrite that returns 0 sets no errno; it is reported as ENOSPC, which also keeps this
        // loop from spinning.
        int err = w < 0 ? errno : ENOSPC;
        return done ? static_cast<ssize_t>(done) : -err;
      }
      put += w;
      done += w;
      iocb->ki_pos += w;
    }
    if (n < chunk) break;  // the user range ended short
  }
  return static_cast<ssize_t>(done);
}

long host_fallocate(struct file* f, int mode, loff_t offset, loff_t len) {
  HostFile* h = host(f);
  if (fault::should_fail("file_fallocate", h->path)) return -EIO;
  // The mode goes to the host unchanged, so which modes work depends on the host's file system.
  return ::fallocate(h->fd, mode, offset, len) == 0 ? 0 : -errno;
}

loff_t host_llseek(struct file* f, loff_t offset, int whence) {
  loff_t base = 0;
  if (whence == SEEK_CUR) base = f->f_pos;
  if (whence == SEEK_END) {
    struct stat st;
    if (::fstat(host(f)->fd, &st) != 0) return -errno;
    base = st.st_size;
  } else if (whence != SEEK_SET && whence != SEEK_CUR) {
    return -EINVAL;
  }
  // Checked before f_pos is assigned, so a refused seek leaves the position where it was.
  if (base + offset < 0) return -EINVAL;
  f->f_pos = base + offset;
  return f->f_pos;
}

const struct file_operations host_fops = {
    .owner = nullptr,
    .llseek = host_llseek,
    .read = nullptr,
    .write = nullptr,
    .read_iter = host_read_iter,
    .write_iter = host_write_iter,
    .fallocate = host_fallocate,
};

}  // namespace

struct file* open_host_file(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  // Failure comes back as an ERR_PTR, not null, so callers have to test with IS_ERR.
  if (fd < 0) return static_cast<struct file*>(ERR_PTR(-errno));
  struct stat st;
  ::fstat(fd, &st);
  auto backing = std::make_shared<HostFile>(fd, path);
  struct file* f = vfs::alloc_file(&host_fops, flags, vfs::new_inode(st.st_mode, 0), path, backing);
  if (IS_ERR(f)) return f;
  f->f_inode->i_size = st.st_size;
  // This is a raw pointer that host() reads on each operation; the shared backing passed to
  // alloc_file is what owns the HostFile.
  f->private_data = backing.get();
  return f;
}

}  // namespace sim

// ext4 images in and out of the machine: mkfs.ext4 on a sparse host file, loading one into a
// disk, reading one back through a device node.
#include <machine/ext4_image.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <linux/blkdev.h>
#include <machine/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "ext4/host_program.h"
#include "io/bdev_io.h"

namespace sim {
namespace {

// A multiple of both the 512-byte sector and kHoleGrain, so that rounding a transfer up to whole
// sectors cannot outgrow a buffer of this size.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kHoleGrain = 4096;

class HostFd {
 public:
  // A failed open leaves a negative descriptor and the reason in errno, which callers read before
  // any other call can change it.
  HostFd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags, 0644)) {}
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  ~HostFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// pread or pwrite of all `len` bytes, across short transfers and signals.
template <typename Buf, typename Op>
int transfer_all(int fd, Buf* buf, std::size_t len, off_t off, Op op) {
  while (len > 0) {
    ssize_t n = op(fd, buf, len, off);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the file ended before `len` was reached, which is an error here because
    // callers ask only for ranges they expect to be complete.
    if (n <= 0) return n < 0 ? -errno : -EIO;
    buf += n;
    off += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

int pread_all(int fd, void* buf, std::size_t len, off_t off) {
  return transfer_all(fd, static_cast<char*>(buf), len, off, ::pread);
}

int pwrite_all(int fd, const void* buf, std::size_t len, off_t off) {
  return transfer_all(fd, static_cast<const char*>(buf), len, off, ::pwrite);
}

}  // namespace

int make_ext4_image(const std::string& path, std::uint64_t bytes, unsigned block_size,
                    std::string* log) {
  if ((block_size != 1024 && block_size != 4096) || bytes % block_size) return -EINVAL;
  if (!ext4::host_program_exists("mkfs.ext4")) {
    if (log) *log = "mkfs.ext4 not found (install e2fsprogs)";
    return -ENOENT;
  }
  {
    HostFd f(path, O_CREAT | O_TRUNC | O_WRONLY);
    if (f.get() < 0) return -errno;
    // Growing the truncated, empty file makes it one single hole, so it takes up host space only
    // where something is written. The block around these lines closes the descriptor before
    // mkfs.ext4 opens the path.
    if (::ftruncate(f.get(), static_cast<off_t>(bytes)) != 0) return -errno;
  }
  std::string out;
  // -F accepts a regular file as the target. The two lazy options at 0 have the inode tables and
  // the journal initialised now instead of being left for after the mount.
  int code = ext4::run_host_program({"mkfs.ext4", "-q", "-F", "-b", std::to_string(block_size),
                                     "-E", "lazy_itable_init=0,lazy_journal_init=0", path},
                                    &out);
  if (log) *log = out;
  return code == 0 ? 0 : -EIO;
}

int load_image(kernel_dev_t dev, const std::string& path) {
  might_sleep();
  HostFd f(path, O_RDONLY);
  if (f.get() < 0) return -errno;
  const off_t size = ::lseek(f.get(), 0, SEEK_END);
  if (size < 0) return -errno;
  struct block_device* bdev = blkdev_get_by_dev(dev, FMODE_WRITE, nullptr);
  if (IS_ERR(bdev)) return static_cast<int>(PTR_ERR(bdev));
  // The sector count is widened before the shift so that large devices do not overflow. A file
  // that fits still fits when its last sector is padded, as the device's size is a multiple of
  // 512.
  if ((static_cast<std::uint64_t>(bdev->bd_nr_sects) << 9) < static_cast<std::uint64_t>(size)) {
    blkdev_put(bdev, FMODE_WRITE);
    return -ENOSPC;
  }
  std::vector<std::uint8_t> buf(kChunk);
  int err = 0;
  // Only data extents are copied, and lseek fails once no data follows, which ends the loop; a
  // file that is all hole writes nothing. Where the file has holes the device keeps what it held
  // before.
  for (off_t data = ::lseek(f.get(), 0, SEEK_DATA); data >= 0 && data < size && !err;) {
    off_t hole = ::lseek(f.get(), data, SEEK_HOLE);
    if (hole < 0) hole = size;
    while (data < hole && !err) {
      const std::size_t n = static_cast<std::size_t>(std::min<off_t>(hole - data, kChunk));
      // The tail is rounded up to whole sectors: 700 bytes become 1024, with bytes 700 to 1023
      // zeroed, since the buffer may still hold an earlier chunk there.
      const std::size_t len = (n + 511) & ~std::size_t{511};
      std::fill(buf.begin() + static_cast<long>(n), buf.begin() + static_cast<long>(len), 0);
      err = pread_all(f.get(), buf.data(), n, data);
      IoRange r{static_cast<sector_t>(data) >> 9, buf.data(), len};
      if (!err) err = bdev_io(bdev, true, {&r, 1});
      data += static_cast<off_t>(n);
    }
    if (!err) data = ::lseek(f.get(), hole, SEEK_DATA);
  }
  blkdev_put(bdev, FMODE_WRITE);
  return err;
}

int read_image(const std::string& node, const std::string& host_path, std::uint64_t bytes) {
  task_struct* reader = create_process("image-reader");
  UserBuffer buf(reader, kChunk);
  // The node is opened and read as the reader process, whose memory `buf` belongs to.
  CurrentScope as(reader);
  const int fd = sys::open(node.c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  // Zero bytes asks for the whole device, whose size is taken from seeking to its end.
  if (bytes == 0) {
    const off_t end = sys::lseek(fd, 0, SEEK_END);
    if (end < 0) {
      // The error is saved first because the close may overwrite errno.
      int err = -errno;
      sys::close(fd);
      return err;
    }
    bytes = static_cast<std::uint64_t>(end);
  }
  HostFd out(host_path, O_CREAT | O_TRUNC | O_WRONLY);
  int err = out.get() < 0 ? -errno : 0;
  // The output gets its full length up front, so the zero pieces skipped below stay holes yet read
  // back as zeros, even at the end of the file.
  if (!err && ::ftruncate(out.get(), static_cast<off_t>(bytes)) != 0) err = -errno;
  for (std::uint64_t off = 0; off < bytes && !err;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - off));
    const ssize_t n = sys::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (n <= 0) {
      err = n < 0 ? -errno : -EIO;
      break;
    }
    // Each piece is tested on its own: a read of 10000 bytes is handled as 4096, 4096 and 1808. A
    // short read is fine, because `off` advances by what arrived.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n) && !err; at += kHoleGrain) {
      const std::size_t len = std::min(kHoleGrain, static_cast<std::size_t>(n) - at);
      if (!all_zero(buf.data() + at, len))
        err = pwrite_all(out.get(), buf.data() + at, len, static_cast<off_t>(off + at));
    }
    off += static_cast<std::uint64_t>(n);
  }
  sys::close(fd);
  return err;
}

}  // namespace sim

// File operations of an open block-device node.
#include <machine/blkdev_node.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/mm_types.h>
#include <sim/syncpoint.h>
#include <kernel/vfs.h>

#include "io/bdev_io.h"
#include "io/bio_limits.h"
#include "io/direct_io.h"

namespace sim {
namespace {

// Largest piece moved through the bounce buffer at once; its bios are all in flight together.
constexpr std::size_t kChunk = 1 << 20;

struct NodeState {
  struct block_device* bdev;
  fmode_t mode;
  unsigned long open_word;  // handed back at the close, so the driver knows which open it is
};

struct block_device* node_bdev(struct file* f) {
  return static_cast<NodeState*>(f->private_data)->bdev;
}

std::uint64_t device_bytes(struct block_device* bdev) {
  return static_cast<std::uint64_t>(bdev->bd_nr_sects) << 9;
}

// Reads [pos, pos + len) of the device as readahead reads a block device's page cache
// (mpage_readpages): whole pages at page-aligned offsets, in multi-page bios of at most the
// readahead window; the last page stops at the end of the device.
int read_span(struct block_device* bdev, std::uint64_t pos, char* out, std::size_t len) {
  const std::uint64_t first = pos & ~static_cast<std::uint64_t>(PAGE_SIZE - 1);
  const std::uint64_t end = std::min<std::uint64_t>((pos + len + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1),
                                                    device_bytes(bdev));
  if (first == pos && end == pos + len) {
    IoRange r{first >> 9, out, len};
    return bdev_io(bdev, false, {&r, 1}, nullptr, kReadaheadBytes);
  }
  std::vector<char> bounce(end - first);
  IoRange r{first >> 9, bounce.data(), bounce.size()};
  int err = bdev_io(bdev, false, {&r, 1}, nullptr, kReadaheadBytes);
  if (!err) std::memcpy(out, bounce.data() + (pos - first), len);
  return err;
}

// Writes [pos, pos + len) as buffer-head write-back sends a block device's dirty buffers
// (block_write_full_page, submit_bh): one bio per block of the device's block size; partial
// blocks at the edges are read first and merged (__block_write_begin).
int write_span(struct block_device* bdev, std::uint64_t pos, const char* in, std::size_t len) {
  const std::uint64_t bs = bdev->bd_block_size ? bdev->bd_block_size : 512;
  const std::uint64_t first = pos / bs * bs;
  const std::uint64_t end = std::min<std::uint64_t>((pos + len + bs - 1) / bs * bs, device_bytes(bdev));
  const std::uint64_t last = (end - 1) / bs * bs;  // start of the last block
  std::vector<char> bounce(end - first);
  int err = 0;
  if (pos != first) err = read_span(bdev, first, bounce.data(), std::min(bs, end - first));
  if (!err && pos + len < end && !(last == first && pos != first))
    err = read_span(bdev, last, bounce.data() + (last - first), end - last);
  if (err) return err;
  std::memcpy(bounce.data() + (pos - first), in, len);
  std::vector<IoRange> blocks;
  for (std::uint64_t at = first; at < end; at += bs)
    blocks.push_back({at >> 9, bounce.data() + (at - first), std::min(bs, end - at)});
  return bdev_io(bdev, true, blocks, nullptr, bs);
}

// O_DIRECT on the node, as __blkdev_direct_IO: position, length and buffer aligned to the
// logical block size, the buffer's pages straight into bios.
ssize_t node_direct_io(struct kiocb* iocb, struct iov_iter* iter, int dir) {
  struct block_device* bdev = node_bdev(iocb->ki_filp);
  if (!dio_aligned(iocb->ki_pos, iter, bdev_logical_block_size(bdev))) return -EINVAL;
  const std::uint64_t size = device_bytes(bdev);
  const std::uint64_t pos = static_cast<std::uint64_t>(iocb->ki_pos);
  if (pos >= size) return dir == WRITE ? -ENOSPC : 0;
  const std::size_t total = iov_iter_count(iter);
  const std::size_t count = std::min<std::uint64_t>(total, size - pos);
  iter->count = count;
  ssize_t r = direct_io(bdev, dir, iocb->ki_pos, iter, [](loff_t at, sector_t* sector, std::size_t* contiguous) {
    *sector = static_cast<sector_t>(at >> 9);
    *contiguous = ~std::size_t{0} >> 1;
  });
  iter->count += total - count;
  if (r > 0) iocb->ki_pos += r;
  return r;
}

ssize_t blkdev_node_read_iter(struct kiocb* iocb, struct iov_iter* to) {
  if (iocb->ki_flags & IOCB_DIRECT) return node_direct_io(iocb, to, READ);
  struct block_device* bdev = node_bdev(iocb->ki_filp);
  const std::uint64_t size = device_bytes(bdev);
  if (iocb->ki_pos < 0) return -EINVAL;
  std::uint64_t pos = static_cast<std::uint64_t>(iocb->ki_pos);
  if (pos >= size) return 0;
  std::size_t left = std::min<std::uint64_t>(iov_iter_count(to), size - pos);
  std::vector<char> bounce(std::min(left, kChunk));
  ssize_t done = 0;
  int err = 0;
  while (left > 0) {
    std::size_t n = std::min(left, kChunk);
    SIM_SYNC_POINT_ARG("blkdev_node:read", &pos);
    err = read_span(bdev, pos, bounce.data(), n);
    if (err) break;
    std::size_t copied = copy_to_iter(bounce.data(), n, to);
    done += static_cast<ssize_t>(copied);
    pos += copied;
    if (copied < n) {
      err = -EFAULT;
      break;
    }
    left -= n;
  }
  // A short transfer still moves the position past what it did move.
  iocb->ki_pos = static_cast<loff_t>(pos);
  return done ? done : err;
}

ssize_t blkdev_node_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  if (iocb->ki_flags & IOCB_DIRECT) return node_direct_io(iocb, from, WRITE);
  struct block_device* bdev = node_bdev(iocb->ki_filp);
  const std::uint64_t size = device_bytes(bdev);
  if (iocb->ki_pos < 0) return -EINVAL;
  std::uint64_t pos = static_cast<std::uint64_t>(iocb->ki_pos);
  if (iov_iter_count(from) == 0) return 0;
  if (pos >= size) return -ENOSPC;
  std::size_t left = std::min<std::uint64_t>(iov_iter_count(from), size - pos);
  std::vector<char> bounce(std::min(left, kChunk));
  ssize_t done = 0;
  int err = 0;
  while (left > 0) {
    std::size_t n = copy_from_iter(bounce.data(), std::min(left, kChunk), from);
    if (n == 0) {
      err = -EFAULT;
      break;
    }
    SIM_SYNC_POINT_ARG("blkdev_node:write", &pos);
    err = write_span(bdev, pos, bounce.data(), n);
    if (err) break;
    done += static_cast<ssize_t>(n);
    pos += n;
    left -= n;
  }
  iocb->ki_pos = static_cast<loff_t>(pos);
  return done ? done : err;
}

loff_t blkdev_node_llseek(struct file* f, loff_t offset, int whence) {
  const loff_t size = static_cast<loff_t>(device_bytes(node_bdev(f)));
  loff_t base = whence == SEEK_SET   ? 0
                : whence == SEEK_CUR ? f->f_pos
                : whence == SEEK_END ? size
                                     : -1;
  if (base < 0) return -EINVAL;
  loff_t pos = base + offset;
  if (pos < 0 || pos > size) return -EINVAL;
  f->f_pos = pos;
  return pos;
}

// The last close of the file: the block device's open count goes back down.
int blkdev_node_release(struct inode*, struct file* f) {
  auto* st = static_cast<NodeState*>(f->private_data);
  blkdev_put_word(st->bdev, st->mode, st->open_word);
  return 0;
}

const struct file_operations blkdev_node_fops = {
    .llseek = blkdev_node_llseek,
    .read_iter = blkdev_node_read_iter,
    .write_iter = blkdev_node_write_iter,
    .release = blkdev_node_release,
};

fmode_t open_mode(unsigned int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return FMODE_READ;
    case O_WRONLY:
      return FMODE_WRITE;
    default:
      return FMODE_READ | FMODE_WRITE;
  }
}

// Runs in the opening task: blkdev_get sees it as current.
struct file* open_block_device(kernel_dev_t dev, unsigned int flags) {
  struct block_device* bdev = bdget(dev);
  if (!bdev) return static_cast<struct file*>(ERR_PTR(-ENXIO));
  const fmode_t mode = open_mode(flags);
  unsigned long open_word = 0;
  int err = blkdev_get_word(bdev, mode, nullptr, &open_word);  // drops bdget's ref on failure
  if (err) return static_cast<struct file*>(ERR_PTR(err));
  auto state = std::make_shared<NodeState>(NodeState{bdev, mode, open_word});
  auto inode = vfs::new_inode(S_IFBLK | 0660, dev);
  inode->i_size = static_cast<loff_t>(device_bytes(bdev));
  struct file* f = vfs::alloc_file(&blkdev_node_fops, flags, inode, {}, state);
  if (IS_ERR(f)) {
    blkdev_put_word(bdev, mode, open_word);
    return f;
  }
  f->private_data = state.get();
  return f;
}

}  // namespace

void install_block_device_nodes() {
  static std::once_flag once;
  std::call_once(once, [] { vfs::set_block_device_opener(open_block_device); });
}

int make_block_node(const std::string& path, kernel_dev_t dev) {
  install_block_device_nodes();
  return vfs::mknod(path.c_str(), S_IFBLK | 0660, dev);
}

}  // namespace sim

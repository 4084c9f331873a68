// File objects: allocation, counting, release, and the generic helpers over file operations.
#include <linux/fs.h>

#include <climits>

#include <linux/errno.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <sim/memory.h>
#include <kernel/vfs.h>

#include "internal/file_record.h"

namespace sim::vfs {

std::shared_ptr<struct inode> new_inode(umode_t mode, kernel_dev_t rdev) {
  auto inode = std::make_shared<struct inode>();
  inode->i_mode = mode;
  inode->i_rdev = rdev;
  return inode;
}

// The access mode is a field of values, not separate bits, so it is masked and compared as a
// whole. Anything but read-only or write-only takes the default branch and gets both FMODE_READ
// and FMODE_WRITE.
static fmode_t fmode_of(unsigned int flags) {
  fmode_t mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return mode | FMODE_READ;
    case O_WRONLY:
      return mode | FMODE_WRITE;
    default:
      return mode | FMODE_READ | FMODE_WRITE;
  }
}

struct file* alloc_file(const struct file_operations* fops, unsigned int flags,
                        std::shared_ptr<struct inode> inode, std::string name,
                        std::shared_ptr<void> backing) {
  // Taken before anything is allocated, so this failure has nothing to undo. free_file drops the
  // reference again, and a file without fops holds none.
  if (fops && !try_module_get(fops->owner)) return static_cast<struct file*>(ERR_PTR(-ENXIO));
  auto rec = std::make_unique<FileRecord>();
  rec->inode = inode ? std::move(inode) : new_inode(S_IFREG | 0600);
  rec->backing = std::move(backing);
  rec->name = std::move(name);
  struct file* f = &rec->file;
  // Borrowed from the record's shared_ptr, so the pointer stays good as long as the record does.
  f->f_inode = rec->inode.get();
  f->f_op = fops;
  spin_lock_init(&f->f_lock);
  f->f_count = 1;
  f->f_flags = flags;
  f->f_mode = fmode_of(flags);
  memory::account("file", 1);
  rec.release();  // owned by its reference count from here on
  return f;
}

// Finds the FileRecord around the embedded file and takes ownership back from the reference count.
// The record is destroyed when rec goes out of scope, so f->f_op can still be read for the
// module_put.
static void free_file(struct file* f) {
  std::unique_ptr<FileRecord> rec(record_of(f));
  if (f->f_op) module_put(f->f_op->owner);
  memory::account("file", -1);
}

void discard_file(struct file* file) {
  free_file(file);
}

const std::string& file_name(const struct file* file) {
  return record_of(file)->name;
}

}  // namespace sim::vfs

void fput(struct file* file) {
  if (!file) return;
  // The decision rests on the value returned by the decrement itself, not on a second read, so of
  // several callers dropping references at once just one sees 0 and frees the file.
  long left = __atomic_sub_fetch(&file->f_count, 1, __ATOMIC_SEQ_CST);
  BUG_ON(left < 0);
  if (left != 0) return;
  // Runs before free_file because release still needs the file, its inode and the module that
  // holds its code.
  if (file->f_op && file->f_op->release) file->f_op->release(file->f_inode, file);
  sim::vfs::free_file(file);
}

// Flush runs on each close, even while other references remain. Its error is only reported: the
// caller's reference is dropped either way, so filp must not be closed again after a failure.
int filp_close(struct file* filp, void* id) {
  if (!filp || IS_ERR(filp)) return -EBADF;
  int ret = 0;
  if (filp->f_op && filp->f_op->flush) ret = filp->f_op->flush(filp, id);
  fput(filp);
  return ret;
}

// Resets the whole control block, including ki_pos, so a caller sets the position after this call,
// as iter_transfer does.
void init_sync_kiocb(struct kiocb* kiocb, struct file* filp) {
  int flags = 0;
  if (filp->f_flags & O_APPEND) flags |= IOCB_APPEND;
  if (filp->f_flags & O_DIRECT) flags |= IOCB_DIRECT;
  if (filp->f_flags & O_DSYNC) flags |= IOCB_DSYNC;
  // O_SYNC contains the O_DSYNC bit, so the full mask is compared. A plain bit test would turn an
  // O_DSYNC file into an O_SYNC one.
  if ((filp->f_flags & O_SYNC) == O_SYNC) flags |= IOCB_SYNC;
  *kiocb = {};
  kiocb->ki_filp = filp;
  kiocb->ki_flags = flags;
  kiocb->ki_hint = static_cast<u16>(filp->f_write_hint);
  kiocb->ki_ioprio = 0;  // the default priority; tasks carry no other
}

int vfs_fallocate(struct file* file, int mode, loff_t offset, loff_t len) {
  if (offset < 0 || len <= 0) return -EINVAL;
  if (!(file->f_mode & FMODE_WRITE)) return -EBADF;
  if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE)) return -EOPNOTSUPP;
  if (offset + len < offset) return -EFBIG;
  if (!file->f_op || !file->f_op->fallocate) return -EOPNOTSUPP;
  return static_cast<int>(file->f_op->fallocate(file, mode, offset, len));
}

int vfs_fsync(struct file* file, int datasync) {
  might_sleep();
  if (!file->f_op || !file->f_op->fsync) return -EINVAL;
  return file->f_op->fsync(file, 0, LLONG_MAX, datasync);
}

// Type and setattr are checked before the open mode, so a device opened read-only gets -EINVAL,
// not -EBADF.
int do_truncate(struct file* file, loff_t length) {
  might_sleep();
  if (length < 0) return -EINVAL;
  struct inode* inode = file_inode(file);
  if (!S_ISREG(inode->i_mode) || !inode->i_op || !inode->i_op->setattr) return -EINVAL;
  if (!(file->f_mode & FMODE_WRITE)) return -EBADF;
  struct iattr attr = {ATTR_SIZE, length};
  return inode->i_op->setattr(inode, &attr);
}

loff_t no_llseek(struct file*, loff_t, int) {
  return -ESPIPE;
}

loff_t vfs_llseek(struct file* file, loff_t offset, int whence) {
  if (!(file->f_mode & FMODE_LSEEK) || !file->f_op || !file->f_op->llseek) return -ESPIPE;
  return file->f_op->llseek(file, offset, whence);
}

ssize_t sim::vfs::iter_transfer(struct file* file, int dir, struct iov_iter* iter, loff_t* pos) {
  auto op = !file->f_op ? nullptr : dir == READ ? file->f_op->read_iter : file->f_op->write_iter;
  if (!op) return -EINVAL;
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  // The operation works on a copy of the position, which is why an error or a transfer of 0 bytes
  // leaves *pos alone.
  kiocb.ki_pos = *pos;
  ssize_t ret = op(&kiocb, iter);
  if (ret > 0) *pos = kiocb.ki_pos;
  return ret;
}

// Kernel-memory transfers go through a kernel iterator, or the plain operation when that is all
// the file has (the buffer must then be user memory, as in the kernel).
ssize_t kernel_read(struct file* file, void* buf, size_t count, loff_t* pos) {
  // A file with neither operation falls through to iter_transfer, which returns -EINVAL.
  if (file->f_op && !file->f_op->read_iter && file->f_op->read)
    return file->f_op->read(file, static_cast<char*>(buf), count, pos);
  struct kvec kv = {buf, count};
  struct iov_iter iter;
  iov_iter_kvec(&iter, READ, &kv, 1, count);
  return sim::vfs::iter_transfer(file, READ, &iter, pos);
}

ssize_t kernel_write(struct file* file, const void* buf, size_t count, loff_t* pos) {
  if (file->f_op && !file->f_op->write_iter && file->f_op->write)
    return file->f_op->write(file, static_cast<const char*>(buf), count, pos);
  // The segment type has no const form; a WRITE iterator is a data source, so the buffer is meant
  // to be read only.
  struct kvec kv = {const_cast<void*>(buf), count};
  struct iov_iter iter;
  iov_iter_kvec(&iter, WRITE, &kv, 1, count);
  return sim::vfs::iter_transfer(file, WRITE, &iter, pos);
}

// The mutex lives in the file's record, so the caller needs a reference on the file for as long as
// it uses the lock.
host::Mutex& sim::vfs::file_pos_lock(struct file* file) {
  return record_of(file)->pos_lock;
}

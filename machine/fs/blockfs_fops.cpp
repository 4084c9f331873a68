// Regular files of the block-level file system as the file layer sees them: names, opening, and
// the file and inode operations.
#include <algorithm>

#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <kernel/vfs.h>

#include "fs/blockfs_impl.h"

namespace sim {
namespace {

struct OpenFile {
  FileSystem::Impl* fs;
  std::shared_ptr<fs::Inode> inode;
};

OpenFile* open_of(struct file* f) {
  return static_cast<OpenFile*>(f->private_data);
}

ssize_t blockfs_read_iter(struct kiocb* iocb, struct iov_iter* to) {
  OpenFile* of = open_of(iocb->ki_filp);
  if (iocb->ki_pos < 0) return -EINVAL;
  host::LockGuard rw(of->inode->rw);
  ssize_t r = iocb->ki_flags & IOCB_DIRECT ? of->fs->direct_read(*of->inode, iocb->ki_pos, to)
                                           : of->fs->buffered_read(*of->inode, iocb->ki_pos, to);
  if (r > 0) iocb->ki_pos += r;
  return r;
}

// As generic_file_write_iter: held while the file system is frozen (sb_start_write), then the
// inode lock; O_DIRECT goes to the device from the writing task, the rest to the page cache.
ssize_t blockfs_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  OpenFile* of = open_of(iocb->ki_filp);
  if (iocb->ki_pos < 0) return -EINVAL;
  if (iov_iter_count(from) == 0) return 0;
  of->fs->writer_enter();
  ssize_t r;
  {
    host::LockGuard rw(of->inode->rw);
    if (iocb->ki_flags & IOCB_APPEND) {
      host::LockGuard lock(of->inode->m);
      iocb->ki_pos = of->inode->size;
    }
    r = iocb->ki_flags & IOCB_DIRECT ? of->fs->direct_write(*of->inode, iocb->ki_pos, from)
                                     : of->fs->buffered_write(*of->inode, iocb->ki_pos, from);
  }
  of->fs->writer_exit();
  if (r > 0) {
    iocb->ki_pos += r;
    if (iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC)) {
      int err = of->fs->fsync_inode(*of->inode);
      if (err) return err;
    }
  }
  return r;
}

// As file_write_and_wait_range: the calling task writes the file's dirty blocks out.
int blockfs_fsync(struct file* f, loff_t, loff_t, int) {
  OpenFile* of = open_of(f);
  return of->fs->fsync_inode(*of->inode);
}

long blockfs_fallocate(struct file* f, int mode, loff_t offset, loff_t len) {
  OpenFile* of = open_of(f);
  of->fs->writer_enter();
  long r;
  {
    host::LockGuard rw(of->inode->rw);
    r = of->fs->fallocate(*of->inode, mode, offset, len);
  }
  of->fs->writer_exit();
  return r;
}

loff_t blockfs_llseek(struct file* f, loff_t offset, int whence) {
  loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->f_pos : -1;
  if (whence == SEEK_END) {
    host::LockGuard lock(open_of(f)->inode->m);
    base = open_of(f)->inode->size;
  }
  if (base < 0 || base + offset < 0) return -EINVAL;
  return f->f_pos = base + offset;
}

int blockfs_release(struct inode*, struct file* f) {
  OpenFile* of = open_of(f);
  FileSystem::Impl* fs = of->fs;
  fs->release_inode(of->inode);
  of->inode.reset();
  deactivate_super(&fs->sb);  // may tear the file system down
  return 0;
}

const struct file_operations blockfs_fops = {
    .llseek = blockfs_llseek,
    .read_iter = blockfs_read_iter,
    .write_iter = blockfs_write_iter,
    .release = blockfs_release,
    .fsync = blockfs_fsync,
    .fallocate = blockfs_fallocate,
};

// ftruncate: held while frozen, then the inode lock, as do_truncate and notify_change.
int blockfs_setattr(struct inode* vi, struct iattr* attr) {
  if (!(attr->ia_valid & ATTR_SIZE)) return 0;
  auto* inode = static_cast<fs::Inode*>(vi->i_private);
  auto* fs = static_cast<FileSystem::Impl*>(inode->fs_info);
  fs->writer_enter();
  int r;
  {
    host::LockGuard rw(inode->rw);
    r = fs->truncate(*inode, attr->ia_size);
  }
  fs->writer_exit();
  return r;
}

const struct inode_operations blockfs_iops = {
    .setattr = blockfs_setattr,
};

}  // namespace

// As do_sys_open over a name of this file system: O_CREAT makes the file (held while frozen, as
// mnt_want_write), O_EXCL refuses an existing one, O_TRUNC empties it.
struct file* FileSystem::Impl::open_file(const std::string& name, int flags, umode_t) {
  if (name.empty() || name.find('/') != std::string::npos)
    return static_cast<struct file*>(ERR_PTR(-ENOENT));
  std::shared_ptr<fs::Inode> inode;
  const bool create = flags & O_CREAT;
  if (create) writer_enter();
  {
    host::LockGuard lock(names_m);
    auto it = names.find(name);
    if (it != names.end() && create && (flags & O_EXCL)) {
      writer_exit();
      return static_cast<struct file*>(ERR_PTR(-EEXIST));
    }
    if (it == names.end() && !create) return static_cast<struct file*>(ERR_PTR(-ENOENT));
    if (it == names.end()) {
      inode = std::make_shared<fs::Inode>(name);
      inode->fs_info = this;
      inode->vfs->i_op = &blockfs_iops;
      names.emplace(name, inode);
    } else {
      inode = it->second;
    }
    host::LockGuard il(inode->m);
    ++inode->opens;
  }
  if (create) writer_exit();
  atomic_inc_active(&sb);
  auto of = std::make_shared<OpenFile>(OpenFile{this, inode});
  struct file* f = vfs::alloc_file(&blockfs_fops, static_cast<unsigned>(flags), inode->vfs,
                                   sb.s_id + std::string("/") + name, of);
  if (IS_ERR(f)) {
    release_inode(inode);
    deactivate_super(&sb);
    return f;
  }
  f->private_data = of.get();
  if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
    struct iattr attr = {ATTR_SIZE, 0};
    int err = blockfs_setattr(inode->vfs.get(), &attr);
    if (err) {
      fput(f);
      return static_cast<struct file*>(ERR_PTR(err));
    }
  }
  return f;
}

int FileSystem::Impl::unlink_file(const std::string& name) {
  std::shared_ptr<fs::Inode> inode;
  writer_enter();
  {
    host::LockGuard lock(names_m);
    auto it = names.find(name);
    if (it == names.end()) {
      writer_exit();
      return -ENOENT;
    }
    inode = it->second;
    names.erase(it);
    host::LockGuard il(inode->m);
    inode->unlinked = true;
    if (inode->opens > 0) {
      orphans.push_back(inode);
      inode.reset();
    }
  }
  if (inode) free_blocks_from(*inode, 0);
  writer_exit();
  return 0;
}

// The last close of an unlinked file frees its blocks (iput of an inode without links).
void FileSystem::Impl::release_inode(const std::shared_ptr<fs::Inode>& inode) {
  bool gone;
  {
    host::LockGuard lock(names_m);
    host::LockGuard il(inode->m);
    gone = --inode->opens == 0 && inode->unlinked;
    if (gone) std::erase(orphans, inode);
  }
  if (gone) free_blocks_from(*inode, 0);
}

}  // namespace sim

#pragma once
// Files, their operations and descriptors, and character-device registration.
//
// A file is counted (get_file/fget take a reference, fput drops one); the last fput calls the
// release operation and drops the reference that opening took on `f_op->owner`. Descriptors
// belong to a process: fget looks them up in the calling task's process (fault site "fget").
#include <fcntl.h>
#include <sys/stat.h>

#include <linux/compiler.h>
#include <linux/falloc.h>
#include <linux/kdev_t.h>
#include <linux/mm_types.h>
#include <linux/poll.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/uio.h>

struct module;
struct vm_area_struct;
struct poll_table_struct;

typedef unsigned short umode_t;

#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)

#define CHRDEV_MAJOR_MAX 512

enum rw_hint {
  WRITE_LIFE_NOT_SET = 0,
  WRITE_LIFE_NONE,
  WRITE_LIFE_SHORT,
  WRITE_LIFE_MEDIUM,
  WRITE_LIFE_LONG,
  WRITE_LIFE_EXTREME,
};

// What a change of attributes changes (the stand-in knows only the size).
#define ATTR_SIZE (1 << 3)
struct iattr {
  unsigned int ia_valid;
  loff_t ia_size;
};

struct inode;
// The stand-in has no dentries: setattr is handed the inode.
struct inode_operations {
  int (*setattr)(struct inode* inode, struct iattr* attr) = nullptr;
};

struct inode {
  umode_t i_mode;
  kernel_dev_t i_rdev;
  loff_t i_size;
  void* i_private;
  const struct inode_operations* i_op;
};

inline unsigned int iminor(const struct inode* inode) {
  return MINOR(inode->i_rdev);
}
inline unsigned int imajor(const struct inode* inode) {
  return MAJOR(inode->i_rdev);
}

struct file {
  struct inode* f_inode;
  const struct file_operations* f_op;
  spinlock_t f_lock;
  enum rw_hint f_write_hint;
  long f_count;  // use get_file/fput
  unsigned int f_flags;
  fmode_t f_mode;
  loff_t f_pos;
  void* private_data;
};

inline struct inode* file_inode(const struct file* f) {
  return f->f_inode;
}

// A synchronous I/O control block: the file, the position, the flags of one transfer.
#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)
struct kiocb {
  struct file* ki_filp;
  loff_t ki_pos;
  void (*ki_complete)(struct kiocb* iocb, long ret, long ret2);
  void* private_;
  int ki_flags;
  u16 ki_hint;
  u16 ki_ioprio;
};

// Takes the file's flags and write hint and the calling task's I/O priority.
void init_sync_kiocb(struct kiocb* kiocb, struct file* filp);

// Members in the kernel's order, so designated initialisers written in that order compile;
// every one defaults to null.
struct file_operations {
  struct module* owner = nullptr;
  loff_t (*llseek)(struct file*, loff_t, int) = nullptr;
  ssize_t (*read)(struct file*, char __user*, size_t, loff_t*) = nullptr;
  ssize_t (*write)(struct file*, const char __user*, size_t, loff_t*) = nullptr;
  ssize_t (*read_iter)(struct kiocb*, struct iov_iter*) = nullptr;
  ssize_t (*write_iter)(struct kiocb*, struct iov_iter*) = nullptr;
  __poll_t (*poll)(struct file*, struct poll_table_struct*) = nullptr;
  long (*unlocked_ioctl)(struct file*, unsigned int, unsigned long) = nullptr;
  long (*compat_ioctl)(struct file*, unsigned int, unsigned long) = nullptr;
  int (*mmap)(struct file*, struct vm_area_struct*) = nullptr;
  int (*open)(struct inode*, struct file*) = nullptr;
  int (*flush)(struct file*, void* id) = nullptr;
  int (*release)(struct inode*, struct file*) = nullptr;
  int (*fsync)(struct file*, loff_t, loff_t, int datasync) = nullptr;
  long (*fallocate)(struct file* file, int mode, loff_t offset, loff_t len) = nullptr;
};

// Descriptors of the calling task's process. fget: a new reference, null for a bad or closed
// descriptor.
struct file* fget(unsigned int fd);
void fput(struct file* file);
inline struct file* get_file(struct file* f) {
  __atomic_add_fetch(&f->f_count, 1, __ATOMIC_SEQ_CST);
  return f;
}
inline long file_count(const struct file* f) {
  return __atomic_load_n(&f->f_count, __ATOMIC_SEQ_CST);
}

// Opens a node of the device namespace or a host path, as open(2) would, without a descriptor.
// A file or ERR_PTR(-errno). May sleep.
struct file* filp_open(const char* filename, int flags, umode_t mode);
int filp_close(struct file* filp, void* id);

// Checks the mode and arguments, then calls f_op->fallocate (-EOPNOTSUPP when there is none).
int vfs_fallocate(struct file* file, int mode, loff_t offset, loff_t len);
loff_t vfs_llseek(struct file* file, loff_t offset, int whence);
// f_op->fsync over the whole file; -EINVAL when the file has none. May sleep.
int vfs_fsync(struct file* file, int datasync);
// ftruncate's work: -EINVAL for a negative length or a file that is not regular or has no
// setattr, -EBADF when not open for writing. May sleep.
int do_truncate(struct file* file, loff_t length);
loff_t no_llseek(struct file* file, loff_t offset, int whence);
// Positioned transfers from and to kernel memory.
ssize_t kernel_read(struct file* file, void* buf, size_t count, loff_t* pos);
ssize_t kernel_write(struct file* file, const void* buf, size_t count, loff_t* pos);

// Character devices. Major 0 asks for a free major, which is returned; otherwise 0. A range
// overlapping a registered one answers -EBUSY. Fault site "register_chrdev" (name matched).
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char* name, const struct file_operations* fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char* name);
inline int register_chrdev(unsigned int major, const char* name,
                           const struct file_operations* fops) {
  return __register_chrdev(major, 0, 256, name, fops);
}
inline void unregister_chrdev(unsigned int major, const char* name) {
  __unregister_chrdev(major, 0, 256, name);
}

#pragma once
// The stand-in's file layer, for the services built on it and for tests: making files, the
// descriptor tables of processes, and the hook through which block-device nodes open.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <host/sync.h>
#include <linux/fs.h>

struct task_struct;

namespace sim::vfs {

std::shared_ptr<struct inode> new_inode(umode_t mode, kernel_dev_t rdev = 0);

// A new file with one reference. `flags` are open(2) flags (the access mode gives f_mode);
// `backing` is kept alive until the file is freed; `name` is what fault rules match.
// Takes a reference on fops->owner, failing with ERR_PTR(-ENXIO) when the module is going.
struct file* alloc_file(const struct file_operations* fops, unsigned int flags,
                        std::shared_ptr<struct inode> inode, std::string name = {},
                        std::shared_ptr<void> backing = {});
// Frees a file whose open failed: no release call, the module reference is dropped.
void discard_file(struct file* file);
const std::string& file_name(const struct file* file);

// Runs f_op->read_iter (READ) or write_iter (WRITE) over `iter` with a synchronous control block
// at *pos; *pos advances when the result is positive. -EINVAL when the file lacks the operation.
ssize_t iter_transfer(struct file* file, int dir, struct iov_iter* iter, loff_t* pos);

// Descriptor table of `task`'s process. install_fd takes over the caller's reference and returns
// the lowest free descriptor; close_fd drops the table's reference (0 or -EBADF).
int install_fd(task_struct* task, struct file* file);
int close_fd(task_struct* task, int fd);
void close_all_fds(task_struct* task);  // what process exit does
std::size_t open_fd_count(task_struct* task);

// Opening a block-device node calls this hook, installed by the block layer: a new file or
// ERR_PTR(-errno). Without one, the open fails with -ENXIO.
using BlockDeviceOpener = std::function<struct file*(kernel_dev_t dev, unsigned int flags)>;
void set_block_device_opener(BlockDeviceOpener opener);

// Opening a path that is no device node calls this hook, installed by the machine (its file
// systems, host files): a new file or ERR_PTR(-errno). Without one, the open fails with -ENOENT.
using PathOpener = std::function<struct file*(const char* path, int flags, umode_t mode)>;
void set_path_opener(PathOpener opener);
// Unlinking a path that is no device node calls this hook, installed with the opener: 0 or
// -errno. Without one, the unlink fails with -ENOENT.
using PathUnlinker = std::function<int(const char* path)>;
void set_path_unlinker(PathUnlinker unlinker);

// The lock that serialises descriptor reads, writes and seeks at f_pos (fdget_pos).
host::Mutex& file_pos_lock(struct file* file);

// Device nodes. mknod: 0, -EEXIST, or -EINVAL for a mode that is neither S_IFCHR nor S_IFBLK.
// unlink removes a node, or passes a path that is none to the path unlinker.
int mknod(const char* path, umode_t mode, kernel_dev_t dev);
int unlink(const char* path);
// Removes the node at `path` only when it is a node of type `type` (S_IFBLK or S_IFCHR) for
// `dev`, as devtmpfs removes only the node it made. 0, or -ENOENT.
int unlink_device_node(const char* path, umode_t type, kernel_dev_t dev);

}  // namespace sim::vfs

#pragma once
#include <memory>
#include <string>

#include <linux/fs.h>

namespace sim::vfs {

const struct file_operations* chrdev_lookup(kernel_dev_t dev);
// A new file or ERR_PTR: -ENXIO when no range covers the node's number or its module is going,
// else what the operations' open answered.
struct file* chrdev_open(std::shared_ptr<struct inode> inode, unsigned int flags,
                         const std::string& path);

}  // namespace sim::vfs

#pragma once
// Block-device nodes. Opening a node of a block device goes through blkdev_get with the calling
// task as `current`, closing it through blkdev_put; read and write on it (pread, pwrite) go out
// in bios shaped as Linux 5.4 shapes them (reads as readahead: whole pages, multi-page bios;
// writes one block per bio; O_DIRECT the caller's buffer pages, up to BIO_MAX_PAGES vectors a
// bio), all in flight together, and fail with -EIO when a bio fails.
// This is the one way user programs reach disks, partitions and snapshot devices alike.
#include <string>

#include <linux/types.h>

namespace sim {

// Installs the block-device opener into the file layer. Idempotent; every disk created through
// <machine/disk.h> does it.
void install_block_device_nodes();
// mknod(path, S_IFBLK | 0660, dev), after installing the opener. 0, or -EEXIST.
int make_block_node(const std::string& path, kernel_dev_t dev);

}  // namespace sim

#pragma once
// Host-side hooks of the block layer, for machines (disk drivers, file systems, device nodes)
// and tests.
#include <optional>
#include <string>

#include <linux/types.h>

struct block_device;
struct gendisk;
struct request_queue;
struct super_block;

namespace sim::block {

// Adds partition `partno` (1 to minors - 1) of `nr_sects` sectors at `start_sect` to a disk,
// before or after add_disk. Its number is the disk's first minor + partno. 0, or -EINVAL for a
// bad number or a range outside the disk, -EBUSY when the slot is taken, -ENOMEM.
int add_partition(struct gendisk* disk, int partno, sector_t start_sect, sector_t nr_sects);
// Removes a partition that no one has open: 0, -ENXIO when there is none, -EBUSY when open.
int delete_partition(struct gendisk* disk, int partno);

// The added disk named `name` ("sda", "vsk3"), or null. The pointer is valid while the disk
// stays added.
struct gendisk* find_disk(const std::string& name);
// The device number of an added disk or partition by name ("sda", "sda1"), if any.
std::optional<kernel_dev_t> devt_by_name(const std::string& name);
// The name a block major is registered under, if it is.
std::optional<std::string> blkdev_major_name(unsigned int major);

// Attaches a file system to the device it lives on: sets sb->s_bdev and bdev->bd_super, so
// get_super, fsync_bdev and freeze_bdev find it. The file system keeps `bdev` open
// (blkdev_get) while mounted. 0, or -EBUSY when the device already has one.
int mount_super(struct super_block* sb, struct block_device* bdev);
// Detaches it, once no get_super holder is left (waits for them). -EBUSY, and nothing done,
// while it is frozen or has writers between sb_start_write and sb_end_write.
int unmount_super(struct super_block* sb);

// Calls of the queue's request function running now (its dispatches in flight).
int queue_calls_in_flight(struct request_queue* q);

}  // namespace sim::block

#pragma once
// Block devices (a disk or one of its partitions, by device number) and how they are opened.
//
// `bdget` hands out the one block_device of a number, counted (accounted as "block_device",
// fault site "bdget"); it is null for a number that no added disk or partition has.
// `bd_disk`, `bd_part`, `bd_contains` and `bd_partno` are set while the device is open
// (`blkdev_get`) and null/0 otherwise.
#include <linux/types.h>

struct gendisk;
struct hd_struct;
struct request_queue;

namespace sim {
struct BdevState;
}

#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_EXCL 0x80u

struct block_device {
  kernel_dev_t bd_dev;
  int bd_openers;
  struct block_device* bd_contains;  // the whole disk's device (itself for a whole disk)
  struct hd_struct* bd_part;         // the partition, or the disk's part0
  int bd_partno;
  struct gendisk* bd_disk;
  struct request_queue* bd_queue;
  unsigned int bd_block_size;
  sector_t bd_nr_sects;  // size while open
  sim::BdevState* sim;   // the stand-in's own bookkeeping: references, the open mutex
};

// A counted reference to the block device of `dev`; null when no disk or partition has it.
// May sleep.
struct block_device* bdget(kernel_dev_t dev);
// The block device of partition `partno` of `disk` (0: the whole disk).
struct block_device* bdget_disk(struct gendisk* disk, int partno);
// Takes one more reference on a device the caller already holds.
struct block_device* bdgrab(struct block_device* bdev);
void bdput(struct block_device* bdev);

// Opens the device: the disk is looked up by number, its `open` operation called (for a
// partition: the whole disk is opened first), and bd_disk/bd_part set at the first open. An
// `open` that answers -ERESTARTSYS is retried after the disk is looked up again. On failure
// the caller's bdget reference is dropped; on success it belongs to the open and blkdev_put
// drops it. 0 or a negative error (-ENXIO: no such disk or partition). A later open of an
// open whole disk calls `open` again but does not retry it: its -ERESTARTSYS is returned (the
// system-call layer restarts such a call). `holder` and FMODE_EXCL claim nothing here.
// May sleep.
int blkdev_get(struct block_device* bdev, fmode_t mode, void* holder);
// bdget + blkdev_get: the open device or an ERR_PTR (-ENXIO when bdget finds nothing).
struct block_device* blkdev_get_by_dev(kernel_dev_t dev, fmode_t mode, void* holder);
// Closes one open: the disk's `release` runs, and at the last close bd_disk/bd_part are
// cleared. Drops the open's reference. May sleep.
void blkdev_put(struct block_device* bdev, fmode_t mode);

// Writes back what the device caches. Block devices here cache nothing (device nodes submit
// bios directly), so this only waits for nothing and returns 0. May sleep.
int sync_blockdev(struct block_device* bdev);

// The disk's ioctl operation, or -ENOTTY when it has none.
int __blkdev_driver_ioctl(struct block_device* bdev, fmode_t mode, unsigned int cmd,
                          unsigned long arg);

inline struct request_queue* bdev_get_queue(struct block_device* bdev) {
  return bdev->bd_queue;
}
unsigned int bdev_logical_block_size(struct block_device* bdev);
unsigned int bdev_physical_block_size(struct block_device* bdev);
// "sda1"-style name of an open device; `buf` holds BDEVNAME_SIZE bytes.
const char* bdevname(struct block_device* bdev, char* buf);

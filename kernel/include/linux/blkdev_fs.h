#pragma once
// Block devices (a disk or one of its partitions, by device number), how they are opened, and
// the file system mounted on one: look-up, sync and freeze.
//
// `bdget` hands out the one block_device of a number, counted (accounted as "block_device",
// fault site "bdget"); it is null for a number that no added disk or partition has.
// `bd_disk`, `bd_part`, `bd_contains` and `bd_partno` are set while the device is open
// (`blkdev_get`) and null/0 otherwise. The freeze state lives in the block_device, so it lasts
// as long as someone holds a reference (a mounted file system keeps its device open).
//
// A file system (a super_block it allocates and owns) attaches itself to the device it has
// open with `sim::block::mount_super` and detaches with `sim::block::unmount_super`
// (<kernel/block.h>). It provides its behaviour through `s_op`:
// - `sync_fs(sb, wait)`: write back every dirty block; with wait 1 also wait until written.
// - `freeze_fs(sb)`: called by freeze_super once new writers are held and everything is
//   synced; the moment the frozen image is final (a test hook belongs here).
// - `unfreeze_fs(sb)`: called by thaw_super before writers are let go again.
// - `freeze_super`/`thaw_super`: replace the generic freeze_super/thaw_super entirely.
// - `put_super(sb)`: the last active reference is gone (deactivate_super); the file system
//   tears itself down, unmount_super included. Mounting holds one active reference and a
//   completed freeze another, until its thaw.
// Its writers bracket each modification with sb_start_write/sb_end_write, which holds them
// while the file system is frozen. Writeback (sync_fs) does not take sb_start_write.
#include <linux/rwsem.h>
#include <linux/fs.h>
#include <linux/mutex.h>
#include <linux/types.h>

struct gendisk;
struct hd_struct;
struct request_queue;
struct super_block;

namespace sim {
struct BdevState;
struct SuperState;
}  // namespace sim

#ifndef FMODE_EXCL
#define FMODE_EXCL ((fmode_t)0x80)
#endif

struct block_device {
  kernel_dev_t bd_dev;
  int bd_openers;
  struct block_device* bd_contains;  // the whole disk's device (itself for a whole disk)
  struct hd_struct* bd_part;         // the partition, or the disk's part0
  int bd_partno;
  struct gendisk* bd_disk;
  struct request_queue* bd_queue;
  unsigned int bd_block_size;
  sector_t bd_nr_sects;            // size while open
  struct super_block* bd_super;    // the mounted file system, or null
  struct mutex bd_fsfreeze_mutex;  // serialises freeze_bdev and thaw_bdev
  int bd_fsfreeze_count;           // nested freezes; guarded by bd_fsfreeze_mutex
  sim::BdevState* sim;             // the stand-in's own bookkeeping: references, the open mutex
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

// Stand-in extension (Linux 5.4 tells a disk's release only the disk and mode): one word kept
// with each open, so that a driver can tell at release which of its opens is closing. The disk's
// `open` operation sets the word of the open it answers with disk_open_set_word; `release` reads
// the word of the open that closes with disk_open_word. A caller that keeps one record per open
// (a device-node file does) opens with blkdev_get_word and closes with blkdev_put_word, giving
// back the word it got; opens through plain blkdev_get/blkdev_put keep none, and their release
// reads 0. A partition keeps the word of the whole-disk open its first open made.
int blkdev_get_word(struct block_device* bdev, fmode_t mode, void* holder, unsigned long* word);
void blkdev_put_word(struct block_device* bdev, fmode_t mode, unsigned long word);
// Only from within a disk's `open` and `release` operations.
void disk_open_set_word(unsigned long word);
unsigned long disk_open_word(void);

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

// Freeze levels of a file system (the kernel's s_writers.frozen).
enum {
  SB_UNFROZEN = 0,
  SB_FREEZE_WRITE = 1,  // new writers wait
  SB_FREEZE_PAGEFAULT = 2,
  SB_FREEZE_FS = 3,        // synced; freeze_fs running
  SB_FREEZE_COMPLETE = 4,  // frozen
};

// Every member defaults to null.
struct super_operations {
  int (*sync_fs)(struct super_block* sb, int wait) = nullptr;
  int (*freeze_fs)(struct super_block* sb) = nullptr;
  int (*unfreeze_fs)(struct super_block* sb) = nullptr;
  int (*freeze_super)(struct super_block* sb) = nullptr;
  int (*thaw_super)(struct super_block* sb) = nullptr;
  void (*put_super)(struct super_block* sb) = nullptr;
};

struct super_block {
  unsigned long s_blocksize;  // bytes
  unsigned char s_blocksize_bits;
  struct block_device* s_bdev;  // set by mount_super
  const struct super_operations* s_op;
  void* s_fs_info;  // the file system's own
  char s_id[32];
  int s_frozen;          // SB_UNFROZEN .. SB_FREEZE_COMPLETE
  // Read by get_super's holders, written by freeze_super and thaw_super; set up by mount_super.
  struct rw_semaphore s_umount;
  int s_active;  // active references: the mount's, a freeze's; set by mount_super
  sim::SuperState* sim;  // writers in flight, get_super holders
};

// The file system mounted on `bdev` (not on its partitions or its disk), held with s_umount read
// until drop_super (unmount waits for it), or null. Freezing it while holding it deadlocks.
// May sleep.
struct super_block* get_super(struct block_device* bdev);
void drop_super(struct super_block* sb);

// One more active reference on a super block the caller holds active.
void atomic_inc_active(struct super_block* sb);
// Drops an active reference; the last one calls s_op->put_super. May sleep.
void deactivate_super(struct super_block* sb);

// Writes back every mounted file system and waits (sync(2)). May sleep.
void ksys_sync();

// sync_fs without and then with waiting, then the device. 0 or the first error.
int sync_filesystem(struct super_block* sb);
// Writes back the data of the file system on `bdev` and waits for it; without one, syncs the
// device. May sleep.
int fsync_bdev(struct block_device* bdev);

// Freezes the file system on `bdev` (generic freeze_super or the file system's own) and syncs
// the device; nested freezes are counted and only the first one freezes. Returns the frozen
// super_block, null when no file system is mounted (the freeze is still counted), or an
// ERR_PTR when the file system refused (not counted). Takes bd_fsfreeze_mutex. May sleep.
struct super_block* freeze_bdev(struct block_device* bdev);
// Undoes one freeze; the last one thaws `sb` (null: nothing to thaw). -EINVAL when the device
// is not frozen; a thaw the file system refuses keeps the count. May sleep.
int thaw_bdev(struct block_device* bdev, struct super_block* sb);

// Generic freeze: holds new writers, waits for those in flight, syncs, calls freeze_fs; a
// completed freeze holds an active reference until its thaw. -EBUSY when already frozen;
// freeze_fs's error undoes the freeze.
int freeze_super(struct super_block* sb);
// Generic thaw: unfreeze_fs, then writers go on, and the freeze's active reference is dropped
// (the super block may be gone when it returns). -EINVAL when not frozen.
int thaw_super(struct super_block* sb);

// A writer's bracket around one modification: waits while the file system is frozen. May sleep.
void sb_start_write(struct super_block* sb);
void sb_end_write(struct super_block* sb);

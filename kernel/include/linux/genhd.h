#pragma once
// Disks and their partitions.
//
// A disk driver allocates a disk (`alloc_disk`, accounted as "gendisk", fault site
// "alloc_disk"), fills in major, first_minor, name, fops, queue and capacity, and makes it
// visible with `add_disk`: from then on `bdget` finds the disk's numbers and `blkdev_get` opens
// it. Partition tables are never read from the media: a machine adds partitions itself with
// `sim::block::add_partition` (<kernel/block.h>). `del_gendisk` hides the disk again; `put_disk`
// drops the driver's reference, and the disk is freed when the last opener has closed too.
#include <linux/atomic.h>
#include <linux/kdev_t.h>
#include <linux/types.h>

struct request_queue;
struct block_device_operations;
struct device;
struct attribute_group;

#define DISK_NAME_LEN 32
#define DISK_MAX_PARTS 256

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16
#define GENHD_FL_SUPPRESS_PARTITION_INFO 32
#define GENHD_FL_EXT_DEVT 64
#define GENHD_FL_NO_PART_SCAN 512
#define GENHD_FL_HIDDEN 1024

// A partition, or the whole disk (part0, partno 0). Plain data: callers may copy it.
struct hd_struct {
  sector_t start_sect;  // first sector, counted from the start of the disk
  sector_t nr_sects;
  int partno;
  int policy;         // nonzero: read-only
  kernel_dev_t devt;  // device number (the kernel keeps it in the partition's struct device)
};

// part[0] is the disk's part0; a null slot is no partition.
struct disk_part_tbl {
  int len;  // one past the highest slot in use
  struct hd_struct* part[DISK_MAX_PARTS];
};

struct gendisk {
  int major;
  int first_minor;
  int minors;  // numbers the disk owns: the whole disk and minors - 1 partitions
  char disk_name[DISK_NAME_LEN];
  struct disk_part_tbl* part_tbl;
  struct hd_struct part0;
  const struct block_device_operations* fops;
  struct request_queue* queue;
  void* private_data;
  int flags;
  atomic_t refs;    // the driver's reference and one per opened block device
  bool queue_held;  // device_add_disk took a queue reference; dropped when the disk is freed
};

// Null when the allocation fails (fault site "alloc_disk"). `minors` is 1 to DISK_MAX_PARTS.
// May sleep.
struct gendisk* alloc_disk(int minors);
// Registers the disk under its numbers (GENHD_FL_UP), takes a reference on its queue, and makes
// its node /dev/<disk_name> as devtmpfs does, unless that path is taken. The parent device and
// attribute groups are accepted and ignored. May sleep.
void device_add_disk(struct device* parent, struct gendisk* disk,
                     const struct attribute_group** groups);
inline void add_disk(struct gendisk* disk) {
  device_add_disk(nullptr, disk, nullptr);
}
// Unregisters the disk: bdget and opens no longer find its numbers, and the node made for it
// goes; open block devices keep their disk until closed. May sleep.
void del_gendisk(struct gendisk* disk);
// Takes and drops a disk reference; the last put frees the disk, its partitions and its queue
// reference. Null is ignored.
void put_disk(struct gendisk* disk);
// A disk reference and one on the module of its operations (fops->owner), as an open holds them:
// null when that module is being unloaded. Null is ignored.
struct gendisk* get_disk_and_module(struct gendisk* disk);
void put_disk_and_module(struct gendisk* disk);

inline void set_capacity(struct gendisk* disk, sector_t size) {
  disk->part0.nr_sects = size;
}
inline sector_t get_capacity(const struct gendisk* disk) {
  return disk->part0.nr_sects;
}
inline kernel_dev_t disk_devt(const struct gendisk* disk) {
  return MKDEV((kernel_dev_t)disk->major, (kernel_dev_t)disk->first_minor);
}
inline kernel_dev_t part_devt(const struct hd_struct* part) {
  return part->devt;
}
inline sector_t part_nr_sects_read(const struct hd_struct* part) {
  return part->nr_sects;
}
inline int get_disk_ro(const struct gendisk* disk) {
  return disk->part0.policy;
}
void set_disk_ro(struct gendisk* disk, int flag);
// The partition `partno` of the disk, or null.
struct hd_struct* disk_get_part(struct gendisk* disk, int partno);
// "sda" for partno 0, "sda1" for partition 1; "nvme0n1p1" when the disk name ends in a digit.
// `buf` holds BDEVNAME_SIZE bytes.
#define BDEVNAME_SIZE 32
char* disk_name(const struct gendisk* disk, int partno, char* buf);

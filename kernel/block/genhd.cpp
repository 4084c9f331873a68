// Disks: allocation, registration under their numbers, partitions, look-up by number and name.
#include <host/sync.h>
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <linux/blkdev.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <kernel/block.h>
#include <sim/fault.h>
#include <sim/memory.h>
#include <kernel/vfs.h>

#include "internal.h"

namespace {

// Keeps the table of added disks and manages each disk's references and partitions. A disk starts
// with one reference from alloc_disk; device_add_disk enters it in the table, makes its device
// node and takes a reference on its queue. del_gendisk undoes the entry and the node, but the disk
// and its queue reference last until the final put_disk, so the delete has to come before that
// put. The table lock guards the list and changes to partition slots, while slots are read
// atomically so that a look-up can do without the lock.
struct DiskTable {
  host::Mutex m;
  std::vector<struct gendisk*> added;
};

DiskTable& table() {
  static DiskTable t;
  return t;
}

// A disk with first_minor 16 and 16 minors owns minors 16 to 31.
bool owns(const struct gendisk* disk, kernel_dev_t dev) {
  unsigned minor = MINOR(dev);
  return MAJOR(dev) == (unsigned)disk->major && minor >= (unsigned)disk->first_minor &&
         minor < (unsigned)(disk->first_minor + disk->minors);
}

// Ranges that merely touch do not collide: 0+16 and 16+16 can both be added.
bool overlaps(const struct gendisk* a, const struct gendisk* b) {
  return a->major == b->major && a->first_minor < b->first_minor + b->minors &&
         b->first_minor < a->first_minor + a->minors;
}

struct hd_struct* part_at(struct gendisk* disk, int partno) {
  if (partno < 0 || partno >= DISK_MAX_PARTS) return nullptr;
  // Pairs with the release store in add_partition: whoever sees the pointer also sees the
  // filled-in fields.
  return __atomic_load_n(&disk->part_tbl->part[partno], __ATOMIC_ACQUIRE);
}

// Caller holds the table lock.
struct gendisk* added_disk_of(kernel_dev_t dev) {
  for (struct gendisk* disk : table().added)
    if (owns(disk, dev)) return disk;
  return nullptr;
}

// devtmpfs: every added disk shows as /dev/<name>, unless that path is already taken.
std::string devnode_path(const struct gendisk* disk) {
  // The length is bounded because the name may fill its array without a terminator.
  return "/dev/" + std::string(disk->disk_name, strnlen(disk->disk_name, DISK_NAME_LEN));
}

void free_disk(struct gendisk* disk) {
  std::unique_ptr<struct disk_part_tbl> tbl(disk->part_tbl);
  // Starts at 1 because slot 0 points to part0, which is embedded in the disk and goes with it.
  for (int i = 1; i < DISK_MAX_PARTS; ++i) std::unique_ptr<struct hd_struct> part(tbl->part[i]);
  if (disk->queue_held) blk_put_queue(disk->queue);
  std::unique_ptr<struct gendisk> owned(disk);
  sim::memory::account("gendisk", -1);
}

}  // namespace

namespace sim::blk {

struct gendisk* get_gendisk(kernel_dev_t dev, int* partno) {
  host::LockGuard lock(table().m);
  struct gendisk* disk = added_disk_of(dev);
  if (!disk) return nullptr;
  // Taken under the table lock: del_gendisk needs that lock too, so the disk cannot leave the
  // table between the look-up and the new reference.
  atomic_inc(&disk->refs);
  *partno = (int)MINOR(dev) - disk->first_minor;
  return disk;
}

std::set<struct request_queue*> disk_queues_of(struct module* mod) {
  std::set<struct request_queue*> out;
  host::LockGuard lock(table().m);
  for (struct gendisk* disk : table().added)
    if (disk->queue && disk->fops && disk->fops->owner == mod) out.insert(disk->queue);
  return out;
}

bool dev_exists(kernel_dev_t dev) {
  host::LockGuard lock(table().m);
  struct gendisk* disk = added_disk_of(dev);
  return disk && part_at(disk, (int)MINOR(dev) - disk->first_minor);
}

}  // namespace sim::blk

struct gendisk* alloc_disk(int minors) {
  might_sleep();
  if (minors < 1) return nullptr;
  // Too large a request is cut down, not refused, because partition numbers index a table of this
  // size.
  if (minors > DISK_MAX_PARTS) {
    printk(KERN_ERR "block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
    minors = DISK_MAX_PARTS;
  }
  if (sim::fault::should_fail("alloc_disk")) return nullptr;
  auto disk = std::make_unique<struct gendisk>();
  disk->part_tbl = std::make_unique<struct disk_part_tbl>().release();
  // Makes the whole disk partition 0, so look-ups by number need no special case for it.
  disk->part_tbl->part[0] = &disk->part0;
  disk->part_tbl->len = 1;
  disk->minors = minors;
  atomic_set(&disk->refs, 1);
  sim::memory::account("gendisk", 1);
  return disk.release();
}

void device_add_disk(struct device*, struct gendisk* disk, const struct attribute_group**) {
  might_sleep();
  {
    host::LockGuard lock(table().m);
    for (struct gendisk* other : table().added) {
      // Catches both a second add of the same disk and a clash of numbers; either way this call
      // changes nothing.
      if (other == disk || overlaps(other, disk)) {
        sim::report_bug("BUG", "device_add_disk %s: numbers (%d,%d)+%d already in use",
                        disk->disk_name, disk->major, disk->first_minor, disk->minors);
        return;
      }
    }
    disk->part0.devt = disk_devt(disk);
    // Partitions can be added before the disk is, so their numbers are derived again from its
    // final ones: with first_minor 16, partition 3 gets minor 19.
    for (int i = 1; i < DISK_MAX_PARTS; ++i)
      if (struct hd_struct* part = part_at(disk, i)) part->devt = disk_devt(disk) + (kernel_dev_t)i;
    disk->flags |= GENHD_FL_UP;
    table().added.push_back(disk);
  }
  sim::vfs::mknod(devnode_path(disk).c_str(), S_IFBLK | 0600, disk_devt(disk));
  // Taken once in a disk's life: a disk deleted and added again still holds its first reference,
  // and free_disk gives back just one.
  if (!disk->queue_held) disk->queue_held = !WARN_ON(!disk->queue || !blk_get_queue(disk->queue));
}

void del_gendisk(struct gendisk* disk) {
  might_sleep();
  {
    host::LockGuard lock(table().m);
    auto& added = table().added;
    // A disk that was not added, or was already deleted, is left alone.
    if (std::find(added.begin(), added.end(), disk) == added.end()) return;
    added.erase(std::remove(added.begin(), added.end(), disk), added.end());
    disk->flags &= ~GENHD_FL_UP;
  }
  sim::vfs::unlink_device_node(devnode_path(disk).c_str(), S_IFBLK, disk_devt(disk));
}

static struct module* owner_of(const struct gendisk* disk) {
  return disk->fops ? disk->fops->owner : nullptr;
}

struct gendisk* get_disk_and_module(struct gendisk* disk) {
  if (!disk) return nullptr;
  // The module comes first, so a refusal leaves no disk reference to undo.
  if (!try_module_get(owner_of(disk))) return nullptr;
  atomic_inc(&disk->refs);
  return disk;
}

void put_disk_and_module(struct gendisk* disk) {
  if (!disk) return;
  // Fetched before put_disk, which may free the disk.
  struct module* owner = owner_of(disk);
  put_disk(disk);
  module_put(owner);
}

void put_disk(struct gendisk* disk) {
  if (!disk) return;
  int left = atomic_dec_return(&disk->refs);
  if (left > 0) return;
  if (left < 0) {
    sim::report_bug("BUG", "put_disk %s: more puts than references", disk->disk_name);
    return;
  }
  // The table still points to the disk, so freeing it here would leave look-ups with a dangling
  // pointer.
  if (disk->flags & GENHD_FL_UP) {
    sim::report_bug("BUG", "put_disk %s: last reference dropped while still added",
                    disk->disk_name);
    return;
  }
  free_disk(disk);
}

void set_disk_ro(struct gendisk* disk, int flag) {
  disk->part0.policy = flag;
}

// Takes no reference; the pointer is good until the partition is deleted or the disk freed.
struct hd_struct* disk_get_part(struct gendisk* disk, int partno) {
  return part_at(disk, partno);
}

// The 'p' keeps digits apart: "sda" with 1 gives "sda1", "nvme0n1" with 2 gives "nvme0n1p2". The
// buffer must hold BDEVNAME_SIZE bytes; longer names are cut.
char* disk_name(const struct gendisk* disk, int partno, char* buf) {
  std::string name(disk->disk_name, strnlen(disk->disk_name, DISK_NAME_LEN));
  if (partno) {
    if (!name.empty() && isdigit((unsigned char)name.back())) name += 'p';
    name += std::to_string(partno);
  }
  snprintf(buf, BDEVNAME_SIZE, "%s", name.c_str());
  return buf;
}

int sim::block::add_partition(struct gendisk* disk, int partno, sector_t start_sect,
                              sector_t nr_sects) {
  if (partno < 1 || partno >= disk->minors) return -EINVAL;
  sector_t capacity = get_capacity(disk);
  // The start is tested first so the subtraction cannot wrap. On a 1000-sector disk, start 900
  // allows 100 sectors but not 101.
  if (!nr_sects || start_sect >= capacity || nr_sects > capacity - start_sect) return -EINVAL;
  host::LockGuard lock(table().m);
  if (part_at(disk, partno)) return -EBUSY;
  auto part = std::make_unique<struct hd_struct>();
  part->start_sect = start_sect;
  part->nr_sects = nr_sects;
  part->partno = partno;
  part->policy = disk->part0.policy;
  part->devt = disk_devt(disk) + (kernel_dev_t)partno;
  // Published last, once the fields are set, because readers may not hold the lock.
  __atomic_store_n(&disk->part_tbl->part[partno], part.release(), __ATOMIC_RELEASE);
  disk->part_tbl->len = std::max(disk->part_tbl->len, partno + 1);
  return 0;
}

int sim::block::delete_partition(struct gendisk* disk, int partno) {
  if (partno < 1 || partno >= DISK_MAX_PARTS) return -ENXIO;
  // A first open finds the partition before it counts as open: wait for opens in progress.
  return sim::blk::with_opens_held(disk_devt(disk) + (kernel_dev_t)partno, [&](bool open) {
    // Nested inside the hold on opens; taking the two in the opposite order elsewhere could
    // deadlock.
    host::LockGuard lock(table().m);
    struct hd_struct* part = part_at(disk, partno);
    if (!part) return -ENXIO;
    if (open) return -EBUSY;
    __atomic_store_n(&disk->part_tbl->part[partno], nullptr, __ATOMIC_RELEASE);
    std::unique_ptr<struct hd_struct> owned(part);
    return 0;
  });
}

struct gendisk* sim::block::find_disk(const std::string& name) {
  host::LockGuard lock(table().m);
  for (struct gendisk* disk : table().added)
    if (name == disk->disk_name) return disk;
  return nullptr;
}

// Builds the name of each existing partition and compares, instead of parsing the input, so it
// follows disk_name's rules exactly. Slot 0 matches the bare disk name.
std::optional<kernel_dev_t> sim::block::devt_by_name(const std::string& name) {
  host::LockGuard lock(table().m);
  char buf[BDEVNAME_SIZE];
  for (struct gendisk* disk : table().added)
    for (int i = 0; i < DISK_MAX_PARTS; ++i)
      if (part_at(disk, i) && name == disk_name(disk, i, buf))
        return disk_devt(disk) + (kernel_dev_t)i;
  return std::nullopt;
}

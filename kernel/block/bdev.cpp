// Block devices: one counted object per device number, and opening and closing them.
#include <host/sync.h>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <linux/blkdev.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mm.h>
#include <sim/fault.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>

#include "internal.h"

namespace {

// The mutex guards the map and also the `refs` count in each object's `sim` state. The map holds
// plain pointers and no reference of its own, so an entry lasts only until `bdput` drops the last
// reference.
struct BdevTable {
  host::Mutex m;
  std::map<kernel_dev_t, struct block_device*> by_dev;
};

BdevTable& table() {
  static BdevTable t;
  return t;
}

// The count changes only under the device's `open_mutex`, but `bdput` reads it holding just the
// table mutex, so the access must be atomic.
int openers(const struct block_device* bdev) {
  return __atomic_load_n(&bdev->bd_openers, __ATOMIC_SEQ_CST);
}
void add_openers(struct block_device* bdev, int n) {
  __atomic_add_fetch(&bdev->bd_openers, n, __ATOMIC_SEQ_CST);
}

// Takes back the two raw pointers that `lookup_or_create` released. The object must already be out
// of the table.
void free_bdev(struct block_device* bdev) {
  std::unique_ptr<sim::BdevState> state(bdev->sim);
  std::unique_ptr<struct block_device> owned(bdev);
  sim::memory::account("block_device", -1);
}

// The kernel's initial block size: the largest power of two up to a page that divides the size.
void set_init_blocksize(struct block_device* bdev) {
  unsigned bsize = bdev_logical_block_size(bdev);
  // Sectors are 512 bytes. From a 512-byte logical block, 6 sectors give 3072 bytes: bit 512 is
  // clear, bit 1024 is set, so the size stops at 1024. A size of zero has no bit set and ends at
  // PAGE_SIZE.
  unsigned long long bytes = (unsigned long long)bdev->bd_nr_sects << 9;
  while (bsize < PAGE_SIZE && !(bytes & bsize)) bsize <<= 1;
  bdev->bd_block_size = bsize;
}

// Leaves `bd_contains` alone; callers reset it themselves, and a failed open must save it first to
// find the whole device it has to close.
void clear_open_state(struct block_device* bdev) {
  bdev->bd_disk = nullptr;
  bdev->bd_part = nullptr;
  bdev->bd_queue = nullptr;
  bdev->bd_partno = 0;
  bdev->bd_nr_sects = 0;
}

// The word of the open whose disk operation this thread runs (disk_open_word).
thread_local unsigned long* running_open_word = nullptr;

// Runs the disk's open operation with `word` as the open's word.
int call_open(struct gendisk* disk, struct block_device* bdev, fmode_t mode,
              unsigned long* word) {
  // A disk without an open operation opens successfully, and the word keeps its earlier value.
  if (!disk->fops || !disk->fops->open) return 0;
  *word = 0;
  // The previous pointer is put back afterwards, so an open nested inside a disk operation on this
  // thread does not lose the outer open's word.
  unsigned long* saved = std::exchange(running_open_word, word);
  int ret = disk->fops->open(bdev, mode);
  running_open_word = saved;
  return ret;
}

// The word is passed by value: the release operation can read it through `disk_open_word`, and a
// change made there is lost on return.
void call_release(struct gendisk* disk, fmode_t mode, unsigned long word) {
  if (!disk->fops || !disk->fops->release) return;
  unsigned long* saved = std::exchange(running_open_word, &word);
  disk->fops->release(disk, mode);
  running_open_word = saved;
}

void put_open(struct block_device* bdev, fmode_t mode, unsigned long word);

// Opens `bdev` once more; keeps the caller's reference either way. `word` receives the word the
// disk's open operation set for this open.
int get_open(struct block_device* bdev, fmode_t mode, unsigned long* word) {
  // Only -ERESTARTSYS from the first open of a whole disk repeats the loop. Each pass takes a new
  // disk and module reference, so every way out must drop or keep them.
  for (;;) {
    int partno = 0;
    struct gendisk* disk = sim::blk::get_gendisk(bdev->bd_dev, &partno);
    if (!disk) return -ENXIO;
    // An open holds the module that drives the disk too: it cannot be unloaded meanwhile.
    if (!try_module_get(disk->fops ? disk->fops->owner : nullptr)) {
      put_disk(disk);
      return -ENXIO;
    }
    // Held until the opener count is raised, so two threads cannot both see themselves as the
    // first opener.
    host::UniqueLock lock(bdev->sim->open_mutex);
    const bool first_open = openers(bdev) == 0;
    int ret = 0;
    if (first_open) {
      bdev->bd_disk = disk;
      bdev->bd_queue = disk->queue;
      bdev->bd_contains = bdev;
      bdev->bd_partno = partno;
      if (!partno) {
        bdev->bd_part = &disk->part0;
        ret = call_open(disk, bdev, mode, word);
        if (ret == -ERESTARTSYS) {
          // Lost a race with the disk going away: look it up again.
          clear_open_state(bdev);
          bdev->bd_contains = nullptr;
          lock.unlock();
          put_disk_and_module(disk);
          continue;
        }
        // Read after the open operation, so a capacity set by that operation is the one used.
        if (!ret) bdev->bd_nr_sects = get_capacity(disk);
      } else {
        struct block_device* whole = bdget_disk(disk, 0);
        ret = -ENOMEM;
        if (whole) {
          // Only a partition's first open opens the whole disk, so three opens of a partition
          // count as one there. The word is kept in the partition's state until its last close.
          // Locks nest here from partition to whole disk.
          ret = get_open(whole, mode, &bdev->sim->whole_open_word);
          if (ret) {
            bdput(whole);
          } else {
            // The reference from `bdget_disk` now belongs to `bd_contains`, and closing the whole
            // device drops it.
            bdev->bd_contains = whole;
            bdev->bd_part = disk_get_part(disk, partno);
            SIM_SYNC_POINT_ARG("blkdev_get:part", bdev);
            if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects)
              ret = -ENXIO;
            else
              bdev->bd_nr_sects = bdev->bd_part->nr_sects;
          }
        }
      }
      if (ret) {
        // If the whole disk was never opened, `bd_contains` still points at `bdev` itself and
        // there is nothing further to close.
        struct block_device* whole = bdev->bd_contains;
        clear_open_state(bdev);
        bdev->bd_contains = nullptr;
        lock.unlock();
        if (whole && whole != bdev) put_open(whole, mode, bdev->sim->whole_open_word);
        put_disk_and_module(disk);
        return ret;
      }
      set_init_blocksize(bdev);
    } else if (bdev->bd_contains == bdev) {
      // A whole device runs the disk's operation on every open, while later opens of a partition
      // only raise the count.
      ret = call_open(bdev->bd_disk, bdev, mode, word);
      if (ret) {
        lock.unlock();
        put_disk_and_module(disk);
        return ret;
      }
    }
    add_openers(bdev, 1);
    lock.unlock();
    // Only the first opener keeps the disk reference.
    if (!first_open) put_disk_and_module(disk);
    return 0;
  }
}

// Closes one open of `bdev` and drops the open's reference. `word` is what get_open gave.
void put_open(struct block_device* bdev, fmode_t mode, unsigned long word) {
  struct block_device* victim = nullptr;
  unsigned long victim_word = 0;
  {
    host::LockGuard lock(bdev->sim->open_mutex);
    // An unmatched close is reported and leaves the reference count untouched.
    if (openers(bdev) <= 0) {
      sim::report_bug("BUG", "blkdev_put of block device (%u,%u) that is not open",
                      MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
      return;
    }
    // Saved now because `clear_open_state` wipes the field before the disk reference is dropped.
    struct gendisk* disk = bdev->bd_disk;
    add_openers(bdev, -1);
    const bool last = openers(bdev) == 0;
    if (last) sync_blockdev(bdev);
    if (bdev->bd_contains == bdev) call_release(disk, mode, word);
    if (last) {
      if (bdev->bd_contains != bdev) {
        victim = bdev->bd_contains;
        victim_word = std::exchange(bdev->sim->whole_open_word, 0);
      }
      clear_open_state(bdev);
      bdev->bd_contains = nullptr;
      put_disk_and_module(disk);
    }
  }
  // Must come after the lock's scope ends, because this may free the object together with the
  // mutex.
  bdput(bdev);
  // Closes the whole disk after the partition's mutex is released, which also drops the reference
  // held through `bd_contains`.
  if (victim) put_open(victim, mode, victim_word);
}

}  // namespace

namespace {

// The counted object of `dev`, made when there is none yet.
struct block_device* lookup_or_create(kernel_dev_t dev) {
  // One lock covers both the search and the insertion, so a device number never gets two objects.
  host::LockGuard lock(table().m);
  auto& by_dev = table().by_dev;
  auto it = by_dev.find(dev);
  if (it != by_dev.end()) {
    ++it->second->sim->refs;
    return it->second;
  }
  auto bdev = std::make_unique<struct block_device>();
  bdev->sim = std::make_unique<sim::BdevState>().release();
  bdev->sim->refs = 1;
  mutex_init(&bdev->bd_fsfreeze_mutex);
  bdev->bd_dev = dev;
  sim::memory::account("block_device", 1);
  by_dev.emplace(dev, bdev.get());
  return bdev.release();
}

}  // namespace

// `fn` runs under `open_mutex`, so its `open` argument stays true until it returns. It must not
// open or close the same device, which needs that mutex.
int sim::blk::with_opens_held(kernel_dev_t dev, const std::function<int(bool open)>& fn) {
  // The object is made if need be, so that an open starting meanwhile waits on the same mutex.
  struct block_device* bdev = lookup_or_create(dev);
  int ret;
  {
    host::LockGuard lock(bdev->sim->open_mutex);
    ret = fn(openers(bdev) > 0);
  }
  bdput(bdev);
  return ret;
}

// Returns a counted reference that the caller must drop, or null for an injected fault or an
// unknown device number.
struct block_device* bdget(kernel_dev_t dev) {
  might_sleep();
  if (sim::fault::should_fail("bdget")) return nullptr;
  if (!sim::blk::dev_exists(dev)) return nullptr;
  return lookup_or_create(dev);
}

struct block_device* bdget_disk(struct gendisk* disk, int partno) {
  if (!disk_get_part(disk, partno)) return nullptr;
  // Partition numbers are added to the disk's own number: partition 3 of a disk at (8,0) is (8,3).
  return bdget(disk_devt(disk) + (kernel_dev_t)partno);
}

// The caller must already hold a reference, as nothing here checks that the object is still alive.
struct block_device* bdgrab(struct block_device* bdev) {
  host::LockGuard lock(table().m);
  ++bdev->sim->refs;
  return bdev;
}

void bdput(struct block_device* bdev) {
  if (!bdev) return;
  {
    host::LockGuard lock(table().m);
    long left = --bdev->sim->refs;
    if (left > 0) return;
    if (left < 0 || openers(bdev) > 0) {
      sim::report_bug("BUG", "bdput of block device (%u,%u): %s", MAJOR(bdev->bd_dev),
                      MINOR(bdev->bd_dev),
                      left < 0 ? "more puts than references" : "last reference of an open device");
      return;
    }
    // Erased under the same lock that saw the count reach zero, so no lookup can find an object
    // about to be freed.
    table().by_dev.erase(bdev->bd_dev);
  }
  free_bdev(bdev);
}

int blkdev_get(struct block_device* bdev, fmode_t mode, void* holder) {
  unsigned long unkept;
  return blkdev_get_word(bdev, mode, holder, &unkept);
}

// Uses up the caller's reference on failure. On success the open keeps it until the matching put.
int blkdev_get_word(struct block_device* bdev, fmode_t mode, void*, unsigned long* word) {
  might_sleep();
  *word = 0;
  int ret = get_open(bdev, mode, word);
  if (ret) bdput(bdev);
  return ret;
}

struct block_device* blkdev_get_by_dev(kernel_dev_t dev, fmode_t mode, void* holder) {
  struct block_device* bdev = bdget(dev);
  if (!bdev) return static_cast<struct block_device*>(ERR_PTR(-ENXIO));
  int ret = blkdev_get(bdev, mode, holder);
  // No `bdput` here, since the failed `blkdev_get` has already dropped the reference.
  if (ret) return static_cast<struct block_device*>(ERR_PTR(ret));
  return bdev;
}

void blkdev_put(struct block_device* bdev, fmode_t mode) {
  // Pairs with `blkdev_get`, which throws the word away, so the release operation sees 0.
  blkdev_put_word(bdev, mode, 0);
}

void blkdev_put_word(struct block_device* bdev, fmode_t mode, unsigned long word) {
  might_sleep();
  put_open(bdev, mode, word);
}

void disk_open_set_word(unsigned long word) {
  // A word can be set only while this thread is inside a disk's open or release operation.
  if (WARN_ON(!running_open_word)) return;
  *running_open_word = word;
}

unsigned long disk_open_word(void) {
  return running_open_word ? *running_open_word : 0;
}

int sync_blockdev(struct block_device*) {
  might_sleep();
  return 0;
}

int __blkdev_driver_ioctl(struct block_device* bdev, fmode_t mode, unsigned int cmd,
                          unsigned long arg) {
  struct gendisk* disk = bdev->bd_disk;
  // A device that is not open has no `bd_disk`, so it gets -ENOTTY just like a disk without an
  // ioctl operation.
  if (disk && disk->fops && disk->fops->ioctl) return disk->fops->ioctl(bdev, mode, cmd, arg);
  return -ENOTTY;
}

unsigned int bdev_logical_block_size(struct block_device* bdev) {
  return queue_logical_block_size(bdev_get_queue(bdev));
}

unsigned int bdev_physical_block_size(struct block_device* bdev) {
  return queue_physical_block_size(bdev_get_queue(bdev));
}

// `buf` must hold BDEVNAME_SIZE bytes. The disk is known only while the device is open, so a
// closed (8,1) reads "unknown-block(8,1)".
const char* bdevname(struct block_device* bdev, char* buf) {
  if (bdev->bd_disk) return disk_name(bdev->bd_disk, bdev->bd_partno, buf);
  snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
  return buf;
}

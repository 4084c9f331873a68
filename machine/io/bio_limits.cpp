/*
 * Holds a mutex-guarded set of disks that asked for small bios; for those alone a submitter's
 * wanted size is lowered to the queue's max_sectors.
 */
#include "io/bio_limits.h"

#include <host/sync.h>

#include <algorithm>
#include <set>

#include <linux/blkdev.h>

namespace sim {
namespace {

struct CutDisks {
  host::Mutex m;
  std::set<const struct gendisk*> all;
};

CutDisks& cut_disks() {
  static CutDisks c;
  return c;
}

}  // namespace

void set_cut_to_max_sectors(struct gendisk* disk, bool cut) {
  host::LockGuard lock(cut_disks().m);
  if (cut)
    cut_disks().all.insert(disk);
  else
    cut_disks().all.erase(disk);
}

std::size_t bio_bytes_limit(struct block_device* bdev, std::size_t wanted) {
  {
    host::LockGuard lock(cut_disks().m);
    if (!cut_disks().all.count(bdev->bd_disk)) return wanted;
  }
  // Sectors to bytes: 8 gives 4096, and a limit of 0 counts as one sector, 512.
  const std::size_t max = std::max<std::size_t>(queue_max_sectors(bdev_get_queue(bdev)), 1) << 9;
  return std::min(wanted, max);
}

}  // namespace sim

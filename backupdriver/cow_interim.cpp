// A weak definition of the snapshot-device table's look-up, so the module links before that
// unit is built in; it answers as the table does while it holds no replica.
#include "clone.h"

__attribute__((weak)) struct blkdev_replica* get_blkdev_replica(int /*clone_id*/) {
  return nullptr;
}

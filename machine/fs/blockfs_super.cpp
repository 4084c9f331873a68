// Super-block operations of the block-level file system. The block layer's generic freeze holds
// the writers (sb_start_write) and calls sync_fs before freeze_fs.
#include <linux/blkdev.h>

#include "blockfs_impl.h"

namespace sim {
namespace {

FileSystem::Impl* fs_of(struct super_block* sb) {
  return static_cast<FileSystem::Impl*>(sb->s_fs_info);
}

// May sleep.
int blockfs_sync_fs(struct super_block* sb, int /*wait*/) {
  return fs_of(sb)->writeback();
}

int blockfs_freeze_fs(struct super_block* sb) {
  fs_of(sb)->frozen();
  return 0;
}

int blockfs_unfreeze_fs(struct super_block*) {
  return 0;
}

}  // namespace

const struct super_operations blockfs_sops = {
    .sync_fs = blockfs_sync_fs,
    .freeze_fs = blockfs_freeze_fs,
    .unfreeze_fs = blockfs_unfreeze_fs,
    .freeze_super = nullptr,
    .thaw_super = nullptr,
};

}  // namespace sim

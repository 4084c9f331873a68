// Super-block operations of the block-level file system. The block layer's generic freeze holds
// the writers (sb_start_write) and calls sync_fs before freeze_fs.
#include <linux/blkdev.h>

#include <memory>

#include "blockfs_impl.h"

namespace sim {
namespace {

FileSystem::Impl* fs_of(struct super_block* sb) {
  return static_cast<FileSystem::Impl*>(sb->s_fs_info);
}

// As __sync_filesystem's writeback_inodes_sb and sync_inodes_sb: the flusher writes the files
// back while the syncing task waits; then the blocks of write_block, by the syncing task.
// May sleep.
int blockfs_sync_fs(struct super_block* sb, int /*wait*/) {
  int ret = fs_of(sb)->flusher->sync();
  int err = fs_of(sb)->writeback();
  return ret ? ret : err;
}

void blockfs_put_super(struct super_block* sb) {
  std::unique_ptr<FileSystem::Impl> fs(fs_of(sb));
  fs->kill();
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
    .put_super = blockfs_put_super,
};

}  // namespace sim

// Super-block operations of the ext4 file system. The block layer's generic freeze holds the
// writers (sb_start_write) and waits for those in flight, then calls sync_fs and freeze_fs.
#include <linux/blkdev.h>

#include "ext4/ext4_impl.h"

namespace sim {
namespace {

Ext4Fs::Impl* fs_of(struct super_block* sb) {
  return static_cast<Ext4Fs::Impl*>(sb->s_fs_info);
}

// May sleep. sync_filesystem calls it without and then with waiting: one pass, when asked to wait.
int ext4_sync_fs(struct super_block* sb, int wait) {
  return wait ? fs_of(sb)->sync_fs() : 0;
}

int ext4_freeze_fs(struct super_block* sb) {
  fs_of(sb)->frozen();
  return 0;
}

int ext4_unfreeze_fs(struct super_block*) {
  return 0;
}

}  // namespace

const struct super_operations ext4_sops = {
    .sync_fs = ext4_sync_fs,
    .freeze_fs = ext4_freeze_fs,
    .unfreeze_fs = ext4_unfreeze_fs,
    .freeze_super = nullptr,
    .thaw_super = nullptr,
};

}  // namespace sim

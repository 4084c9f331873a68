// File systems on block devices: mounting, look-up, sync, and freezing.
#include <host/sync.h>
#include <map>
#include <memory>
#include <vector>

#include <linux/blkdev.h>
#include <linux/kernel.h>
#include <kernel/block.h>

namespace sim {

// Created by mount_super and freed by unmount_super. Both writers waiting for a thaw and a freeze
// waiting for writers to finish sleep on `changed`, so it is signalled with notify_all.
struct SuperState {
  host::Mutex m;  // guards writers and s_frozen changes
  host::CondVar changed;
  int writers = 0;
};

}  // namespace sim

namespace {

// Guards every bd_super and the holder counts of get_super.
struct Mounts {
  host::Mutex m;
  host::CondVar released;
  // An entry lives from mount_super until unmount_super erases it. These short-term holds are
  // counted apart from s_active.
  std::map<const struct super_block*, int> holders;
};

Mounts& mounts() {
  static Mounts t;
  return t;
}

// The level changes under the state mutex, so a writer between its check and its sleep in
// sb_start_write cannot miss the wake-up. The caller must not already hold that mutex.
void set_frozen(struct super_block* sb, int level) {
  host::LockGuard lock(sb->sim->m);
  __atomic_store_n(&sb->s_frozen, level, __ATOMIC_SEQ_CST);
  sb->sim->changed.notify_all();
}

int frozen(const struct super_block* sb) {
  return __atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST);
}

}  // namespace

int sim::block::mount_super(struct super_block* sb, struct block_device* bdev) {
  host::LockGuard lock(mounts().m);
  if (bdev->bd_super) return -EBUSY;
  // The super block owns this raw pointer until unmount_super wraps it in a unique_ptr again.
  sb->sim = std::make_unique<sim::SuperState>().release();
  sb->s_bdev = bdev;
  sb->s_frozen = SB_UNFROZEN;
  init_rwsem(&sb->s_umount);
  sb->s_active = 1;
  bdev->bd_super = sb;
  mounts().holders[sb] = 0;
  return 0;
}

int sim::block::unmount_super(struct super_block* sb) {
  might_sleep();
  host::UniqueLock lock(mounts().m);
  {
    // Lock order is mounts().m first, then the state mutex.
    host::LockGuard state(sb->sim->m);
    if (frozen(sb) != SB_UNFROZEN || sb->sim->writers) return -EBUSY;
  }
  sb->s_bdev->bd_super = nullptr;  // no new holders from here
  // The wait lets go of mounts().m, so release_super can take it and count down. The entry is
  // erased only afterwards, because release_super has to find it.
  mounts().released.wait(lock, [sb] { return mounts().holders[sb] == 0; });
  mounts().holders.erase(sb);
  std::unique_ptr<sim::SuperState> state(sb->sim);
  sb->sim = nullptr;
  sb->s_bdev = nullptr;
  return 0;
}

namespace {

// A reference that keeps the super block from being unmounted, without s_umount.
struct super_block* grab_super(struct block_device* bdev) {
  if (!bdev) return nullptr;
  host::LockGuard lock(mounts().m);
  struct super_block* sb = bdev->bd_super;
  if (sb) ++mounts().holders[sb];
  return sb;
}

bool release_super(struct super_block* sb) {
  host::LockGuard lock(mounts().m);
  auto it = mounts().holders.find(sb);
  if (it == mounts().holders.end() || it->second <= 0) return false;
  if (--it->second == 0) mounts().released.notify_all();
  return true;
}

}  // namespace

// The hold is counted before down_read, which may sleep, so the super block cannot be unmounted in
// between. Returns null when nothing is mounted; otherwise pair it with drop_super.
struct super_block* get_super(struct block_device* bdev) {
  might_sleep();
  struct super_block* sb = grab_super(bdev);
  if (sb) down_read(&sb->s_umount);
  return sb;
}

void drop_super(struct super_block* sb) {
  {
    host::LockGuard lock(mounts().m);
    auto it = mounts().holders.find(sb);
    if (it == mounts().holders.end() || it->second <= 0) {
      sim::report_bug("BUG", "drop_super of %p without get_super", static_cast<void*>(sb));
      return;
    }
  }
  // The semaphore is released before the hold: once the last hold is gone, unmount_super may
  // finish, and s_umount must not be touched after that.
  up_read(&sb->s_umount);
  release_super(sb);
}

void atomic_inc_active(struct super_block* sb) {
  int before = __atomic_fetch_add(&sb->s_active, 1, __ATOMIC_SEQ_CST);
  if (before <= 0) sim::report_bug("BUG", "active reference taken on dead super block %s", sb->s_id);
}

// put_super runs only for the call that brings the count to exactly zero; a count below zero is
// just reported.
void deactivate_super(struct super_block* sb) {
  might_sleep();
  int left = __atomic_sub_fetch(&sb->s_active, 1, __ATOMIC_SEQ_CST);
  if (left < 0) sim::report_bug("BUG", "deactivate_super of %s without an active reference", sb->s_id);
  if (left == 0 && sb->s_op && sb->s_op->put_super) sb->s_op->put_super(sb);
}

void ksys_sync() {
  might_sleep();
  // Holds are gathered under the mutex and the syncing is done after it is released, since that
  // may sleep and drop_super takes the same mutex.
  std::vector<struct super_block*> all;
  {
    host::LockGuard lock(mounts().m);
    for (auto& [sb, holders] : mounts().holders) {
      if (!sb->s_bdev || sb->s_bdev->bd_super != sb) continue;  // being unmounted
      ++holders;
      all.push_back(const_cast<struct super_block*>(sb));
    }
  }
  for (struct super_block* sb : all) {
    down_read(&sb->s_umount);  // as iterate_supers: each held as get_super holds it
    sync_filesystem(sb);
    drop_super(sb);
  }
}

int sync_filesystem(struct super_block* sb) {
  might_sleep();
  int ret = 0;
  // The first pass calls sync_fs with wait 0, the second with wait 1. The first error is kept but
  // later steps still run: if only the first sync_fs returns -EIO, the result is -EIO after both
  // passes.
  for (int wait = 0; wait <= 1; ++wait) {
    int err = sb->s_op && sb->s_op->sync_fs ? sb->s_op->sync_fs(sb, wait) : 0;
    if (!ret) ret = err;
    err = sync_blockdev(sb->s_bdev);
    if (!ret) ret = err;
  }
  return ret;
}

int fsync_bdev(struct block_device* bdev) {
  struct super_block* sb = get_super(bdev);
  if (!sb) return sync_blockdev(bdev);
  int ret = sync_filesystem(sb);
  drop_super(sb);
  return ret;
}

void sb_start_write(struct super_block* sb) {
  might_sleep();
  host::UniqueLock lock(sb->sim->m);
  // The level check and the increment share one hold of the mutex, so a freeze cannot begin
  // between them and miss this writer.
  sb->sim->changed.wait(lock, [sb] { return frozen(sb) == SB_UNFROZEN; });
  ++sb->sim->writers;
}

void sb_end_write(struct super_block* sb) {
  host::LockGuard lock(sb->sim->m);
  if (--sb->sim->writers == 0) sb->sim->changed.notify_all();
}

namespace {

// Caller holds s_umount for writing.
int freeze_locked(struct super_block* sb) {
  {
    host::UniqueLock lock(sb->sim->m);
    if (frozen(sb) != SB_UNFROZEN) return -EBUSY;
    // Stored directly because set_frozen would lock the mutex already held here. New writers block
    // from now on, so the count can only fall, and the wait releases the mutex to let sb_end_write
    // run.
    __atomic_store_n(&sb->s_frozen, SB_FREEZE_WRITE, __ATOMIC_SEQ_CST);
    sb->sim->changed.wait(lock, [sb] { return sb->sim->writers == 0; });
  }
  // A write-back error does not stop the freeze: the data that could be written is.
  sync_filesystem(sb);
  atomic_inc_active(sb);  // held until the thaw, whoever unmounts meanwhile
  set_frozen(sb, SB_FREEZE_FS);
  int ret = sb->s_op && sb->s_op->freeze_fs ? sb->s_op->freeze_fs(sb) : 0;
  if (ret) {
    printk(KERN_ERR "VFS:Filesystem freeze failed\n");
    __atomic_sub_fetch(&sb->s_active, 1, __ATOMIC_SEQ_CST);  // the mount still holds one
  }
  // On failure this goes back to SB_UNFROZEN and wakes the writers blocked since SB_FREEZE_WRITE.
  set_frozen(sb, ret ? SB_UNFROZEN : SB_FREEZE_COMPLETE);
  return ret;
}

// Caller holds s_umount for writing.
int thaw_locked(struct super_block* sb) {
  if (frozen(sb) != SB_FREEZE_COMPLETE) return -EINVAL;
  if (sb->s_op && sb->s_op->unfreeze_fs) {
    int err = sb->s_op->unfreeze_fs(sb);
    // The level stays SB_FREEZE_COMPLETE and thaw_super keeps the active reference, so the thaw
    // can be tried again.
    if (err) {
      printk(KERN_ERR "VFS:Filesystem thaw failed\n");
      return err;
    }
  }
  set_frozen(sb, SB_UNFROZEN);
  return 0;
}

}  // namespace

int freeze_super(struct super_block* sb) {
  might_sleep();
  down_write(&sb->s_umount);
  int ret = freeze_locked(sb);
  up_write(&sb->s_umount);
  return ret;
}

int thaw_super(struct super_block* sb) {
  might_sleep();
  down_write(&sb->s_umount);
  int ret = thaw_locked(sb);
  up_write(&sb->s_umount);
  // The freeze's active reference goes after s_umount: the last one tears the super block down.
  if (ret == 0) deactivate_super(sb);
  return ret;
}

struct super_block* freeze_bdev(struct block_device* bdev) {
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  // As get_active_super: kept from unmount, but s_umount is left to freeze_super.
  struct super_block* sb = grab_super(bdev);
  // Only the step from 0 to 1 freezes. A second call makes the count 2 and returns at once, so two
  // thaw_bdev calls are then needed.
  if (++bdev->bd_fsfreeze_count > 1 || !sb) {
    // Already frozen, or nothing mounted: only counted.
    if (sb) release_super(sb);
    if (bdev->bd_fsfreeze_count == 1) sync_blockdev(bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
  }
  int err = sb->s_op && sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
  // After freeze_super succeeds the hold is no longer needed: unmount_super returns -EBUSY until
  // the thaw.
  release_super(sb);
  if (err) {
    --bdev->bd_fsfreeze_count;
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return static_cast<struct super_block*>(ERR_PTR(err));
  }
  sync_blockdev(bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;
}

// Thaws only when the count drops from 1 to 0. A failed thaw puts the count back so the device
// still counts as frozen, and a call without a matching freeze gets -EINVAL.
int thaw_bdev(struct block_device* bdev, struct super_block* sb) {
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  int err = 0;
  if (!bdev->bd_fsfreeze_count) {
    err = -EINVAL;
  } else if (--bdev->bd_fsfreeze_count == 0 && sb) {
    err = sb->s_op && sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
    if (err) ++bdev->bd_fsfreeze_count;
  }
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return err;
}

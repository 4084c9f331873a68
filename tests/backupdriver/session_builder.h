#pragma once
// An unstarted session on partition `partno` of `disk` (device number `dev`), built as creation
// builds one: its companions, bitmaps, extent map, worker queue, the origin's block device and
// the disk's saved request-function record. Change tracking is attached by the caller.
#include <gtest/gtest.h>

#include <backupdriver/chunk.h>
#include <backupdriver/cow.h>
#include <backupdriver/mrf.h>
#include <backupdriver/session.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/slab.h>

namespace sessiontest {

inline struct cow_session* build_session(struct gendisk* disk, int partno, kernel_dev_t dev,
                                         unsigned blk_size, int mode) {
  struct cow_session* cs = alloc_cow_session();
  EXPECT_NE(cs, nullptr);
  cs->dev = dev;
  cs->major = disk->major;
  cs->first_minor = disk->first_minor;
  cs->part = *disk_get_part(disk, partno);
  cs->mode = mode;
  cs->blk_size = blk_size;
  cs->chunk_len = 131072 / blk_size;
  cs->errorMsg = static_cast<char*>(kzalloc(SESSION_ERROR_MSG_LEN, GFP_KERNEL));
  cs->thread_info = static_cast<io_thread_info*>(kzalloc(sizeof(io_thread_info), GFP_KERNEL));
  cs->snap_info = static_cast<struct snap_info*>(kzalloc(sizeof(struct snap_info), GFP_KERNEL));
  cs->other_info = static_cast<struct other_info*>(kzalloc(sizeof(struct other_info), GFP_KERNEL));
  cs->bdev = bdget(cs->dev);
  cs->smrf = get_smrf(disk);
  u64 bits = cs->part.nr_sects * 512 / cs->blk_size + 1;
  EXPECT_EQ(init_spbm(&cs->copying, bits), 0);
  EXPECT_EQ(init_spbm(&cs->cowed, bits), 0);
  EXPECT_EQ(init_spbm(&cs->reading, bits), 0);
  sema_init(&cs->em_lock, 1);
  EXPECT_EQ(init_extent_map(&cs->em), 1);
  EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);
  spin_lock_init(&cs->users_lock);
  spin_lock_init(&cs->error_lock);
  return cs;
}

// Maps the origin's queue to `fn`, registers the session with its change tracking and gives it
// its id, as start does.
inline void register_session(struct cow_session* cs, int id, make_request_fn* fn) {
  down(&workLock);
  EXPECT_EQ(set_mrf(cs->smrf, cs->bdev, fn), 0);
  cs->set_mrf = 1;
  down(&session_list_lock);
  list_add_tail(&cs->list, &session_list_head);
  start_session_cts(cs);
  up(&session_list_lock);
  cs->clone_id = id;
  session_count++;
  up(&workLock);
}

// Gives the request function back and takes the session out of the registry, as stop does.
inline void unregister_session(struct cow_session* cs) {
  down(&workLock);
  if (cs->set_mrf) {
    cs->set_mrf = 0;
    unset_mrf(cs->smrf);
  }
  down(&session_list_lock);
  list_del(&cs->list);
  up(&session_list_lock);
  session_count--;
  up(&workLock);
}

}  // namespace sessiontest

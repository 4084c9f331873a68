// Starting a created session under a frozen origin, and stopping it again.
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/timekeeping.h>
#include <linux/wait.h>

#include "clone.h"
#include "cow.h"
#include "mrf.h"
#include "session.h"
#include "vsk_log.h"
#include "vskdriver.h"

static int dev_major(struct cow_session* cs) {
  return (int)(cs->dev >> 20);
}

static int dev_minor(struct cow_session* cs) {
  return (int)(cs->dev & 0xFFFFF);
}

// Caller holds workLock. May sleep.
static void unregister_session(struct cow_session* cs) {
  down(&session_list_lock);
  list_del_init(&cs->list);
  up(&session_list_lock);
}

// Caller holds workLock. May sleep.
int start_cow_session(struct cow_session* cs) {
  if (!cs->bdev) {
    pr_err("%s: ERROR: could not get block device for device (%d,%d).\n", DRIVER_NAME,
           dev_major(cs), dev_minor(cs));
    return 1;
  }
  if (!cs->smrf) {
    pr_err("%s: ERROR: could not get smrf for device (%d,%d).\n", DRIVER_NAME, dev_major(cs),
           dev_minor(cs));
    return 1;
  }

  // Most dirty data is written before the freeze, so the origin stays frozen briefly.
  for (int i = 0; i < 3; i++) fsync_bdev(cs->bdev);

  struct timespec64 freezeTime, afterFreezeTime, thawTime, diff;
  ktime_get_coarse_real_ts64(&freezeTime);
  struct super_block* sb = freeze_bdev(cs->bdev);
  if (IS_ERR_OR_NULL(sb)) {
    // Nothing mounted still counts the freeze; a refusal does not.
    if (!sb) thaw_bdev(cs->bdev, nullptr);
    pr_err("%s: ERROR: could not freeze block device (%d,%d).\n", DRIVER_NAME, dev_major(cs),
           dev_minor(cs));
    return 1;
  }
  ktime_get_coarse_real_ts64(&afterFreezeTime);
  cs->snap_info->snap_time = (u64)afterFreezeTime.tv_sec;

  if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
    pr_err("%s: ERROR: could not set MRF for new session on device (%d,%d)\n", DRIVER_NAME,
           dev_major(cs), dev_minor(cs));
    thaw_bdev(cs->bdev, sb);
    return 1;
  }
  cs->set_mrf = 1;

  // Registered while frozen: every write after the thaw finds the session.
  down(&session_list_lock);
  list_add_tail(&cs->list, &session_list_head);
  start_session_cts(cs);
  up(&session_list_lock);

  thaw_bdev(cs->bdev, sb);
  ktime_get_coarse_real_ts64(&thawTime);

  if (!(cs->mode & USER_SPACE_FILE)) {
    pr_err("%s: ERROR: Error: USER_SPACE_FILE was not set!\n", DRIVER_NAME);
    unregister_session(cs);
    return 1;
  }

  int id = blkdev_clone(cs->dev, cs, virt_request);
  if (id < 0) {
    unregister_session(cs);
    pr_err("%s: ERROR: could not set up clone device for device (%d,%d)\n", DRIVER_NAME,
           dev_major(cs), dev_minor(cs));
    return 1;
  }
  cs->clone_id = id;

  calcTimeDiff(&freezeTime, &afterFreezeTime, &diff);
  cs->snap_info->sec_get_freez = (u64)diff.tv_sec;
  cs->snap_info->nsec_get_freez = (u64)diff.tv_nsec;
  calcTimeDiff(&freezeTime, &thawTime, &diff);
  cs->snap_info->sec_froze = (u64)diff.tv_sec;
  cs->snap_info->nsec_froze = (u64)diff.tv_nsec;
  session_count++;
  return 0;
}

// Nothing serves the queue any more (no worker ever took it, or it left): requests still in it,
// copies queued by completions, are failed instead of left for nobody. Called once no user is
// left, so no producer runs. Never sleeps.
static void fail_queued_requests(struct cow_session* cs) {
  struct io_thread* iot = cs->thread_info->io_threads[0];
  if (!iot) return;
  struct bio_list left;
  unsigned long flags;
  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  iot->closed = 1;
  left = iot->bio_list;
  bio_list_init(&iot->bio_list);
  atomic_set(&iot->bio_list_count, 0);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
  struct bio* bio;
  while ((bio = bio_list_pop(&left))) bio_io_error(bio);
}

// Caller holds workLock (or, for a session nobody else can reach, nothing). Returns once no
// request, copy, worker or command uses the session. May sleep.
int stop_cow_session(struct cow_session* cs) {
  int ret = 0;
  atomic_inc(&cs->sd);
  blkdev_unclone(cs->clone_id);

  if (cs->set_mrf == 1) {
    cs->set_mrf = 0;
    if (unset_mrf(cs->smrf)) {
      pr_err("%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n", DRIVER_NAME,
             dev_major(cs), dev_minor(cs));
      ret = 1;
    }
  }

  struct io_thread* iot = cs->thread_info->io_threads[0];
  atomic_inc(&cs->thread_info->io_threads_stop);
  if (iot && atomic_read(&iot->started) > 0) wake_up(&iot->io_wait);

  // Holders drop their users in bounded time: requests complete, the worker drains and leaves.
  while (get_users(cs) != 0) schedule_timeout_uninterruptible(1);
  fail_queued_requests(cs);

  if (cs->clone_id > 0) session_count--;
  return ret;
}

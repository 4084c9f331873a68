// Commands that start and stop snapshot sessions and tie a session to its worker, and the
// stop-all step of unload.
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/kdev_t.h>
#include <linux/printk.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "clone.h"
#include "cow.h"
#include "session.h"
#include "vsk_log.h"
#include "vskdriver.h"

// Sessions start, stop and are looked up here under workLock, with session_list_lock taken inside
// it for the short moment a session is unlinked. A start checks the request, creates and starts
// the session, then fills the caller's record. A stop first shuts the snapshot device, then
// unlinks, stops and releases the session. Once workLock is dropped a session pointer may be
// stale, so later steps look the session up again by id or hold a user of it.
#define MAX_SESSIONS 16
#define THREAD_WAIT_MSECS 30000
#define SHUTDOWN_ATTEMPTS 5

// Caller holds workLock.
static int backing_file_in_use(struct snap_shot_request* ssr) {
  struct cow_session* cs;
  list_for_each_entry(cs, &session_list_head, list) {
    // Compares at most DEVICE_PATH_LEN bytes, so a name that fills its field without a terminator
    // is not read past the end.
    if (strncmp(cs->other_info->backing_file, ssr->backing_file, DEVICE_PATH_LEN) == 0) return 1;
  }
  return 0;
}

// Caller holds workLock. May sleep.
static struct cow_session* __start_vsk_session(struct snap_shot_request* ssr) {
  // With 15 sessions running a start goes on; with 16 it is refused.
  if (session_count >= MAX_SESSIONS) {
    pr_err("%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n",
           DRIVER_NAME);
    return nullptr;
  }
  if (ssr->major == VSK_SNAP_MAJOR) {
    pr_err("%s: ERROR: Can not take snapshot of Velsnap Device!\n", DRIVER_NAME);
    return nullptr;
  }
  if (atomic_read(&shutdown_requested) == 1) {
    pr_err("%s: ERROR: Driver is currently not accepting new Velsnap sessions request.\n",
           DRIVER_NAME);
    return nullptr;
  }
  if (backing_file_in_use(ssr)) {
    // Sets this refusal apart from the others, which leave id as the caller sent it; the record is
    // copied back on failure too.
    ssr->id = -2;
    pr_err("%s: ERROR: Backing file `%.*s' is already in use by another active session.\n",
           DRIVER_NAME, (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file)),
           ssr->backing_file);
    return nullptr;
  }

  struct cow_session* cs = new_cow_session(ssr);
  if (!cs) {
    pr_err("%s: ERROR: could not create new session for device:(%d,%d).\n", DRIVER_NAME,
           ssr->major, ssr->minor);
    return nullptr;
  }
  pr_info("%s: INFO: starting new session on device:(%d,%d).\n", DRIVER_NAME, cs->major,
          cs->first_minor);
  if (start_cow_session(cs)) {
    pr_err("%s: ERROR: could not start new session for device:(%d,%d).\n", DRIVER_NAME,
           cs->major, cs->first_minor);
    // A failed start still leaves a session to undo: it is stopped before its reference is
    // dropped.
    stop_cow_session(cs);
    put_cow_session(cs);
    return nullptr;
  }
  pr_info("%s: INFO: session started for device:(%d,%d) with session id: vsk%d\n", DRIVER_NAME,
          cs->major, cs->first_minor, cs->clone_id);
  ssr->id = cs->clone_id;
  ssr->time = cs->snap_info->snap_time;
  ssr->sec_froze = cs->snap_info->sec_froze;
  ssr->nsec_froze = cs->snap_info->nsec_froze;
  ssr->sec_get_freez = cs->snap_info->sec_get_freez;
  ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
  // Added to the mode bits the caller sent, which stay set.
  ssr->mode |= SNAPSHOT_TAKEN;
  return cs;
}

// Returns null when refused or interrupted; an interrupted call leaves active_sessions unwritten.
// The pointer comes back after workLock is released, when a stop may already have freed the
// session, so callers may test or compare it but not dereference it.
struct cow_session* ioctl_start_vsk_session(struct snap_shot_request* ssr) {
  if (down_interruptible(&workLock)) return nullptr;
  struct cow_session* cs = __start_vsk_session(ssr);
  ssr->active_sessions = session_count;  // written under workLock only
  up(&workLock);
  return cs;
}

// A session whose id never reached the agent: stopped, unregistered and released, so nothing
// stays intercepted, counted or allocated for it. Its snapshot device goes even if opened
// meanwhile. May sleep.
static void withdraw_session(struct cow_session* started, int id) {
  // Not interruptible, unlike the start: a signal must not leave the session running with no one
  // knowing its id.
  down(&workLock);
  struct cow_session* cs = get_cow_session_by_id(id);
  // A StopVSK that guessed the id may have been first.
  if (cs == started) {
    down(&session_list_lock);
    list_del_init(&cs->list);
    // Released before the stop, which may wait: cow_request needs this lock for every request, so
    // holding it would stall origin I/O.
    up(&session_list_lock);
    stop_cow_session(cs);
    put_cow_session(cs);
  }
  up(&workLock);
}

int handle_ioctlStartVSK2(unsigned long arg) {
  struct snap_shot_request* ssr = read_snap_shot_request(arg);
  if (!ssr) return -1;
  struct cow_session* cs = ioctl_start_vsk_session(ssr);
  int ret = cs ? 0 : -1;
  if (copy_to_user((void __user*)arg, ssr, sizeof(*ssr))) {
    pr_err("%s: ERROR: Could not copy snapshot request to user space.\n", DRIVER_NAME);
    if (cs) withdraw_session(cs, ssr->id);
    ret = -1;
  }
  kfree(ssr);
  return ret;
}

// Returns 0 once the snapshot device is shut down, 1 if it stays in use. Each failed attempt
// sleeps a second, the last included, so giving up takes at least 5 seconds, during which the
// callers here keep workLock.
int bdev_stop_wait_flush(int major, int minor) {
  for (int attempt = 0; attempt < SHUTDOWN_ATTEMPTS; attempt++) {
    struct block_device* bdev = bdget(MKDEV(major, minor));
    // Without a block device there is nothing to flush, but the shutdown is still tried.
    if (bdev) {
      fsync_bdev(bdev);
      bdput(bdev);
    }
    if (blkdev_shutdown(minor) == 0) return 0;
    msleep(1000);
  }
  return 1;
}

// An id with no session counts as stopped and returns 0, so a repeated stop succeeds. Takes
// workLock itself, so it must not be called with it held.
int ioctl_stop_vsk_session(struct snap_shot_request* ssr) {
  const int id = ssr->id;
  if (down_interruptible(&workLock)) {
    ssr->active_sessions = session_count;  // interrupted: read without workLock, as before
    return 1;
  }
  if (bdev_stop_wait_flush(VSK_SNAP_MAJOR, id)) {
    pr_err("%s: ERROR: Can not stop mounted vsk session vsk%d, please unmount and try again.\n",
           DRIVER_NAME, id);
    ssr->active_sessions = session_count;
    up(&workLock);
    return 1;
  }
  down(&session_list_lock);
  struct cow_session* cs = get_cow_session_by_id(id);
  if (!cs) {
    up(&session_list_lock);
    ssr->active_sessions = session_count;
    up(&workLock);
    return 0;
  }
  pr_info("%s: INFO: stopping vsk session vsk%d.\n", DRIVER_NAME, id);
  list_del_init(&cs->list);
  up(&session_list_lock);

  // Copied before put_cow_session, after which cs may be gone; the caller gets the name back in
  // its record.
  memcpy(ssr->backing_file, cs->other_info->backing_file, sizeof(ssr->backing_file));
  stop_cow_session(cs);
  put_cow_session(cs);
  pr_info("%s: INFO: vsk session vsk%d stopped.\n", DRIVER_NAME, id);
  ssr->active_sessions = session_count;
  up(&workLock);
  return 0;
}

int handle_ioctlStopVSK(unsigned long arg) {
  struct snap_shot_request* ssr = read_snap_shot_request(arg);
  if (!ssr) return -1;
  int stopped = ioctl_stop_vsk_session(ssr);  // fills active_sessions under workLock
  int ret = stopped ? -1 : 0;
  // A failed copy returns -1 although the session may already be stopped.
  if (copy_to_user((void __user*)arg, ssr, sizeof(*ssr))) ret = -1;
  kfree(ssr);
  return ret;
}

// Holds a user of the session, not workLock, while it waits, so a stop of the session waits
// for the wait to end. May sleep.
int handle_ioctlThreadWaitTimeout(unsigned long arg) {
  struct snap_shot_request* ssr = read_snap_shot_request(arg);
  if (!ssr) return -1;
  const int id = ssr->id;
  kfree(ssr);

  down(&workLock);
  struct cow_session* cs = get_cow_session_by_id(id);
  if (!cs) {
    up(&workLock);
    return -1;
  }
  // Taken before workLock goes, or a stop could release the session between the look-up and the
  // wait.
  inc_users(cs);
  up(&workLock);

  int ret = 0;
  // Zero means the 30 seconds ran out; a worker that was ready earlier ends the wait at once.
  if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done,
                                   msecs_to_jiffies(THREAD_WAIT_MSECS))) {
    pr_err("%s: ERROR: Backing thread for session %d did not start after %d msecs!\n",
           DRIVER_NAME, id, THREAD_WAIT_MSECS);
    ret = -1;
  }
  // The last use of cs: a waiting stop may release it from here on.
  dec_users(cs);
  return ret;
}

// Returns 0 when no session has the id or its worker runs, and -1 when a session without a worker
// was found, whatever the stop then gives.
int handle_ioctlNoThreadShutdown(unsigned long arg) {
  struct snap_shot_request* ssr = read_snap_shot_request(arg);
  if (!ssr) return -1;

  down(&workLock);
  struct cow_session* cs = get_cow_session_by_id(ssr->id);
  if (!cs || atomic_read(&cs->thread_info->io_threads_started) >= 1) {
    up(&workLock);
    kfree(ssr);
    return 0;
  }
  // In error first, so cow_request skips the session and starts no more copies that no worker
  // would write.
  invalidate_session(cs, "NO THREADS");
  pr_err("%s: ERROR: velsnap session vsk%d had no threads running, shutting down!\n",
         DRIVER_NAME, cs->clone_id);
  // ioctl_stop_vsk_session takes workLock again and would deadlock if it were still held.
  up(&workLock);
  ioctl_stop_vsk_session(ssr);
  kfree(ssr);
  return -1;
}

// Registry order; a session whose snapshot device stays in use ends the walk. Caller holds
// workLock. May sleep.
int stop_all_vsk_sessions(void) {
  struct cow_session* cs;
  struct cow_session* next;
  // The safe walk fetches next beforehand, since the body unlinks and releases cs.
  list_for_each_entry_safe(cs, next, &session_list_head, list) {
    if (bdev_stop_wait_flush(VSK_SNAP_MAJOR, cs->clone_id)) {
      pr_err("%s: ERROR: Can not stop mounted vsk session vsk%d, please unmount and try again.\n",
             DRIVER_NAME, cs->clone_id);
      // Sessions earlier in the list are already stopped and stay so.
      return 1;
    }
    pr_info("%s: INFO: stopping vsk session vsk%d.\n", DRIVER_NAME, cs->clone_id);
    stop_cow_session(cs);
    down(&session_list_lock);
    list_del_init(&cs->list);
    up(&session_list_lock);
    // Kept for the message, as cs may be freed by the put.
    const int id = cs->clone_id;
    put_cow_session(cs);
    pr_info("%s: INFO: vsk session vsk%d stopped.\n", DRIVER_NAME, id);
  }
  return 0;
}

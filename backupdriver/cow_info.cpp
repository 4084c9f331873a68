// Commands that read a running session: its id by origin device, its device path, its backing
// file's name and its error text; and SetCowFile, which reads a record and changes nothing.
#include <linux/printk.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "cow.h"
#include "session.h"
#include "vsk_log.h"
#include "vskdriver.h"

#define NO_SESSION 255

int ioctl_get_vsk_device(struct snap_shot_request* ssr) {
  int ret = NO_SESSION;
  struct cow_session* cs;
  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if ((int)(cs->dev >> 20) == ssr->major && (int)(cs->dev & 0xFFFFF) == ssr->minor) {
      ssr->id = cs->clone_id;
      ret = 0;
      break;
    }
  }
  up(&session_list_lock);
  return ret;
}

// Copies the text with its terminator; the bytes after it stay as the caller sent them.
static void copy_terminated(char* to, const char* from) {
  size_t len = strnlen(from, DEVICE_PATH_LEN);
  if (len == DEVICE_PATH_LEN) len = DEVICE_PATH_LEN - 1;
  memcpy(to, from, len);
  to[len] = '\0';
}

// The text is copied while session_list_lock keeps the session from being released.
static int get_session_text(struct get_string* gs, const char* (*text)(struct cow_session*)) {
  int ret = NO_SESSION;
  down(&session_list_lock);
  struct cow_session* cs = get_cow_session_by_id(gs->id);
  if (cs) {
    copy_terminated(gs->string, text(cs));
    ret = 0;
  }
  up(&session_list_lock);
  return ret;
}

static const char* device_path_of(struct cow_session* cs) {
  return cs->other_info->device_path;
}

static const char* backing_file_of(struct cow_session* cs) {
  return cs->other_info->backing_file;
}

int ioctl_get_real_device_path(struct get_string* gs) {
  return get_session_text(gs, device_path_of);
}

int ioctl_get_backing_file(struct get_string* gs) {
  return get_session_text(gs, backing_file_of);
}

// The text and zeros over the first SESSION_ERROR_MSG_LEN bytes; "NO ERROR" and zeros over the
// whole field when no session has the id.
int ioctl_get_session_error(struct get_string* gs) {
  down(&session_list_lock);
  struct cow_session* cs = get_cow_session_by_id(gs->id);
  if (cs) {
    memset(gs->string, 0, SESSION_ERROR_MSG_LEN);
    unsigned long flags;
    spin_lock_irqsave(&cs->error_lock, flags);
    strscpy(gs->string, cs->errorMsg, SESSION_ERROR_MSG_LEN);
    spin_unlock_irqrestore(&cs->error_lock, flags);
  } else {
    static const char no_error[] = "NO ERROR";
    memset(gs->string, 0, sizeof(gs->string));
    memcpy(gs->string, no_error, sizeof(no_error));
  }
  up(&session_list_lock);
  return 0;
}

int ioctl_set_session_file(struct set_cow_file* /*scf*/) {
  return 1;
}

// The record goes back whatever the worker found. May sleep.
static int handle_get_string(unsigned long arg, int (*worker)(struct get_string*)) {
  struct get_string* gs = static_cast<struct get_string*>(kmalloc(sizeof(*gs), GFP_KERNEL));
  if (!gs) {
    pr_err("%s: ERROR: Could not allocate string.\n", DRIVER_NAME);
    return -1;
  }
  memset(gs, 0, sizeof(*gs));
  if (copy_from_user(gs, (const void __user*)arg, sizeof(*gs))) {
    pr_err("%s: ERROR: Could not copy string request from user space.\n", DRIVER_NAME);
    kfree(gs);
    return -1;
  }
  int ret = worker(gs) ? -1 : 0;
  if (copy_to_user((void __user*)arg, gs, sizeof(*gs))) {
    pr_err("%s: ERROR: Could not copy string erquest to user space.\n", DRIVER_NAME);
    ret = -1;
  }
  kfree(gs);
  return ret;
}

int handle_ioctlGetDevPath(unsigned long arg) {
  return handle_get_string(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg) {
  return handle_get_string(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg) {
  return handle_get_string(arg, ioctl_get_session_error);
}

// Nothing written back when no session is on the device. May sleep.
int handle_ioctlGetVSKDev(unsigned long arg) {
  struct snap_shot_request* ssr = read_snap_shot_request(arg);
  if (!ssr) return -1;
  int ret = 0;
  if (ioctl_get_vsk_device(ssr)) {
    ret = -1;
  } else if (copy_to_user((void __user*)arg, ssr, sizeof(*ssr))) {
    pr_err("%s: ERROR: Could not copy snapshot request to user space.\n", DRIVER_NAME);
    ret = -1;
  }
  kfree(ssr);
  return ret;
}

// No session changes: the record is read and dropped. May sleep.
int handle_SetCowFile(unsigned long arg) {
  struct set_cow_file* scf = static_cast<struct set_cow_file*>(kmalloc(sizeof(*scf), GFP_KERNEL));
  if (!scf) {
    pr_err("%s: ERROR: Could not allocate set file request.\n", DRIVER_NAME);
    return 1;
  }
  memset(scf, 0, sizeof(*scf));
  if (copy_from_user(scf, (const void __user*)arg, sizeof(*scf)))
    pr_err("%s: ERROR: Could not copy set file requset from user space.\n", DRIVER_NAME);
  kfree(scf);
  return 1;
}

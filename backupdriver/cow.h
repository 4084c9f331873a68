#pragma once
// The control device, its command dispatcher, and module load and unload; the global locks and
// state every other unit of the module shares.
#include <linux/atomic.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/wait.h>

struct bio;
struct ct_session;
struct change_recrod_request;
struct change_recrod_request_v2;
struct change_record_usr;
struct change_record_usr_v2;
struct vm_area_struct;
struct poll_table_struct;

// One queued change: a write that reached a tracked range. Filled in before it is queued.
struct change_record {
  u64 major;         // set before queueing, never changed
  u64 minor;         // set before queueing, never changed
  u64 start_sector;  // set before queueing, never changed
  u64 num_sectors;   // set before queueing, never changed
  // Set before queueing; not a counted reference. Followed only under record_list_lock while
  // ct_sessions_freed is 0: unload frees the sessions before it drops their records.
  struct ct_session* cts;
  struct list_head list;  // under record_list_lock: in record_list
};

// Sleeping locks, each a semaphore of count 1. Order: workLock, then session_list_lock;
// session_work_lock is taken alone.
extern struct semaphore workLock;
extern struct semaphore session_list_lock;
extern struct semaphore session_work_lock;

extern atomic_t shutdown_requested;  // set by unload, never cleared
extern atomic_t users;               // open descriptors of the control device
extern int session_count;            // running snapshot sessions
// Set, under record_list_lock, by an unload that goes on to free the change-tracking sessions;
// never cleared. Deliveries and the last close stop following a record's cts once it is set.
extern int ct_sessions_freed;

// Change records come from here; null when it could not be created.
extern struct kmem_cache* record_cache;
extern struct list_head record_list;
extern spinlock_t record_list_lock;  // taken with interrupts saved
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;

extern spinlock_t cow_thread_lock;  // the table of worker processes

// Module load: 0, or -1 after logging what failed.
int vsk_init(void);
// The unload sequence, shared by the Unload command and module exit: 0 when everything was
// stopped, 1 when a session could not be. Safe to run twice. May sleep.
int vsk_unload(void);
void vsk_exit(void);

// Control device file operations.
int cow_open(struct inode* inode, struct file* file);
int cow_release(struct inode* inode, struct file* file);
ssize_t cow_read(struct file* file, char __user* buf, size_t count, loff_t* ppos);
ssize_t cow_write(struct file* file, const char __user* buf, size_t count, loff_t* ppos);
__poll_t cow_poll(struct file* file, struct poll_table_struct* wait);
int cow_mmap(struct file* file, struct vm_area_struct* vma);
long cow_ioctl_unlocked(struct file* file, unsigned int code, unsigned long arg);
// Matches the whole code against the command table; takes no lock. May sleep.
int cow_ioctl(struct inode* inode, struct file* file, unsigned int code, unsigned long arg);

// Command handlers.
int handle_ioctlStartVSK(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);

// Change records.

// Queues one record of the write `bio` for `cts` (nothing when `cts` is null or in error); `virt`
// is 1 for a write to a snapshot device, 0 for an origin write. Never sleeps: called from request
// functions.
void record_change(struct ct_session* cts, struct bio* bio, int virt);
// One record from record_cache, or null. Never sleeps.
struct change_record* alloc_change_record(void);
void put_change_record(struct change_record* rc);
// One object from `cache`, or `size` bytes from kmalloc when `cache` is null; each tried twice
// with GFP_ATOMIC. Null when both tries failed.
void* alloc_common(struct kmem_cache* cache, size_t size);
void free_common(struct kmem_cache* cache, void* ptr);

// Deliveries: wait until the request's size is queued or a release, then move up to size records
// from the head of the queue into `cru`, and fill tracking and inqueue. Return the number moved.
// May sleep.
int ioctl_get_changed_records(struct change_recrod_request* crr, struct change_record_usr* cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2* crr,
                                 struct change_record_usr_v2* cru);
// The commands: the number of records delivered, or -1. May sleep.
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);

// Last close of the control device: drops every queued record, marks its range as having missed
// writes (unless unload has begun), and releases the waiting deliveries.
void safe_flush_changed_records(void);
// Unload: releases the waiting deliveries and drops every queued record without following their
// ct_session pointers (those sessions are already freed).
void shutdown_flush_changed_recores(void);

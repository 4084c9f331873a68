#pragma once
// Snapshot block devices: the table of replicas, one per started session, each shown as the disk
// vsk<N> (minor N of block major 121, registered as "clone" while a replica exists); who may open
// them, the per-task open counts, and their shutdown before the session stops.
#include <linux/atomic.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <linux/types.h>

struct cow_session;

#define CLONE_MAJOR 121
#define CLONE_NAME "clone"
// Slots of the table; ids run from 1 to MAX_CLONES - 1, slot 0 is never used.
#define MAX_CLONES 256

struct blkdev_replica {
  pid_t owner;              // the task that created it: it and its descendants may open it
  struct gendisk* disk;     // null once shut down
  struct request_queue* q;  // null once shut down
  struct hd_struct p;       // zero-filled, not read
  struct cow_session* cs;   // not a counted reference
  kernel_dev_t dev;         // of the origin device: the key of the device-users list
  struct mutex open_mutex;  // orders open accounting against shutdown
  atomic_t sd;              // shutdown requests made
  atomic_t users;           // opens held by tasks other than the agent's
  atomic_t users_bkp;       // opens held by the agent's tasks (name begins with "bkp")
  struct block_device* bdev;  // counted reference to the origin device
  sector_t nr_sects;          // size of the device: the origin's size at creation
  struct queue_limits limits;  // zero-filled, not read
};

// Slots are written under the write side of rw_mutex and read by the request path without it.
extern struct blkdev_replica* replicas[MAX_CLONES];
extern atomic_t clone_count;
// Writers: creation and destruction. Readers: open and close, each from its look-up until it
// has counted, and get_clone_queue. Taken before a replica's open_mutex.
extern struct rw_semaphore rw_mutex;
extern const struct block_device_operations clone_bd_op;

// A new snapshot device for session cs on the origin `dev`, with `mrf` as its request function:
// the id (1 to 255), -12 when no replica can be made, -1 on the other failures. Every failure
// leaves the table, the count, the major's registration and the origin's references as they
// were. May sleep.
int blkdev_clone(kernel_dev_t dev, struct cow_session* cs, make_request_fn* mrf);
// Destroys the replica, if any. Always 0. May sleep.
int blkdev_unclone(int clone_id);
// The lowest free id, or 256 when all are taken. Takes no lock, reserves nothing.
int next_replica(void);
// The record, or null for a free slot or an id outside 1 to 255. Takes no lock.
struct blkdev_replica* get_blkdev_replica(int clone_id);
// The replica's queue, or null. Takes the read side of rw_mutex. May sleep.
struct request_queue* get_clone_queue(int clone_id);
int clone_ioctl(struct block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

// Internal steps of creation and destruction, exposed for tests.

// Registers the major and clears the table: 0, or 1 when the major could not be had.
int clone_init(void);
// Unregisters the major when no replica is left.
void clone_exit(void);
// Takes the lowest free slot for a new record with its disk and queue: the id, or -12. Caller
// holds the write side of rw_mutex. May sleep.
int new_replica(kernel_dev_t dev, struct cow_session* cs);
// Sets up the queue and disk of the slot and adds the disk: 0, nonzero when the slot is empty.
// Caller holds the write side of rw_mutex. May sleep.
int init_replica(int clone_id, make_request_fn* mrf);
// Caller holds the write side of rw_mutex. May sleep.
void destroy_replica(int clone_id);

// Opens and closes.

// One entry of the device-users list: the opens one task holds on the device of one origin.
struct device_users {
  kernel_dev_t dev;  // the origin device (the replica's dev)
  pid_t pid;
  char comm[256];  // the task's name at its first open
  u64 count;       // at least 1 while listed
  struct device_users* next;
};

// Newest first. Guarded by device_users_lock, taken with interrupts saved.
extern struct device_users* device_users_head;
extern atomic_t device_users_count;
extern spinlock_t device_users_lock;

// The open operation: 0 when admitted and counted, -19 with no replica, -512 when the disk is
// not the replica's (the block layer looks it up again), -1 when the disk's private pointer is
// not the replica or the opener is neither the owner nor a descendant of it, -4 when a signal
// ended the wait for open_mutex. Holds the read side of rw_mutex throughout. May sleep.
int clone_open_blkdev(struct block_device* blkdev, fmode_t fmt);
// The release operation. Uncounts the open in the class it was counted in, under the read side
// of rw_mutex. May sleep.
void clone_close_blkdev_void(struct gendisk* disk, fmode_t fmnt);
void clone_close_blkdev(struct gendisk* disk, fmode_t fmnt);
// The replica, or null for a number that is not a live slot of major 121. Takes rw_mutex for
// reading. May sleep.
struct blkdev_replica* find_clone(kernel_dev_t dev);
// Counts an admitted open under open_mutex: 0, or the error of the interrupted wait.
int qv_open_blkdev(struct blkdev_replica* clone);
void qv_close_blkdev(struct blkdev_replica* clone);

// Count and uncount one open of the current task on the origin `dev`. May sleep.
void inc_device_users(kernel_dev_t dev);
void dec_device_users(kernel_dev_t dev);
// Logs every entry of the list, of every device, oldest first. May sleep.
void kprint_device_users(kernel_dev_t dev);
// Empties the list and its count. Never sleeps.
void free_device_users(void);

// Removes the disk and queue of the replica unless tasks other than the agent's hold it open:
// 0 when shut down or nothing to shut down, -16 when refused. May sleep.
int blkdev_shutdown(int clone_id);

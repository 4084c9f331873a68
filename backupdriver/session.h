#pragma once
// Snapshot sessions: the session record and its companions, the registry of started sessions,
// matching a request to the sessions that cover it, and user counting. Change-tracking
// sessions: one per tracked origin range, outliving the snapshot sessions on it until unload.
#include <linux/atomic.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/genhd.h>
#include <linux/list.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/time64.h>
#include <linux/types.h>
#include <linux/wait.h>

struct sp_bitmap;
struct extent_map;
struct saved_mrf;

// One worker per session.
#define NUM_IO_THREADS 1
// Bytes of a session's errorMsg, terminator included.
#define SESSION_ERROR_MSG_LEN 256
#define DEVICE_NAME_LEN 256
#define DEVICE_PATH_LEN 4096

// The session's worker queue. Made with the session; its fields are guarded as noted.
struct io_thread {
  wait_queue_head_t io_wait;     // the worker sleeps here while idle
  wait_queue_head_t queue_wait;  // woken when the worker takes a request and few remain
  atomic_t started;              // atomic: workers that took this queue, 0 or 1
  sector_t thread_pos;           // set at creation, never used
  spinlock_t bio_list_lock;      // unused: the queue is guarded by io_threads_lock
  atomic_t bio_list_count;       // atomic; changed under io_threads_lock with bio_list
  struct bio_list bio_list;      // under io_threads_lock: FIFO through bi_next
  // Set under io_threads_lock by the worker's last look at an empty queue (or by stop when
  // no worker serves it): nobody takes requests any more, so submit fails them instead.
  int closed;
};

struct io_thread_info {
  struct io_thread* io_threads[NUM_IO_THREADS];  // set at creation, never changed
  atomic_t io_threads_started;       // atomic: workers that entered; only the first serves
  atomic_t io_threads_stop;          // atomic: nonzero once stop has begun
  spinlock_t io_threads_lock;        // interrupt-safe: guards registration and the queue
  struct completion io_thread_done;  // completed once by each worker that entered
};

// Written by start under workLock, before the session is registered; read-only after.
struct snap_info {
  u64 sec_get_freez;
  u64 nsec_get_freez;
  u64 sec_froze;
  u64 nsec_froze;
  u64 snap_time;  // wall-clock seconds just after the freeze
};

// Set at creation, never changed.
struct other_info {
  char device_name[DEVICE_NAME_LEN];
  char device_path[DEVICE_PATH_LEN];
  char backing_file[DEVICE_PATH_LEN];
  char backing_device[DEVICE_PATH_LEN];
};

// A snapshot session. Creation fills it before anyone else can reach it; "set at creation" fields
// never change after that, so any holder of a user may read them without a lock.
struct cow_session {
  u32 dev;                      // set at creation, never changed: MKDEV(major, minor) requested
  int major;                    // set at creation, never changed
  int first_minor;              // set at creation, never changed: of the disk holding the origin
  struct hd_struct part;        // set at creation, never changed: copy of the origin's extent
  unsigned int hw_sector_size;  // set at creation, never changed
  int clone_id;                 // set by start under workLock; 0 until then
  int mode;                     // set at creation, never changed
  struct io_thread_info* thread_info;  // set at creation, never changed
  struct snap_info* snap_info;         // set at creation, never changed
  struct other_info* other_info;       // set at creation, never changed
  int set_mrf;                         // under workLock: 1 while the session holds its own mapping
  struct block_device* bdev;           // set at creation, never changed: counted reference
  struct ct_session* cts;              // set at creation under workLock; not owned
  struct saved_mrf* smrf;              // set at creation, never changed: counted reference
  u64 bfree;                           // set at creation, never changed
  atomic_t sd;                         // atomic, only increases: shut down
  atomic_t close_files;                // atomic: tells the worker to stop waiting for work
  atomic_t error;                      // atomic, only increases: invalidated
  spinlock_t users_lock;               // interrupt-safe: users are dropped from completions
  u64 cs_users;                        // under users_lock
  char* errorMsg;                      // set at creation; written once, by the call that set error
  spinlock_t error_lock;               // interrupt-safe: the text's write and its readers' copies
  unsigned int chunk_len;              // set at creation, never changed
  unsigned int blk_size;               // set at creation, never changed
  struct sp_bitmap* copying;           // set at creation, never changed; bits under its own lock
  struct sp_bitmap* cowed;             // set at creation, never changed; bits under its own lock
  struct sp_bitmap* reading;           // set at creation, never changed; bits under its own lock
  struct semaphore em_lock;            // initialised at creation; nothing takes it
  struct extent_map* em;               // set at creation, never changed; tree under its own lock
  struct list_head list;               // under workLock and session_list_lock: in session_list_head
};

// An entry of a caller's temporary list; carries one user of its session. The list is the
// caller's own: no lock.
struct session_node {
  struct cow_session* cs;  // set when made, never changed
  struct list_head list;   // in the caller's list
};

// A change-tracking session. Filled in before it is linked, so the walks of ct_list_head may read
// the "set at creation" fields without more.
struct ct_session {
  u32 dev;                 // set at creation, never changed: as the agent named it
  int major;               // set at creation, never changed
  int first_minor;         // set at creation, never changed
  u64 start_sect;          // set at creation, never changed: counted from the start of the disk
  u64 nr_sects;            // set at creation, never changed
  atomic_t missed_write;   // atomic: 1 when changes of the range may have been lost
  atomic_t started;        // atomic, set once under workLock and session_list_lock
  atomic_t reset;          // atomic: 0 at creation, never set
  atomic_t mapped;         // atomic, changed under workLock: 1 while holding its own mapping
  struct saved_mrf* smrf;  // under workLock (rebound by a later creation): counted reference
  struct list_head list;   // under workLock and session_list_lock: in ct_list_head
};

// Started snapshot sessions in start order. Changed with workLock and session_list_lock held;
// walked holding either.
extern struct list_head session_list_head;
// Started change-tracking sessions in order of first start. Appended with workLock and
// session_list_lock held, unlinked only at unload (workLock, then session_list_lock).
extern struct list_head ct_list_head;
// Running snapshot sessions (defined with the other module globals).
extern int session_count;

// A zero-filled session, or null. May sleep.
struct cow_session* alloc_cow_session(void);
// Releases a session out of the registry with no users; accepts a half-built one. A
// change-tracking session that no start ever linked goes with it. Caller holds workLock.
// May sleep.
void put_cow_session(struct cow_session* cs);
// 1: the worker queue is in io_threads[0]; 0 after logging. May sleep.
int new_io_threads(struct io_thread** io_threads);
void free_io_threads(struct io_thread** io_threads);

struct snap_shot_request;

// Creation, start and stop. Caller holds workLock.
//
// A complete, unstarted session for the request's origin, which must have a mounted file
// system; null after logging (nothing it made survives). May sleep.
struct cow_session* new_cow_session(struct snap_shot_request* ssr);
// Freezes the origin, intercepts it, registers the session and starts its change tracking,
// thaws, and gives it its snapshot device: 0, or 1 after logging (the caller then stops and
// releases it). May sleep.
int start_cow_session(struct cow_session* cs);
// Takes the snapshot device and the mapping away, tells the worker to leave and waits until no
// user is left: 0, or 1 when the original request function could not be put back. Leaves the
// session in the registry. May sleep.
int stop_cow_session(struct cow_session* cs);

// Caller holds workLock or session_list_lock.
struct cow_session* get_cow_session_by_id(int id);
// Appends a node (one user each) for every valid session covering the request's start sector,
// in registry order; returns how many. Caller holds session_list_lock. Never issues I/O.
u64 get_cow_sessions(struct bio* bio, struct list_head* list);
// Drops every node's user and frees the nodes. Never sleeps.
void put_cow_sessions(struct list_head* list);
// A node holding one user of cs, or null (no user added). Never issues I/O.
struct session_node* get_session_node(struct cow_session* cs);

// Users, under users_lock with interrupts disabled. Safe from completion context.
void inc_users(struct cow_session* cs);
void dec_users(struct cow_session* cs);
u64 get_users(struct cow_session* cs);

int is_error(struct cow_session* cs);
int is_shutdown(struct cow_session* cs);
int is_valid_session(struct cow_session* cs);
// Puts the session in error with the text (first text wins). Never sleeps.
void invalidate_session(struct cow_session* cs, const char* errorMsg);
void set_close_files(struct cow_session* cs);
int close_files(struct cow_session* cs);

// 1 when the calling task's name begins with "bkp".
int is_bkp_process(void);
// timeDiff = end - start.
void calcTimeDiff(struct timespec64* start, struct timespec64* end, struct timespec64* timeDiff);
// The device's freeze mutex. May sleep.
void lock_bdev(struct block_device* bdev);
void unlock_bdev(struct block_device* bdev);

// Change-tracking sessions.

// A zero-filled one, or null. May sleep.
struct ct_session* alloc_cts_session(void);
void populate_cts_cs(struct cow_session* cs, struct ct_session* cts);
// The listed session of cs's range, or null. Caller holds workLock.
struct ct_session* get_cts_session_cs(struct cow_session* cs);
// The listed session the request's start sector falls in; null also when that one is in
// error. Caller holds session_list_lock.
struct ct_session* get_cts_session_bio(struct bio* bio);
// Caller holds workLock and session_list_lock.
void start_cts(struct ct_session* cts);
// Both accept null. Never sleep.
void cts_set_error(struct ct_session* cts);
void cts_clear_error(struct ct_session* cts);
// These two take session_list_lock, so unload cannot free an entry under them: the caller
// must not hold it. May sleep.
int any_cts_has_error(void);
void error_all_cts(void);
// Marks the range of every registered snapshot session as having missed writes, silently. Takes
// session_list_lock: the caller must not hold it. May sleep.
void clear_all_cts(void);
// Unlinks every listed session, gives up its mapping and reference, frees it. Called by
// unload with workLock held, after every snapshot session has stopped. 0, or 1 when a disk
// could not be given its request function back: its sessions stay listed and mapped, as the
// disk still calls cow_request. May sleep.
int stop_all_cts(void);

// The steps snapshot sessions take on their change tracking.
//
// At the end of creation, when cs->mode has CHANGE_TRACKING: finds the range's session (rebinding
// it to cs->smrf when it holds a stale record) or makes an unlinked one, and sets cs->cts.
// 0, or 1 after logging when none could be allocated (cs->cts stays null). Caller holds
// workLock. May sleep.
int attach_cts_session(struct cow_session* cs);
// At start, right after cs joined the registry: the change-tracking session takes its own
// mapping (once), its error is cleared and it is started. Nothing when cs->cts is null.
// Caller holds workLock and session_list_lock.
void start_session_cts(struct cow_session* cs);

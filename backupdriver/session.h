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

// The session's worker queue.
struct io_thread {
  wait_queue_head_t io_wait;     // the worker sleeps here while idle
  wait_queue_head_t queue_wait;  // woken when the worker takes a request and few remain
  atomic_t started;              // workers that took this queue: 0 or 1
  sector_t thread_pos;
  spinlock_t bio_list_lock;  // unused: the queue is guarded by io_threads_lock
  atomic_t bio_list_count;
  struct bio_list bio_list;  // FIFO through bi_next
  // Set under io_threads_lock by the worker's last look at an empty queue: nobody takes
  // requests any more, so submit fails them instead of queueing.
  int closed;
};

struct io_thread_info {
  struct io_thread* io_threads[NUM_IO_THREADS];
  atomic_t io_threads_started;  // workers that entered; only the first serves
  atomic_t io_threads_stop;     // nonzero once stop has begun
  spinlock_t io_threads_lock;   // interrupt-safe: guards registration and the queue
  struct completion io_thread_done;
};

struct snap_info {
  u64 sec_get_freez;
  u64 nsec_get_freez;
  u64 sec_froze;
  u64 nsec_froze;
  u64 snap_time;  // wall-clock seconds just after the freeze
};

struct other_info {
  char device_name[DEVICE_NAME_LEN];
  char device_path[DEVICE_PATH_LEN];
  char backing_file[DEVICE_PATH_LEN];
  char backing_device[DEVICE_PATH_LEN];
};

struct cow_session {
  u32 dev;  // as requested: major << 20 | minor
  int major;
  int first_minor;        // of the disk holding the origin
  struct hd_struct part;  // copy: start_sect and nr_sects of the origin on its disk
  unsigned int hw_sector_size;
  int clone_id;  // snapshot device number, 0 until started
  int mode;
  struct io_thread_info* thread_info;
  struct snap_info* snap_info;
  struct other_info* other_info;
  int set_mrf;  // 1 while the session holds its own mapping of the origin's request function
  struct block_device* bdev;  // counted reference
  struct ct_session* cts;     // not owned: outlives the session (unless never started)
  struct saved_mrf* smrf;     // counted reference
  u64 bfree;
  atomic_t sd;            // shut down
  atomic_t close_files;   // tells the worker to stop waiting for work
  atomic_t error;         // invalidated
  spinlock_t users_lock;  // interrupt-safe: users are dropped from completions
  u64 cs_users;
  char* errorMsg;  // SESSION_ERROR_MSG_LEN bytes
  unsigned int chunk_len;
  unsigned int blk_size;
  struct sp_bitmap* copying;
  struct sp_bitmap* cowed;
  struct sp_bitmap* reading;
  struct semaphore em_lock;
  struct extent_map* em;
  struct list_head list;  // in session_list_head
};

// An entry of a caller's temporary list; carries one user of its session.
struct session_node {
  struct cow_session* cs;
  struct list_head list;
};

struct ct_session {
  u32 dev;  // as the agent named it: major << 20 | minor
  int major;
  int first_minor;
  u64 start_sect;  // of the range, counted from the start of the disk
  u64 nr_sects;
  atomic_t missed_write;  // 1: changes of the range may have been lost
  atomic_t started;
  atomic_t reset;
  atomic_t mapped;         // 1 while holding our own mapping on smrf
  struct saved_mrf* smrf;  // counted reference
  struct list_head list;   // in ct_list_head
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
// Marks the range of every registered snapshot session as having missed writes, silently.
void clear_all_cts(void);
// Unlinks every listed session, gives up its mapping and reference, frees it. Called by
// unload with workLock held, after every snapshot session has stopped. May sleep.
void stop_all_cts(void);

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

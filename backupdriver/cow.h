#pragma once
// The control device, its command dispatcher, and module load and unload; the global locks and
// state every other unit of the module shares.
#include <linux/atomic.h>
#include <linux/blk_types.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/wait.h>

struct bio;
struct page;
struct gendisk;
struct request_queue;
struct cow_session;
struct io_thread;
struct ct_session;
struct change_recrod_request;
struct change_recrod_request_v2;
struct change_record_usr;
struct change_record_usr_v2;
struct vm_area_struct;
struct poll_table_struct;
struct snap_shot_request;
struct session_list;
struct get_string;
struct set_cow_file;
struct cow_session;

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

// Command handlers. Each returns what the caller of the ioctl sees. May sleep.
int handle_ioctlStartVSK(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);
int handle_ioctlStartVSK2(unsigned long arg);
int handle_ioctlStopVSK(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlGetVSKList(unsigned long arg);
int handle_ioctlGetVSKList2(unsigned long arg);
int handle_ioctlGetVSKListCount(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);
int handle_ioctlGetVSKDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_SetCowFile(unsigned long arg);

// A zero-filled kernel copy of the caller's snap_shot_request (kfree it), or null after logging.
// May sleep.
struct snap_shot_request* read_snap_shot_request(unsigned long arg);

// Session control. Takes workLock (interruptibly): the started session, or null after logging
// (the request then carries id -2 when its backing file is in use). Fills the reply fields.
struct cow_session* ioctl_start_vsk_session(struct snap_shot_request* ssr);
// Takes the snapshot device down, then stops, unregisters and releases the session: 0, also
// when no session has the id; 1 when the device stays in use or the wait for workLock was
// interrupted. Copies the session's backing-file name into the request. May sleep.
int ioctl_stop_vsk_session(struct snap_shot_request* ssr);
// Up to five attempts one second apart to take the snapshot device (major, minor) down: 0, or
// 1 while a process other than the agent's holds it open. May sleep.
int bdev_stop_wait_flush(int major, int minor);
// Stops every registered session in registry order: 0, or 1 at the first whose snapshot device
// stays in use (it and the ones after it keep running). Caller holds workLock. May sleep.
int stop_all_vsk_sessions(void);

// Session lists and diagnostics. Caller holds session_list_lock.
int ioctl_get_session_list(struct session_list* sl, int size);
// Takes session_list_lock.
int ioctl_list_locks(void);

// Session information. Each takes session_list_lock for its look-up: 0 when found, 255 when no
// session matches (ioctl_get_session_error always 0).
int ioctl_get_vsk_device(struct snap_shot_request* ssr);
int ioctl_get_real_device_path(struct get_string* gs);
int ioctl_get_backing_file(struct get_string* gs);
int ioctl_get_session_error(struct get_string* gs);
int ioctl_set_session_file(struct set_cow_file* scf);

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

// Worker threads. A registered thread's own I/O is backing-file I/O: the origin write path
// passes it straight on (cow_threads.cpp).
struct cow_pid_tracker {
  pid_t pid;  // the thread's own id (task pid), not its thread group's
  struct list_head list;
};
// Registered worker threads, each at most once. Guarded by cow_thread_lock.
extern struct list_head cow_pids_list;

// 0: the calling thread is registered (also when it already was); 1: no entry could be had.
// May sleep.
int add_cow_thread(void);
// Removes every entry of the calling thread. May sleep.
void remove_cow_thread(void);
// 1 when the calling thread is registered. Never sleeps.
int is_cow_thread(void);
// 1 when `bio` is backing-file I/O: exactly when a registered worker issues it; neither the
// session list nor the request is examined. Never sleeps.
int is_cow_file_for_any_session(struct list_head* list, struct bio* bio);

// The I/O worker (cow_worker.cpp) and block processing (cow_blocks.cpp). Everything below but
// submit runs in the session's worker thread, in the agent's process, and may sleep.
struct cow_session;
struct io_thread;
struct extent_map;
struct user_buffer;
struct qv_thread_info;
struct bio_vec;

// Appends `bio` to the worker queue `iot` of `cs` and wakes the worker; once the worker has
// left, completes it at once with an I/O error instead (it may be gone when this returns).
// Never sleeps; callable from completion context.
void submit(struct cow_session* cs, struct io_thread* iot, struct bio* bio);
// The RunIOThread command: the calling agent thread serves the session's queue until the
// session stops or fails. 0 when it leaves, 1 when the record cannot be read.
int handel_RunIOThread(unsigned long arg);
void runIOThread(struct qv_thread_info ti);
// Names the calling thread "vsk_io/<id>/<thread_id>", raises its priority and makes the whole
// process ignore signals, so the worker is never stopped or frozen.
void adjust_thread_properites(int id, int thread_id);

// Performs `bio` on the backing file and completes it, with an I/O error (the session then
// invalidated) when any piece fails. `pos` is the worker's next free extent slot, `em` its
// chunk-to-slot map.
void processBIO(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                struct bio* bio);
// One piece within a page starting at `sector`: bytes done. -1 comes back as 4294967295.
unsigned int processBVEC(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                         struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                         int rw, sector_t sector, struct bio_vec* bvec);
// A piece that is exactly one aligned block: blk_size, or 0.
unsigned int processBlocks(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                           struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                           int rw, sector_t sector, struct bio_vec* bvec);
// Block `blk`: the piece's length, 0 or -1.
unsigned int processBlock(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                          struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                          int rw, u64 blk, struct bio_vec* bvec);
// The piece sector by sector, each placed on its own: bytes done, or -1.
unsigned int processSectors(struct cow_session* cs, u64* pos, struct user_buffer* ubread,
                            struct user_buffer* ubwrite, struct extent_map* em, struct file* file,
                            int rw, sector_t sector, struct bio_vec* bvec);
// Writes go through the write buffer; reads too when it holds them wholly.
struct user_buffer* pickUB(struct cow_session* cs, int rw, loff_t file_pos, unsigned int len,
                           struct user_buffer* ubread, struct user_buffer* ubwrite);
// Makes `count` blocks of `size` bytes at `pos` read as zeros: by fallocate where the file
// offers it, else by writes of zero pages through `ub`. 1 done, 0 failed.
int zeroBlocks(struct file* file, struct user_buffer* ub, loff_t pos, unsigned int size,
               unsigned int count);

// The copy-on-write engine: origin writes wait, by resubmission, until every block they
// overwrite is safe for every session covering it.

// Travels with a copy's read as its bi_private.
struct cow_block_info {
  struct cow_session* cs;  // one user held from cow_block to the end of the read's completion
  struct page* page;
  u64 blk;  // block number within the session
  int tid;  // worker queue, calc_thread_id
};

// The origin disk's request function while any session or change tracking holds the disk.
blk_qc_t cow_request(struct request_queue* q, struct bio* bio);
// Writes queued by the calling thread and not yet dispatched: those submitted by the running
// request function and those waiting behind it. 0 outside a submission.
int current_outstanding_writes(void);

// Starts the copy of block `blk` of cs from `disk`: 1 when its read was submitted, 0 after
// logging (nothing held then; the block's copying bit stays set). May sleep for memory.
int cow_block(struct cow_session* cs, u64 blk, struct gendisk* disk, make_request_fn* savedMRF);
// Completions. Called from completion context, never sleep.
void copy_block_endIO(struct bio* bio);
void write_block_endIO(struct bio* bio);
void forward_endIO(struct bio* bio);
int calc_thread_id(struct cow_session* cs, u64 blk);
// Never recurse into I/O; each tried twice. May sleep for memory.
struct bio* alloc_bio(unsigned int max_pages);
struct page* alloc_one_page(void);
void bio_endIO(struct bio* bio, blk_status_t status);

// The snapshot device's request path.

// Travels with a snapshot read sent to the origin, in place of its bi_private.
struct forward_info {
  struct cow_session* cs;  // one user held until forward_endIO
  u64 blk;                 // its reading bit is set
  bio_end_io_t* end_io;    // the request's own, put back at completion
  void* private_;          // the request's own bi_private
};

// The request function of every snapshot device. May sleep.
blk_qc_t virt_request(struct request_queue* q, struct bio* bio);
// Called with a request that lies within one block.
blk_qc_t _virt_request(struct cow_session* cs, struct gendisk* target_disk, struct bio* bio);
blk_qc_t _virt_request_read(struct cow_session* cs, struct gendisk* target_disk, struct bio* bio);
blk_qc_t _virt_request_write(struct cow_session* cs, struct gendisk* target_disk, struct bio* bio);
// Caller does not hold session_list_lock.
blk_qc_t _virt_request_submit(struct cow_session* cs, u64 blk, struct bio* bio);
blk_qc_t _virt_request_forward(struct cow_session* cs, struct gendisk* target_disk, u64 blk,
                               struct bio* bio);

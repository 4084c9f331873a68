#pragma once
// Saved request functions: the original request function of every intercepted disk, kept in a
// table keyed by the disk's numbers, and the swap of the disk queue's request function.
//
// One record per disk (major, first minor); all partitions of a disk share it, since the queue
// belongs to the disk. Holders count references (`count`) and active mappings (`mapped`); the
// queue keeps our function while any mapping is left.
#include <linux/atomic.h>
#include <linux/blkdev.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/types.h>

#define MRF_HASH_BITS 12
#define MRF_HASH_SIZE (1 << MRF_HASH_BITS)

struct saved_mrf {
  atomic_t users;   // callers using the saved function; never freed while positive
  atomic_t mapped;  // active mappings
  atomic_t count;   // references
  int major;
  int minor;              // the disk's first minor
  make_request_fn* mrf;   // the disk's original request function
  make_request_fn* omrf;  // what we put into the queue
  struct list_head list;  // link in its bucket of mrf_hash
};

// The bucket array, MRF_HASH_SIZE list heads; null before init_mrf_hash and after
// free_mrf_hash. It holds the mapped records only.
extern struct list_head* mrf_hash;
// Guards every bucket list. Leaf lock: never held with a queue's lock.
extern spinlock_t mrf_mapping_lock;

// 1 when the table was created, 0 when its allocation failed. May sleep.
int init_mrf_hash(void);
// Frees the bucket array, not the records. Safe to call twice.
void free_mrf_hash(void);

// The disk's record from the table, or null. Takes no reference.
struct saved_mrf* find_smrf(struct gendisk* disk);
// The disk's record with one more reference: the mapped one, or a new private one. Null when
// a new one cannot be allocated. May sleep.
struct saved_mrf* get_smrf(struct gendisk* disk);
void grab_smrf(struct saved_mrf* smrf);
// Drops a reference; the last one frees the record unless it is still in use, mapped, or
// still linked in the table. Callers serialise the last release (workLock).
void put_smrf(struct saved_mrf* smrf);
void inc_mapped(struct saved_mrf* smrf);

// Puts newMRF into the queue of bdev's disk (the whole disk for a partition) and saves the
// function it replaces; the record is in the table before newMRF is in the queue. 0 when the
// mapping holds, 1 when refused. Caller holds workLock.
int set_mrf(struct saved_mrf* smrf, struct block_device* bdev, make_request_fn* newMRF);
// Drops one mapping; the last one gives the queue its original function back (the queue frozen
// meanwhile, so no call of the replacement is left running), flushes the disk and takes the
// record out of the table. 0, or 1 when the device has no disk or queue. Caller holds workLock
// and no lock the disk's request functions wait for (session_list_lock), and runs in none of
// them. May sleep.
int unset_mrf(struct saved_mrf* smrf);
// Writes back the whole disk of bdev and each of its partitions, in minor order. May sleep.
void bdev_flush_all(struct block_device* bdev);

// The disk's original request function, or null. Called on every request: no allocation, no
// sleeping.
make_request_fn* get_mrf_fn(struct gendisk* disk);

#pragma once
// Snapshot block devices: the table of replicas, one per snapshot device vsk<N>.
#include <linux/atomic.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/mutex.h>
#include <linux/types.h>

struct cow_session;

struct blkdev_replica {
  pid_t owner;  // the task that created it
  struct gendisk* disk;
  struct request_queue* q;
  struct hd_struct p;
  struct cow_session* cs;  // not counted
  kernel_dev_t dev;        // the origin's device number
  struct mutex open_mutex;
  atomic_t sd;
  atomic_t users;
  atomic_t users_bkp;
  struct block_device* bdev;  // counted reference to the origin
  sector_t nr_sects;
  struct queue_limits limits;
};

// The record of snapshot device `clone_id`, or null. Takes no lock: called from the request
// path, which runs only while the device's queue is alive.
struct blkdev_replica* get_blkdev_replica(int clone_id);

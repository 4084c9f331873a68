#pragma once
// Shared inside the block layer only.
#include <host/sync.h>
#include <functional>
#include <set>

#include <linux/blkdev.h>
#include <linux/kdev_t.h>

namespace sim {

struct QueueState {
  host::Mutex m;
  host::CondVar idle;
  host::CondVar thawed;
  int calls = 0;         // callers between queue_enter and queue_exit
  int freeze_depth = 0;  // queue_enter waits while positive
  long refs = 1;
  // What blk_queue_make_request gave the queue: its own request function.
  make_request_fn* own_fn = nullptr;
  // A request function of a module that has been removed since; calls of it are reported.
  // Guarded by the queue's queue_lock.
  make_request_fn* removed_fn = nullptr;
  const char* removed_module = nullptr;
};

struct BdevState {
  long refs = 0;          // guarded by the block-device table's lock
  host::Mutex open_mutex;  // the kernel's bd_mutex: serialises open and close
  // A partition's: the word of the whole-disk open its first open made. Guarded by open_mutex.
  unsigned long whole_open_word = 0;
};

}  // namespace sim

namespace sim::blk {

// Called once `mod` has been removed: every live queue whose request function is not its own
// (replaced by a driver) and every still-added disk the module drives keep a function of the
// module, whose calls are reported from now on.
void module_removed(struct module* mod);
// The queues of the added disks whose operations `mod` owns.
std::set<struct request_queue*> disk_queues_of(struct module* mod);

constexpr kernel_dev_t mkdev(unsigned major, unsigned minor) {
  return MKDEV(major, minor & MINORMASK);
}
constexpr unsigned dev_major(kernel_dev_t dev) {
  return MAJOR(dev);
}
constexpr unsigned dev_minor(kernel_dev_t dev) {
  return MINOR(dev);
}

// Counts a call about to run the queue's request function, after waiting while the queue is
// frozen; false when the queue is dying.
bool queue_enter(struct request_queue* q);
void queue_exit(struct request_queue* q);
// Records the queue whose request function the calling thread runs now; returns the previous.
struct request_queue* set_running_queue(struct request_queue* q);

// The added disk owning `dev`, with a reference taken, and the partition number of `dev`
// within it; null when no added disk has the number. Does not check the partition exists.
struct gendisk* get_gendisk(kernel_dev_t dev, int* partno);
// True when an added disk has `dev` and its partition (or the whole disk) exists.
bool dev_exists(kernel_dev_t dev);
// Runs `fn` with no open or close of `dev` halfway through, telling it whether `dev` is open;
// returns what `fn` returns. `fn` may take the disk table's lock (bdev.cpp).
int with_opens_held(kernel_dev_t dev, const std::function<int(bool open)>& fn);

}  // namespace sim::blk

// Request queues: allocation, references, the count of running request-function calls that
// blk_cleanup_queue and a freeze wait for.
#include <host/sync.h>
#include <memory>
#include <set>

#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <kernel/block.h>
#include <sim/fault.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>

#include "internal/might_alloc.h"
#include "internal.h"

namespace {

// The queue whose request function the calling thread is running, if any.
thread_local struct request_queue* running_queue = nullptr;

// Every allocated queue, for the check at module removal.
struct LiveQueues {
  // Held by module_removed for its whole walk, so free_queue has to wait and no queue in the set
  // is freed while being marked.
  host::Mutex m;
  std::set<struct request_queue*> all;
};
LiveQueues& live_queues() {
  // Allocated and not destroyed, so queues freed late during program exit still find the set.
  static LiveQueues* q = new LiveQueues;
  return *q;
}

void free_queue(struct request_queue* q) {
  {
    host::LockGuard lock(live_queues().m);
    live_queues().all.erase(q);
  }
  std::unique_ptr<sim::QueueState> state(q->sim);
  std::unique_ptr<struct request_queue> owned(q);
  sim::memory::account("request_queue", -1);
}

}  // namespace

namespace sim::blk {

bool queue_enter(struct request_queue* q) {
  host::UniqueLock lock(q->sim->m);
  if (q->sim->freeze_depth > 0 && !blk_queue_dying(q)) {
    // Released around might_sleep, which must not run with the mutex held; the wait then tests its
    // condition again under the lock.
    lock.unlock();
    might_sleep();
    lock.lock();
    q->sim->thawed.wait(lock, [q] { return q->sim->freeze_depth == 0 || blk_queue_dying(q); });
  }
  // Checked under the same lock as the count. blk_cleanup_queue sets DYING before it takes the
  // lock, so a call is either counted and waited for, or refused here.
  if (blk_queue_dying(q)) return false;
  ++q->sim->calls;
  return true;
}

void queue_exit(struct request_queue* q) {
  host::LockGuard lock(q->sim->m);
  if (--q->sim->calls == 0) q->sim->idle.notify_all();
}

struct request_queue* set_running_queue(struct request_queue* q) {
  struct request_queue* old = running_queue;
  running_queue = q;
  return old;
}

static void mark_removed(struct request_queue* q, bool whole_driver, const char* name) {
  unsigned long flags;
  spin_lock_irqsave(&q->queue_lock, flags);
  // For a queue of the module's own disk any function counts; for other queues just one that
  // differs from what blk_queue_make_request recorded, meaning a driver replaced it.
  if (q->make_request_fn && (whole_driver || q->make_request_fn != q->sim->own_fn)) {
    q->sim->removed_fn = q->make_request_fn;
    q->sim->removed_module = name;
  }
  spin_unlock_irqrestore(&q->queue_lock, flags);
}

void module_removed(struct module* mod) {
  // Collected before the live-queue lock is taken, so the disk table's lock is not nested inside
  // it.
  std::set<struct request_queue*> driven = disk_queues_of(mod);
  host::LockGuard lock(live_queues().m);
  for (struct request_queue* q : live_queues().all)
    mark_removed(q, driven.count(q) != 0, mod->name);
}

}  // namespace sim::blk

int sim::block::queue_calls_in_flight(struct request_queue* q) {
  host::LockGuard lock(q->sim->m);
  return q->sim->calls;
}

struct request_queue* blk_alloc_queue(gfp_t gfp) {
  might_alloc(gfp);
  if (sim::fault::should_fail("blk_alloc_queue")) return nullptr;
  auto q = std::make_unique<struct request_queue>();
  q->sim = std::make_unique<sim::QueueState>().release();
  spin_lock_init(&q->queue_lock);
  blk_set_default_limits(&q->limits);
  q->dma_alignment = 511;
  q->nr_requests = BLKDEV_MAX_RQ;
  sim::memory::account("request_queue", 1);
  host::LockGuard lock(live_queues().m);
  live_queues().all.insert(q.get());
  return q.release();
}

void blk_queue_make_request(struct request_queue* q, make_request_fn* fn) {
  q->nr_requests = BLKDEV_MAX_RQ;
  q->make_request_fn = fn;
  // The reference value for mark_removed: a later direct change of make_request_fn shows up as a
  // difference from it.
  q->sim->own_fn = fn;
  blk_queue_dma_alignment(q, 511);
  // Resets the limits, so a driver has to set its own after this call.
  blk_set_default_limits(&q->limits);
}

bool blk_get_queue(struct request_queue* q) {
  host::LockGuard lock(q->sim->m);
  // A dying queue still gives out references; refusal starts with DEAD, which is set once the
  // running calls have drained.
  if (blk_queue_flag_test(QUEUE_FLAG_DEAD, q) || q->sim->refs <= 0) return false;
  ++q->sim->refs;
  return true;
}

void blk_put_queue(struct request_queue* q) {
  if (!q) return;
  long left;
  {
    host::LockGuard lock(q->sim->m);
    // The result is kept in a local so the lock is released before free_queue, which destroys the
    // mutex along with the state.
    left = --q->sim->refs;
  }
  if (left == 0) {
    free_queue(q);
  } else if (left < 0) {
    sim::report_bug("BUG", "blk_put_queue of %p: more puts than references", static_cast<void*>(q));
  }
}

void blk_cleanup_queue(struct request_queue* q) {
  might_sleep();
  // The caller's own call is counted, so waiting for zero would never end.
  if (running_queue == q) {
    sim::report_bug("BUG", "blk_cleanup_queue from the queue's own request function");
    return;
  }
  blk_queue_flag_set(QUEUE_FLAG_DYING, q);
  {
    host::UniqueLock lock(q->sim->m);
    q->sim->thawed.notify_all();  // bios waiting for a thaw fail now
    q->sim->idle.wait(lock, [q] { return q->sim->calls == 0; });
  }
  blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
  // Drops the reference from blk_alloc_queue. A disk that holds its own keeps the queue's memory
  // until the disk is freed.
  blk_put_queue(q);
}

void blk_queue_flag_set(unsigned int flag, struct request_queue* q) {
  __atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}

void blk_queue_flag_clear(unsigned int flag, struct request_queue* q) {
  __atomic_fetch_and(&q->queue_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}

bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue* q) {
  // The old word is shifted to bring the flag to bit 0: for flag 3, an old value of 8 gives true
  // and 0 gives false.
  return (__atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST) >> flag) & 1;
}

void blk_freeze_queue_start(struct request_queue* q) {
  host::LockGuard lock(q->sim->m);
  // Freezes nest: two starts need two unfreezes. Calls already counted carry on.
  ++q->sim->freeze_depth;
}

void blk_mq_freeze_queue_wait(struct request_queue* q) {
  might_sleep();
  if (running_queue == q) {
    sim::report_bug("BUG", "queue frozen from its own request function");
    return;
  }
  SIM_SYNC_POINT_ARG("blk_mq_freeze_queue:wait", q);
  host::UniqueLock lock(q->sim->m);
  q->sim->idle.wait(lock, [q] { return q->sim->calls == 0; });
}

// New calls are blocked before the wait; the other way round, steady submissions could keep the
// count above zero.
void blk_mq_freeze_queue(struct request_queue* q) {
  blk_freeze_queue_start(q);
  blk_mq_freeze_queue_wait(q);
}

void blk_mq_unfreeze_queue(struct request_queue* q) {
  host::LockGuard lock(q->sim->m);
  if (q->sim->freeze_depth <= 0) {
    sim::report_bug("BUG", "blk_mq_unfreeze_queue of %p: not frozen", static_cast<void*>(q));
    return;
  }
  // Waiters wake when the last freeze is lifted, since queue_enter waits for a depth of 0.
  if (--q->sim->freeze_depth == 0) q->sim->thawed.notify_all();
}

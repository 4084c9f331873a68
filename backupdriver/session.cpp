#include "session.h"

#include <linux/delay.h>
#include <linux/gfp.h>
#include <linux/kdev_t.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <sim/syncpoint.h>

#include "chunk.h"
#include "cow.h"
#include "mrf.h"
#include "vsk_lock.h"
#include "vsk_log.h"
#include "vskdriver.h"

LIST_HEAD(session_list_head);
LIST_HEAD(ct_list_head);

struct cow_session* alloc_cow_session(void) {
  return static_cast<struct cow_session*>(kzalloc(sizeof(struct cow_session), GFP_KERNEL));
}

int new_io_threads(struct io_thread** io_threads) {
  struct io_thread* iot = static_cast<struct io_thread*>(kzalloc(sizeof(*iot), GFP_KERNEL));
  if (!iot) {
    pr_err("%s: ERROR: Failed to alloc %dth iothread\n", DRIVER_NAME, 0);
    return 0;
  }
  init_waitqueue_head(&iot->io_wait);
  init_waitqueue_head(&iot->queue_wait);
  atomic_set(&iot->started, 0);
  iot->thread_pos = 0;
  spin_lock_init(&iot->bio_list_lock);
  atomic_set(&iot->bio_list_count, 0);
  bio_list_init(&iot->bio_list);
  io_threads[0] = iot;
  return 1;
}

void free_io_threads(struct io_thread** io_threads) {
  if (!io_threads[0]) return;
  kfree(io_threads[0]);
  io_threads[0] = nullptr;
}

static void cts_unmap(struct ct_session* cts);

// A change-tracking session that no start linked is reachable only through cs: no look-up
// finds it and unload does not free it, so it goes with cs.
static void put_unlinked_cts(struct cow_session* cs) {
  struct ct_session* cts = cs->cts;
  if (!cts || atomic_read(&cts->started)) return;
  cts_unmap(cts);
  if (cts->smrf) put_smrf(cts->smrf);
  kfree(cts);
  cs->cts = nullptr;
}

void put_cow_session(struct cow_session* cs) {
  vsk_assert_sem_held(&workLock);
  if (!cs) {
    pr_err("%s: ERROR: %s: cs == NULL!\n", DRIVER_NAME, "put_cow_session");
    return;
  }
  kfree(cs->errorMsg);
  if (cs->thread_info) {
    free_io_threads(cs->thread_info->io_threads);
    kfree(cs->thread_info);
  }
  kfree(cs->snap_info);
  kfree(cs->other_info);
  put_unlinked_cts(cs);
  if (cs->smrf) put_smrf(cs->smrf);
  if (cs->copying) free_spbm(cs->copying);
  if (cs->cowed) free_spbm(cs->cowed);
  if (cs->reading) free_spbm(cs->reading);
  if (cs->em) free_extent_map(cs->em);
  if (cs->bdev) bdput(cs->bdev);
  kfree(cs);
}

struct cow_session* get_cow_session_by_id(int id) {
  vsk_assert_sem_held_either(&workLock, &session_list_lock);
  struct cow_session* cs;
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->clone_id == id) return cs;
  }
  return nullptr;
}

static int covers(struct cow_session* cs, struct gendisk* disk, sector_t sector) {
  return disk->major == cs->major && disk->first_minor == cs->first_minor &&
         sector >= cs->part.start_sect && sector < cs->part.start_sect + cs->part.nr_sects;
}

u64 get_cow_sessions(struct bio* bio, struct list_head* list) {
  vsk_assert_sem_held(&session_list_lock);
  u64 count = 0;
  struct cow_session* cs;
  list_for_each_entry(cs, &session_list_head, list) {
    if (!covers(cs, bio->bi_disk, bio->bi_iter.bi_sector) || !is_valid_session(cs)) continue;
    struct session_node* node = get_session_node(cs);
    if (!node) {
      pr_err("%s: ERROR: Could not allocate session node!\n", DRIVER_NAME);
      continue;
    }
    list_add_tail(&node->list, list);
    ++count;
  }
  return count;
}

void put_cow_sessions(struct list_head* list) {
  struct session_node* node;
  struct session_node* next;
  list_for_each_entry_safe(node, next, list, list) {
    list_del(&node->list);
    dec_users(node->cs);
    kfree(node);
  }
}

struct session_node* get_session_node(struct cow_session* cs) {
  // GFP_NOIO: we may be inside a request function.
  void* mem = kmalloc(sizeof(struct session_node), GFP_NOIO);
  if (!mem) mem = kmalloc(sizeof(struct session_node), GFP_NOIO);
  if (!mem) return nullptr;
  struct session_node* node = static_cast<struct session_node*>(mem);
  inc_users(cs);
  node->cs = cs;
  return node;
}

void inc_users(struct cow_session* cs) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  cs->cs_users++;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session* cs) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  if (cs->cs_users) cs->cs_users--;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session* cs) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  u64 n = cs->cs_users;
  spin_unlock_irqrestore(&cs->users_lock, flags);
  return n;
}

int is_error(struct cow_session* cs) {
  return atomic_read(&cs->error) != 0;
}

int is_shutdown(struct cow_session* cs) {
  return atomic_read(&cs->sd) != 0;
}

int is_valid_session(struct cow_session* cs) {
  return !is_error(cs) && !is_shutdown(cs);
}

void invalidate_session(struct cow_session* cs, const char* errorMsg) {
  if (!cs || is_error(cs)) return;
  SIM_SYNC_POINT("invalidate_session:checked");
  // Two callers may both have found it valid: only the one that put it in error writes, so the
  // text is never a mixture of two.
  if (atomic_inc_return(&cs->error) != 1) return;
  if (!cs->errorMsg) return;
  // Readers copy the text out meanwhile (GetSessionError): under the lock they see all or none.
  unsigned long flags;
  spin_lock_irqsave(&cs->error_lock, flags);
  strscpy(cs->errorMsg, errorMsg, SESSION_ERROR_MSG_LEN);
  spin_unlock_irqrestore(&cs->error_lock, flags);
}

void set_close_files(struct cow_session* cs) {
  atomic_inc(&cs->close_files);
}

int close_files(struct cow_session* cs) {
  return atomic_read(&cs->close_files) != 0;
}

int is_bkp_process(void) {
  // comm is always terminated within its buffer, so a shorter name fails at its NUL.
  return memcmp(current->comm, "bkp", 3) == 0;
}

void calcTimeDiff(struct timespec64* start, struct timespec64* end, struct timespec64* timeDiff) {
  timeDiff->tv_sec = end->tv_sec - start->tv_sec;
  timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
  if (timeDiff->tv_nsec < 0) {
    timeDiff->tv_nsec += 1000000000;
    timeDiff->tv_sec -= 1;
  }
}

void lock_bdev(struct block_device* bdev) {
  mutex_lock(&bdev->bd_fsfreeze_mutex);
}

void unlock_bdev(struct block_device* bdev) {
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

struct ct_session* alloc_cts_session(void) {
  return static_cast<struct ct_session*>(kzalloc(sizeof(struct ct_session), GFP_KERNEL));
}

void populate_cts_cs(struct cow_session* cs, struct ct_session* cts) {
  if (!cs || !cts) return;
  cts->dev = cs->dev;
  cts->major = cs->major;
  cts->first_minor = cs->first_minor;
  cts->start_sect = cs->part.start_sect;
  cts->nr_sects = cs->part.nr_sects;
  atomic_set(&cts->missed_write, 0);
  atomic_set(&cts->started, 0);
  atomic_set(&cts->reset, 0);
}

struct ct_session* get_cts_session_cs(struct cow_session* cs) {
  vsk_assert_sem_held(&workLock);
  struct ct_session* cts;
  list_for_each_entry(cts, &ct_list_head, list) {
    if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
        cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
      return cts;
  }
  return nullptr;
}

struct ct_session* get_cts_session_bio(struct bio* bio) {
  vsk_assert_sem_held(&session_list_lock);
  struct gendisk* disk = bio->bi_disk;
  sector_t sector = bio->bi_iter.bi_sector;
  struct ct_session* cts;
  list_for_each_entry(cts, &ct_list_head, list) {
    if (cts->major != disk->major || cts->first_minor != disk->first_minor) continue;
    if (sector < cts->start_sect || sector >= cts->start_sect + cts->nr_sects) continue;
    return atomic_read(&cts->missed_write) ? nullptr : cts;
  }
  return nullptr;
}

void start_cts(struct ct_session* cts) {
  vsk_assert_sem_held(&workLock);
  vsk_assert_sem_held(&session_list_lock);
  if (atomic_read(&cts->started)) return;
  // Filled in completely before it becomes reachable.
  if (!atomic_read(&cts->reset)) list_add_tail(&cts->list, &ct_list_head);
  atomic_set(&cts->started, 1);
}

void cts_set_error(struct ct_session* cts) {
  if (!cts) return;
  pr_info("%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", DRIVER_NAME, cts->major,
          cts->first_minor, (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
  atomic_set(&cts->missed_write, 1);
}

void cts_clear_error(struct ct_session* cts) {
  if (!cts) return;
  atomic_set(&cts->missed_write, 0);
}

int any_cts_has_error(void) {
  int found = 0;
  struct ct_session* cts;
  down(&session_list_lock);
  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
      found = 1;
      break;
    }
  }
  up(&session_list_lock);
  return found;
}

void error_all_cts(void) {
  struct ct_session* cts;
  down(&session_list_lock);
  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started)) cts_set_error(cts);
  }
  up(&session_list_lock);
}

void clear_all_cts(void) {
  struct cow_session* cs;
  // A command from a new open may stop a session meanwhile: the walk holds the registry.
  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    SIM_SYNC_POINT("clear_all_cts:walk");
    if (cs->cts) atomic_set(&cs->cts->missed_write, 1);
  }
  up(&session_list_lock);
}

// Drops the mapping only when this session holds one: a session rebound from a stale record
// holds none until a start maps it, and an extra unset_mrf would end someone else's.
static void cts_unmap(struct ct_session* cts) {
  if (!atomic_read(&cts->mapped)) return;
  unset_mrf(cts->smrf);
  atomic_set(&cts->mapped, 0);
}

// The disk's last mapping was dropped but unset_mrf could not reach the disk: its queue still
// calls our function, through the record that stays in the table.
static int unmapping_lost(struct saved_mrf* smrf) {
  unsigned long flags;
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  int lost = atomic_read(&smrf->mapped) == 0 && !list_empty(&smrf->list);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return lost;
}

#define UNMAP_ATTEMPTS 5

// 0 once the mapping is dropped; 1 when the disk stayed out of reach through every attempt (the
// first two at once, then a second apart): the mapping is then still held. May sleep.
static int cts_unmap_for_unload(struct ct_session* cts) {
  if (!atomic_read(&cts->mapped)) return 0;
  for (int attempt = 1;; attempt++) {
    unset_mrf(cts->smrf);
    if (!unmapping_lost(cts->smrf)) {
      atomic_set(&cts->mapped, 0);
      return 0;
    }
    inc_mapped(cts->smrf);
    if (attempt == UNMAP_ATTEMPTS) break;
    if (attempt > 1) msleep(1000);
  }
  pr_err("%s: ERROR: could not give (%d,%d) its request function back, change tracking kept.\n",
         DRIVER_NAME, cts->smrf->major, cts->smrf->minor);
  return 1;
}

int stop_all_cts(void) {
  vsk_assert_sem_held(&workLock);
  LIST_HEAD(stopping);
  LIST_HEAD(kept);
  // Unlinked under session_list_lock, so no walk can reach an entry freed below; unmapped
  // without it, as unset_mrf flushes the disk through whatever request function it restores.
  down(&session_list_lock);
  list_splice_init(&ct_list_head, &stopping);
  up(&session_list_lock);

  struct ct_session* cts;
  struct ct_session* next;
  list_for_each_entry_safe(cts, next, &stopping, list) {
    if (cts_unmap_for_unload(cts)) {
      list_move_tail(&cts->list, &kept);
      continue;
    }
    put_smrf(cts->smrf);
    list_del(&cts->list);
    kfree(cts);
  }
  if (list_empty(&kept)) return 0;
  // The disk still calls cow_request, which needs its record and its range.
  down(&session_list_lock);
  list_splice_tail_init(&kept, &ct_list_head);
  up(&session_list_lock);
  return 1;
}

int attach_cts_session(struct cow_session* cs) {
  vsk_assert_sem_held(&workLock);
  struct ct_session* cts = get_cts_session_cs(cs);
  if (!cts) {
    cts = alloc_cts_session();
    if (!cts) {
      pr_err("%s: ERROR: could not create new change tracking session for device:(%d,%d).\n",
             DRIVER_NAME, (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
      return 1;
    }
    populate_cts_cs(cs, cts);
    grab_smrf(cs->smrf);
    cts->smrf = cs->smrf;
    atomic_set(&cts->mapped, 0);
  } else if (cts->smrf != cs->smrf) {
    pr_info("%s: INFO: Found old chage tracking with stale smrf!\n", DRIVER_NAME);
    pr_info("%s: INFO: Attempting to unmapp stale smrf!\n", DRIVER_NAME);
    cts_unmap(cts);
    put_smrf(cts->smrf);
    cts_set_error(cts);
    atomic_set(&cts->mapped, 0);
    grab_smrf(cs->smrf);
    cts->smrf = cs->smrf;
  }
  cs->cts = cts;
  return 0;
}

void start_session_cts(struct cow_session* cs) {
  vsk_assert_sem_held(&workLock);
  vsk_assert_sem_held(&session_list_lock);
  struct ct_session* cts = cs->cts;
  if (!cts) return;
  if (!atomic_read(&cts->mapped)) {
    atomic_set(&cts->mapped, 1);
    inc_mapped(cts->smrf);
  }
  cts_clear_error(cts);
  start_cts(cts);
}

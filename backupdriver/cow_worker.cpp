// The I/O worker: an agent thread lent to the module through RunIOThread, serving its
// session's queue of block requests against the backing file, in queue order, until the session
// stops or fails.
#include <linux/bio.h>
#include <linux/completion.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <sim/syncpoint.h>

#include "chunk.h"
#include "cow.h"
#include "kfc.h"
#include "session.h"
#include "vsk_log.h"
#include "vskdriver.h"

// How long an idle worker sleeps before it looks at its session again: invalidation wakes
// nobody.
#define IO_THREAD_IDLE_JIFFIES 5000
// Below this many queued requests, a dequeue wakes queue_wait.
#define IO_QUEUE_WAKE_BELOW 256

void submit(struct cow_session* cs, struct io_thread* iot, struct bio* bio) {
  unsigned long flags;
  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  if (iot->closed) {
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    bio_io_error(bio);
    return;
  }
  bio_list_add(&iot->bio_list, bio);
  atomic_inc(&iot->bio_list_count);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
  wake_up(&iot->io_wait);
}

void adjust_thread_properites(int id, int thread_id) {
  struct task_struct* task = current;
  char comm[TASK_COMM_LEN];
  snprintf(comm, sizeof(comm), "vsk_io/%d/%d", id, thread_id);

  task_lock(task);
  task->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;
  smp_wmb();
  memcpy(task->comm, comm, sizeof(comm));
  task_unlock(task);

  set_user_nice(task, -19);

  // The action table is the process's: from here on the whole agent ignores signals.
  spin_lock_irq(&task->sighand->siglock);
  for (int sig = 1; sig <= KERNEL_NSIG; sig++)
    task->sighand->action[sig - 1].sa.sa_handler = SIG_IGN;
  spin_unlock_irq(&task->sighand->siglock);
  clear_tsk_thread_flag(task, TIF_SIGPENDING);
}

static int stopping(struct cow_session* cs) {
  return atomic_read(&cs->thread_info->io_threads_stop) != 0 || is_error(cs);
}

// Takes the head request off the queue, or null.
static struct bio* take_request(struct cow_session* cs, struct io_thread* iot) {
  unsigned long flags;
  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  struct bio* bio = bio_list_pop(&iot->bio_list);
  if (bio && atomic_dec_return(&iot->bio_list_count) < IO_QUEUE_WAKE_BELOW)
    wake_up_all(&iot->queue_wait);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
  return bio;
}

// 1 when the queue is empty, and then closed: requests submitted from now on fail at once.
// Takes session_work_lock; the caller holds no lock.
static int close_if_empty(struct cow_session* cs, struct io_thread* iot) {
  down(&session_work_lock);
  unsigned long flags;
  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  const int empty = atomic_read(&iot->bio_list_count) == 0;
  if (empty) iot->closed = 1;
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
  up(&session_work_lock);
  return empty;
}

// Serves the queue until stop or an error, then drains it: requests taken from then on are
// failed without touching the file.
static void serve(struct cow_session* cs, struct io_thread* iot, u64* pos,
                  struct user_buffer* ubread, struct user_buffer* ubwrite, struct extent_map* em,
                  struct file* file) {
  struct io_thread_info* ti = cs->thread_info;
  for (;;) {
    cond_resched();
    if (atomic_read(&iot->bio_list_count) <= 0 && atomic_read(&ti->io_threads_stop) <= 0 &&
        atomic_read(&cs->error) == 0 && atomic_read(&cs->close_files) == 0) {
      // A timeout or a signal just goes on.
      (void)wait_event_interruptible_timeout(
          iot->io_wait,
          atomic_read(&iot->bio_list_count) > 0 || atomic_read(&ti->io_threads_stop) > 0 ||
              atomic_read(&cs->error) != 0 || atomic_read(&cs->close_files) != 0,
          IO_THREAD_IDLE_JIFFIES);
    }

    struct bio* bio = take_request(cs, iot);
    SIM_SYNC_POINT_ARG("runIOThread:taken", bio);
    if (bio) {
      if (stopping(cs))
        bio_io_error(bio);
      else
        processBIO(cs, pos, ubread, ubwrite, em, file, bio);
      cond_resched();
    }

    if (stopping(cs) && close_if_empty(cs, iot)) break;
  }
  SIM_SYNC_POINT("runIOThread:closed");
}

void runIOThread(struct qv_thread_info ti) {
  u64 pos = 0;
  struct extent_map* em = nullptr;
  struct cow_session* cs = nullptr;
  struct file* file = nullptr;
  struct io_thread* iot;
  struct user_buffer ubread = {};
  struct user_buffer ubwrite = {};
  unsigned long flags;
  int thread_id;

  if (!init_extent_map(&em)) {
    em = nullptr;
    pr_err("%s: ERROR: could not allocate extent map!\n", DRIVER_NAME);
    goto leave;
  }
  if (add_cow_thread()) {
    pr_err("%s: ERROR: could not add thread!\n", DRIVER_NAME);
    goto leave;
  }

  down(&workLock);
  cs = get_cow_session_by_id(ti.session_id);
  if (!cs) {
    up(&workLock);
    pr_err("%s: ERROR: started new thread without a session, thread exiting.\n", DRIVER_NAME);
    goto leave;
  }
  inc_users(cs);
  up(&workLock);

  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  thread_id = atomic_add_return(1, &cs->thread_info->io_threads_started) - 1;
  if (thread_id != 0) {
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    complete(&cs->thread_info->io_thread_done);
    goto leave;
  }
  iot = cs->thread_info->io_threads[0];
  atomic_inc(&iot->started);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);

  // A transfer of up to one block goes into the write part unchecked: it must hold a block.
  if ((long long)ti.buffer_size < 2LL * cs->blk_size) {
    pr_err(
        "%s: ERROR: COW Thread (%d) buffer of %d bytes is smaller than two blocks of %u bytes.\n",
        DRIVER_NAME, ti.id, ti.buffer_size, cs->blk_size);
    invalidate_session(cs, "BUFFER TOO SMALL");
    complete(&cs->thread_info->io_thread_done);
    serve(cs, iot, &pos, &ubread, &ubwrite, em, file);
    goto leave;
  }

  ubread.addr = ti.user_addr;
  ubread.size = (int)cs->blk_size;
  ubwrite.addr = ti.user_addr + cs->blk_size;
  ubwrite.size = ti.buffer_size - (int)cs->blk_size;

  file = fget(ti.file_fd);
  if (!file) {
    pr_err("%s: ERROR: COW Thread (%d) could not get file handle.\n", DRIVER_NAME, ti.id);
    pr_err("%s: ERROR: Disabling VSK session (%d) due to file error.\n", DRIVER_NAME, cs->clone_id);
    invalidate_session(cs, "FILE ERROR");
  }

  adjust_thread_properites(cs->clone_id, thread_id);
  complete(&cs->thread_info->io_thread_done);
  pr_info("%s: INFO: vsk_io: Thread(%d) with user space address %p + %d\n", DRIVER_NAME, thread_id,
          (void*)ti.user_addr, ti.buffer_size);

  // Data still in the write buffer when serving ends never reaches the file: the session is
  // stopped or failed by then.
  serve(cs, iot, &pos, &ubread, &ubwrite, em, file);

leave:
  kernel_close_file(file);
  if (em) free_extent_map(em);
  if (cs) dec_users(cs);
  remove_cow_thread();
}

int handel_RunIOThread(unsigned long arg) {
  struct qv_thread_info ti;
  if (copy_from_user(&ti, (const void __user*)arg, sizeof(ti))) {
    pr_err("%s: ERROR: Could not get session ID from user space.\n", DRIVER_NAME);
    return 1;
  }
  runIOThread(ti);
  return 0;
}

// Descriptor tables, one per process, created on first use and shared by its threads.
#include <host/sync.h>
#include <deque>
#include <memory>
#include <vector>

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <sim/fault.h>
#include <kernel/vfs.h>

struct files_struct {
  host::Mutex lock;
  // The index is the descriptor number.
  std::vector<struct file*> fd;  // null: free slot
};

namespace sim::vfs {
namespace {

struct Tables {
  host::Mutex m;
  std::deque<std::unique_ptr<files_struct>> all;  // live as long as the tasks do
};

Tables& tables() {
  static Tables t;
  return t;
}

files_struct* files_of(task_struct* task) {
  // Pairs with the release stores below: a thread that sees the pointer also sees the finished
  // table.
  if (files_struct* f = __atomic_load_n(&task->files, __ATOMIC_ACQUIRE)) return f;
  host::LockGuard lock(tables().m);
  task_struct* leader = task->group_leader;
  // Read again under the lock, so that threads of one process arriving together share one table.
  // The leader holds it for the process, and each thread then keeps its own pointer for the fast
  // path.
  files_struct* f = __atomic_load_n(&leader->files, __ATOMIC_ACQUIRE);
  if (!f) {
    tables().all.push_back(std::make_unique<files_struct>());
    f = tables().all.back().get();
    __atomic_store_n(&leader->files, f, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&task->files, f, __ATOMIC_RELEASE);
  return f;
}

}  // namespace

int install_fd(task_struct* task, struct file* file) {
  files_struct* files = files_of(task);
  host::LockGuard lock(files->lock);
  // The lowest free slot wins: with 0 and 2 in use, the result is 1.
  for (std::size_t i = 0; i < files->fd.size(); ++i)
    if (!files->fd[i]) {
      files->fd[i] = file;
      return static_cast<int>(i);
    }
  files->fd.push_back(file);
  return static_cast<int>(files->fd.size() - 1);
}

int close_fd(task_struct* task, int fd) {
  files_struct* files = files_of(task);
  struct file* file = nullptr;
  {
    host::LockGuard lock(files->lock);
    if (fd < 0 || static_cast<std::size_t>(fd) >= files->fd.size()) return -EBADF;
    // Empties the slot under the lock, so of two racing closes one gets the file and the other
    // -EBADF. filp_close runs after the lock is dropped, as the code it reaches may need this
    // table.
    std::swap(file, files->fd[fd]);
  }
  if (!file) return -EBADF;
  return filp_close(file, files);
}

void close_all_fds(task_struct* task) {
  files_struct* files = files_of(task);
  std::vector<struct file*> open;
  {
    host::LockGuard lock(files->lock);
    // Leaves the table empty in one step, so the next install_fd starts again at 0; the closes run
    // unlocked.
    open.swap(files->fd);
  }
  for (struct file* f : open)
    if (f) filp_close(f, files);
}

std::size_t open_fd_count(task_struct* task) {
  files_struct* files = files_of(task);
  host::LockGuard lock(files->lock);
  std::size_t n = 0;
  for (struct file* f : files->fd) n += f != nullptr;
  return n;
}

}  // namespace sim::vfs

struct file* fget(unsigned int fd) {
  if (sim::fault::should_fail("fget")) return nullptr;
  files_struct* files = sim::vfs::files_of(current);
  host::LockGuard lock(files->lock);
  // `fd` is unsigned, so a negative number passed in becomes huge and fails the range test.
  if (fd >= files->fd.size() || !files->fd[fd]) return nullptr;
  // The reference is taken under the lock; otherwise a concurrent close could drop the last one
  // between lookup and use.
  return get_file(files->fd[fd]);
}

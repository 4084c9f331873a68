/*
 * Keeps track of which host memory each simulated process may use as user memory. Threads of a
 * group share the leader's mm_struct, which mm_of() creates on first use and caches in each task.
 * Mapping and unmapping edit its region map under the exclusive lock, while lookups walk it under
 * the shared one. UserBuffer ties an allocation to its mapping for as long as it lives.
 */
#include "address_space.h"

#include <host/sync.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include <linux/sched.h>
#include <sim/memory.h>
#include <sim/user_memory.h>

std::size_t mm_struct::mapped_prefix(std::uintptr_t addr, std::size_t len, bool for_write) const {
  std::size_t done = 0;
  std::uintptr_t at = addr;
  while (done < len) {
    // The region before upper_bound() is the last one starting at or below `at`. Touching regions
    // count as one run: with [0x1000, 0x2000) and [0x2000, 0x3000), 0x1000 bytes from 0x1800 take
    // 0x800 from each. If the second is read-only, a write gets 0x800.
    auto it = regions.upper_bound(at);
    if (it == regions.begin()) break;
    --it;
    if (it->second.end <= at || (for_write && !it->second.writable)) break;
    std::size_t here = std::min<std::size_t>(it->second.end - at, len - done);
    done += here;
    at += here;
  }
  return done;
}

namespace sim {
namespace {

// Address spaces live as long as the host program, like the tasks that point at them.
struct Spaces {
  // Also held while a group's space is created, so two of its threads cannot each make one.
  host::Mutex m;
  std::deque<std::unique_ptr<mm_struct>> all;
};

Spaces& spaces() {
  static Spaces s;
  return s;
}

}  // namespace

mm_struct* mm_of(task_struct* task) {
  if (!task || (task->flags & PF_KTHREAD)) return nullptr;
  if (mm_struct* mm = __atomic_load_n(&task->mm, __ATOMIC_ACQUIRE)) return mm;
  host::LockGuard lock(spaces().m);
  task_struct* leader = task->group_leader;
  mm_struct* mm = __atomic_load_n(&leader->mm, __ATOMIC_ACQUIRE);
  if (!mm) {
    spaces().all.push_back(std::make_unique<mm_struct>());
    mm = spaces().all.back().get();
    mm->owner = leader;
    // Published after owner is set, for the unlocked fast path above.
    __atomic_store_n(&leader->mm, mm, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&task->mm, mm, __ATOMIC_RELEASE);
  return mm;
}

int map_user(task_struct* task, const void* addr, std::size_t len, bool writable) {
  mm_struct* mm = mm_of(task);
  auto start = reinterpret_cast<std::uintptr_t>(addr);
  if (!mm || len == 0 || start + len < start) return -EINVAL;
  host::UniqueLock lock(mm->lock);
  auto next = mm->regions.lower_bound(start);
  if (next != mm->regions.end() && next->first < start + len) return -EEXIST;
  // As regions never overlap, checking the two neighbours is enough. A range may start exactly
  // where the previous one ends.
  if (next != mm->regions.begin() && std::prev(next)->second.end > start) return -EEXIST;
  mm->regions.emplace(start, mm_struct::Region{start + len, writable});
  return 0;
}

void unmap_user(task_struct* task, const void* addr, std::size_t len) {
  mm_struct* mm = mm_of(task);
  auto start = reinterpret_cast<std::uintptr_t>(addr);
  if (!mm || len == 0) return;
  // A range that would wrap is cut off at the top of the address space.
  std::uintptr_t end = start + len < start ? UINTPTR_MAX : start + len;
  host::UniqueLock lock(mm->lock);
  auto it = mm->regions.upper_bound(start);
  if (it != mm->regions.begin() && std::prev(it)->second.end > start) --it;
  while (it != mm->regions.end() && it->first < end) {
    std::uintptr_t r_start = it->first;
    mm_struct::Region r = it->second;
    it = mm->regions.erase(it);
    // Parts outside the range are put back with their old access. Unmapping [0x2000, 0x3000) from
    // [0x1000, 0x5000) leaves [0x1000, 0x2000) and [0x3000, 0x5000); the latter starts at `end`,
    // which stops the loop.
    if (r_start < start) mm->regions.emplace(r_start, mm_struct::Region{start, r.writable});
    if (r.end > end) it = mm->regions.emplace(end, mm_struct::Region{r.end, r.writable}).first;
  }
}

std::size_t user_mapped_prefix(task_struct* task, const void* addr, std::size_t len,
                               bool for_write) {
  mm_struct* mm = mm_of(task);
  if (!mm) return 0;
  host::SharedLock lock(mm->lock);
  return mm->mapped_prefix(reinterpret_cast<std::uintptr_t>(addr), len, for_write);
}

UserBuffer::UserBuffer(task_struct* task, std::size_t size, bool writable)
    : task_(task), size_(size) {
  // aligned_alloc() wants a multiple of the alignment. Only `size` bytes are mapped, though: 5000
  // allocates 8192, and a user copy past byte 5000 falls short.
  std::size_t rounded = (size + 4095) / 4096 * 4096;
  auto* p = static_cast<unsigned char*>(std::aligned_alloc(4096, rounded ? rounded : 4096));
  std::memset(p, 0, rounded ? rounded : 4096);
  data_.reset(p);
  memory::account("user_buffer", 1);
  if (size) {
    int err = map_user(task, p, size, writable);
    BUG_ON(err != 0);
  }
}

UserBuffer::UserBuffer(UserBuffer&& other) noexcept
    : task_(other.task_), size_(other.size_), data_(std::move(other.data_)) {}

UserBuffer::~UserBuffer() {
  // A moved-from buffer has no data, so the mapping is undone and accounted for only once.
  if (!data_) return;
  // Unmapped before data_ is freed; the exclusive lock waits for copies still running.
  if (size_) unmap_user(task_, data_.get(), size_);
  memory::account("user_buffer", -1);
}

void UserBuffer::Free::operator()(unsigned char* p) const {
  std::free(p);
}

}  // namespace sim

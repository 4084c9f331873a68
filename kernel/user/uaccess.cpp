// User copies, checked against the calling task's address space. The copy runs under the
// space's lock, so a concurrent unmap can never pull memory away mid-copy.
#include <host/sync.h>
#include <linux/uaccess.h>

#include <cstring>

#include <linux/sched.h>
#include <host/context.h>
#include <sim/fault.h>
#include <sim/user_memory.h>

#include "address_space.h"

namespace {

enum class Dir { from_user, to_user, clear };

// Copies the mapped prefix; returns the bytes not done.
unsigned long user_copy(void* kernel, std::uintptr_t user, unsigned long n, Dir dir) {
  // Comes first, so an empty copy succeeds whatever the address, even in a kernel thread.
  if (n == 0) return 0;
  if (!access_ok(reinterpret_cast<const void*>(user), n)) return n;
  mm_struct* mm = sim::mm_of(current);
  // A kernel thread has no user memory, so nothing is copied.
  if (!mm) return n;
  host::SharedLock lock(mm->lock);
  // Both to_user and clear write user memory and need a writable mapping; from_user only reads it.
  std::size_t ok = mm->mapped_prefix(user, n, dir != Dir::from_user);
  if (ok == 0) return n;
  auto* u = reinterpret_cast<unsigned char*>(user);
  switch (dir) {
    case Dir::from_user:
      std::memcpy(kernel, u, ok);
      break;
    case Dir::to_user:
      std::memcpy(u, kernel, ok);
      break;
    case Dir::clear:
      std::memset(u, 0, ok);
      break;
  }
  // For n = 100 with 60 bytes mapped, 60 are copied and 40 is returned.
  return n - ok;
}

}  // namespace

unsigned long copy_from_user(void* to, const void __user* from, unsigned long n, const char* file,
                             int line) {
  sim::check_might_sleep(file, line);
  unsigned long left =
      sim::fault::should_fail("copy_from_user")
          ? n
          : user_copy(to, reinterpret_cast<std::uintptr_t>(from), n, Dir::from_user);
  // The part not copied is zeroed, so the caller never sees old buffer contents: with 40 of 100
  // bytes left, bytes 60 to 99 are cleared. An injected failure clears all of them.
  if (left) std::memset(static_cast<unsigned char*>(to) + (n - left), 0, left);
  return left;
}

unsigned long copy_to_user(void __user* to, const void* from, unsigned long n, const char* file,
                           int line) {
  // Checked before anything can return early, so a call from a context that must not sleep is
  // noticed even if it copies nothing.
  sim::check_might_sleep(file, line);
  if (sim::fault::should_fail("copy_to_user")) return n;
  return user_copy(const_cast<void*>(from), reinterpret_cast<std::uintptr_t>(to), n, Dir::to_user);
}

unsigned long clear_user(void __user* to, unsigned long n, const char* file, int line) {
  sim::check_might_sleep(file, line);
  // The null kernel pointer is never used: clear only writes zeros to the user side.
  return user_copy(nullptr, reinterpret_cast<std::uintptr_t>(to), n, Dir::clear);
}

#pragma once
// Assertions of the driver's sleeping locks. Spin locks, mutexes and rwsems are asserted with
// lockdep_assert_held(); Linux semaphores carry no lock map, so workLock and session_list_lock
// are asserted here: checked where the kernel knows a semaphore's holder, nothing elsewhere.
#include <linux/bug.h>
#include <linux/semaphore.h>

#ifdef SEMAPHORE_HOLDER_KNOWN
// Warns when the calling task does not hold `sem`.
#define vsk_assert_sem_held(sem) \
  do {                           \
    WARN_ON(!sema_is_held(sem)); \
  } while (0)
// Warns when the calling task holds neither.
#define vsk_assert_sem_held_either(a, b)           \
  do {                                             \
    WARN_ON(!sema_is_held(a) && !sema_is_held(b)); \
  } while (0)
#else
#define vsk_assert_sem_held(sem) \
  do {                           \
  } while (0)
#define vsk_assert_sem_held_either(a, b) \
  do {                                   \
  } while (0)
#endif

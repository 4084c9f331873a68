#pragma once
// Lock-order validator hooks, called by the stand-in's lock primitives. Each lock carries a map
// naming its class (the expression given to its init call); the validator learns which classes
// are taken while others are held and reports an acquisition that would close a cycle, before
// it can deadlock. See <sim/lockdep.h> for the host-side controls.
#include <linux/bug.h>

struct lockdep_map {
  const char* name;       // class name; null: not validated
  unsigned int class_id;  // resolved on first acquisition
};

#define STATIC_LOCKDEP_MAP_INIT(name) \
  { (name), 0 }

static inline void lockdep_init_map(struct lockdep_map* map, const char* name) {
  map->name = name;
  __atomic_store_n(&map->class_id, 0u, __ATOMIC_RELAXED);
}

// Flags for lock_acquire().
#define LOCKDEP_TRYLOCK 0x1  // never waits: adds no dependency
#define LOCKDEP_SELF_OK \
  0x2  // may be released by another task: a second acquisition by the
       // holder is not reported here
#define LOCKDEP_NONE 0x0

// Called before the lock is taken. Returns 1 when the calling thread already holds `map` (the
// recursion is reported unless LOCKDEP_SELF_OK), 0 otherwise.
int lock_acquire(struct lockdep_map* map, unsigned int flags);
// The calling thread no longer holds `map`. Returns 0 when it did not hold it.
int lock_release(struct lockdep_map* map);

// Opaque handle on the calling thread's held locks, valid for the life of the process.
struct lockdep_holder;
struct lockdep_holder* lockdep_current_holder(void);
// Another thread released `map` on behalf of `holder`, which took it.
void lock_release_for(struct lockdep_holder* holder, struct lockdep_map* map);

// 1 when the calling task holds `map`. Also 1 when that cannot be told: the validator is off, or
// the map is not validated (no class name).
int lock_is_held(const struct lockdep_map* map);
#define lockdep_is_held(lock) lock_is_held(&(lock)->dep_map)
// Warns when the calling task does not hold the lock: a spin lock, a mutex, or an rwsem held for
// reading or writing. For code documented "Caller holds ...".
#define lockdep_assert_held(lock)    \
  do {                               \
    WARN_ON(!lockdep_is_held(lock)); \
  } while (0)

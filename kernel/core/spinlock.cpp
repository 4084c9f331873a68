#include <linux/spinlock.h>

#include <host/spin_wait.h>

#include <cstdio>
#include <cstdlib>

#include <linux/preempt.h>
#include <sim/bugs.h>

namespace {

constexpr unsigned kUsedInIrq = 1;   // taken by an interrupt handler
constexpr unsigned kUsedIrqsOn = 2;  // taken outside interrupts with interrupts enabled
constexpr unsigned kReported = 4;

const void* me() {
  return &sim::context();
}

const char* name_of(const spinlock_t* lock) {
  return lock->dep_map.name ? lock->dep_map.name : "spinlock";
}

void note_usage(spinlock_t* lock) {
  const sim::Context& c = sim::context();
  unsigned bit = c.hardirq ? kUsedInIrq : (c.irqs_off ? 0 : kUsedIrqsOn);
  // Usage bits only ever get set: once this one is, there is nothing to learn, and the common
  // case takes no locked instruction.
  if (!bit || (__atomic_load_n(&lock->usage, __ATOMIC_RELAXED) & bit)) return;
  unsigned old = __atomic_fetch_or(&lock->usage, bit, __ATOMIC_RELAXED);
  unsigned now = old | bit;
  if ((now & kUsedInIrq) && (now & kUsedIrqsOn) && !(old & kReported)) {
    __atomic_fetch_or(&lock->usage, kReported, __ATOMIC_RELAXED);
    sim::report_bug("lock",
                    "inconsistent lock state: %s is taken in interrupt context and elsewhere "
                    "with interrupts enabled",
                    name_of(lock));
  }
}

void acquire(spinlock_t* lock) {
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == me()) {
    sim::report_bug("lock", "recursive locking of %s: deadlock", name_of(lock));
    std::fprintf(stderr, "aborting: this thread would spin forever\n");
    std::abort();
  }
  note_usage(lock);
  lock_acquire(&lock->dep_map, LOCKDEP_NONE);
  // Spins first, as a kernel spin lock does: a semaphore's grant, made under its spin lock, woke
  // the waiter only to block it on that lock, a second host wake-up per hand-over. The host may
  // preempt a holder, so the spin is bounded. A waiter reads the holder before it tries, so as
  // not to take the lock's line from the holder while it works.
  auto taken = [lock] {
    return !__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) && pthread_mutex_trylock(&lock->m) == 0;
  };
  if (!host::spin_until(taken, std::chrono::microseconds(5)))
    pthread_mutex_lock(&lock->m);
  __atomic_store_n(&lock->owner, me(), __ATOMIC_RELAXED);
  ++sim::context().preempt;
}

void release(spinlock_t* lock) {
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != me()) {
    sim::report_bug("lock", "%s released by a thread that does not hold it", name_of(lock));
    return;
  }
  lock_release(&lock->dep_map);
  --sim::context().preempt;
  __atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&lock->m);
}

}  // namespace

void __spin_lock_init(spinlock_t* lock, const char* name) {
  pthread_mutex_init(&lock->m, nullptr);
  lock->owner = nullptr;
  lockdep_init_map(&lock->dep_map, name);
  lock->usage = 0;
}

void spin_lock(spinlock_t* lock) {
  acquire(lock);
}
void spin_unlock(spinlock_t* lock) {
  release(lock);
}

int spin_trylock(spinlock_t* lock) {
  if (pthread_mutex_trylock(&lock->m) != 0) return 0;
  note_usage(lock);
  lock_acquire(&lock->dep_map, LOCKDEP_TRYLOCK);
  __atomic_store_n(&lock->owner, me(), __ATOMIC_RELAXED);
  ++sim::context().preempt;
  return 1;
}

void spin_lock_irq(spinlock_t* lock) {
  ++sim::context().irqs_off;
  acquire(lock);
}

// Turns interrupts back on whatever the state before spin_lock_irq: inside an interrupt handler
// or a section that saved the state, that enables them too early.
void spin_unlock_irq(spinlock_t* lock) {
  release(lock);
  sim::Context& c = sim::context();
  if (c.hardirq || c.irqs_off > 1)
    sim::report_bug("lock",
                    "spin_unlock_irq(%s) enables interrupts %s: use spin_lock_irqsave / "
                    "spin_unlock_irqrestore",
                    name_of(lock),
                    c.hardirq ? "in an interrupt handler" : "that an outer section disabled");
  --c.irqs_off;
}

unsigned long _spin_lock_irqsave(spinlock_t* lock) {
  ++sim::context().irqs_off;
  acquire(lock);
  return 1;
}

void spin_unlock_irqrestore(spinlock_t* lock, unsigned long) {
  release(lock);
  --sim::context().irqs_off;
}

bool spin_is_locked_by_me(const spinlock_t* lock) {
  return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == me();
}

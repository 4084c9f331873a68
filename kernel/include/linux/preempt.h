/*
 * Tracks atomic context as nesting counters in sim::context(), so each disable or save needs
 * exactly one matching enable or restore.
 */
#pragma once
#include <host/context.h>

#define preempt_count() (::sim::context().preempt)
#define preempt_disable() (void)(++::sim::context().preempt)
#define preempt_enable() (void)(--::sim::context().preempt)
#define in_irq() (::sim::context().hardirq > 0)
#define in_interrupt() (::sim::context().hardirq > 0)
#define in_task() (!in_interrupt())
#define irqs_disabled() (::sim::context().irqs_off > 0)
// Disabled interrupts do not count here: after local_irq_save() alone, irqs_disabled() is true but
// in_atomic() stays false.
#define in_atomic() (::sim::context().preempt > 0 || ::sim::context().hardirq > 0)

// Every primitive that may sleep calls this; sleeping in atomic context is a reported bug.
#define might_sleep() ::sim::check_might_sleep(__FILE__, __LINE__)
// The saved value is a constant that restore ignores; nesting lives in irqs_off, so two saves need
// two restores.
#define local_irq_save(flags)    \
  do {                           \
    (flags) = 1;                 \
    ++::sim::context().irqs_off; \
  } while (0)
#define local_irq_restore(flags) \
  do {                           \
    (void)(flags);               \
    --::sim::context().irqs_off; \
  } while (0)

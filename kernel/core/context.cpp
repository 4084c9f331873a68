/*
 * Keeps a separate context for each thread and reports a sleeping call made while its preempt,
 * irqs_off or hardirq count is non-zero. The check only reports; the caller then carries on.
 */
#include <host/context.h>

#include <linux/sched.h>
#include <sim/bugs.h>

namespace sim {

Context& context() {
  thread_local Context ctx;
  return ctx;
}

void check_might_sleep(const char* file, int line) {
  const Context& c = context();
  if (c.preempt == 0 && c.irqs_off == 0 && c.hardirq == 0) return;
  task_struct* t = current;
  report_bug("sleep-in-atomic",
             "sleeping function called from invalid context at %s:%d in_atomic(): %d, "
             "irqs_disabled(): %d, in_irq(): %d, pid: %d, name: %s",
             file, line, c.preempt > 0 || c.hardirq > 0, c.irqs_off > 0, c.hardirq > 0, t->pid,
             t->comm);
}

}  // namespace sim

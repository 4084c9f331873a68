#pragma once
// Execution context of the calling host thread: how deep in atomic sections it is (spin locks
// held, preemption disabled), whether local interrupts are off, and whether it runs as an
// interrupt (I/O completion) handler. Context belongs to the thread, not to the task it acts as.
namespace sim {

struct Context {
  int preempt = 0;   // spin locks held and preempt_disable() nesting
  int irqs_off = 0;  // local_irq_save / spin_lock_irqsave nesting
  int hardirq = 0;   // inside an interrupt handler (a completion thread running bi_end_io)
};

Context& context();

// Marks the calling thread as running an interrupt handler for the scope's lifetime; interrupt
// handlers run with local interrupts off.
class IrqScope {
 public:
  IrqScope() {
    ++context().hardirq;
    ++context().irqs_off;
  }
  IrqScope(const IrqScope&) = delete;
  IrqScope& operator=(const IrqScope&) = delete;
  ~IrqScope() {
    --context().irqs_off;
    --context().hardirq;
  }
};

// Reports a sleep in atomic context. `where` is file:line of the sleeping call.
void check_might_sleep(const char* file, int line);

}  // namespace sim

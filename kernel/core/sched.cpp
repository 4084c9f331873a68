
/*
 * Each call runs might_sleep and then yields the host thread; cond_resched also counts a resched
 * point for a bound task.
 */
#include <host/sync.h>
#include <linux/sched.h>
#include <sim/task.h>

void schedule() {
  might_sleep();
  host::this_thread::yield();
}

void cond_resched() {
  might_sleep();
  if (task_struct* t = sim::current_or_null()) sim::note_resched_point(t);
  host::this_thread::yield();
}

void io_schedule() {
  might_sleep();
  host::this_thread::yield();
}

void yield() {
  might_sleep();
  host::this_thread::yield();
}

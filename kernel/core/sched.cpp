
#include <host/sync.h>
#include <linux/sched.h>

void schedule() {
  might_sleep();
  host::this_thread::yield();
}

void cond_resched() {
  might_sleep();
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

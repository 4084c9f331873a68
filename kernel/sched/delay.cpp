/*
 * Provides the kernel's sleeping and spinning delays. The sleeping calls turn their timeout into a
 * JiffyDeadline and share sleep_until(), differing in whether a signal or a plain wake-up ends the
 * sleep early. The ndelay family never sleeps; it spins on the host's steady clock.
 */
#include <linux/delay.h>

#include <chrono>

#include <linux/jiffies.h>
#include <linux/sched.h>
#include <sim/clock.h>
#include <host/jiffy_deadline.h>
#include <sim/task.h>

namespace {

// Sleeps until the deadline passes or, when `interruptible`, a signal is pending. Wake-ups of the
// task only end the sleep when `until_woken`. Returns the jiffies left.
long sleep_until(const sim::JiffyDeadline& deadline, bool interruptible, bool until_woken) {
  task_struct* me = current;
  for (;;) {
    // Taken before the signal and deadline checks, so that a wake-up arriving after them still
    // shows as a changed token.
    unsigned long token = sim::wake_token(me);
    if (interruptible && signal_pending(me)) break;
    if (deadline.passed()) break;
    deadline.sleep(me, token);
    // An unchanged token means nobody woke the task, so the loop goes round and checks the
    // deadline again.
    if (until_woken && sim::wake_token(me) != token) break;
  }
  return deadline.remaining();
}

void busy_wait_ns(long long kernel_ns) {
  // Converts kernel time to host time: at a clock scale of 2, a 1000 ns delay spins for 500 host
  // nanoseconds.
  auto host = std::chrono::nanoseconds(
      static_cast<long long>(static_cast<double>(kernel_ns) / sim::clock::scale()));
  auto end = std::chrono::steady_clock::now() + host;
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace

long schedule_timeout(long timeout) {
  might_sleep();
  return sleep_until(sim::JiffyDeadline(timeout), false, true);
}

long schedule_timeout_uninterruptible(long timeout) {
  return schedule_timeout(timeout);
}

long schedule_timeout_interruptible(long timeout) {
  might_sleep();
  return sleep_until(sim::JiffyDeadline(timeout), true, true);
}

void msleep(unsigned int msecs) {
  might_sleep();
  sleep_until(sim::JiffyDeadline(static_cast<long>(msecs_to_jiffies(msecs))), false, false);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  might_sleep();
  long left =
      sleep_until(sim::JiffyDeadline(static_cast<long>(msecs_to_jiffies(msecs))), true, false);
  return jiffies_to_msecs(static_cast<unsigned long>(left));
}

void ssleep(unsigned int seconds) {
  msleep(seconds * 1000);
}

void ndelay(unsigned long nsecs) {
  busy_wait_ns(static_cast<long long>(nsecs));
}
void udelay(unsigned long usecs) {
  busy_wait_ns(static_cast<long long>(usecs) * 1000);
}
void mdelay(unsigned long msecs) {
  busy_wait_ns(static_cast<long long>(msecs) * 1000000);
}

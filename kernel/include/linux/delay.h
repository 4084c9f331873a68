#pragma once
// Sleeps and busy waits, in kernel time (the scaled clock).

// May sleep. Sleeps at least `msecs`; wake-ups and signals do not end it.
void msleep(unsigned int msecs);
// May sleep. Ends early when a signal is pending: returns the milliseconds left, 0 when slept out.
unsigned long msleep_interruptible(unsigned int msecs);
// May sleep.
void ssleep(unsigned int seconds);

// Busy waits: never sleep, allowed in atomic context.
void ndelay(unsigned long nsecs);
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);

#pragma once
// Completions: a count of "done" events and a queue of waiters. Each complete() lets exactly one
// wait through; complete_all() lets every present and future wait through until
// reinit_completion(). Plain data, valid after init_completion() or DECLARE_COMPLETION; never
// destroyed.
#include <linux/wait.h>

struct completion {
  unsigned int done;
  wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) \
  { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

void init_completion(struct completion* x);
void reinit_completion(struct completion* x);

// Never sleep; callable from completion (interrupt) context.
void complete(struct completion* x);
void complete_all(struct completion* x);

// May sleep. Ignores signals.
void wait_for_completion(struct completion* x);
// May sleep. Ignores signals. 0 when `timeout` jiffies passed first, else the jiffies left (at
// least 1).
unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout);
// May sleep. 0 once completed; -ERESTARTSYS when a signal ended the wait.
int wait_for_completion_interruptible(struct completion* x);
// Never sleeps. Takes one "done" if there is one.
bool try_wait_for_completion(struct completion* x);
// True when a wait would not block.
bool completion_done(struct completion* x);

#pragma once
// Freezing a request queue: no call of its request function runs while it is frozen. A bio
// dispatched to a frozen queue waits, before its request function is read, until the queue
// thaws (or is torn down, which fails it).
#include <linux/blkdev.h>

// Stops new calls of the request function and waits until none runs. Freezes nest: the queue
// thaws at the last unfreeze. May sleep; must not be called from the queue's own request
// function.
void blk_mq_freeze_queue(struct request_queue* q);
void blk_mq_unfreeze_queue(struct request_queue* q);
// The two halves of blk_mq_freeze_queue.
void blk_freeze_queue_start(struct request_queue* q);
void blk_mq_freeze_queue_wait(struct request_queue* q);

// The device-users list: the opens each task holds on the snapshot devices of each origin,
// written to the log when a shutdown is refused.
#include <linux/kdev_t.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "backupdriver/clone.h"
#include "backupdriver/vsk_log.h"

struct device_users* device_users_head;
atomic_t device_users_count = ATOMIC_INIT(0);
DEFINE_SPINLOCK(device_users_lock);

void inc_device_users(kernel_dev_t dev) {
  struct device_users* du = (struct device_users*)kzalloc(sizeof(*du), GFP_KERNEL);
  struct device_users* it;
  unsigned long flags;

  if (!du) {
    pr_err("%s: ERROR: Could not create device_user for user: %d,%d,%s\n", DRIVER_NAME,
           MINOR(dev), current->pid, current->comm);
    return;
  }
  atomic_inc(&device_users_count);
  spin_lock_irqsave(&device_users_lock, flags);
  for (it = device_users_head; it; it = it->next) {
    if (it->dev == dev && it->pid == current->pid) {
      it->count++;
      spin_unlock_irqrestore(&device_users_lock, flags);
      kfree(du);
      return;
    }
  }
  du->dev = dev;
  du->pid = current->pid;
  strscpy(du->comm, current->comm, sizeof(du->comm));
  du->count = 1;
  du->next = device_users_head;
  device_users_head = du;
  spin_unlock_irqrestore(&device_users_lock, flags);
}

void dec_device_users(kernel_dev_t dev) {
  struct device_users* prev = nullptr;
  struct device_users* it;
  unsigned long flags;

  atomic_dec(&device_users_count);
  spin_lock_irqsave(&device_users_lock, flags);
  for (it = device_users_head; it; prev = it, it = it->next)
    if (it->dev == dev && it->pid == current->pid) break;
  if (!it) {
    spin_unlock_irqrestore(&device_users_lock, flags);
    return;
  }
  if (--it->count > 0) {
    spin_unlock_irqrestore(&device_users_lock, flags);
    return;
  }
  if (prev)
    prev->next = it->next;
  else
    device_users_head = it->next;
  spin_unlock_irqrestore(&device_users_lock, flags);
  kfree(it);
}

void free_device_users(void) {
  unsigned long flags;
  spin_lock_irqsave(&device_users_lock, flags);
  struct device_users* it = device_users_head;
  device_users_head = nullptr;
  atomic_set(&device_users_count, 0);
  spin_unlock_irqrestore(&device_users_lock, flags);
  while (it) {
    struct device_users* next = it->next;
    kfree(it);
    it = next;
  }
}

// The list is copied under the lock and printed from the copy, so that no message is written
// with the lock held.
void kprint_device_users(kernel_dev_t) {
  int n = atomic_read(&device_users_count);
  struct device_users* copy;
  struct device_users* it;
  unsigned long flags;
  int copied = 0;

  // Closes of opens that got no entry lower the count too: it can fall below 0.
  if (n <= 0) return;
  copy = (struct device_users*)kcalloc(n, sizeof(*copy), GFP_KERNEL);
  if (!copy) {
    pr_err("%s: ERROR: Could not allocate buffer to print device users!\n", DRIVER_NAME);
    return;
  }
  spin_lock_irqsave(&device_users_lock, flags);
  for (it = device_users_head; it && copied < n; it = it->next) {
    copy[copied] = *it;
    copy[copied].next = nullptr;
    copied++;
  }
  spin_unlock_irqrestore(&device_users_lock, flags);
  // The list runs newest first: print it backwards, oldest first.
  while (copied-- > 0)
    pr_info("%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", DRIVER_NAME, MINOR(copy[copied].dev),
            copy[copied].pid, copy[copied].comm, (unsigned long long)copy[copied].count);
  kfree(copy);
}

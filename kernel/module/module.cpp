// Module references and loading. The reference count follows the kernel's scheme: 1 (the base)
// while loaded, plus one per reference; unloading swaps the base 1 for 0, which makes every later
// try_module_get fail, so no reference can slip in between the check and the exit call.
#include <host/sync.h>
#include <linux/module.h>

#include <string>
#include <vector>

#include <linux/errno.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <sim/module.h>
#include <sim/task.h>

#include "block/internal.h"

namespace {

// Two locks with different spans: m guards the list and is held for short lookups, while load is
// held across a module's whole init or exit call. Reference counting takes neither.
struct Registry {
  host::Mutex m;
  std::vector<struct module*> modules;
  host::Mutex load;  // one insmod or rmmod at a time, as the kernel's module_mutex
};

Registry& registry() {
  static Registry r;
  return r;
}

int load_state(struct module* mod) {
  return __atomic_load_n(&mod->state, __ATOMIC_SEQ_CST);
}
void set_state(struct module* mod, int s) {
  __atomic_store_n(&mod->state, s, __ATOMIC_SEQ_CST);
}

// A module with both an init and an exit field arrives here twice, once from each constructor, so
// a pointer already listed is skipped.
void register_module(struct module* mod) {
  host::LockGuard lock(registry().m);
  for (struct module* m : registry().modules)
    if (m == mod) return;
  registry().modules.push_back(mod);
}

}  // namespace

namespace sim {

ModuleField::ModuleField(struct module* mod, int (*init)(void)) {
  mod->init = init;
  register_module(mod);
}

ModuleField::ModuleField(struct module* mod, void (*exit)(void)) {
  mod->exit = exit;
  register_module(mod);
}

struct module* find_module(std::string_view name) {
  host::LockGuard lock(registry().m);
  for (struct module* m : registry().modules)
    if (m->name && name == m->name) return m;
  return nullptr;
}

int insmod(struct module* mod) {
  if (!mod) return -ENOENT;
  host::LockGuard lock(registry().load);
  if (load_state(mod) != MODULE_STATE_UNFORMED) return -EEXIST;
  // The base reference is set before the state becomes COMING. try_module_get accepts COMING, so a
  // reference taken while init runs must find a nonzero count.
  __atomic_store_n(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
  set_state(mod, MODULE_STATE_COMING);
  int ret = mod->init ? mod->init() : 0;
  if (ret != 0) {
    __atomic_store_n(&mod->refcnt, 0, __ATOMIC_SEQ_CST);
    set_state(mod, MODULE_STATE_UNFORMED);
    return ret;
  }
  set_state(mod, MODULE_STATE_LIVE);
  return 0;
}

int insmod(std::string_view name) {
  return insmod(find_module(name));
}

int rmmod(struct module* mod, bool wait) {
  if (!mod) return -ENOENT;
  host::LockGuard lock(registry().load);
  if (load_state(mod) != MODULE_STATE_LIVE) return -ENOENT;
  if (!mod->exit) return -EBUSY;
  if (wait) {
    task_struct* me = current;
    // The waiter is published before the count is tested, so a module_put that brings the count
    // down to the base can find whom to wake. GOING then turns away new try_module_get calls while
    // old references drain.
    __atomic_store_n(&mod->unload_waiter, me, __ATOMIC_SEQ_CST);
    set_state(mod, MODULE_STATE_GOING);
    might_sleep();
    for (;;) {
      // The token is read before the count, so that a wake-up landing between the failed exchange
      // and the sleep is not missed.
      unsigned long token = wake_token(me);
      // Set afresh on each pass because a failed exchange overwrites it with the count it found.
      // With two references out the count is 3; after two puts it is 1 and the exchange succeeds.
      int one = 1;
      if (__atomic_compare_exchange_n(&mod->refcnt, &one, 0, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST))
        break;
      sleep_on_token(me, token, std::nullopt);
    }
    __atomic_store_n(&mod->unload_waiter, nullptr, __ATOMIC_SEQ_CST);
  } else {
    int one = 1;
    // Without waiting, any outstanding reference gives -EBUSY and leaves the module LIVE. On
    // success the count is already 0, so try_module_get fails even before the state changes.
    if (!__atomic_compare_exchange_n(&mod->refcnt, &one, 0, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
      return -EBUSY;
    set_state(mod, MODULE_STATE_GOING);
  }
  mod->exit();
  set_state(mod, MODULE_STATE_UNFORMED);
  sim::blk::module_removed(mod);
  return 0;
}

int rmmod(std::string_view name, bool wait) {
  return rmmod(find_module(name), wait);
}

}  // namespace sim

bool module_is_live(struct module* mod) {
  int s = load_state(mod);
  return s == MODULE_STATE_LIVE || s == MODULE_STATE_COMING;
}

bool try_module_get(struct module* mod) {
  if (!mod) return true;
  if (!module_is_live(mod)) return false;
  int c = __atomic_load_n(&mod->refcnt, __ATOMIC_SEQ_CST);
  // A failed exchange reloads c, so the loop retries with the current count and gives up only at
  // 0, when unloading has taken the base.
  while (c != 0)
    if (__atomic_compare_exchange_n(&mod->refcnt, &c, c + 1, true, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return true;
  return false;
}

void __module_get(struct module* mod) {
  if (mod) __atomic_add_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
}

void module_put(struct module* mod) {
  if (!mod) return;
  int left = __atomic_sub_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
  // A result below 1 means the put consumed the base reference rather than one the caller held.
  BUG_ON(left < 1);
  if (left == 1)
    if (task_struct* waiter = __atomic_load_n(&mod->unload_waiter, __ATOMIC_SEQ_CST))
      sim::wake_task(waiter);
}

// Leaves the base out: a raw count of 3 is reported as 2, and both 1 and 0 as 0.
int module_refcount(struct module* mod) {
  int c = __atomic_load_n(&mod->refcnt, __ATOMIC_SEQ_CST);
  return c > 0 ? c - 1 : 0;
}

#pragma once
// Loadable modules. A module's sources are built with MODULE and KBUILD_MODNAME defined; the file
// that says module_init() defines the module's descriptor, and THIS_MODULE names it in every
// file of the module. Built-in code has no descriptor: THIS_MODULE is null there.
//
// A loaded module counts references (try_module_get/module_put); opening a file whose operations
// name it as owner holds one until the last close, and unloading refuses while any is held.
#include <linux/init.h>
#include <linux/types.h>

enum module_state {
  MODULE_STATE_UNFORMED = 0,  // not loaded
  MODULE_STATE_COMING,        // init running
  MODULE_STATE_LIVE,
  MODULE_STATE_GOING,  // exit running, or waiting to run
};

struct task_struct;

struct module {
  const char* name = nullptr;
  int (*init)(void) = nullptr;
  void (*exit)(void) = nullptr;
  const char* license = nullptr;
  const char* description = nullptr;
  const char* version = nullptr;
  const char* author = nullptr;
  int state = MODULE_STATE_UNFORMED;  // enum module_state; atomic
  int refcnt = 0;                     // 1 + references while loaded, 0 when unloading; atomic
  struct task_struct* unload_waiter = nullptr;
};

bool try_module_get(struct module* mod);
void __module_get(struct module* mod);
void module_put(struct module* mod);
int module_refcount(struct module* mod);  // references held, not counting the base
bool module_is_live(struct module* mod);

namespace sim {
// Records one part of a module's description during static initialisation.
struct ModuleField {
  ModuleField(struct module* mod, int (*init)(void));
  ModuleField(struct module* mod, void (*exit)(void));
  ModuleField(const char** field, const char* value) { *field = value; }
};
}  // namespace sim

#define __MODULE_CAT2(a, b) a##b
#define __MODULE_CAT(a, b) __MODULE_CAT2(a, b)
#define __MODULE_UNIQUE(prefix) __MODULE_CAT(prefix, __LINE__)

#ifdef MODULE
#ifndef KBUILD_MODNAME
#error "a module is built with KBUILD_MODNAME defined to its name"
#endif
extern struct module __this_module;
#define THIS_MODULE (&__this_module)
#define module_init(fn)                                   \
  struct module __this_module = {.name = KBUILD_MODNAME}; \
  static ::sim::ModuleField __MODULE_UNIQUE(__module_init_)(&__this_module, fn)
#define module_exit(fn) \
  static ::sim::ModuleField __MODULE_UNIQUE(__module_exit_)(&__this_module, fn)
#define __MODULE_INFO(field, value) \
  static ::sim::ModuleField __MODULE_UNIQUE(__module_info_)(&__this_module.field, value)
#define MODULE_LICENSE(text) __MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) __MODULE_INFO(description, text)
#define MODULE_VERSION(text) __MODULE_INFO(version, text)
#define MODULE_AUTHOR(text) __MODULE_INFO(author, text)
#else
#define THIS_MODULE ((struct module*)0)
#define MODULE_LICENSE(text)
#define MODULE_DESCRIPTION(text)
#define MODULE_VERSION(text)
#define MODULE_AUTHOR(text)
#endif

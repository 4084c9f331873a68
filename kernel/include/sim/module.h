#pragma once
// Loading and unloading modules, as insmod and rmmod do.
#include <string_view>

struct module;

namespace sim {

// A module whose descriptor was linked into the program, by name; null when there is none.
struct module* find_module(std::string_view name);

// Runs init as the calling task. 0, init's own nonzero result (the module then stays unloaded),
// -EEXIST when already loaded, -ENOENT for an unknown name.
int insmod(struct module* mod);
int insmod(std::string_view name);

// Runs exit. -EBUSY while references are held (unless `wait`: new references are then refused
// and the call sleeps until the last is dropped), -ENOENT when not loaded, -EBUSY for a module
// without exit.
int rmmod(struct module* mod, bool wait = false);
int rmmod(std::string_view name, bool wait = false);

}  // namespace sim

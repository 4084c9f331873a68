/*
 * Decides once per process whether spinning pays: at least four CPUs usable.
 */
#include <host/spin_wait.h>

#include <sched.h>

namespace host {

bool spinning_pays() {
  static const bool pays = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4;
  }();
  return pays;
}

}  // namespace host

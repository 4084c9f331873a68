/*
 * Checks an allocation's flags against its calling context: flags that allow blocking go through
 * the sleep check, and __GFP_FS is reported if there is a current task and its bio_list is set.
 */
#include "internal/might_alloc.h"

#include <host/context.h>
#include <linux/sched.h>
#include <sim/bugs.h>
#include <sim/task.h>

namespace sim::memory {

void check_alloc_context(gfp_t gfp, const char* file, int line) {
  if (gfpflags_allow_blocking(gfp)) check_might_sleep(file, line);
  if (!(gfp & __GFP_FS)) return;
  task_struct* task = current_or_null();
  if (task && task->bio_list)
    report_bug("gfp",
               "allocation with __GFP_FS (gfp 0x%x) at %s:%d by %s/%d inside a request function: "
               "reclaim may recurse into the file system (use GFP_NOIO)",
               static_cast<unsigned>(gfp), file, line, task->comm, task->pid);
}

}  // namespace sim::memory

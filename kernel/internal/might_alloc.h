#pragma once
// What every allocator checks before it allocates: a blocking allocation may sleep, and one that
// lets reclaim enter file systems (__GFP_FS) must not be made inside a request function, where
// that reclaim could write back through the very queue the task is serving.
#include <linux/gfp.h>

namespace sim::memory {
void check_alloc_context(gfp_t gfp, const char* file, int line);
}  // namespace sim::memory

#define might_alloc(gfp) ::sim::memory::check_alloc_context((gfp), __FILE__, __LINE__)

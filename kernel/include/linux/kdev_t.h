#pragma once
// The kernel's 32-bit device numbers: major in the upper 12 bits, minor in the lower 20. Host
// headers define MAJOR/MINOR/MKDEV for the old 16-bit user encoding; ours replace them.
#include <linux/types.h>

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#undef MAJOR
#undef MINOR
#undef MKDEV
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) ((kernel_dev_t)(((ma) << MINORBITS) | (mi)))

#pragma once
// Fixed-width kernel types. The host's own <linux/types.h> (its __u8 .. __u64) comes first: host
// system headers include it by this name too.
#include_next <linux/types.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s8 s8;
typedef __s16 s16;
typedef __s32 s32;
typedef __s64 s64;

typedef u64 sector_t;
typedef u32 kernel_dev_t;  // the kernel's 32-bit dev_t: major in the upper 12 bits
typedef long long kernel_loff_t;
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;

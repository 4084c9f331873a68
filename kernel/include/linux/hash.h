#pragma once
// Multiplicative hashing for hash table buckets: multiply by a constant near 2^w/phi and keep
// the top bits, which depend on every bit of the input. bits must be 1..32.
#include <linux/types.h>

#define GOLDEN_RATIO_32 0x61C88647U
#define GOLDEN_RATIO_64 0x61C8864680B583EBULL

inline u32 __hash_32(u32 val) {
  return val * GOLDEN_RATIO_32;
}

inline u32 hash_32(u32 val, unsigned int bits) {
  return __hash_32(val) >> (32 - bits);
}

inline u32 hash_64(u64 val, unsigned int bits) {
  return (u32)((val * GOLDEN_RATIO_64) >> (64 - bits));
}

inline u32 hash_long(unsigned long val, unsigned int bits) {
  if constexpr (sizeof(unsigned long) == 8)
    return hash_64(val, bits);
  else
    return hash_32((u32)val, bits);
}

inline u32 hash_ptr(const void* ptr, unsigned int bits) {
  return hash_long((unsigned long)ptr, bits);
}

/*
 * Treats an array of 64-bit words as one bitmap, reaching a bit with a single sequentially
 * consistent atomic operation.
 */
#pragma once
// Atomic bit operations on unsigned long words.
inline void set_bit(long nr, volatile unsigned long* addr) {
  // Bit 70 is bit 6 of addr[1]; nr must not be negative.
  __atomic_fetch_or(addr + nr / 64, 1UL << (nr % 64), __ATOMIC_SEQ_CST);
}
inline void clear_bit(long nr, volatile unsigned long* addr) {
  __atomic_fetch_and(addr + nr / 64, ~(1UL << (nr % 64)), __ATOMIC_SEQ_CST);
}
inline bool test_bit(long nr, const volatile unsigned long* addr) {
  return (__atomic_load_n(addr + nr / 64, __ATOMIC_SEQ_CST) >> (nr % 64)) & 1;
}
inline bool test_and_set_bit(long nr, volatile unsigned long* addr) {
  unsigned long m = 1UL << (nr % 64);
  return __atomic_fetch_or(addr + nr / 64, m, __ATOMIC_SEQ_CST) & m;
}
inline bool test_and_clear_bit(long nr, volatile unsigned long* addr) {
  unsigned long m = 1UL << (nr % 64);
  // Tests the word's old value, so one set bit yields true to just one of several racing clearers.
  return __atomic_fetch_and(addr + nr / 64, ~m, __ATOMIC_SEQ_CST) & m;
}

/*
 * Provides Linux-style atomic counters of int and long long width. Each operation is sequentially
 * consistent, and the arithmetic goes through a few add and subtract functions that return the new
 * value. The counter is an ordinary field, so touching it directly bypasses the atomicity.
 */
#pragma once
// Atomic integers over the compiler's atomic built-ins: plain data, valid when zero-filled.
typedef struct {
  int counter;
} atomic_t;
typedef struct {
  long long counter;
} atomic64_t;

#define ATOMIC_INIT(i) \
  { (i) }
#define ATOMIC64_INIT(i) \
  { (i) }

inline int atomic_read(const atomic_t* v) {
  return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
inline void atomic_set(atomic_t* v, int i) {
  __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline int atomic_add_return(int i, atomic_t* v) {
  return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline int atomic_sub_return(int i, atomic_t* v) {
  return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline void atomic_add(int i, atomic_t* v) {
  atomic_add_return(i, v);
}
inline void atomic_sub(int i, atomic_t* v) {
  atomic_sub_return(i, v);
}
inline void atomic_inc(atomic_t* v) {
  atomic_add_return(1, v);
}
inline void atomic_dec(atomic_t* v) {
  atomic_sub_return(1, v);
}
inline int atomic_inc_return(atomic_t* v) {
  return atomic_add_return(1, v);
}
inline int atomic_dec_return(atomic_t* v) {
  return atomic_sub_return(1, v);
}
// Tests the result of the decrement itself. From 2, two callers get 1 and 0, so just one sees
// true; a separate read could show 0 to both.
inline bool atomic_dec_and_test(atomic_t* v) {
  return atomic_sub_return(1, v) == 0;
}
inline bool atomic_inc_and_test(atomic_t* v) {
  return atomic_add_return(1, v) == 0;
}
inline int atomic_xchg(atomic_t* v, int i) {
  return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline int atomic_cmpxchg(atomic_t* v, int old, int nw) {
  // On a mismatch the built-in stores the current value in old, so the earlier value is returned
  // either way. With the counter at 5, expecting 5 returns 5 and stores nw; expecting 4 returns 5
  // and stores nothing.
  __atomic_compare_exchange_n(&v->counter, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

inline long long atomic64_read(const atomic64_t* v) {
  return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
inline void atomic64_set(atomic64_t* v, long long i) {
  __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline long long atomic64_add_return(long long i, atomic64_t* v) {
  return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline void atomic64_add(long long i, atomic64_t* v) {
  atomic64_add_return(i, v);
}
inline void atomic64_inc(atomic64_t* v) {
  atomic64_add_return(1, v);
}
inline void atomic64_dec(atomic64_t* v) {
  atomic64_add_return(-1, v);
}

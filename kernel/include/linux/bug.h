/*
 * Turns kernel assertions into calls of ::sim::report_bug with the failed expression and its
 * source position; control then continues, so the code after BUG() still runs.
 */
#pragma once
// Broken invariants are reported to the stand-in's bug list (and so fail the test), never abort.
#include <host/bug.h>
#define BUG() ::sim::report_bug("BUG", "BUG at %s:%d", __FILE__, __LINE__)
#define BUG_ON(cond)                                                              \
  do {                                                                            \
    if (__builtin_expect(!!(cond), 0))                                            \
      ::sim::report_bug("BUG", "BUG_ON(%s) at %s:%d", #cond, __FILE__, __LINE__); \
  } while (0)
// A statement expression that evaluates cond once and yields it as a bool, so a caller can report
// and branch in one step, as bvec_iter_advance does.
#define WARN_ON(cond)                                                                  \
  ({                                                                                   \
    bool __w = !!(cond);                                                               \
    if (__builtin_expect(__w, 0))                                                      \
      ::sim::report_bug("WARNING", "WARN_ON(%s) at %s:%d", #cond, __FILE__, __LINE__); \
    __w;                                                                               \
  })

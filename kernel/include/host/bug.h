#pragma once
// Where the stand-in reports a kernel bug (a sleep in atomic context, a leak, a broken invariant):
// logged loudly and kept for the test controls (<sim/bugs.h>), never an abort.
namespace sim {

void report_bug(const char* kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace sim

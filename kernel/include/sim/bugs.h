#pragma once
// Kernel bug reports: a sleep in atomic context, a leak, a cache destroyed while it still holds
// objects, a broken invariant. Each report is logged loudly and kept until a test takes it; the
// shared test main fails every test that leaves one behind.
#include <cstddef>
#include <string>
#include <vector>

namespace sim {

struct BugReport {
  std::string kind;  // "BUG", "WARNING", "sleep-in-atomic", "slab", "leak", "lock", ...
  std::string text;
};

void report_bug(const char* kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::vector<BugReport> take_bug_reports();
std::size_t bug_report_count();

}  // namespace sim

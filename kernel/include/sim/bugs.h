#pragma once
// Kernel bug reports: a sleep in atomic context, a leak, a cache destroyed while it still holds
// objects, a broken invariant. Each report is logged loudly and kept until a test takes it; the
// shared test main fails every test that leaves one behind.
#include <cstddef>
#include <string>
#include <vector>

#include <host/bug.h>

namespace sim {

struct BugReport {
  std::string kind;  // "BUG", "WARNING", "sleep-in-atomic", "slab", "leak", "lock", ...
  std::string text;
};

std::vector<BugReport> take_bug_reports();
std::size_t bug_report_count();

}  // namespace sim

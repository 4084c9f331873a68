/*
 * Formats problem reports, prints them to stderr and the kernel log, and keeps them in a
 * mutex-guarded list that callers can count or take away.
 */
#include <host/sync.h>
#include <sim/bugs.h>

#include <cstdarg>
#include <cstdio>

#include <linux/printk.h>

namespace sim {
namespace {

host::Mutex& bug_mutex() {
  static host::Mutex m;
  return m;
}
std::vector<BugReport>& bug_list() {
  static std::vector<BugReport> list;
  return list;
}

}  // namespace

void report_bug(const char* kind, const char* fmt, ...) {
  // Longer messages are cut to 1023 characters plus the terminator.
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "*** kernel %s: %s\n", kind, text);
  printk(KERN_ERR "%s: %s\n", kind, text);
  host::LockGuard lock(bug_mutex());
  bug_list().push_back({kind, text});
}

std::vector<BugReport> take_bug_reports() {
  host::LockGuard lock(bug_mutex());
  std::vector<BugReport> out;
  // The swap empties the shared list, so each report is handed out once.
  out.swap(bug_list());
  return out;
}

std::size_t bug_report_count() {
  host::LockGuard lock(bug_mutex());
  return bug_list().size();
}

}  // namespace sim

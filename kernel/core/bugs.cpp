#include <sim/bugs.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <linux/printk.h>

namespace sim {
namespace {

std::mutex& bug_mutex() {
  static std::mutex m;
  return m;
}
std::vector<BugReport>& bug_list() {
  static std::vector<BugReport> list;
  return list;
}

}  // namespace

void report_bug(const char* kind, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "*** kernel %s: %s\n", kind, text);
  printk(KERN_ERR "%s: %s\n", kind, text);
  std::lock_guard lock(bug_mutex());
  bug_list().push_back({kind, text});
}

std::vector<BugReport> take_bug_reports() {
  std::lock_guard lock(bug_mutex());
  std::vector<BugReport> out;
  out.swap(bug_list());
  return out;
}

std::size_t bug_report_count() {
  std::lock_guard lock(bug_mutex());
  return bug_list().size();
}

}  // namespace sim

/*
 * Formats kernel messages and keeps the latest 65536 in memory, where they can be listed,
 * searched, counted or cleared. printk strips the level prefix and formats before it takes the
 * ring's mutex, then echoes if asked and appends.
 */
#include <host/sync.h>
#include <linux/printk.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include <sim/log.h>

namespace sim::log {
namespace {

constexpr std::size_t kRingEntries = 1 << 16;

struct Ring {
  host::Mutex m;
  std::deque<Entry> entries;
  // The environment is read once, when the ring is first used; set_echo overrides it later.
  bool echo = [] {
    const char* env = std::getenv("VSK_LOG_ECHO");
    return env && env[0] == '1';
  }();
};

Ring& ring() {
  static Ring r;
  return r;
}

}  // namespace

std::vector<Entry> entries() {
  host::LockGuard lock(ring().m);
  return {ring().entries.begin(), ring().entries.end()};
}

std::vector<std::string> texts() {
  std::vector<std::string> out;
  // Walks a copy, so the lock is not held while the strings are built.
  for (auto& e : entries()) out.push_back(e.text);
  return out;
}

void clear() {
  host::LockGuard lock(ring().m);
  ring().entries.clear();
}

void set_echo(bool on) {
  host::LockGuard lock(ring().m);
  ring().echo = on;
}

bool contains(int level, std::string_view text) {
  host::LockGuard lock(ring().m);
  for (auto& e : ring().entries)
    if (e.level == level && e.text == text) return true;
  return false;
}

std::size_t count(std::string_view text) {
  host::LockGuard lock(ring().m);
  std::size_t n = 0;
  for (auto& e : ring().entries) n += e.text == text;
  return n;
}

std::string dump() {
  std::string out;
  for (auto& e : entries()) {
    // Appended piece by piece: GCC 12 at -O3 misreads the chained operator+ (-Wrestrict).
    out += '<';
    out += std::to_string(e.level);
    out += '>';
    out += e.text;
    if (e.text.empty() || e.text.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace sim::log

int printk(const char* fmt, ...) {
  int level = LOGLEVEL_DEFAULT;
  // KERN_SOH followed by '4' gives level 4 and moves the format on by two. An empty format fails
  // the first test, so fmt[1] is not read.
  if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
    level = fmt[1] - '0';
    fmt += 2;
  }
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // Measuring uses up an argument list, so it runs on a copy and the original is left for the real
  // pass.
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? n : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, ap);
  va_end(ap);

  auto& r = sim::log::ring();
  host::LockGuard lock(r.m);
  if (r.echo) fprintf(stderr, "<%d>%s%s", level, text.c_str(), text.ends_with('\n') ? "" : "\n");
  // Full: the oldest entry makes room, so the size never passes kRingEntries.
  if (r.entries.size() == sim::log::kRingEntries) r.entries.pop_front();
  r.entries.push_back({level, std::move(text)});
  return n;
}

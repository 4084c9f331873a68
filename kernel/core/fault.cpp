/*
 * Decides whether a named call site should fail on purpose, and counts calls per site. Tests arm
 * rules with fail_nth or fail_every, and should_fail checks each call against them. Rules and
 * totals sit in one registry behind a mutex, while call counts go to per-thread slots that calls()
 * adds up.
 */
#include <host/sync.h>
#include <sim/fault.h>

#include <atomic>
#include <deque>
#include <map>
#include <vector>

namespace sim::fault {
namespace {

struct Rule {
  std::string site;
  std::string match;
  unsigned countdown;  // 0: every call
  bool every;
};

// Every allocation and page_address asks, so the common case (no rule armed) takes no lock and
// no locked instruction: each thread counts its calls in a slot of its own per site, and
// `armed` mirrors the number of rules.
struct Registry {
  host::Mutex m;
  std::vector<Rule> rules;
  std::atomic<std::size_t> armed{0};
  std::atomic<bool> counting{false};  // call counting starts at the first reset_counts()
  std::map<std::string, std::vector<std::atomic<unsigned long>*>, std::less<>> calls;
  std::deque<std::atomic<unsigned long>> slots;  // stable addresses, never erased
  unsigned long injected = 0;
  std::string last_site;  // of the latest injected failure
};

Registry& registry() {
  static Registry r;
  return r;
}

// Caller holds registry().m.
void rules_changed(Registry& r) {
  r.armed.store(r.rules.size(), std::memory_order_release);
}

std::atomic<unsigned long>& calls_of(std::string_view site) {
  struct Seen {
    std::string site;
    std::atomic<unsigned long>* count;
  };
  thread_local std::vector<Seen> seen;  // this thread's slots
  for (auto& s : seen)
    if (s.site == site) return *s.count;
  auto& r = registry();
  std::atomic<unsigned long>* count;
  {
    host::LockGuard lock(r.m);
    auto it = r.calls.find(site);
    if (it == r.calls.end())
      it = r.calls.emplace(std::string(site), std::vector<std::atomic<unsigned long>*>{}).first;
    // Growing a deque at the end leaves existing elements in place, so the pointers kept in `seen`
    // and `calls` stay valid. A slot also outlives its thread, so that thread's calls remain in
    // the total.
    count = &r.slots.emplace_back(0);
    it->second.push_back(count);
  }
  seen.push_back({std::string(site), count});
  return *count;
}

// Site "*" fits any site and an empty match fits any name; otherwise both must be equal.
bool matches(const Rule& r, std::string_view site, std::string_view name) {
  return (r.site == "*" || r.site == site) && (r.match.empty() || r.match == name);
}

}  // namespace

void fail_nth(std::string site, unsigned n, std::string match) {
  host::LockGuard lock(registry().m);
  // With n = 3 the countdown goes 2, 1, 0 and the third matching call fails. Zero is taken as 1,
  // since 0 in countdown belongs to the rules that fire every time.
  registry().rules.push_back({std::move(site), std::move(match), n ? n : 1, false});
  rules_changed(registry());
}

void fail_every(std::string site, std::string match) {
  host::LockGuard lock(registry().m);
  registry().rules.push_back({std::move(site), std::move(match), 0, true});
  rules_changed(registry());
}

void clear() {
  host::LockGuard lock(registry().m);
  registry().rules.clear();
  rules_changed(registry());
}

bool should_fail(std::string_view site, std::string_view name) {
  auto& r = registry();
  if (r.counting.load(std::memory_order_relaxed)) {
    // Only this thread writes its slot.
    std::atomic<unsigned long>& mine = calls_of(site);
    mine.store(mine.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  if (r.armed.load(std::memory_order_acquire) == 0) return false;
  host::LockGuard lock(r.m);
  bool fail = false;
  // The loop does not stop at the first hit: every matching countdown advances on each call, even
  // when another rule already makes it fail.
  for (auto rule = r.rules.begin(); rule != r.rules.end();) {
    if (!matches(*rule, site, name)) {
      ++rule;
      continue;
    }
    if (rule->every) {
      fail = true;
      ++rule;
    } else if (--rule->countdown == 0) {
      fail = true;
      // A countdown rule fires once and is then removed.
      rule = r.rules.erase(rule);
    } else {
      ++rule;
    }
  }
  // Several rules firing on the same call count as one injected failure.
  if (fail) {
    r.injected++;
    r.last_site = site;
  }
  // Republishes the size after possible erasures, so once the last rule is gone later calls return
  // before taking the lock.
  rules_changed(r);
  return fail;
}

// Site "*" adds up all sites. The result is zero until reset_counts has switched counting on.
unsigned long calls(std::string_view site) {
  host::LockGuard lock(registry().m);
  unsigned long n = 0;
  for (auto& [name, slots] : registry().calls) {
    if (site != "*" && name != site) continue;
    for (auto* slot : slots) n += slot->load(std::memory_order_relaxed);
  }
  return n;
}

unsigned long injected() {
  host::LockGuard lock(registry().m);
  return registry().injected;
}

std::string last_injected_site() {
  host::LockGuard lock(registry().m);
  return registry().last_site;
}

void reset_counts() {
  host::LockGuard lock(registry().m);
  // Slots are zeroed, not removed, because threads keep pointers to them. Armed rules are left
  // alone; clear() drops those.
  for (auto& slot : registry().slots) slot.store(0, std::memory_order_relaxed);
  registry().injected = 0;
  registry().last_site.clear();
  registry().counting.store(true, std::memory_order_relaxed);
}

}  // namespace sim::fault

#include <sim/fault.h>

#include <map>
#include <mutex>
#include <vector>

namespace sim::fault {
namespace {

struct Rule {
  std::string site;
  std::string match;
  unsigned countdown;  // 0: every call
  bool every;
};

struct Registry {
  std::mutex m;
  std::vector<Rule> rules;
  std::map<std::string, unsigned long, std::less<>> calls;
  unsigned long injected = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool matches(const Rule& r, std::string_view site, std::string_view name) {
  return (r.site == "*" || r.site == site) && (r.match.empty() || r.match == name);
}

}  // namespace

void fail_nth(std::string site, unsigned n, std::string match) {
  std::lock_guard lock(registry().m);
  registry().rules.push_back({std::move(site), std::move(match), n ? n : 1, false});
}

void fail_every(std::string site, std::string match) {
  std::lock_guard lock(registry().m);
  registry().rules.push_back({std::move(site), std::move(match), 0, true});
}

void clear() {
  std::lock_guard lock(registry().m);
  registry().rules.clear();
}

bool should_fail(std::string_view site, std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.calls.find(site);
  if (it == r.calls.end()) it = r.calls.emplace(std::string(site), 0).first;
  ++it->second;
  bool fail = false;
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
      rule = r.rules.erase(rule);
    } else {
      ++rule;
    }
  }
  r.injected += fail;
  return fail;
}

unsigned long calls(std::string_view site) {
  std::lock_guard lock(registry().m);
  auto it = registry().calls.find(site);
  return it == registry().calls.end() ? 0 : it->second;
}

unsigned long injected() {
  std::lock_guard lock(registry().m);
  return registry().injected;
}

void reset_counts() {
  std::lock_guard lock(registry().m);
  registry().calls.clear();
  registry().injected = 0;
}

}  // namespace sim::fault

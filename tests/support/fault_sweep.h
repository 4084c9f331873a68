#pragma once
// Countdown fault injection: a scenario runs once clean, then once per injectable call it makes,
// run N failing its Nth call, until a run completes without an injected failure. Every run must
// end without a leak (counted after the scenario's own teardown) and without a kernel bug report,
// and a run whose failure fired must show it: an error-level driver line in the kernel log, the
// clean run's result (the failure was absorbed, as by a retry), a failure the scenario's caller
// saw outside the driver, or a tolerance the scenario checked and named. Failures name the site
// and N.
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// What a scenario tells the sweep about its run, besides its own checks.
class SweepRun {
 public:
  explicit SweepRun(unsigned n) : n(n) {}

  // A call outside the driver (a system call, the block layer) returned the failure to the
  // scenario, which stands for that call's caller.
  void caller_saw(std::string what) { caller_saw_ = std::move(what); }
  // The failure is accepted without an error line, for the reason given; the scenario checked
  // the condition it names.
  void tolerate(std::string why) { tolerated_ = std::move(why); }

  const unsigned n;  // the failing call; 0 in the clean run

 private:
  friend struct SweepAccess;
  std::string caller_saw_;
  std::string tolerated_;
};

struct SweepOutcome {
  unsigned n;
  std::string site;     // where the failure fired; empty when none did
  std::string result;   // what the scenario returned
  std::string errors;   // the driver's error-level lines, one per line
  std::string verdict;  // how a fired failure showed, or what was wrong
};

struct SweepOptions {
  std::string match;      // the name a failing call must carry (a cache's name, ...)
  unsigned limit = 4000;  // runs before the sweep gives up
};

// Returns what its run observed: the clean run's result is the reference for the others.
using Scenario = std::function<std::string(SweepRun&)>;

// Runs the sweep over `site` ("*" for any injectable call); returns one outcome per run, the
// clean one first.
std::vector<SweepOutcome> sweep(const std::string& site, const Scenario& scenario,
                                const SweepOptions& options = {});

// Outcomes whose verdict begins with `prefix`.
std::vector<SweepOutcome> with_verdict(const std::vector<SweepOutcome>& outcomes,
                                       const std::string& prefix);

}  // namespace testing_support

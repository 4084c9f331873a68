/*
 * Runs a scenario repeatedly, moving one injected failure a call further each time, and grades how
 * each failure showed. sweep() holds the fault scope for the whole series and keeps run 0 as the
 * reference. run_once() clears the log and call counts, arms the fault, runs the scenario and
 * grades it from the notes and the log. A verdict it leaves empty is settled in sweep(), which has
 * the clean result to compare with.
 */
#include "support/fault_sweep.h"

#include <gtest/gtest.h>

#include <linux/printk.h>
#include <sim/bugs.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>

#include "support/driver_log.h"

namespace testing_support {

// Lets the code here read the notes that a scenario can only write through SweepRun's public
// methods.
struct SweepAccess {
  static const std::string& caller_saw(const SweepRun& r) { return r.caller_saw_; }
  static const std::string& tolerated(const SweepRun& r) { return r.tolerated_; }
};

namespace {

// Lower levels are more severe, so this keeps errors and worse. text.back() has a character to
// read because driver_log() returns only lines that begin with "vsk: ".
std::string driver_errors() {
  std::string out;
  for (auto& [level, text] : driver_log())
    if (level <= LOGLEVEL_ERR) out += text.back() == '\n' ? text : text + "\n";
  return out;
}

// One run with the nth call of `site` failing (n 0: none), checked for leaks and bug reports.
SweepOutcome run_once(const std::string& site, unsigned n, const Scenario& scenario,
                      const SweepOptions& options) {
  std::string where = site + " N=" + std::to_string(n);
  SCOPED_TRACE(where);
  sim::log::clear();
  auto before = sim::memory::snapshot();
  // Counting restarts here so that n means the nth call of this run, not of the whole sweep.
  sim::fault::reset_counts();
  if (n) sim::fault::fail_nth(site, n, options.match);

  SweepRun run(n);
  SweepOutcome out{n, {}, scenario(run), {}, {}};
  // Disarms a fault the scenario did not reach, before the checks below; injected() must still
  // answer for the run after this.
  sim::fault::clear();
  if (sim::fault::injected()) out.site = sim::fault::last_injected_site();
  out.errors = driver_errors();

  EXPECT_EQ(sim::memory::leaks_since(before), "")
      << where << " (" << out.site << ") leaked; result: " << out.result;
  for (auto& bug : sim::take_bug_reports())
    ADD_FAILURE() << where << " (" << out.site << "): kernel " << bug.kind << ": " << bug.text;

  // The order is a precedence: a named tolerance wins over an error line, and an error line over
  // what the caller saw.
  if (!out.site.empty()) {
    if (!SweepAccess::tolerated(run).empty())
      out.verdict = "tolerated: " + SweepAccess::tolerated(run);
    else if (!out.errors.empty())
      out.verdict = "logged";
    else if (!SweepAccess::caller_saw(run).empty())
      out.verdict = "caller saw: " + SweepAccess::caller_saw(run);
  }
  return out;
}

}  // namespace

std::vector<SweepOutcome> sweep(const std::string& site, const Scenario& scenario,
                                const SweepOptions& options) {
  std::vector<SweepOutcome> outcomes;
  sim::fault::Scope faults;
  outcomes.push_back(run_once(site, 0, scenario, options));
  // A copy, because later push_back calls may reallocate the vector and leave a reference
  // dangling.
  const SweepOutcome clean = outcomes.front();
  // Read before the next run_once() resets the counts.
  const unsigned long clean_calls = sim::fault::calls(site);
  EXPECT_EQ(clean.site, "") << site << ": the clean run injected a failure";

  // With three calls in the clean run, runs 1 to 3 each fail one, run 4 fails none and ends the
  // loop, and 4 - 1 matches the count.
  for (unsigned n = 1;; ++n) {
    if (n > options.limit) {
      ADD_FAILURE() << site << ": still failing calls after " << options.limit << " runs";
      break;
    }
    SweepOutcome out = run_once(site, n, scenario, options);
    if (out.site.empty()) {
      // Past the last call: nothing failed, so the run is the clean one again. Runs 1 .. N-1
      // made the clean run's first calls, so it made N-1 calls (of the site, or fewer of them
      // carrying the name): a scenario that made more is not the same every time.
      EXPECT_EQ(out.result, clean.result) << site << " N=" << n << ": a run without failure";
      if (options.match.empty())
        EXPECT_EQ(n - 1, clean_calls) << site << ": calls differ from run to run";
      else
        EXPECT_LE(n - 1, clean_calls) << site << ": calls differ from run to run";
      outcomes.push_back(std::move(out));
      break;
    }
    if (out.verdict.empty() && out.result == clean.result) out.verdict = "absorbed";
    if (out.verdict.empty()) {
      out.verdict = "silent";
      ADD_FAILURE() << site << " N=" << n << ": the failed " << out.site
                    << " call left no error line and changed the result\n  clean: " << clean.result
                    << "\n  this:  " << out.result;
    }
    outcomes.push_back(std::move(out));
  }
  return outcomes;
}

// rfind at position 0 matches only at the start, so "logged" finds that verdict and an empty
// prefix returns every outcome, the clean one included.
std::vector<SweepOutcome> with_verdict(const std::vector<SweepOutcome>& outcomes,
                                       const std::string& prefix) {
  std::vector<SweepOutcome> out;
  for (auto& o : outcomes)
    if (o.verdict.rfind(prefix, 0) == 0) out.push_back(o);
  return out;
}

}  // namespace testing_support

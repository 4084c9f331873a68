/*
 * Reduces repeated samples to medians, ranges and percentiles and writes them as a text table,
 * JSON and gnuplot data. The rows collected in a Report are the common input: print_table,
 * write_json and write_ratios each summarise them afresh and change nothing, so their order is
 * free. A target is judged on the median alone through the row's meets pointer, and a row with a
 * null pointer is reported without a verdict. write_cdf stands apart from the rows and takes its
 * own named sample sets.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace snapbench {

// Sorts its own copy, so the caller's samples stay in repetition order. No samples give zeros.
Summary summarise(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // For 1, 2, 4, 10 this is (2 + 4) / 2 = 3; for 1, 2, 10 it is v[1] = 2.
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, without interpolation: 5 samples at p 0.5 give ceil(2.5) = 3, so index 2. p 0
  // gives the smallest sample and p 1 the largest.
  const std::size_t i = static_cast<std::size_t>(std::ceil(p * v.size()));
  return v[std::min(v.size() - 1, i ? i - 1 : 0)];
}

bool at_least(double median, double bound) { return median >= bound; }
bool at_most(double median, double bound) { return median <= bound; }

void Report::print_table(std::FILE* out) const {
  std::fprintf(out, "%-3s %-46s %-12s %26s  %-16s %s\n", "row", "measure", "config",
               "median [min-max] (reps)", "target", "arms (medians)");
  for (const Row& r : rows_) {
    const Summary s = summarise(r.value);
    // All three texts are four characters wide, which keeps the arms column aligned.
    const char* verdict = r.meets ? (r.meets(s.median, r.bound) ? "met " : "MISS") : "    ";
    char fig[64];
    std::snprintf(fig, sizeof fig, "%.3g [%.3g-%.3g] %s (%zu)", s.median, s.min, s.max,
                  r.unit.c_str(), r.value.size());
    std::string arms;
    for (const auto& a : r.arms) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s%s %.4g %s", arms.empty() ? "" : ", ", a.name.c_str(),
                    summarise(a.samples).median, a.unit.c_str());
      arms += buf;
    }
    std::fprintf(out, "%-3s %-46s %-12s %26s  %-12s %s %s\n", r.id.c_str(), r.what.c_str(),
                 r.config.c_str(), fig, r.target.c_str(), verdict, arms.c_str());
  }
}

namespace {
std::string escaped(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}
// The caller's first flag runs through all calls for one file, so a comma precedes each object but
// the first and none trails the last.
void json_object(std::ofstream& out, bool& first, const Row& r, const std::string& arm,
                 const std::string& unit, const std::vector<double>& v, int cores,
                 const std::string& lb, const std::string& la) {
  const Summary s = summarise(v);
  out << (first ? "" : ",\n") << "  {\"row\": \"" << r.id << "\", \"measure\": \""
      << escaped(r.what) << "\", \"config\": \"" << r.config << "\", \"arm\": \"" << arm
      << "\", \"unit\": \"" << escaped(unit) << "\", \"median\": " << s.median
      << ", \"min\": " << s.min << ", \"max\": " << s.max << ", \"reps\": " << v.size()
      << ", \"target\": \"" << escaped(r.target) << "\"";
  // Only the row's own figure has a target; an arm's samples are in the arm's unit and get no
  // verdict.
  if (arm == "figure" && r.meets) out << ", \"met\": " << (r.meets(s.median, r.bound) ? "true" : "false");
  out << ", \"cores\": " << cores << ", \"load_before\": \"" << lb << "\", \"load_after\": \""
      << la << "\"}";
  first = false;
}
}  // namespace

void Report::write_json(const std::string& path, int cores, const std::string& load_before,
                        const std::string& load_after) const {
  std::ofstream out(path);
  out << "[\n";
  bool first = true;
  for (const Row& r : rows_) {
    json_object(out, first, r, "figure", r.unit, r.value, cores, load_before, load_after);
    for (const auto& a : r.arms)
      json_object(out, first, r, a.name, a.unit, a.samples, cores, load_before, load_after);
  }
  out << "\n]\n";
}

void Report::write_ratios(const std::string& path) const {
  std::ofstream out(path);
  out << "# label median min max bound\n";
  for (const Row& r : rows_) {
    if (r.unit != "ratio") continue;
    const Summary s = summarise(r.value);
    out << '"' << r.id << ' ' << r.what << " (" << r.config << ")\" " << s.median << ' ' << s.min
        << ' ' << s.max << ' ' << r.bound << '\n';
  }
}

void write_cdf(const std::string& path,
               const std::vector<std::pair<std::string, std::vector<double>>>& sets) {
  std::ofstream out(path);
  for (const auto& [name, samples] : sets) {
    std::vector<double> v = samples;
    std::sort(v.begin(), v.end());
    out << '"' << name << "\" \"fraction\"\n";  // the curve's title, for columnheader
    // At most ~2000 points a curve: enough for the eye, small enough to plot.
    const std::size_t step = std::max<std::size_t>(1, v.size() / 2000);
    // 10000 samples give a step of 5 and 2000 points.
    for (std::size_t i = 0; i < v.size(); i += step)
      out << v[i] << ' ' << double(i + 1) / v.size() << '\n';
    // The stride can pass over the largest sample, so the curve is closed at fraction 1 here.
    if (!v.empty()) out << v.back() << " 1\n";
    // Two blank lines end a gnuplot index block.
    out << "\n\n";
  }
}

}  // namespace snapbench

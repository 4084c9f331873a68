#pragma once
// The figures of the snapshot benchmark: per-repetition samples of each arm, summarised as
// median and range, printed as a table with the target beside each row, and written as JSON and
// as data files for the plots.
#include <cstdio>
#include <string>
#include <vector>

namespace snapbench {

struct Summary {
  double median = 0, min = 0, max = 0;
};
Summary summarise(std::vector<double> v);
double percentile(std::vector<double> v, double p);  // p in [0, 1]

// One printed row: a measure on one configuration, with its arms' samples.
struct Row {
  std::string id;      // "R1"
  std::string what;    // "4 KiB scattered first writes, depth 1"
  std::string config;  // "ram/memory"
  std::string unit;    // of the value: "ratio", "us", "ms", "KiB/TiB", "MiB"
  std::vector<double> value;  // per repetition: the row's figure
  std::string target;         // "≥ 0.5"
  // A figure meets the target when `meets` answers true for its median.
  bool (*meets)(double median, double bound) = nullptr;
  double bound = 0;
  struct Arm {
    std::string name;  // "plain", "session"
    std::string unit;  // "MiB/s", "us"
    std::vector<double> samples;
  };
  std::vector<Arm> arms;
};

bool at_least(double median, double bound);
bool at_most(double median, double bound);

class Report {
 public:
  void add(Row row) { rows_.push_back(std::move(row)); }
  void print_table(std::FILE* out) const;
  void write_json(const std::string& path, int cores, const std::string& load_before,
                  const std::string& load_after) const;
  // ratios.dat: one line per ratio row (label, median, min, max, bound) for the bar chart.
  void write_ratios(const std::string& path) const;

 private:
  std::vector<Row> rows_;
};

// cdf.dat blocks (gnuplot indexes): latency in µs and the fraction at or below it, one block per
// named sample set.
void write_cdf(const std::string& path,
               const std::vector<std::pair<std::string, std::vector<double>>>& sets);

}  // namespace snapbench

#pragma once
// Progress of a copy on stderr: a bar redrawn in place on a terminal (bytes, rate, time left),
// otherwise a quiet line at each quarter.
#include <chrono>
#include <cstdint>
#include <string>

namespace bkpagent {

// "1.5 GiB", "512 B"
std::string human_bytes(double bytes);

class ProgressBar {
 public:
  ProgressBar(std::string label, bool terminal);
  ~ProgressBar();
  void update(std::uint64_t done, std::uint64_t total, double seconds);
  // Ends the bar's line.
  void finish();

 private:
  std::string label_;
  bool terminal_;
  bool drawn_ = false;
  int last_quarter_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace bkpagent

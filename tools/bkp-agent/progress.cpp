/*
 * Formats byte counts and shows the progress of a copy on stderr. On a terminal update() redraws
 * one line in place; elsewhere it prints a new line when a further quarter is reached. finish()
 * ends a drawn line and then does nothing until the next draw, so the destructor can call it
 * again.
 */
#include "progress.h"

#include <cstdio>

#include <fmt/core.h>

namespace bkpagent {

std::string human_bytes(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // 1536 becomes 1.5 KiB. TiB is the last unit, so 2048 TiB stays as it is.
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", bytes, units[u]) : fmt::format("{:.1f} {}", bytes, units[u]);
}

ProgressBar::ProgressBar(std::string label, bool terminal)
    : label_(std::move(label)), terminal_(terminal) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(std::uint64_t done, std::uint64_t total, double seconds) {
  const double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  if (!terminal_) {
    // A fraction of 0.6 gives 2.4, cut to quarter 2. A jump from 20% to 80% prints one line, for
    // quarter 3.
    const int quarter = static_cast<int>(fraction * 4);
    if (quarter <= last_quarter_ || quarter == 0) return;
    last_quarter_ = quarter;
    fmt::print(stderr, "{}: {:3.0f}% {} of {}\n", label_, fraction * 100, human_bytes(done),
               human_bytes(total));
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Redraws are at least 100 ms apart, except the final one, so the bar does not stop short of
  // 100%.
  if (done < total && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  constexpr int kWidth = 30;
  // done must not exceed total, or the width left for the dashes would turn negative. Half done
  // gives 15 of each.
  const int filled = static_cast<int>(fraction * kWidth);
  const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '-');
  const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
  fmt::print(stderr, "\r{} [{}] {:3.0f}% {} / {}  {}/s  {:.0f}s left \033[K", label_, bar,
             fraction * 100, human_bytes(done), human_bytes(total), human_bytes(rate), left);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::finish() {
  if (drawn_) fmt::print(stderr, "\n");
  drawn_ = false;
}

}  // namespace bkpagent

/*
 * Redraws one line in place by starting each with a carriage return and no newline, which done()
 * adds later.
 */
#include "progress_bar.h"

namespace vsk {

ProgressBar::ProgressBar(std::FILE* out, std::string label, bool enabled)
    : out_(out), label_(std::move(label)), enabled_(enabled) {}

void ProgressBar::update(const bkp::Progress& p) {
  // A total of 0 would divide by zero below. Half done fills 15 of the 30 places.
  if (!enabled_ || p.total == 0) return;
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(kWidth * p.done / p.total);
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  std::fprintf(out_, "\r%s [%s] %5.1f%% %7.1f MiB %7.1f MiB/s %5.1fs left", label_.c_str(),
               bar.c_str(), 100.0 * p.done / p.total, p.done / 1048576.0, p.rate() / 1048576.0,
               p.seconds_left());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressBar::done() {
  if (drawn_) std::fprintf(out_, "\n");
  drawn_ = false;
}

}  // namespace vsk

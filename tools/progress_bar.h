#pragma once
// A one-line progress bar on a terminal; nothing elsewhere.
#include <cstdio>
#include <string>

#include <agent/snapshot_copy.h>

namespace vsk {

class ProgressBar {
 public:
  ProgressBar(std::FILE* out, std::string label, bool enabled);
  void update(const bkp::Progress& p);
  // Ends the line the bar was drawn on.
  void done();

 private:
  std::FILE* out_;
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
};

}  // namespace vsk

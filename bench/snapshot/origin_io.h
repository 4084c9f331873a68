#pragma once
// Writes and reads issued straight to a block device as bios, the way a database or a VM's disk
// writes its blocks: `tasks` submitters, each keeping `depth` bios in flight, every bio timed from
// submission to completion.
#include <cstdint>
#include <vector>

#include <linux/types.h>

namespace snapbench {

struct IoPlan {
  std::vector<std::uint64_t> offsets;  // byte offsets within the device, one per bio
  unsigned bytes = 4096;               // per bio, a multiple of the page size
  int tasks = 1;
  int depth = 1;  // bios in flight per task
  bool write = true;
};

struct IoResult {
  double seconds = 0;
  std::uint64_t bytes = 0;
  int errors = 0;
  std::vector<double> latencies_us;  // one per bio, in the order completed
  double mib_per_s() const { return seconds > 0 ? bytes / 1048576.0 / seconds : 0; }
};

// Runs the plan on the device with that number; the offsets are shared out among the tasks in
// turn. Blocks until every bio completed.
IoResult run_io(kernel_dev_t dev, const IoPlan& plan);

// `count` distinct block offsets of `bytes` each, spread at random over [0, span).
std::vector<std::uint64_t> scattered(std::uint64_t span, unsigned bytes, std::size_t count,
                                     std::uint64_t seed);
// `count` consecutive offsets of `bytes` each from `start`.
std::vector<std::uint64_t> sequential(std::uint64_t start, unsigned bytes, std::size_t count);

}  // namespace snapbench

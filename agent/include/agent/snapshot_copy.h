#pragma once
// Copying sector ranges from a snapshot device into an image file, with several reads in flight
// (one thread of the agent's process each) and progress reports.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <agent/journal.h>
#include <agent/status.h>

struct task_struct;

namespace bkp {

struct Progress {
  std::uint64_t done = 0;   // bytes copied
  std::uint64_t total = 0;  // bytes to copy
  double seconds = 0;       // since the copy began
  double rate() const { return seconds > 0 ? done / seconds : 0; }  // bytes per second
  double seconds_left() const { return rate() > 0 ? (total - done) / rate() : 0; }
};
using ProgressFn = std::function<void(const Progress&)>;

// "/dev/vsk<id>"; made when missing, as udev would for a new disk.
std::string snapshot_node(int id);
Status open_snapshot(int id, int* fd, std::uint64_t* size);

struct CopyOptions {
  std::size_t io_size = 1 << 20;  // bytes per read
  // Reads at once. A snapshot device's reads meet on the driver's registry lock block by block,
  // where more than two convoy: a full backup under a writer read 490–540 MiB/s with two, 420–440
  // with three and 120–180 with four (RAM and file-backed disks).
  int in_flight = 2;
  ProgressFn progress;            // called from the calling thread, a few times a second
};

// Copies `ranges` (in sectors) from `src_fd` to the same offsets of `dst_fd`. *bytes receives
// what was copied.
Status copy_ranges(task_struct* process, int src_fd, int dst_fd,
                   const std::vector<SectorRange>& ranges, const CopyOptions& options,
                   std::uint64_t* bytes);

}  // namespace bkp

#pragma once
// Options of `vsk soak`, parsed from the command line.
#include <cstdint>
#include <cstdio>

namespace vsk {

struct SoakOptions {
  int origins = 3;               // partitions backed up at once, one agent process each
  std::uint64_t part_mib = 8;    // size of each
  unsigned block_size = 4096;    // of their file systems
  int writers = 2;               // per origin
  double seconds = 10;           // run for this long ...
  std::uint64_t cycles = 0;      // ... or this many backups in all, when not 0
  std::uint64_t seed = 1;
  bool quiet = false;            // the summary only
};

// 0 on success, 2 on a usage error (after printing why), 1 when --help was asked (printed).
int parse_soak_options(int argc, char** argv, SoakOptions* out);
void print_soak_usage(std::FILE* to);

}  // namespace vsk

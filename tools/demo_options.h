#pragma once
// Options of `vsk demo`, parsed from the command line.
#include <cstdint>
#include <cstdio>
#include <string>

namespace vsk {

struct DemoOptions {
  std::string fs = "ext4";       // "blockfs" (the machine's own) or "ext4" (made by mkfs.ext4)
  std::string disk = "ram";      // "ram" or "file"
  std::uint64_t disk_mib = 64;   // whole disk; two partitions share it
  unsigned block_size = 4096;    // of the file system on sda1
  int writers = 2;
  double write_seconds = 0.5;    // each round of writes, host seconds
  std::string backing = "host";  // "memory", "host" or "origin" (a file on the origin's fs)
  std::uint64_t seed = 1;
  bool json = false;
  bool quiet = false;  // no progress bar, no kernel log
  bool keep = false;   // keep the images and manifests
};

// 0 on success, 2 on a usage error (after printing why), 1 when --help was asked (printed).
int parse_demo_options(int argc, char** argv, DemoOptions* out);
void print_demo_usage(std::FILE* to);

}  // namespace vsk

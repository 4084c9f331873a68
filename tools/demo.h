#pragma once
// `vsk demo`: the main job on one machine: a full and an incremental backup of a partition in
// use, each verified against the image captured at its snapshot's frozen moment.
#include <cstdio>

#include "demo_options.h"

namespace vsk {

// 0 when both backups verified; messages go to `out`, failures also to stderr.
int run_demo(const DemoOptions& options, std::FILE* out);

}  // namespace vsk

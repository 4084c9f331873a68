#pragma once
// `vsk demo --fs ext4`: the main job on a real ext4 origin made by mkfs.ext4, each backup image
// judged by `e2fsck -fn` and by the files the writers had completed at its frozen moment.
#include <cstdio>

#include "demo_options.h"

namespace vsk {

// 0 when both images are clean and hold every completed file.
int run_ext4_demo(const DemoOptions& options, std::FILE* out);

}  // namespace vsk

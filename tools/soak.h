#pragma once
// `vsk soak`: backup cycles over several origins at once for a time or a count, with random stops
// and snapshot devices held open by other processes, every image verified.
#include <cstdio>

#include "soak_options.h"

namespace vsk {

// 0 when every image verified and the checker caught the planted damage.
int run_soak(const SoakOptions& options, std::FILE* out);

}  // namespace vsk

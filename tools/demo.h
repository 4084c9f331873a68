#pragma once
// `vsk demo`: load the module, talk to it as the agent does, unload it, show the kernel log.
#include <cstdio>

namespace vsk {

// 0 when every step worked; messages go to `out`, failures also to stderr.
int run_demo(std::FILE* out);

}  // namespace vsk

// vsk: runs the project's jobs on an emulated machine.
#include <cstdio>
#include <cstring>

#include "demo.h"

namespace {

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: vsk <command>\n"
      "commands:\n"
      "  demo    load the module, query it as bkp-agent, unload it, show the kernel log\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "demo") == 0) return vsk::run_demo(stdout);
  if (argc == 2 && (std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  usage(stderr);
  return 2;
}

// vsk: runs the project's jobs on an emulated machine.
#include <cstdio>
#include <cstring>

#include "demo.h"
#include "demo_options.h"
#include "soak.h"
#include "soak_options.h"

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: vsk <command> [options]\n"
               "commands:\n"
               "  demo    a full and an incremental backup of a partition in use, verified\n"
               "          (vsk demo --help for its options)\n"
               "  soak    backup cycles over several partitions at once for a while, with random\n"
               "          stops and held snapshots, every image verified (vsk soak --help)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The parser gets only what follows the command: `vsk demo --help` has argc 3, so it sees one
  // argument, argv[2].
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) {
    vsk::DemoOptions options;
    int rc = vsk::parse_demo_options(argc - 2, argv + 2, &options);
    // The parser's 1 means the help was printed as asked, which is a success for the shell; other
    // nonzero codes become the exit code.
    if (rc == 1) return 0;
    if (rc) return rc;
    return vsk::run_demo(options, stdout);
  }
  if (argc >= 2 && std::strcmp(argv[1], "soak") == 0) {
    vsk::SoakOptions options;
    int rc = vsk::parse_soak_options(argc - 2, argv + 2, &options);
    if (rc == 1) return 0;
    if (rc) return rc;
    return vsk::run_soak(options, stdout);
  }
  // Only a lone `help` counts; with anything after it the call ends as a usage error, on stderr
  // with code 2.
  if (argc == 2 && (std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  usage(stderr);
  return 2;
}

/*
 * Turns command-line arguments into a DemoOptions, starting at argv[0], which must already be an
 * option and not the program's name. Two lambdas share the loop index: value() steps onto the
 * option's argument, and number() builds on it to parse and check bounds. A field is stored only
 * after its value passed, and the first mistake or --help ends the parse, leaving the fields set
 * so far as they are.
 */
#include "demo_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vsk {

// The defaults named in the text repeat the initializers of DemoOptions by hand, so a changed
// default has to be changed in both places.
void print_demo_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: vsk demo [options]\n"
               "  builds a machine (disk sda with two partitions, a file system on sda1, writer\n"
               "  tasks), loads the module, takes a full backup of sda1 while the writers write,\n"
               "  lets them write again, takes an incremental backup, and verifies both images\n"
               "  against the images captured at each snapshot's frozen moment.\n"
               "options:\n"
               "  --fs blockfs|ext4     file system on sda1: the machine's own, or ext4 made by\n"
               "                        mkfs.ext4, whose images e2fsck then checks (default ext4)\n"
               "  --disk ram|file       disk kind (default ram)\n"
               "  --size MIB            disk size in MiB (default 64)\n"
               "  --block-size N        file-system block size: 1024, 2048 or 4096 (default 4096)\n"
               "  --writers N           writer tasks (default 2)\n"
               "  --seconds S           length of each round of writes (default 0.5)\n"
               "  --backing memory|host|origin\n"
               "                        where the backing file lives (default host)\n"
               "  --seed N              seed of the writers' choices (default 1)\n"
               "  --json                print a machine-readable summary only\n"
               "  --quiet               no progress bar and no kernel log\n"
               "  --keep                keep the images and manifests\n");
}

int parse_demo_options(int argc, char** argv, DemoOptions* o) {
  auto bad = [](const char* what, const char* value) {
    std::fprintf(stderr, "vsk demo: bad %s '%s' (see vsk demo --help)\n", what, value);
    return 2;
  };
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i onto the value, so the loop does not take it for an option next; gives null when the
    // option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](const char* what, double lo, double hi, double* out) {
      const char* v = value();
      if (!v) return bad(what, "(missing)");
      char* end = nullptr;
      double d = std::strtod(v, &end);
      // No digits at all, text after the number and a value outside lo..hi are refused alike:
      // `64k` stops at the k, so *end is not zero.
      if (end == v || *end || d < lo || d > hi) return bad(what, v);
      *out = d;
      return 0;
    };
    double d = 0;
    if (a == "--help" || a == "-h") {
      print_demo_usage(stdout);
      return 1;
    } else if (a == "--disk") {
      const char* v = value();
      // strcmp answers 0 on a match, so the pair of calls is true only when v is neither word.
      if (!v || (std::strcmp(v, "ram") && std::strcmp(v, "file"))) return bad("disk kind", v ? v : "");
      o->disk = v;
    } else if (a == "--fs") {
      const char* v = value();
      if (!v || (std::strcmp(v, "blockfs") && std::strcmp(v, "ext4"))) return bad("file system", v ? v : "");
      o->fs = v;
    } else if (a == "--backing") {
      const char* v = value();
      if (!v || (std::strcmp(v, "memory") && std::strcmp(v, "host") && std::strcmp(v, "origin")))
        return bad("backing place", v ? v : "");
      o->backing = v;
    } else if (a == "--size") {
      if (int rc = number("size", 8, 1 << 20, &d)) return rc;
      // A fraction is dropped: 100.7 becomes 100.
      o->disk_mib = static_cast<std::uint64_t>(d);
    } else if (a == "--block-size") {
      if (int rc = number("block size", 1024, 4096, &d)) return rc;
      // 1500 passes the bounds but is no valid block size. argv[i] is now the value, since
      // number() moved i.
      if (d != 1024 && d != 2048 && d != 4096) return bad("block size", argv[i]);
      o->block_size = static_cast<unsigned>(d);
    } else if (a == "--writers") {
      if (int rc = number("writer count", 0, 64, &d)) return rc;
      o->writers = static_cast<int>(d);
    } else if (a == "--seconds") {
      if (int rc = number("seconds", 0, 3600, &d)) return rc;
      o->write_seconds = d;
    } else if (a == "--seed") {
      // The upper bound keeps the cast below within the range of a 64-bit integer.
      if (int rc = number("seed", 0, 1e18, &d)) return rc;
      o->seed = static_cast<std::uint64_t>(d);
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a == "--keep") {
      o->keep = true;
    } else {
      return bad("option", argv[i]);
    }
  }
  return 0;
}

}  // namespace vsk

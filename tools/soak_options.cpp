/*
 * Turns the arguments after `soak` into a SoakOptions, and holds the help text. Each pass of the
 * loop takes one option from an OptionReader, has it read and range-check any number, then stores
 * the value converted to the field's type. A field whose option is not given keeps the default
 * from the header, and an option given twice keeps the last value. The first error ends the loop
 * with the reader's code.
 */
#include "soak_options.h"

#include <string>

#include "option_reader.h"

namespace vsk {

void print_soak_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: vsk soak [options]\n"
               "  builds a machine with several partitions in use, each written by writers that\n"
               "  stamp every sector, and backs them up over and over, at once, one agent process\n"
               "  per partition: full and incremental backups, random stops, snapshot devices\n"
               "  held open by other processes. Every image is compared with the partition at its\n"
               "  frozen moment and checked sector by sector on its own; once per run a damaged\n"
               "  copy of an image must be caught by that check.\n"
               "options:\n"
               "  --origins N           partitions backed up at once, 1 to 8 (default 3)\n"
               "  --part-size MIB       size of each (default 8)\n"
               "  --block-size N        file-system block size: 1024, 2048 or 4096 (default 4096)\n"
               "  --writers N           writer tasks per partition (default 2)\n"
               "  --seconds S           run for this long (default 10)\n"
               "  --cycles N            or for this many backups in all\n"
               "  --seed N              seed of every random choice (default 1)\n"
               "  --quiet               the summary only\n");
}

// Fields are assigned before the error code is tested at the end of the pass, so after a nonzero
// return `o` may be partly filled and is not to be used.
int parse_soak_options(int argc, char** argv, SoakOptions* o) {
  OptionReader r("soak", argc, argv);
  while (r.next()) {
    const std::string_view a = r.option();
    double d = 0;
    int rc = 0;
    if (a == "--help" || a == "-h") {
      print_soak_usage(stdout);
      return 1;
    } else if (a == "--origins") {
      rc = r.number("origin count", 1, 8, &d);
      o->origins = static_cast<int>(d);
    } else if (a == "--part-size") {
      rc = r.number("partition size", 1, 1024, &d);
      o->part_mib = static_cast<std::uint64_t>(d);
    } else if (a == "--block-size") {
      rc = r.number("block size", 1024, 4096, &d);
      // The range alone would let 3000 through, so the three sizes are compared one by one. The
      // test of rc keeps an earlier range error from being reported twice.
      if (!rc && d != 1024 && d != 2048 && d != 4096)
        rc = r.bad("block size (1024, 2048 or 4096)", std::to_string(d).c_str());
      o->block_size = static_cast<unsigned>(d);
    } else if (a == "--writers") {
      rc = r.number("writer count", 0, 16, &d);
      o->writers = static_cast<int>(d);
    } else if (a == "--seconds") {
      rc = r.number("seconds", 0, 1e6, &d);
      o->seconds = d;
    } else if (a == "--cycles") {
      // Starts at 1 because 0 in `cycles` means that no count was given and the time decides.
      rc = r.number("cycle count", 1, 1e9, &d);
      o->cycles = static_cast<std::uint64_t>(d);
    } else if (a == "--seed") {
      rc = r.number("seed", 0, 1e18, &d);
      o->seed = static_cast<std::uint64_t>(d);
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      // The option is a string_view, which need not end in a null character, so it is copied
      // before being passed as a C string.
      std::string arg(a);
      return r.bad("option", arg.c_str());
    }
    if (rc) return rc;
  }
  return 0;
}

}  // namespace vsk

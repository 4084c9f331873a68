#pragma once
// Walks a command's options: each option's value, numbers checked against their bounds, and a
// usage error printed in one form for every command.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vsk {

class OptionReader {
 public:
  OptionReader(const char* command, int argc, char** argv)
      : command_(command), argc_(argc), argv_(argv) {}

  bool next() { return ++i_ < argc_; }
  std::string_view option() const { return argv_[i_]; }

  // 2 after printing the usage error.
  int bad(const char* what, const char* value) const {
    std::fprintf(stderr, "vsk %s: bad %s '%s' (see vsk %s --help)\n", command_, what, value,
                 command_);
    return 2;
  }
  // The option's value, or 0 with *rc set to a usage error.
  int number(const char* what, double lo, double hi, double* out) {
    const char* v = i_ + 1 < argc_ ? argv_[++i_] : nullptr;
    if (!v) return bad(what, "(missing)");
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (end == v || *end || d < lo || d > hi) return bad(what, v);
    *out = d;
    return 0;
  }

 private:
  const char* command_;
  int argc_;
  char** argv_;
  int i_ = -1;
};

}  // namespace vsk

#pragma once
// Command-line parsing shared by vskd and bkp-agent: --help exits 0, any other parse error 2.
#include <optional>

#include <CLI/CLI.hpp>

namespace vskd {

// The exit code when the program should stop here, nothing when it goes on.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;  // bad usage, whatever CLI11's own code for the error
  }
  return std::nullopt;
}

}  // namespace vskd

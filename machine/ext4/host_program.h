#pragma once
// Runs a program of the host (mkfs.ext4, e2fsck) and collects what it printed.
#include <string>
#include <vector>

namespace sim::ext4 {

// The exit status, or -1 when the program could not be started or was killed. `output` gets
// its stdout and stderr. The program is looked up in PATH and then /usr/sbin and /sbin.
int run_host_program(const std::vector<std::string>& argv, std::string* output);
// Whether `name` is found as run_host_program would find it.
bool host_program_exists(const std::string& name);

}  // namespace sim::ext4

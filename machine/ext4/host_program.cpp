/*
 * Finds a host program, spawns it with a pipe as both stdout and stderr, reads the pipe to its end
 * and then reaps the child. The order matters: the parent drops its write end before reading, or
 * end of file would never come, and it reads before waiting, or a child that fills the pipe would
 * block forever.
 */
#include "ext4/host_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace sim::ext4 {
namespace {

std::string find_program(const std::string& name) {
  // A name with a slash is taken as it is, without checking that it exists; a bad one shows up
  // when the spawn fails.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // Empty entries are skipped below, so an unset PATH leaves just the two sbin directories.
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace

bool host_program_exists(const std::string& name) {
  return !find_program(name).empty();
}

int run_host_program(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  const std::string program = find_program(argv[0]);
  if (program.empty()) {
    if (output) *output = argv[0] + ": not found";
    return -1;
  }
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // Once the write end is duplicated onto 1 and 2, the child needs neither original descriptor.
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addclose(&actions, pipefd[1]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int r = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (r == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(pipefd[0]);
  if (output) *output = std::move(out);
  if (r != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child killed by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sim::ext4

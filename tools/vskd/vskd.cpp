// vskd: starts nbdkit with the vskd plugin, which boots a machine with vskdriver loaded and
// serves its block devices over NBD; bkp-agent drives it through the control socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "machine_config.h"
#include "cli_parse.h"
#include "socket_path.h"

namespace {

// Whether something accepts connections on the Unix socket `path`; a stale socket is removed.
bool live_socket(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link or an ordinary file at the path yields false
  // and is left in place.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  // A leftover socket file would make a later bind to this path fail with EADDRINUSE.
  if (!live) ::unlink(path.c_str());
  return live;
}

std::string plugin_path() {
  if (const char* p = std::getenv("VSKD_PLUGIN")) return p;
  std::error_code ec;
  // The plugin is looked for beside the running executable, wherever it was called from. If the
  // link cannot be read, self is empty and the bare plugin name is returned.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / VSKD_PLUGIN_NAME).string();
}

}  // namespace

// Checks the options, then replaces this process with nbdkit, so a return from here means that the
// machine was not started or that parsing ended the run. A bad spec returns 2, a socket in use 1,
// and a failed exec 127.
int main(int argc, char** argv) {
  CLI::App app{
      "vskd: a machine with vskdriver loaded, every block device served over NBD.\n"
      "Example: vskd --disk sda,size=256M,parts=128M+64M\n"
      "Exports are named after the devices (sda, sda1, ...; snapshots vsk<N>). Stop it with\n"
      "SIGTERM or Ctrl-C: sessions are stopped, the module unloaded, the machine torn down.",
      "vskd"};
  std::string socket = vskd::default_socket();
  std::string control;
  int tcp_port = 0;
  std::vector<std::string> disks, writers;
  std::string state;
  bool verbose = false;
  app.add_option("-U,--socket", socket, "NBD Unix socket (mode 0600)")->capture_default_str();
  app.add_option("--control", control, "control socket (default: SOCKET.ctl)");
  app.add_option("--tcp", tcp_port, "serve NBD on 127.0.0.1:PORT instead of the Unix socket")
      ->check(CLI::Range(1, 65535));
  app.add_option("--disk", disks,
                 "a disk: NAME,size=SIZE[,parts=SIZE+SIZE...][,fs=BLOCK][,dir=DIR][,latency=MS]; "
                 "fs=4096 by default (mounted on each partition), dir= for a sparse host file")
      ->required();
  app.add_option("--writer", writers, "a writer task rewriting file-system blocks: DEVICE,blocks=FIRST-LAST");
  app.add_option("--state", state, "directory for the journal and backing files (default: temporary)");
  app.add_flag("-v,--verbose", verbose, "nbdkit's debug messages");
  app.set_config("--config", "", "read these options from a file (TOML: disk = [\"sda,size=64M\"])");
  if (auto code = vskd::parse_command_line(app, argc, argv)) return *code;

  // Built for checking alone: mistakes are reported here before nbdkit starts, and the plugin
  // parses the original strings again.
  vskd::MachineSpec spec;
  for (const std::string& d : disks) {
    vskd::DiskSpec ds;
    if (std::string e = vskd::parse_disk(d, &ds); !e.empty()) {
      fmt::print(stderr, "vskd: {}\n", e);
      return 2;
    }
    spec.disks.push_back(ds);
  }
  for (const std::string& w : writers) {
    vskd::WriterSpec ws;
    if (std::string e = vskd::parse_writer(w, &ws); !e.empty()) {
      fmt::print(stderr, "vskd: {}\n", e);
      return 2;
    }
    spec.writers.push_back(ws);
  }
  if (std::string e = vskd::check_machine(spec); !e.empty()) {
    fmt::print(stderr, "vskd: {}\n", e);
    return 2;
  }
  // Derived from the socket path even with --tcp, because the control socket is a Unix socket
  // either way.
  if (control.empty()) control = vskd::control_socket_of(socket);
  // With --tcp nothing will be served on this path, so it is neither probed nor cleared.
  if (!tcp_port && live_socket(socket)) {
    fmt::print(stderr, "vskd: another server already listens on {}\n", socket);
    return 1;
  }
  if (live_socket(control)) {
    fmt::print(stderr, "vskd: another vskd already serves {}\n", control);
    return 1;
  }
  // Fixed to the directory vskd was started in, so its meaning does not depend on nbdkit's working
  // directory. An empty value stays empty and is not passed on.
  if (!state.empty()) state = std::filesystem::absolute(state).string();

  const std::string nbdkit = std::getenv("VSKD_NBDKIT") ? std::getenv("VSKD_NBDKIT") : "nbdkit";
  // In the foreground nbdkit keeps this process's id across the exec, so SIGTERM or Ctrl-C aimed
  // at vskd reaches it.
  std::vector<std::string> args{nbdkit, "--foreground"};
  if (verbose) args.push_back("--verbose");
  if (tcp_port) {
    args.insert(args.end(), {"--ipaddr", "127.0.0.1", "--port", std::to_string(tcp_port)});
  } else {
    args.insert(args.end(), {"--unix", socket});
  }
  args.push_back(plugin_path());
  // The key=value arguments after the plugin path go to the plugin's config callback, one call for
  // each, so repeated disks and writers add up in order.
  for (const std::string& d : disks) args.push_back("disk=" + d);
  for (const std::string& w : writers) args.push_back("writer=" + w);
  args.push_back("control=" + control);
  // The plugin restricts this socket's mode and removes it at cleanup; over TCP there is no such
  // file.
  if (!tcp_port) args.push_back("socket=" + socket);
  if (!state.empty()) args.push_back("state=" + state);

#ifdef VSKD_PRELOAD
  // The plugin is built with a sanitizer whose runtime must be loaded before nbdkit itself.
  ::setenv("LD_PRELOAD", VSKD_PRELOAD, 1);
#endif
  ::umask(077);  // the NBD socket too: whoever reaches it can write the origins
  // These pointers refer to the strings in args, which must not change from here on. execvp needs
  // the closing null pointer to find the end.
  std::vector<char*> argv_exec;
  for (std::string& a : args) argv_exec.push_back(a.data());
  argv_exec.push_back(nullptr);
  ::execvp(argv_exec[0], argv_exec.data());
  // execvp returns only on failure. Its errno is saved before printing can overwrite it.
  const int err = errno;
  if (err == ENOENT)
    fmt::print(stderr, "vskd: {} is not installed (apt-get install nbdkit)\n", nbdkit);
  else
    fmt::print(stderr, "vskd: cannot run {}: {}\n", nbdkit, std::strerror(err));
  return 127;
}

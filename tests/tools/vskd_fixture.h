/*
 * Gives each test its own daemon in its own directory and runs command-line tools against it
 * through the shell. SetUp forks the daemon and waits until its control socket accepts a
 * connection; test bodies then use agent(), agent_json() and tool(), which all go through sh().
 * pid_ tells TearDown whether there is still a child to stop, and dir_ whether there is a
 * directory to remove, so both work after a skip or a failed start.
 */
#pragma once
// A vskd started on sockets in a fresh temporary directory, and the shell tools run against it.
// Skips when nbdkit is not installed; TearDown stops the daemon with SIGTERM and requires a clean
// exit that leaves no socket behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vskd_test {

// The code stays -1 when the shell could not be started at all.
struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line; stdout and stderr come back separately.
inline Result sh(const std::string& command, const std::string& dir) {
  // popen pipes back stdout alone, so stderr takes a detour through a file that is read once the
  // command has ended.
  const std::string err_path = dir + "/stderr.txt";
  Result r;
  std::FILE* p = ::popen((command + " 2>" + err_path).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = ::pclose(p);
  // A shell ended by signal 9 gives 137, the shell's own convention for a killed command.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = slurp(err_path);
  return r;
}

inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A socket file can exist before anyone listens on it; a successful connect shows that the server
// is up.
inline bool can_connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The same seed gives the same bytes, so a test can regenerate expected data instead of keeping
// it. The last copy is cut short: for n = 10, the step at i = 8 copies two bytes.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

inline void write_file(const std::string& path, const std::string& data) {
  // The temporary stream is closed at the end of this statement, so a tool started next finds the
  // data written out.
  std::ofstream(path, std::ios::binary) << data;
}

// The disks every test gets: sda of 64 MiB with sda1 (32 MiB) and sda2 (16 MiB), file systems
// of 4 KiB blocks on both partitions.
inline const char* kDisk = "sda,size=64M,parts=32M+16M";

class VskdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("nbdkit")) GTEST_SKIP() << "nbdkit is not installed (scripts/vsk-setup installs it)";
    // mkdtemp writes the generated name over the X characters, so this must be a writable array.
    char templ[] = "/tmp/vskd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    socket_ = dir_ + "/nbd.sock";
    // The daemon is told only the NBD socket's path, so this suffix has to match the name it
    // derives for its control socket.
    control_ = socket_ + ".ctl";
    pid_ = start_daemon({"--disk", kDisk}, dir_ + "/vskd.log");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_ready()) << slurp(dir_ + "/vskd.log");
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(stop_daemon(), 0) << slurp(dir_ + "/vskd.log");
      EXPECT_FALSE(std::filesystem::exists(control_)) << "control socket left behind";
      EXPECT_FALSE(std::filesystem::exists(socket_)) << "NBD socket left behind";
      EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp")) << "temporary state left behind";
      const std::string log = slurp(dir_ + "/vskd.log");
      // Undefined-behaviour reports do not end the process by default, so a zero exit status alone
      // would not reveal them.
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    // Outside the pid_ check, so the directory also goes when the daemon died during start-up.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // vskd with these extra arguments on this test's sockets; its output goes to `log`.
  pid_t start_daemon(const std::vector<std::string>& extra, const std::string& log,
                     const std::string& socket = "") {
    std::vector<std::string> args{VSKD_BIN, "--socket", socket.empty() ? socket_ : socket};
    args.insert(args.end(), extra.begin(), extra.end());
    std::filesystem::create_directories(dir_ + "/tmp");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);  // where its temporary state goes
      // Appending keeps what an earlier daemon wrote to the same log.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // The pointers refer to the strings in args, which must not change before execv. If execv
      // fails, the child exits with 127 and wait_ready() sees an early exit.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  bool wait_ready() {
    // 600 tries 50 ms apart allow about 30 seconds. On a timeout pid_ stays set, so TearDown still
    // stops the daemon.
    for (int i = 0; i < 600; ++i) {
      if (can_connect(control_)) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the child, and its number may be reused; clearing pid_ keeps TearDown
        // from signalling another process.
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGTERM, then the exit status (or 128 + the signal that ended it).
  int stop_daemon() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  Result agent(const std::string& args) {
    return sh(std::string(BKP_AGENT_BIN) + " --socket " + socket_ + " " + args, dir_);
  }
  nlohmann::json agent_json(const std::string& args, int expect_code = 0) {
    Result r = agent("--json " + args);
    EXPECT_EQ(r.code, expect_code) << args << ": " << r.err;
    // With exceptions turned off, bad output yields a discarded value, which the next check
    // reports together with the text.
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << args << " printed: " << r.out;
    return j;
  }
  // The single quotes are part of the result and keep the shell from treating the question mark as
  // a pattern, so this is for command lines only.
  std::string uri(const std::string& export_name) const {
    return "'nbd+unix:///" + export_name + "?socket=" + socket_ + "'";
  }
  Result tool(const std::string& command) { return sh(command, dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_, socket_, control_;
  pid_t pid_ = -1;
};

}  // namespace vskd_test

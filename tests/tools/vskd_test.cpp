// vskd and bkp-agent as a user drives them: exports of the disks and partitions, read and written
// by the standard NBD tools, the agent commands, and bad input that must leave the daemon serving.
#include "vskd_fixture.h"

#include <sys/stat.h>

namespace {

using nlohmann::json;
using vskd_test::Result;
using vskd_test::VskdTest;

// The literal is an int, but the constant is 64 bits wide, so products such as 64 * kMiB are
// computed in 64 bits.
constexpr std::uint64_t kMiB = 1 << 20;

// Lists the exports with nbdinfo and checks the set of names and sizes, then the permissions of
// both sockets. Without nbdinfo the test is skipped, not failed.
TEST_F(VskdTest, ServesEveryDiskAndPartitionAsAnExportOnPrivateSockets) {
  if (!vskd_test::have("nbdinfo")) GTEST_SKIP() << "nbdinfo is not installed (libnbd-bin)";
  Result r = tool("nbdinfo --json --list " + uri(""));
  ASSERT_EQ(r.code, 0) << r.err;
  json info = json::parse(r.out);
  std::map<std::string, std::uint64_t> sizes;
  for (const json& e : info["exports"]) sizes[e["export-name"]] = e["export-size"];
  // The whole maps are compared, so an extra export fails the test just as a missing one does.
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{
                       {"sda", 64 * kMiB}, {"sda1", 32 * kMiB}, {"sda2", 16 * kMiB}}));
  for (const std::string& s : {socket_, control_}) {
    struct stat st;
    ASSERT_EQ(::stat(s.c_str(), &st), 0) << s;
    // The mask drops the file type bits; what remains must be read and write for the owner alone,
    // on the NBD socket and the control socket alike.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << s;
  }
}

// Requests of 4 MiB, larger than the buffer each connection's task moves data through.
TEST_F(VskdTest, OriginWritesGoThroughThePartitionNodeAndReadBack) {
  if (!vskd_test::have("nbdcopy")) GTEST_SKIP() << "nbdcopy is not installed (libnbd-bin)";
  const std::string data = vskd_test::random_bytes(6 * kMiB, 7);
  vskd_test::write_file(path("data.bin"), data);
  // The 6 MiB of data is not a multiple of the 4 MiB request size, so a shorter piece of 2 MiB is
  // covered as well as a full request.
  const std::string copy = "nbdcopy --request-size=" + std::to_string(4 * kMiB) + " ";
  Result w = tool(copy + path("data.bin") + " " + uri("sda1"));
  ASSERT_EQ(w.code, 0) << w.err;
  // Read back through the partition, and through the whole disk at the partition's start.
  ASSERT_EQ(tool(copy + uri("sda1") + " " + path("sda1.img")).code, 0);
  ASSERT_EQ(tool(copy + uri("sda") + " " + path("sda.img")).code, 0);
  const std::string part = vskd_test::slurp(path("sda1.img"));
  const std::string disk = vskd_test::slurp(path("sda.img"));
  // The sizes are asserted before the contents because disk.compare() below starts at 1 MiB and
  // would throw on a shorter image.
  ASSERT_EQ(part.size(), 32 * kMiB);
  ASSERT_EQ(disk.size(), 64 * kMiB);
  EXPECT_TRUE(part.compare(0, data.size(), data) == 0);
  // sda1 starts at sector 2048, which is byte 2048 * 512 = 1048576 of sda, so the same data must
  // appear there when the whole disk is read.
  EXPECT_TRUE(disk.compare(2048 * 512, data.size(), data) == 0);
  // The first nonzero byte of the disk must be the first byte of the partition, so the sectors
  // before it are still zero. This needs the random data for seed 7 to begin with a nonzero byte.
  EXPECT_EQ(disk.find_first_not_of('\0'), 2048u * 512) << "nothing else was written";
}

// Writes 4 MiB to sda2 in random 4 KiB blocks, 1024 of them with up to 8 in flight, and has fio
// check a crc32c of what it reads back. The fixed seed keeps the order of blocks the same from run
// to run.
TEST_F(VskdTest, FioRandomWritesOnAnOriginExportVerify) {
  if (!vskd_test::have("fio")) GTEST_SKIP() << "fio is not installed";
  Result r = tool("fio --name=origin --ioengine=nbd --uri=" + uri("sda2") +
                  " --rw=randwrite --bs=4k --size=4M --iodepth=8 --verify=crc32c "
                  "--do_verify=1 --verify_fatal=1 --randseed=3 --output-format=json");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  // Parsing starts at the first brace, so text that fio prints ahead of its JSON does not matter.
  // With no brace at all, substr throws and the test fails.
  json j = json::parse(r.out.substr(r.out.find('{')));
  const json& job = j["jobs"][0];
  EXPECT_EQ(job["error"], 0);
  EXPECT_EQ(job["write"]["io_bytes"], 4 * kMiB);
  // The bytes written must match exactly, but the bytes read are only a lower bound: the verify
  // pass has to cover all 4 MiB and may read more.
  EXPECT_GE(job["read"]["io_bytes"].get<std::uint64_t>(), 4 * kMiB) << "verify read everything back";
}

TEST_F(VskdTest, CommandsAnswerInTextAndJson) {
  Result v = agent("version");
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_NE(v.out.find("vskdriver 4.6.530 build 209"), std::string::npos) << v.out;
  EXPECT_EQ(agent_json("version")["driver"], "4.6.530 build 209");

  json list = agent_json("list");
  ASSERT_TRUE(list["exports"].is_array());
  // Without this flag the loop would pass silently if sda1 were absent from the list.
  bool found = false;
  for (const json& e : list["exports"])
    if (e["name"] == "sda1") {
      found = true;
      EXPECT_EQ(e["size"], 32 * kMiB);
      EXPECT_EQ(e["kind"], "origin");
      EXPECT_EQ(e["connections"], 0);
    }
  EXPECT_TRUE(found) << list.dump();

  json status = agent_json("status");
  EXPECT_EQ(status["tracking"], true);
  EXPECT_TRUE(status["sessions"].is_array());
  EXPECT_TRUE(agent_json("changes")["changes"].is_array());

  Result help = agent("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* sub : {"full", "incremental", "list", "status", "stop", "changes", "version",
                          "snapshot"})
    EXPECT_NE(help.out.find(sub), std::string::npos) << sub;
  // An unknown command and a missing required option are both usage errors, with exit code 2,
  // unlike a request that vskd refuses, which gives 1.
  EXPECT_EQ(agent("frobnicate").code, 2);
  EXPECT_EQ(agent("full sda1").code, 2) << "-o is required";
}

TEST_F(VskdTest, BadRequestsGetClearErrorsAndTheDaemonKeepsServing) {
  // The error is matched as a part of stderr, so a case can give just the telling words. Code 1
  // means vskd answered with a refusal, code 3 that no connection was made.
  struct Case {
    std::string args;
    int code;
    std::string error;
  } cases[] = {
      {"snapshot sdz", 1, "unknown device 'sdz' (devices: sda, sda1, sda2)"},
      {"full sdz -o x.img", 1, "unknown device 'sdz'"},
      {"incremental vsk1 --from a.manifest -o b.img", 1, "unknown device 'vsk1'"},
      {"stop 7", 1, "no session 7"},
      {"--control " + dir_ + "/none.sock version", 3, "cannot reach vskd"},
  };
  for (const Case& c : cases) {
    Result r = agent(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    // Without --json a failed command writes to stderr only, so a script that captures stdout gets
    // nothing.
    EXPECT_TRUE(r.out.empty()) << c.args << " printed on stdout: " << r.out;
  }
  // One good request after all the bad ones shows that none of them took the daemon down.
  EXPECT_EQ(agent("version").code, 0);
}

// The client is told ENOENT (NBD carries no text); the daemon's log says which and why.
TEST_F(VskdTest, UnknownExportsAreRefusedByName) {
  if (!vskd_test::have("nbdinfo")) GTEST_SKIP() << "nbdinfo is not installed (libnbd-bin)";
  struct Case {
    std::string name, logged;
  } cases[] = {
      {"sdz", "no export named 'sdz' (devices: sda, sda1, sda2; snapshots appear as vsk<N>)"},
      {"vsk3", "no snapshot vsk3 is running"},
      {"", "name an export"},
  };
  // The log grows from case to case, but the three expected texts differ, so a match cannot come
  // from an earlier case. The last case asks for the export with an empty name.
  for (const Case& c : cases) {
    Result r = tool("nbdinfo " + uri(c.name));
    EXPECT_NE(r.code, 0) << c.name;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(vskd_test::slurp(path("vskd.log")).find(c.logged), std::string::npos) << c.logged;
  }
  // The daemon still serves a real export after the refusals: 16 MiB is 16 * 1048576 = 16777216
  // bytes.
  EXPECT_EQ(tool("nbdinfo --size " + uri("sda2")).out, "16777216\n");
}

// Sends raw lines on the control socket and returns the reply lines.
std::vector<json> exchange(const std::string& control, const std::string& lines, int replies) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf ends the path with a null byte even if it has to cut it to fit sun_path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  timeval wait{10, 0};  // a reply that never comes fails the test rather than hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // EXPECT and not ASSERT here, because ASSERT returns without a value and this function returns a
  // vector.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // All the requests go out in one write before any reply is read, so the daemon has to split them
  // at the newlines itself.
  EXPECT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::vector<json> out;
  std::string pending;
  char buf[4096];
  while (static_cast<int>(out.size()) < replies) {
    // Buffered lines are used up before the next read, since one read may bring several replies or
    // only part of one.
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      out.push_back(json::parse(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream, an error and the 10 second timeout all end the loop. The caller then gets
    // fewer replies than it asked for and must check the size.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends five bad requests and one good one over a single connection. Each bad one must be answered
// with its own error, and the good one at the end shows that the connection outlived them.
TEST_F(VskdTest, MalformedControlLinesAreAnsweredAndTheConnectionStaysUsable) {
  auto replies = exchange(control_,
                          "{\"cmd\": \"version\"\n"  // cut short
                          "[1, 2]\n"
                          "{\"cmd\": \"nope\"}\n"
                          "{\"cmd\": \"stop\", \"id\": \"one\"}\n"
                          "{\"cmd\": \"full\", \"device\": \"sda1\", \"image\": \"rel.img\"}\n"
                          "{\"cmd\": \"version\"}\n",
                          6);
  // This must be an ASSERT, as the code below indexes replies 0 to 5.
  ASSERT_EQ(replies.size(), 6u);
  const char* errors[] = {"malformed request", "a request is a JSON object", "unknown command 'nope'",
                          "needs \"id\"", "not an absolute path"};
  // Replies are matched to errors by position, so the daemon must answer in the order of the
  // requests.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(replies[i]["ok"], false) << i;
    EXPECT_NE(replies[i]["error"].get<std::string>().find(errors[i]), std::string::npos)
        << replies[i].dump();
    EXPECT_EQ(replies[i]["errno"], EINVAL) << i;
  }
  EXPECT_EQ(replies[5]["ok"], true);
}

TEST_F(VskdTest, ASecondDaemonOnTheSameSocketIsRefusedAndTheFirstKeepsServing) {
  pid_t second = start_daemon({"--disk", vskd_test::kDisk}, path("second.log"));
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  // On Linux a process killed by a signal would give 0 here, so 1 also tells that the second
  // daemon exited by itself.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(vskd_test::slurp(path("second.log")).find("already listens on " + socket_),
            std::string::npos)
      << vskd_test::slurp(path("second.log"));
  EXPECT_EQ(agent("version").code, 0);
  // The second daemon must not remove the socket file on its way out, because the first one is
  // still listening on it.
  EXPECT_TRUE(std::filesystem::exists(socket_));
}

TEST_F(VskdTest, TheAgentCanWaitForADaemonThatIsStillBooting) {
  const std::string other = path("other.sock");
  pid_t pid = start_daemon({"--disk", "sdb,size=8M"}, path("other.log"), other);
  // The agent is started at once, with no check that the socket exists yet. Its --wait 30 makes
  // Client::connect try again while the socket is missing or refuses.
  Result r = vskd_test::sh(std::string(BKP_AGENT_BIN) + " --wait 30 --socket " + other + " version", dir_);
  EXPECT_EQ(r.code, 0) << r.err;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status means something only if the process exited normally, so both are checked:
  // SIGTERM must lead to an orderly exit with 0, not to death by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vskd_test::slurp(path("other.log"));
}

TEST_F(VskdTest, AClientThatDisconnectsMidReadLosesNothingOnTheOrigin) {
  if (!vskd_test::have("nbdcopy")) GTEST_SKIP() << "nbdcopy is not installed (libnbd-bin)";
  const std::string data = vskd_test::random_bytes(4 * kMiB, 11);
  vskd_test::write_file(path("data.bin"), data);
  ASSERT_EQ(tool("nbdcopy " + path("data.bin") + " " + uri("sda1")).code, 0);
  // Killed while its requests are in flight, a few times over.
  for (int i = 0; i < 3; ++i) tool("timeout -s KILL 0.2 nbdcopy " + uri("sda") + " null:");
  ASSERT_EQ(tool("nbdcopy " + uri("sda1") + " " + path("back.img")).code, 0);
  // Only the first 4 MiB are compared, since the image read back is as large as the whole
  // partition.
  EXPECT_TRUE(vskd_test::slurp(path("back.img")).compare(0, data.size(), data) == 0);
  // nbdkit closes a dead client's connection in its own time; it must close.
  int open = -1;
  // Asks up to 200 times with 50 ms between, about 10 seconds. Starting at -1 lets the first query
  // run without a sleep and keeps the loop from ending before it has asked once.
  for (int i = 0; i < 200 && open != 0; ++i) {
    if (open > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The count is a sum over all exports, so it starts again from zero for each query.
    open = 0;
    const json list = agent_json("list");
    for (const json& e : list["exports"]) open += e["connections"].get<int>();
  }
  EXPECT_EQ(open, 0);
}

// nbdkit quits without closing a connection still open: the daemon closes its export itself, so
// the stop stays clean and nothing of ours is left (the address sanitizer's check would say).
TEST_F(VskdTest, StopsCleanlyWhileAClientIsConnected) {
  if (!vskd_test::have("nbdcopy")) GTEST_SKIP() << "nbdcopy is not installed (libnbd-bin)";
  // A reader that blocks on a slow pipe keeps its connection open.
  tool("(nbdcopy " + uri("sda1") + " - | (sleep 3; cat > /dev/null)) > /dev/null 2>&1 &");
  // Waits up to about 5 seconds for the background client to show up as a connection on some
  // export.
  int open = 0;
  for (int i = 0; i < 200 && open == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const json list = agent_json("list");
    for (const json& e : list["exports"]) open += e["connections"].get<int>();
  }
  // Without an open connection the stop below would not exercise the case at all, so the test ends
  // here.
  ASSERT_GT(open, 0) << "the client never connected";
  EXPECT_EQ(stop_daemon(), 0) << vskd_test::slurp(path("vskd.log"));
  // The log is read only after the daemon has exited, because the leak check reports at exit.
  const std::string log = vskd_test::slurp(path("vskd.log"));
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "NBD socket left behind";
}

}  // namespace

// Snapshots and backups through vskd: a snapshot export read by nbdcopy while fio writes the
// origin, backups through bkp-agent, and a stop while a client still reads the snapshot.
#include "vskd_fixture.h"

#include <thread>

namespace {

using nlohmann::json;
using vskd_test::Result;

constexpr std::uint64_t kMiB = 1 << 20;

class VskdSnapshotTest : public vskd_test::VskdTest {
 protected:
  void SetUp() override {
    VskdTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the daemon is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* t : {"nbdcopy", "qemu-img", "qemu-io", "fio"})
      if (!vskd_test::have(t)) GTEST_SKIP() << t << " is not installed (scripts/vsk-setup)";
    json list = agent_json("list");
    if (list.contains("sessions_error"))
      GTEST_SKIP() << "the driver cannot run sessions yet: " << list["sessions_error"];
  }

  // Fills sda1's first `bytes` with random data through its export.
  void fill_origin(std::size_t bytes, unsigned seed) {
    // The file is shorter than the 32 MiB partition, so only the start of sda1 is written.
    vskd_test::write_file(path("fill.bin"), vskd_test::random_bytes(bytes, seed));
    Result r = tool("nbdcopy " + path("fill.bin") + " " + uri("sda1"));
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string read_export(const std::string& name, const std::string& file) {
    Result r = tool("nbdcopy " + uri(name) + " " + path(file));
    // Not an ASSERT, since those need a function returning void; after a failure the caller
    // compares whatever the file holds.
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    return vskd_test::slurp(path(file));
  }
};

// The image captured when the snapshot is taken is the reference. The export is compared with it
// during the writes, and read again once they are done.
TEST_F(VskdSnapshotTest, TheSnapshotExportHoldsTheFrozenImageWhileFioWritesTheOrigin) {
  fill_origin(8 * kMiB, 1);
  json snap = agent_json("snapshot sda1 --capture " + path("frozen.img"));
  ASSERT_EQ(snap["ok"], true) << snap.dump();
  const std::string name = snap["export"];
  const std::string frozen = vskd_test::slurp(path("frozen.img"));
  // The capture covers the whole partition, not just the 8 MiB filled above.
  ASSERT_EQ(frozen.size(), 32 * kMiB);
  // If no export has the name, listed stays null and the kind check below fails.
  json listed, list = agent_json("list");
  for (const json& e : list["exports"])
    if (e["name"] == name) listed = e;
  EXPECT_EQ(listed["kind"], "snapshot") << listed.dump();
  EXPECT_EQ(listed["size"], 32 * kMiB);

  // Written by the writer thread, so it is read only after the join.
  Result fio;
  std::thread writer([&] {
    fio = tool("fio --name=w --ioengine=nbd --uri=" + uri("sda1") +
               " --rw=randwrite --bs=4k --size=32M --io_size=16M --iodepth=8 --randseed=5");
  });
  // Runs on this thread while fio writes, so blocks can change on the origin before the copy
  // reaches them.
  const std::string first = read_export(name, "first.img");
  writer.join();
  // Checked after the join, because an ASSERT that returned with the thread still joinable would
  // end the program.
  ASSERT_EQ(fio.code, 0) << fio.err;
  // Compared as a bool so that a mismatch does not print 32 MiB of bytes.
  EXPECT_TRUE(first == frozen) << "the snapshot read while fio wrote is not the frozen image";
  // Without this the test would also pass if the writes had never reached the origin.
  EXPECT_FALSE(read_export("sda1", "now.img") == frozen) << "fio changed nothing on the origin";

  read_export(name, "second.img");
  Result cmp = tool("qemu-img compare -f raw -F raw " + path("first.img") + " " + path("second.img"));
  EXPECT_EQ(cmp.code, 0) << cmp.out << cmp.err;
  EXPECT_NE(cmp.out.find("Images are identical"), std::string::npos) << cmp.out;

  ASSERT_EQ(agent("stop " + std::to_string(snap["id"].get<int>())).code, 0);
  EXPECT_TRUE(agent_json("list")["sessions"].empty());
}

// The reader holds its connection open through a three-second sleep between two reads. The plain
// stop and the forced one are meant to fall in that gap, so the first read succeeds and the second
// fails.
TEST_F(VskdSnapshotTest, AStopWhileAClientReadsIsRefusedUntilForcedAndTheDaemonKeepsServing) {
  fill_origin(4 * kMiB, 2);
  json snap = agent_json("snapshot sda1");
  const std::string id = std::to_string(snap["id"].get<int>());
  Result reader;
  std::thread client([&] {
    reader = tool("qemu-io -r -f raw " + uri(snap["export"]) +
                  " -c 'read 0 1M' -c 'sleep 3000' -c 'read 1M 1M'");
  });
  // Wait until the reader's connection is counted.
  for (int i = 0; i < 100; ++i) {
    bool open = false;
    // The list needs a name: looping over a member of the temporary would leave the range dangling
    // in C++ before C++23.
    const json list = agent_json("list");
    for (const json& e : list["exports"])
      open |= e["name"] == snap["export"] && e["connections"] == 1;
    if (open) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If the wait above ran out without seeing the connection, this is where it shows, since nothing
  // would hold up the stop.
  Result refused = agent("stop " + id);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("NBD connection(s) open"), std::string::npos) << refused.err;
  EXPECT_EQ(agent("stop --force " + id).code, 0);
  client.join();
  EXPECT_NE(reader.out.find("read failed"), std::string::npos) << reader.out << reader.err;
  // The origin is untouched and still served.
  const std::string origin = read_export("sda1", "origin.img");
  // Only the first 4 MiB were filled; the same size and seed reproduce them.
  EXPECT_TRUE(origin.compare(0, 4 * kMiB, vskd_test::random_bytes(4 * kMiB, 2)) == 0);
  EXPECT_TRUE(agent_json("list")["sessions"].empty());
}

// Each backup image is compared with a fresh read of the whole export. The incremental image must
// match too, so it holds the full content and not just the changed blocks.
TEST_F(VskdSnapshotTest, FullThenIncrementalBackupsMatchTheOriginAndReportInJson) {
  fill_origin(4 * kMiB, 3);
  json full = agent_json("full sda1 -o " + path("full.img"));
  EXPECT_EQ(full["kind"], "full");
  EXPECT_EQ(full["size"], 32 * kMiB);
  EXPECT_EQ(full["manifest"], path("full.img") + ".manifest");
  EXPECT_TRUE(std::filesystem::exists(path("full.img.manifest")));
  EXPECT_TRUE(vskd_test::slurp(path("full.img")) == read_export("sda1", "o1.img"));

  // Taken after the full backup and before the write, so the changes query below starts just ahead
  // of that write.
  const std::uint64_t seen = agent_json("status")["changes_seen"];
  Result w = tool("qemu-io -f raw " + uri("sda1") + " -c 'write -P 0xab 8M 1M'");
  ASSERT_EQ(w.code, 0) << w.err;
  json inc = agent_json("incremental sda1 --from " + path("full.img.manifest") + " -o " +
                        path("inc.img"));
  EXPECT_EQ(inc["kind"], "incremental") << inc.dump();
  EXPECT_EQ(inc["fell_back_to_full"], false) << inc["fallback_reason"];
  // The 1 MiB write is 2048 sectors of 512 bytes. More may be copied, but fewer than the
  // partition's 65536.
  EXPECT_GE(inc["changed_sectors"].get<std::uint64_t>(), 2048u);
  EXPECT_LT(inc["changed_sectors"].get<std::uint64_t>(), 32 * 2048u) << "copied everything";
  EXPECT_TRUE(vskd_test::slurp(path("inc.img")) == read_export("sda1", "o2.img"));

  // The changes the increment used are still there for watchers.
  json changes = agent_json("changes --since " + std::to_string(seen));
  // The write began at 8 MiB, which is sector 16384. A range of start 16384 and count 2048 covers
  // it; one ending at 16384 does not, as the end is exclusive.
  bool covered = false;
  for (const json& c : changes["changes"])
    covered |= c["device"] == "sda1" && c["start"].get<std::uint64_t>() <= 16384 &&
               c["start"].get<std::uint64_t>() + c["count"].get<std::uint64_t>() > 16384;
  EXPECT_TRUE(covered) << changes.dump();

  // Even with -q, the text mode must print its closing line on stdout.
  Result text = agent("-q full sda1 -o " + path("again.img"));
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("full backup of sda1 in " + path("again.img")), std::string::npos)
      << text.out;
}

}  // namespace

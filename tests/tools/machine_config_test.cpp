// The machine vskd boots, as its command line describes it.
#include <gtest/gtest.h>

#include "machine_config.h"

namespace {

// parse_disk() returns an empty string on success and the error text otherwise, so each refusal is
// checked by its message.
TEST(MachineSpec, DisksParseWithTheirPartitionsAndRefuseWhatCannotBeBuilt) {
  vskd::DiskSpec d;
  ASSERT_EQ(vskd::parse_disk("sda,size=64M,parts=32M+16M,fs=1024,dir=/var/tmp,latency=2", &d), "");
  EXPECT_EQ(d.name, "sda");
  EXPECT_EQ(d.bytes, 64u << 20);
  // Partition sizes keep the order of the command line, and device_names() below numbers them from
  // 1 in that order.
  EXPECT_EQ(d.parts, (std::vector<std::uint64_t>{32u << 20, 16u << 20}));
  EXPECT_EQ(d.fs_block, 1024u);
  EXPECT_EQ(d.dir, "/var/tmp");
  EXPECT_EQ(d.latency_ms, 2);
  EXPECT_EQ(vskd::device_names(d), (std::vector<std::string>{"sda", "sda1", "sda2"}));

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"sda", "size= is required"},
      {"Sda,size=1M", "the name comes first"},
      {"sda,size=1000", "not a whole number of sectors"},
      {"sda,size=0", "not a whole number of sectors"},
      {"sda,size=1X", "is not a number"},
      {"sda,size=99999999999T", "too large"},
      {"sda,size=2M,parts=1M+1M", "do not fit"},  // they start 1 MiB in
      {"sda,size=2M,fs=3000", "power of two"},
      {"sda,size=2M,dir=rel", "absolute"},
      {"sda,size=2M,colour=red", "unknown key 'colour'"},
      {"sda,size", "is not key=value"},
      {"sda,size=2M,parts=1M-512", "is not a number"},
  };
  // Matches a fragment of the message, so the wording around it is free to change.
  for (const Case& c : bad) {
    std::string e = vskd::parse_disk(c.text, &d);
    EXPECT_NE(e.find(c.error), std::string::npos) << c.text << ": " << e;
  }
  // Of 6144 sectors, 2048 come before the first partition and 4096 are left, just what two
  // partitions of 1 MiB take. The 2M case above has only 2048 left.
  EXPECT_EQ(vskd::parse_disk("sda,size=3M,parts=1M+1M", &d), "") << "2048 sectors in, 2 MiB fit";
}

// Builds one valid machine, then breaks a copy of it in one way at a time, so each error has a
// single cause.
TEST(MachineSpec, WritersNeedAMountedDeviceAndNamesAreUnique) {
  vskd::MachineSpec m;
  m.disks.resize(2);
  ASSERT_EQ(vskd::parse_disk("sda,size=8M,parts=4M", &m.disks[0]), "");
  ASSERT_EQ(vskd::parse_disk("sdb,size=8M,fs=0", &m.disks[1]), "");
  vskd::WriterSpec w;
  ASSERT_EQ(vskd::parse_writer("sda1,blocks=0-63", &w), "");
  EXPECT_EQ(w.first_block, 0u);
  // The range includes both ends: 0-63 is 64 blocks.
  EXPECT_EQ(w.blocks, 64u);
  m.writers = {w};
  // Passing here shows that sda1 has a file system although its disk gave no fs= key.
  EXPECT_EQ(vskd::check_machine(m), "");

  EXPECT_NE(vskd::parse_writer("sda1,blocks=9-3", &w).find("before the first"), std::string::npos);
  EXPECT_NE(vskd::parse_writer("sda1", &w).find("DEVICE,blocks="), std::string::npos);

  vskd::MachineSpec on_raw = m;
  on_raw.writers[0].device = "sdb";  // fs=0: nothing mounted
  EXPECT_NE(vskd::check_machine(on_raw).find("no file system"), std::string::npos);
  vskd::MachineSpec on_disk = m;
  on_disk.writers[0].device = "sda";  // a partitioned disk mounts its partitions, not itself
  EXPECT_NE(vskd::check_machine(on_disk).find("no file system"), std::string::npos);
  vskd::MachineSpec twice = m;
  twice.disks[1].name = "sda";
  EXPECT_NE(vskd::check_machine(twice).find("given twice"), std::string::npos);
  EXPECT_NE(vskd::check_machine({}).find("no disk"), std::string::npos);
}

}  // namespace

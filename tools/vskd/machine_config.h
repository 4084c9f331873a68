#pragma once
// What machine the daemon boots, as given on its command line or in its configuration file:
//   disk:   "sda,size=64M[,parts=32M+16M][,fs=4096][,dir=/var/tmp][,latency=2]"
//   writer: "sda1,blocks=0-63"   (file-system blocks first-last, rewritten until the daemon stops)
// Sizes take the suffixes K, M, G, T (powers of 1024) and must be whole sectors. `fs` mounts a
// file system of that block size on every partition (the whole disk when it has none), which a
// snapshot of it needs. `dir` keeps the disk in a sparse host file there instead of RAM.
#include <cstdint>
#include <string>
#include <vector>

namespace vskd {

struct DiskSpec {
  std::string name;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> parts;  // partition sizes in bytes, laid out from sector 2048 on
  unsigned fs_block = 4096;          // 0: no file system
  std::string dir;                   // host directory of its sparse file; empty for a RAM disk
  long long latency_ms = 0;
};

struct WriterSpec {
  std::string device;
  std::uint64_t first_block = 0;
  std::uint64_t blocks = 0;
};

struct MachineSpec {
  std::vector<DiskSpec> disks;
  std::vector<WriterSpec> writers;
};

// Empty on success, else what is wrong with the text.
std::string parse_size(const std::string& text, std::uint64_t* bytes);
std::string parse_disk(const std::string& text, DiskSpec* out);
std::string parse_writer(const std::string& text, WriterSpec* out);
// Checks the whole machine: unique names, partitions that fit, writers on mounted devices.
std::string check_machine(const MachineSpec& spec);

// Names of the devices a disk spec makes: the disk, then "<disk>1", "<disk>2", ...
std::vector<std::string> device_names(const DiskSpec& disk);

inline constexpr std::uint64_t kFirstPartitionSector = 2048;

}  // namespace vskd

#pragma once
// Simulated disks, for tests and tools. A RAM disk completes every bio inline in its request
// function; a file-backed disk keeps its data in a sparse host file and completes bios on
// completion threads that count as interrupt context, after an optional latency. Both are
// sparse: a disk of terabytes costs nothing until written. Partitions sit at given start sectors.
//
// Injected errors on a file-backed disk: the fault sites "disk_read" and "disk_write", matched
// against the disk's name (sim::fault::fail_nth("disk_write", 1, "sdb")); the failing bio
// completes with BLK_STS_IOERR and transfers nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <linux/types.h>

struct gendisk;
struct request_queue;

namespace sim {

class BackingStore;

struct PartitionConfig {
  sector_t start_sect;
  sector_t nr_sects;
};

// Built with the chained setters, e.g.
//   DiskConfig::file("sdb", 1 << 21).dev(8, 16).part(2048, 1 << 20).limit(8).latency(2)
struct DiskConfig {
  enum class Kind { ram, file };
  static DiskConfig ram(std::string name, sector_t sectors) {
    return {std::move(name), Kind::ram, sectors};
  }
  static DiskConfig file(std::string name, sector_t sectors) {
    return {std::move(name), Kind::file, sectors};
  }
  DiskConfig(std::string n, Kind k, sector_t s) : name(std::move(n)), kind(k), sectors(s) {}

  DiskConfig& dev(int major_, int first_minor_) {
    major = major_;
    first_minor = first_minor_;
    return *this;
  }
  DiskConfig& nr_minors(int n) {
    minors = n;
    return *this;
  }
  DiskConfig& part(sector_t start_sect, sector_t nr_sects) {
    partitions.push_back({start_sect, nr_sects});
    return *this;
  }
  DiskConfig& limit(unsigned max_sectors_) {
    max_sectors = max_sectors_;
    return *this;
  }
  // Submitters of the machine (device nodes, file systems) cut their bios to max_sectors for
  // this disk, instead of building them as large as Linux does.
  DiskConfig& cut_to_limit() {
    cut_bios = true;
    return *this;
  }
  DiskConfig& threads(unsigned n) {
    completion_threads = n;
    return *this;
  }
  DiskConfig& latency(long long kernel_ms) {
    latency_ms = kernel_ms;
    return *this;
  }
  DiskConfig& in_dir(std::string dir) {
    host_dir = std::move(dir);
    return *this;
  }

  std::string name;  // "sda"; its partitions are "sda1", "sda2", ...
  Kind kind = Kind::ram;
  sector_t sectors = 0;
  int major = 8;
  int first_minor = 0;
  int minors = 16;  // the disk itself and up to minors - 1 partitions
  std::vector<PartitionConfig> partitions;
  unsigned max_sectors = 0;  // 0: the block layer's default
  bool cut_bios = false;     // see cut_to_limit
  // File-backed disks only.
  unsigned completion_threads = 2;
  long long latency_ms = 0;  // kernel milliseconds from submission to completion
  std::string host_dir;      // where the sparse file goes; default $TMPDIR or /tmp
};

class Disk {
 public:
  // Registers the disk and its partitions. Null with *err set on failure.
  static std::unique_ptr<Disk> create(const DiskConfig& config, int* err = nullptr);
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  // Waits for bios in flight, then deletes the disk.
  ~Disk();

  const DiskConfig& config() const;
  const std::string& name() const;
  struct gendisk* gendisk() const;
  struct request_queue* queue() const;
  // Device number of the whole disk (partno 0) or of partition partno (1-based).
  kernel_dev_t dev(int partno = 0) const;
  // The bytes on the "platter", for checking images without going through the block layer.
  BackingStore& store() const;

  void set_latency_ms(long long kernel_ms);
  // Waits until every bio submitted so far has completed.
  void drain();
  // Bios the disk's own request function served, by direction.
  std::uint64_t reads() const;
  std::uint64_t writes() const;

  struct Impl;

 private:
  explicit Disk(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim

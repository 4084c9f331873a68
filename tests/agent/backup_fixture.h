#pragma once
// A machine with the module loaded and the reference agent driving it: disk sda (RAM or file)
// with sda1 and sda2 mounted (writers below each file system's first file block, files above) and
// sda3 left unmounted. The image at each origin's frozen moment is captured by the file system's
// frozen hook, so a backup can be compared with what the snapshot must show. Backing files live
// in memory. Teardown unloads the module and checks that nothing was left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <agent/backup.h>
#include <agent/control.h>
#include <agent/journal.h>
#include <backupdriver/cow.h>
#include <backupdriver/session.h>
#include <linux/kdev_t.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <machine/mem_file.h>
#include <machine/syscalls.h>
#include <sim/clock.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>
#include <sim/module.h>
#include <sim/task.h>
#include <sim/user_memory.h>

namespace agentscenario {

using Bytes = std::vector<unsigned char>;

struct MachineKind {
  bool file_disk;
  unsigned block_size;
};

class BackupScenario : public testing::Test {
 public:
  static constexpr sector_t kPartSectors = 8192;  // 4 MiB each

  // Sets the machine up; called by SetUp of a test (kind from the parameter, or the default).
  void build(MachineKind kind = {false, 4096}) {
    kind_ = kind;
    before_ = sim::memory::snapshot();
    char tmpl[] = "/tmp/vsk-agent-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    machine_ = std::make_unique<sim::Machine>();
    const sector_t total = 4 * kPartSectors;
    auto disk = kind.file_disk ? sim::DiskConfig::file("sda", total) : sim::DiskConfig::ram("sda", total);
    disk.part(kPartSectors, kPartSectors).part(2 * kPartSectors, kPartSectors).part(3 * kPartSectors, kPartSectors);
    ASSERT_NE(machine_->add_disk(disk), nullptr);
    for (const char* part : {"sda1", "sda2"}) {
      sim::FsConfig config(kind.block_size);
      config.first_file_block = raw_blocks();
      config.dirty_expire_ms = 1000;  // kernel time, which runs ten times faster here
      config.writeback_interval_ms = 200;
      sim::FileSystem* fs = machine_->mount(part, config);
      ASSERT_NE(fs, nullptr);
      const std::string name = part;
      fs->set_frozen_hook([this, name] {
        Bytes b = partition_bytes(name);
        std::lock_guard g(frozen_lock_);
        frozen_[name] = std::move(b);
      });
    }
    ASSERT_EQ(sim::insmod("vskdriver"), 0);
    agent_ = sim::create_process("bkp-agent");
    as_agent_ = std::make_unique<sim::CurrentScope>(agent_);
    control_ = std::make_unique<bkp::Control>(agent_);
    ASSERT_TRUE(control_->open_status().ok()) << control_->open_status().message;
    journal_ = std::make_unique<bkp::Journal>(agent_, dir_);
  }

  void TearDown() override {
    if (!machine_) return;
    machine_->stop_writers();
    for (const char* part : {"sda1", "sda2"})
      if (sim::FileSystem* fs = machine_->fs(part)) fs->set_frozen_hook({});
    control_.reset();
    as_agent_.reset();
    EXPECT_EQ(sim::rmmod("vskdriver"), 0);
    EXPECT_EQ(session_count, 0);
    machine_.reset();
    sim::fault::clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
  }

  // Blocks below the first file block, the writers' ground.
  std::uint64_t raw_blocks() const { return kPartSectors * 512 / kind_.block_size / 2; }

  sector_t part_start(const std::string& part) const {
    return (part.back() - '0') * kPartSectors;
  }

  Bytes partition_bytes(const std::string& part) {
    Bytes b(kPartSectors * 512);
    EXPECT_EQ(machine_->disk("sda")->store().read(part_start(part) * 512, b.data(), b.size()), 0);
    return b;
  }

  Bytes frozen(const std::string& part) {
    std::lock_guard g(frozen_lock_);
    return frozen_[part];
  }

  // Writers over the raw half of a partition: two on blocks, one on a file (O_DIRECT or not).
  void start_writers(const std::string& part) {
    sim::FileSystem& fs = *machine_->fs(part);
    const std::uint64_t raw = raw_blocks();
    writers_.push_back(&machine_->start_writer(fs, {0, raw / 2}));
    writers_.push_back(&machine_->start_writer(fs, {raw / 2, raw / 4}));
    sim::WriterConfig file(0, 16);
    file.in_file(sim::Machine::mount_point(part) + "/data", part == "sda2");
    writers_.push_back(&machine_->start_writer(fs, file));
  }

  // Writes a few blocks once each, above the writers' ground, so that an increment misses them
  // unless every record of them reached it (the writers rewrite theirs again and again).
  void write_once(const std::string& part, std::uint64_t seed) {
    sim::FileSystem& fs = *machine_->fs(part);
    Bytes block(fs.block_size());
    for (std::uint64_t i = 0; i < 4; ++i) {
      const std::uint64_t blk = raw_blocks() + (seed * 37 + i * 101) % raw_blocks();
      std::fill(block.begin(), block.end(), static_cast<unsigned char>(seed * 4 + i + 1));
      ASSERT_EQ(fs.write_block(blk, block.data()), 0);
    }
  }

  // Options of a backup of `part` into <dir>/<part>.<name>.img, with a backing file in memory
  // (its descriptor is open in the agent's process until the backup returns).
  bkp::BackupOptions options(const std::string& part, const std::string& name) {
    bkp::BackupOptions o;
    o.device = part;
    const kernel_dev_t dev = machine_->dev(part);
    o.major = MAJOR(dev);
    o.minor = MINOR(dev);
    o.image = image_path(part, name);
    o.backing_path = dir_ + "/" + part;
    o.copy.io_size = 256 << 10;
    return o;
  }
  // A session request of the kind the agent makes, for tests that start sessions of their own.
  bkp::StartRequest start_request(const std::string& part, const std::string& backing) const {
    bkp::StartRequest r;
    r.major = MAJOR(machine_->dev(part));
    r.minor = MINOR(machine_->dev(part));
    r.device_name = part;
    r.device_path = "/dev/" + part;
    r.backing_file = backing;
    return r;
  }
  std::string image_path(const std::string& part, const std::string& name) const {
    return dir_ + "/" + part + "." + name + ".img";
  }

  // A backup with the backing file in `backing` (a fresh one when null). Previous manifest empty:
  // a full backup.
  bkp::Status backup(bkp::Control& control, bkp::Journal& journal, bkp::BackupOptions o,
                     const std::string& previous, bkp::BackupResult* result,
                     sim::MemFile* backing = nullptr) {
    sim::MemFile fresh("backing-" + o.device);
    if (!backing) backing = &fresh;
    o.backing_fd = sim::sys::install(backing->open());
    bkp::Status s = previous.empty() ? bkp::full_backup(control, journal, o, result)
                                     : bkp::incremental_backup(control, journal, previous, o, result);
    sim::sys::close(o.backing_fd);
    return s;
  }
  bkp::Status backup(const std::string& part, const std::string& name,
                     const std::string& previous, bkp::BackupResult* result) {
    return backup(*control_, *journal_, options(part, name), previous, result);
  }

  static Bytes read_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Bytes of the image that differ from the partition at its last frozen moment.
  std::uint64_t mismatches(const std::string& part, const std::string& image_file) {
    const Bytes image = read_image(image_file);
    const Bytes want = frozen(part);
    if (image.size() != want.size()) return ~0ULL;
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i < image.size(); ++i) bad += image[i] != want[i];
    return bad;
  }

  // Every raw-block writer's blocks hold, on the disk, the last round it wrote there: after the
  // writers stopped and the file systems were synced.
  void expect_origin_holds_every_write(const std::string& part) {
    sim::FileSystem& fs = *machine_->fs(part);
    ASSERT_EQ(fs.sync(), 0);
    const Bytes disk = partition_bytes(part);
    const std::size_t bs = fs.block_size();
    for (sim::WriterTask* w : writers_of(part)) {
      if (!w->config().path.empty()) continue;
      EXPECT_EQ(w->error(), 0);
      const std::uint64_t n = w->config().blocks, done = w->writes();
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t blk = w->config().first_block + i;
        const long long want = static_cast<long long>(done / n) - (i < done % n ? 0 : 1);
        ASSERT_EQ(sim::block_round(disk.data() + blk * bs, bs, blk, w->id()), want)
            << part << " block " << blk << " of writer " << w->id();
      }
    }
  }

  std::vector<sim::WriterTask*> writers_of(const std::string& part) {
    std::vector<sim::WriterTask*> out;
    for (sim::WriterTask* w : writers_)
      if (&w->fs() == machine_->fs(part)) out.push_back(w);
    return out;
  }

  int sessions() {
    int n = -1;
    EXPECT_TRUE(control_->count(&n).ok());
    return n;
  }

  MachineKind kind_{false, 4096};
  sim::memory::Snapshot before_;
  std::string dir_;
  std::unique_ptr<sim::Machine> machine_;
  std::mutex frozen_lock_;
  std::map<std::string, Bytes> frozen_;
  task_struct* agent_ = nullptr;
  std::unique_ptr<sim::CurrentScope> as_agent_;
  std::unique_ptr<bkp::Control> control_;
  std::unique_ptr<bkp::Journal> journal_;
  std::vector<sim::WriterTask*> writers_;
  sim::fault::Scope faults_;
  sim::clock::ScaleScope fast_clock_{10};
};

}  // namespace agentscenario

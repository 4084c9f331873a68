/*
 * Assembles a machine from disks, block-device nodes and mounted file systems, and runs writer
 * threads whose blocks can be checked afterwards. A disk is added first, a file system is mounted
 * on one of its devices, and writers are started on that file system. Writers stamp blocks through
 * fill_block, and block_round recovers the round from a block read back. Writers refer to their
 * file system, so they must end before it is unmounted; shutdown and unmount both keep that order.
 */
#include <sim/machine.h>

#include <cstring>
#include <vector>

#include <linux/errno.h>
#include <linux/genhd.h>
#include <sim/blkdev_node.h>
#include <sim/block.h>
#include <sim/vfs.h>

namespace sim {
namespace {

// Stamp layout at the start of a block: magic, writer, block, round; the rest repeats a byte
// derived from all three, so a torn or misplaced block shows.
constexpr std::uint32_t kStampMagic = 0x57524954;  // "WRIT"
// The fields pack into 24 bytes without padding (4 + 4 + 8 + 8) and are copied raw, in host byte
// order.
struct Stamp {
  std::uint32_t magic;
  std::int32_t writer;
  std::uint64_t blk;
  std::uint64_t round;
};

// The sum is cut to its low 8 bits: block 2, round 3, writer 1 gives 62 + 21 + 131 + 1 = 215.
// Different inputs can share a byte, so the exact values are in the stamp.
std::uint8_t fill_byte(std::uint64_t blk, std::uint64_t round, int writer_id) {
  return static_cast<std::uint8_t>(blk * 31 + round * 7 + static_cast<unsigned>(writer_id) * 131 +
                                   1);
}

}  // namespace

void fill_block(void* buf, std::size_t len, std::uint64_t blk, std::uint64_t round, int writer_id) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::memset(p, fill_byte(blk, round, writer_id), len);
  Stamp s{kStampMagic, writer_id, blk, round};
  // A buffer shorter than the stamp gets only its first bytes, and block_round answers -1 for such
  // a length.
  std::memcpy(p, &s, std::min(len, sizeof s));
}

long long block_round(const void* buf, std::size_t len, std::uint64_t blk, int writer_id) {
  if (len < sizeof(Stamp)) return -1;
  Stamp s;
  std::memcpy(&s, buf, sizeof s);
  if (s.magic != kStampMagic || s.writer != writer_id || s.blk != blk) return -1;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  // The expected byte comes from the round in the stamp. If a block has the stamp of round 4 but a
  // tail from round 3, the tail is off by 7 and the result is -1.
  const std::uint8_t b = fill_byte(blk, s.round, writer_id);
  for (std::size_t i = sizeof s; i < len; ++i)
    if (p[i] != b) return -1;
  return static_cast<long long>(s.round);
}

// The thread captures this, so a writer must stay at one address; start_writer holds each one
// through a unique_ptr.
WriterTask::WriterTask(FileSystem& fs, const WriterSpec& spec, int id)
    : fs_(fs),
      spec_(spec),
      id_(id),
      task_(create_process(("writer" + std::to_string(id)).c_str())),
      thread_(std::make_unique<TaskThread>(task_, [this] { run(); })) {}

WriterTask::~WriterTask() {
  stop();
}

// The flag is looked at between blocks, so a write in progress finishes first. Shutdown gets here
// twice, from stop_writers and from the destructor, so join has to accept a repeated call.
void WriterTask::stop() {
  stop_.store(true);
  thread_->join();
}

void WriterTask::wait() {
  thread_->join();
}

void WriterTask::run() {
  std::vector<std::uint8_t> buf(fs_.block_size());
  // With rounds 0 there is no limit, and only a stop or a failed write ends the loop. With
  // first_block 100 and blocks 3, each round rewrites 100, 101 and 102.
  for (std::uint64_t round = 0; spec_.rounds == 0 || round < spec_.rounds; ++round) {
    for (std::uint64_t i = 0; i < spec_.blocks; ++i) {
      if (stop_.load()) return;
      const std::uint64_t blk = spec_.first_block + i;
      fill_block(buf.data(), buf.size(), blk, round, id_);
      int err = fs_.write_block(blk, buf.data());
      if (err) {
        int none = 0;
        error_.compare_exchange_strong(none, err);
        return;
      }
      writes_.fetch_add(1);
    }
  }
}

Machine::~Machine() {
  shutdown();
}

// Tears down in reverse order of use: writers, mounts, nodes, then disks from newest to oldest. A
// second call finds the containers empty, so the destructor may follow an explicit shutdown.
void Machine::shutdown() {
  stop_writers();
  writers_.clear();
  mounts_.clear();
  for (auto& path : nodes_) vfs::unlink(path.c_str());
  nodes_.clear();
  while (!disks_.empty()) disks_.pop_back();
}

std::string Machine::node(const std::string& device) {
  return "/dev/" + device;
}

Disk* Machine::add_disk(const DiskSpec& spec, int* err) {
  int dummy;
  if (!err) err = &dummy;
  if (!spec.name.empty() && dev(spec.name)) {
    *err = -EEXIST;
    return nullptr;
  }
  auto d = Disk::create(spec, err);
  if (!d) return nullptr;
  Disk* disk = disks_.emplace_back(std::move(d)).get();
  for (auto& name : names_of(*disk)) {
    // A node that cannot be made does not fail the disk. Only nodes made here are recorded, so
    // shutdown leaves others alone.
    if (make_block_node(node(name), this->dev(name)) == 0) nodes_.push_back(node(name));
  }
  return disk;
}

FileSystem* Machine::mount(const std::string& device, unsigned block_size, int* err) {
  int dummy;
  if (!err) err = &dummy;
  kernel_dev_t d = dev(device);
  if (!d) {
    *err = -ENODEV;
    return nullptr;
  }
  if (mounts_.count(device)) {
    *err = -EBUSY;
    return nullptr;
  }
  auto fs = FileSystem::mount(d, block_size, err);
  if (!fs) return nullptr;
  return mounts_.emplace(device, std::move(fs)).first->second.get();
}

int Machine::unmount(const std::string& device) {
  auto it = mounts_.find(device);
  if (it == mounts_.end()) return -ENOENT;
  for (auto w = writers_.begin(); w != writers_.end();) {
    // Erasing a writer runs its destructor, which joins the thread, so none still uses the file
    // system when the mount is erased below.
    if (&(*w)->fs() == it->second.get())
      w = writers_.erase(w);
    else
      ++w;
  }
  mounts_.erase(it);
  return 0;
}

WriterTask& Machine::start_writer(FileSystem& fs, const WriterSpec& spec) {
  // Ids are handed out in rising order and not given back, so a new writer's stamps differ from
  // those of an earlier one.
  return *writers_.emplace_back(std::make_unique<WriterTask>(fs, spec, next_writer_id_++));
}

void Machine::stop_writers() {
  for (auto& w : writers_) w->stop();
}

Disk* Machine::disk(const std::string& name) const {
  for (auto& d : disks_)
    if (d->name() == name) return d.get();
  return nullptr;
}

FileSystem* Machine::fs(const std::string& device) const {
  auto it = mounts_.find(device);
  return it == mounts_.end() ? nullptr : it->second.get();
}

kernel_dev_t Machine::dev(const std::string& device) const {
  return block::devt_by_name(device).value_or(0);
}

std::vector<std::string> Machine::names_of(const Disk& d) {
  std::vector<std::string> out;
  char buf[BDEVNAME_SIZE];
  // Index 0 is the whole disk, hence the <=: two partitions give three names. Each name is copied
  // into a string before buf is reused.
  for (std::size_t i = 0; i <= d.spec().partitions.size(); ++i)
    out.emplace_back(disk_name(d.gendisk(), static_cast<int>(i), buf));
  return out;
}

std::vector<std::string> Machine::devices() const {
  std::vector<std::string> out;
  for (auto& d : disks_)
    for (auto& name : names_of(*d)) out.push_back(name);
  return out;
}

}  // namespace sim

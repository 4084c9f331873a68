// The file workload of an ext4 file system: scripted operations chosen by a seeded generator,
// each recorded inside its write section.
#include <machine/file_writer.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim {
namespace {

// Each call steps the state by a fixed odd constant and returns a mixed copy of it, so one
// starting state yields one repeatable sequence.
std::uint64_t splitmix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Bytes no other write repeats, so a misplaced or stale block shows.
std::vector<std::uint8_t> contents(std::uint64_t* rng, std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; i += 8) {
    const std::uint64_t x = splitmix(rng);
    // The final chunk may be short: a length of 13 copies 8 bytes, then 5.
    std::memcpy(v.data() + i, &x, std::min<std::size_t>(8, len - i));
  }
  return v;
}

// The change an operation makes, on the record.
void record(Ext4Files& files, const Ext4Op& op) {
  switch (op.kind) {
    case Ext4Op::Kind::create:
      files.files[op.path];
      break;
    case Ext4Op::Kind::write: {
      auto& f = files.files[op.path];
      // Growing fills any gap with zeros, as a hole reads: 4 bytes at offset 15 of a 10-byte file
      // make 19, with bytes 10 to 14 zero.
      if (f.size() < op.offset + op.data.size()) f.resize(op.offset + op.data.size());
      std::copy(op.data.begin(), op.data.end(), f.begin() + static_cast<long>(op.offset));
      break;
    }
    case Ext4Op::Kind::truncate:
      // For a truncate, offset carries the new size, which may also be larger than the old one.
      files.files[op.path].resize(op.offset);
      break;
    case Ext4Op::Kind::unlink:
      files.files.erase(op.path);
      break;
    case Ext4Op::Kind::rename: {
      auto data = std::move(files.files[op.path]);
      files.files.erase(op.path);
      files.files[op.to] = std::move(data);
      break;
    }
    case Ext4Op::Kind::mkdir:
      files.dirs.insert(op.path);
      break;
  }
}

}  // namespace

FileWriterTask::FileWriterTask(Ext4Fs& fs, const FileWriterConfig& config, int id)
    : fs_(fs),
      config_(config),
      id_(id),
      task_(create_process(("fwriter" + std::to_string(id)).c_str())),
      thread_(std::make_unique<TaskThread>(task_, [this] { run(); })) {}

FileWriterTask::~FileWriterTask() {
  stop();
}

// The flag is tested only between operations, so one already under way completes before the join
// returns.
void FileWriterTask::stop() {
  stop_.store(true);
  thread_->join();
}

void FileWriterTask::wait() {
  thread_->join();
}

Ext4Files FileWriterTask::completed() const {
  host::LockGuard lock(m_);
  return done_;
}

void FileWriterTask::run() {
  std::uint64_t rng = config_.seed * 0x100000001B3ULL + static_cast<std::uint64_t>(id_);
  // Returns 0 to n - 1; a zero n gives 0 without a division or a draw.
  auto below = [&](std::uint64_t n) { return n ? splitmix(&rng) % n : 0; };
  // Only this thread changes done_, so it reads it without the lock.
  auto apply = [&](const Ext4Op& op) {
    // The lock keeps completed() from copying a half-recorded change.
    int err = fs_.apply(op, [&] {
      host::LockGuard lock(m_);
      record(done_, op);
    });
    if (err) {
      int none = 0;
      // Stores the code only while error_ is still zero, so the first failure is kept.
      error_.compare_exchange_strong(none, err);
      return false;
    }
    ops_.fetch_add(1);
    bytes_.fetch_add(op.data.size());
    return true;
  };

  const std::string top = dir();
  // Every later path lies under this directory, so it comes first. It also counts towards
  // config_.ops.
  if (!apply({Ext4Op::Kind::mkdir, top, {}, 0, {}})) return;
  {
    host::LockGuard lock(m_);
    done_.roots.insert(top);
  }
  unsigned subdirs = 0;
  while (!stop_.load() && (config_.ops == 0 || ops_.load() < config_.ops)) {
    std::vector<std::string> dirs(done_.dirs.begin(), done_.dirs.end());
    // Names come from a small fixed range, so picks often collide with existing files, which gives
    // appends and renames onto a taken name.
    const std::string fresh = dirs[below(dirs.size())] + "/f" + std::to_string(below(config_.files));
    std::vector<std::string> existing;
    for (auto& [path, data] : done_.files) existing.push_back(path);
    const std::string some = existing.empty() ? fresh : existing[below(existing.size())];
    const std::uint64_t size = existing.empty() ? 0 : done_.files.at(some).size();
    const std::size_t len = 1 + below(config_.max_write);
    // The draw picks a band, such as 15 to 44 for append. A file already at max_size fails that
    // test and falls through to the overwrite band, and from 70 to 74 to truncate.
    const unsigned r = static_cast<unsigned>(below(100));

    Ext4Op op{Ext4Op::Kind::write, some, {}, 0, {}};
    if (existing.empty() || r < 15) {
      if (done_.files.count(fresh)) {
        op.path = fresh;  // taken: append to it instead
        op.offset = done_.files.at(fresh).size();
        op.data = contents(&rng, len);
      } else {
        op = {Ext4Op::Kind::create, fresh, {}, 0, {}};
      }
    } else if (r < 45 && size < config_.max_size) {
      op.offset = size;  // append
      op.data = contents(&rng, len);
    } else if (r < 70) {
      // An offset equal to size is allowed, so this can push a file beyond max_size, which only
      // gates the append and hole branches.
      op.offset = below(size + 1);  // overwrite, maybe growing
      op.data = contents(&rng, len);
    } else if (r < 75 && size < config_.max_size) {
      // The extra 1 guarantees a gap: with size 100 the lowest offset is 101, leaving byte 100
      // unwritten.
      op.offset = size + 1 + below(config_.max_write);  // past the end: a hole
      op.data = contents(&rng, len);
    } else if (r < 85) {
      op = {Ext4Op::Kind::truncate, some, {}, below(size + config_.max_write), {}};
    } else if (r < 91) {
      op = {Ext4Op::Kind::unlink, some, {}, 0, {}};
    } else if (r < 97) {
      // Skipped rounds are not counted as operations, but the generator has advanced, so the next
      // round draws differently.
      if (fresh == some) continue;
      op = {Ext4Op::Kind::rename, some, fresh, 0, {}};
    } else if (subdirs < config_.subdirs) {
      op = {Ext4Op::Kind::mkdir, top + "/d" + std::to_string(subdirs++), {}, 0, {}};
    } else {
      continue;
    }
    if (!apply(op)) return;
  }
}

}  // namespace sim

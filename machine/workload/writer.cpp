// The writer workload: processes that write their range of file-system blocks pass after pass,
// each block stamped so that a test can tell which write an image holds.
#include <machine/writer.h>

#include <fcntl.h>

#include <cerrno>
#include <machine/syscalls.h>
#include <sim/user_memory.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sim {
namespace {

// Stamp layout at the start of a block: magic, writer, block, round; the rest repeats a byte
// derived from all three, so a torn or misplaced block shows.
constexpr std::uint32_t kStampMagic = 0x57524954;  // "WRIT"
struct Stamp {
  std::uint32_t magic;
  std::int32_t writer;
  std::uint64_t blk;
  std::uint64_t round;
};

std::uint8_t fill_byte(std::uint64_t blk, std::uint64_t round, int writer_id) {
  return static_cast<std::uint8_t>(blk * 31 + round * 7 + static_cast<unsigned>(writer_id) * 131 +
                                   1);
}

}  // namespace

void fill_block(void* buf, std::size_t len, std::uint64_t blk, std::uint64_t round, int writer_id) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::memset(p, fill_byte(blk, round, writer_id), len);
  Stamp s{kStampMagic, writer_id, blk, round};
  std::memcpy(p, &s, std::min(len, sizeof s));
}

long long block_round(const void* buf, std::size_t len, std::uint64_t blk, int writer_id) {
  if (len < sizeof(Stamp)) return -1;
  Stamp s;
  std::memcpy(&s, buf, sizeof s);
  if (s.magic != kStampMagic || s.writer != writer_id || s.blk != blk) return -1;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  const std::uint8_t b = fill_byte(blk, s.round, writer_id);
  for (std::size_t i = sizeof s; i < len; ++i)
    if (p[i] != b) return -1;
  return static_cast<long long>(s.round);
}

WriterTask::WriterTask(FileSystem& fs, const WriterConfig& config, int id)
    : fs_(fs),
      config_(config),
      id_(id),
      task_(create_process(("writer" + std::to_string(id)).c_str())),
      thread_(std::make_unique<TaskThread>(task_, [this] { run(); })) {}

WriterTask::~WriterTask() {
  stop();
}

void WriterTask::stop() {
  stop_.store(true);
  thread_->join();
}

void WriterTask::wait() {
  thread_->join();
}

// Caller runs as the writer's process.
int WriterTask::write_to_file() {
  const std::size_t bs = fs_.block_size();
  UserBuffer buf(task_, bs);
  int fd = sys::open(config_.path.c_str(), O_RDWR | O_CREAT | (config_.direct ? O_DIRECT : 0));
  if (fd < 0) return -errno;
  int err = 0;
  for (std::uint64_t round = 0; !err && (config_.rounds == 0 || round < config_.rounds); ++round) {
    for (std::uint64_t i = 0; i < config_.blocks && !stop_.load(); ++i) {
      const std::uint64_t blk = config_.first_block + i;
      fill_block(buf.data(), bs, blk, round, id_);
      if (sys::pwrite(fd, buf.data(), bs, static_cast<off_t>(blk * bs)) != static_cast<ssize_t>(bs)) {
        err = errno ? -errno : -EIO;
        break;
      }
      writes_.fetch_add(1);
    }
    if (stop_.load()) break;
  }
  sys::close(fd);
  return err;
}

void WriterTask::run() {
  if (!config_.path.empty()) {
    if (int err = write_to_file()) error_.store(err);
    return;
  }
  std::vector<std::uint8_t> buf(fs_.block_size());
  for (std::uint64_t round = 0; config_.rounds == 0 || round < config_.rounds; ++round) {
    for (std::uint64_t i = 0; i < config_.blocks; ++i) {
      if (stop_.load()) return;
      const std::uint64_t blk = config_.first_block + i;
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

}  // namespace sim

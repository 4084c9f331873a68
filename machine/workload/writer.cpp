// The writer workload: processes that write their range of file-system blocks pass after pass,
// each block stamped so that a test can tell which write an image holds.
#include <machine/writer.h>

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

void WriterTask::run() {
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

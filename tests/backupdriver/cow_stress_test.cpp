// The snapshot under load: writer tasks write at random places and sizes to the origin, up to
// 256 pages a request and unaligned to blocks, while reader tasks read the snapshot device at
// random. Every byte read from the snapshot must be the image at the moment the session started,
// and in the end the origin must hold every write. Seeded; the seed is printed with a failure.
// Run with the real worker, and with the fixture's WorkerDouble for what only it can tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "backupdriver/cow_fixture.h"

namespace cowtest {
namespace {

using Kind = sim::DiskConfig::Kind;

constexpr std::uint32_t kBaseSeed = 20261224;
// The sanitizers need the threads to meet, not volume: a third of the work under the thread
// sanitizer and half under the address sanitizer keep the run within minutes on two cores.
#ifdef __SANITIZE_THREAD__
constexpr int kVolume = 3;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kVolume = 2;
#else
constexpr int kVolume = 1;
#endif
constexpr int kWriters = 4;
constexpr int kWritesEach = 120 / kVolume;
constexpr int kReaders = 3;
constexpr int kMaxReadsEach = 400 / kVolume;
constexpr unsigned kMaxBytes = 256 * 4096;

// With the real worker storing copies in a backing file, or with the double, which also tells
// whether a block was copied twice or read before its copy was stored.
enum class Serving { worker, double_ };

class CowStress : public testing::TestWithParam<std::tuple<Config, Serving>>, public CowFixture {
 protected:
  void SetUp() override { set_up(config().kind); }
  void TearDown() override { tear_down(); }
  Config config() const { return std::get<0>(GetParam()); }
  bool real_worker() const { return std::get<1>(GetParam()) == Serving::worker; }
};

INSTANTIATE_TEST_SUITE_P(
    Disks, CowStress,
    testing::Combine(testing::Values(Config{Kind::ram, 1024}, Config{Kind::ram, 4096},
                                     Config{Kind::file, 1024}, Config{Kind::file, 4096}),
                     testing::Values(Serving::worker, Serving::double_)),
    [](const testing::TestParamInfo<std::tuple<Config, Serving>>& info) {
      return config_name({std::get<0>(info.param), info.index}) +
             (std::get<1>(info.param) == Serving::worker ? "Worker" : "Double");
    });

// A random request within [first, first + sectors): its start sector, size in bytes and the
// offset of its data in the first page, at most 256 pages in all. Mostly small, sometimes large.
struct Shape {
  sector_t sector;
  unsigned bytes;
  unsigned mem_offset;
};

Shape random_shape(std::mt19937& rng, sector_t first, sector_t sectors) {
  const unsigned max_sectors = rng() % 4 == 0 ? kMaxBytes / 512 : 32;
  Shape s;
  s.mem_offset = (rng() % 2) ? 512u * (unsigned)(rng() % 8) : 0;
  unsigned n = 1 + (unsigned)(rng() % max_sectors);
  n = std::min<unsigned>(n, (kMaxBytes - s.mem_offset) / 512);
  n = (unsigned)std::min<sector_t>(n, sectors);
  s.sector = first + rng() % (sectors - n + 1);
  s.bytes = n * 512;
  return s;
}

TEST_P(CowStress, SnapshotShowsTheFrozenImageWhileTheOriginIsWritten) {
  const std::uint32_t seed = kBaseSeed + config().blk_size + (config().kind == Kind::file);
  SCOPED_TRACE("seed " + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));
  const sector_t sectors = part_sectors_;
  const std::vector<unsigned char> image = pattern((unsigned)(sectors * 512), seed);
  fill_platter(0, image);
  struct cow_session* cs = start(config().blk_size);
  if (real_worker())
    start_real_worker(cs);
  else
    worker(cs).start();

  // Each writer owns a stripe of the origin, so the final contents are known.
  std::vector<std::vector<unsigned char>> shadow(kWriters);
  const sector_t stripe = sectors / kWriters;
  std::atomic<int> writers_left{kWriters};
  std::atomic<long> write_errors{0}, reads_done{0};
  std::atomic<long> bad_reads{0};
  std::atomic<long> first_bad{-1};  // snapshot byte offset of the first wrong byte seen

  std::vector<sim::TaskThread> tasks;
  for (int w = 0; w < kWriters; ++w) {
    shadow[w].assign(image.begin() + w * stripe * 512, image.begin() + (w + 1) * stripe * 512);
    tasks.emplace_back(sim::create_process("writer"), [&, w] {
      std::mt19937 rng(seed * 31 + w);
      const sector_t base = w * stripe;
      for (int i = 0; i < kWritesEach;) {
        // Now and then a few writes in flight together, on separate thirds of the stripe.
        const int batch = rng() % 5 == 0 ? 3 : 1;
        std::vector<std::unique_ptr<Io>> ios;
        std::vector<std::pair<Shape, std::vector<unsigned char>>> done;
        for (int k = 0; k < batch; ++k, ++i) {
          const sector_t part = stripe / batch;
          Shape s = random_shape(rng, base + k * part, part);
          std::vector<unsigned char> data(s.bytes);
          for (auto& b : data) b = (unsigned char)rng();
          // Half through the partition's own numbers, remapped by the block layer.
          const bool by_partition = rng() % 2;
          ios.push_back(std::make_unique<Io>(
              origin(), REQ_OP_WRITE, by_partition ? s.sector : kPartStart + s.sector, s.bytes,
              data.data(), s.mem_offset, by_partition ? 1 : 0));
          done.emplace_back(s, std::move(data));
        }
        for (auto& io : ios) io->start();
        for (std::size_t k = 0; k < ios.size(); ++k) {
          if (ios[k]->wait() != BLK_STS_OK) {
            write_errors++;
            continue;
          }
          const Shape& s = done[k].first;
          std::copy(done[k].second.begin(), done[k].second.end(),
                    shadow[w].begin() + (s.sector - base) * 512);
        }
      }
      writers_left--;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    tasks.emplace_back(sim::create_process("bkp-reader"), [&, r] {
      std::mt19937 rng(seed * 131 + r);
      for (int i = 0; i < kMaxReadsEach && (writers_left.load() > 0 || i < 20); ++i) {
        Shape s = random_shape(rng, 0, sectors);
        Io io(snap(cs), REQ_OP_READ, s.sector, s.bytes, nullptr, s.mem_offset);
        if (io.start().wait() != BLK_STS_OK) {
          bad_reads++;
          continue;
        }
        reads_done++;
        const auto got = io.data();
        const auto at = std::mismatch(got.begin(), got.end(), image.begin() + s.sector * 512);
        if (at.first != got.end()) {
          bad_reads++;
          long expected = -1;
          first_bad.compare_exchange_strong(expected,
                                            (long)(s.sector * 512 + (at.first - got.begin())));
        }
      }
    });
  }
  tasks.clear();

  EXPECT_EQ(write_errors.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << "first wrong snapshot byte at offset " << first_bad.load();
  EXPECT_GT(reads_done.load(), 0);
  EXPECT_TRUE(is_valid_session(cs)) << cs->errorMsg;

  // The whole snapshot, once more, after the writers.
  for (sector_t s = 0; s < sectors; s += kMaxBytes / 512) {
    const unsigned bytes = (unsigned)std::min<sector_t>(kMaxBytes / 512, sectors - s) * 512;
    blk_status_t st;
    const auto got = read_snap(cs, s, bytes, &st);
    ASSERT_EQ(st, BLK_STS_OK);
    const auto at = std::mismatch(got.begin(), got.end(), image.begin() + s * 512);
    ASSERT_EQ(at.first, got.end())
        << "snapshot differs from the frozen image at byte " << s * 512 + (at.first - got.begin());
  }
  if (!real_worker()) {
    worker(cs).stop();
    EXPECT_EQ(worker(cs).stats().unwritten_reads, 0)
        << "a copied block was read before it was stored";
    EXPECT_EQ(worker(cs).stats().rewrites, 0) << "a block was copied twice";
  }

  disk_->drain();
  for (int w = 0; w < kWriters; ++w) {
    const auto on_disk = platter(w * stripe, (unsigned)(stripe * 512));
    const auto at = std::mismatch(on_disk.begin(), on_disk.end(), shadow[w].begin());
    EXPECT_EQ(at.first, on_disk.end()) << "origin lost a write of writer " << w << " at byte "
                                       << w * stripe * 512 + (at.first - on_disk.begin());
  }
}

}  // namespace
}  // namespace cowtest

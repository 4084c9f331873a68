// Bounded, seeded stress of the block layer and the machine: many tasks at once on file systems,
// device nodes, swapped request functions, teardown and partitions. Every run is bounded in
// iterations; the checks are about data and accounting, never about time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/slab.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <sim/clock.h>
#include <sim/memory.h>

#include "probe_bio.h"
#include "support/eventually.h"
#include "user_io.h"

namespace {

constexpr unsigned kSeed = 20240611;

const char* kind_name(sim::DiskConfig::Kind k) {
  return k == sim::DiskConfig::Kind::ram ? "ram" : "file";
}

std::vector<unsigned char> platter(sim::Disk& d, std::uint64_t byte, std::size_t len) {
  std::vector<unsigned char> v(len);
  EXPECT_EQ(d.store().read(byte, v.data(), len), 0);
  return v;
}

// The round block index `i` of a writer's range holds after its first `n` writes; -1: unwritten.
long long round_after(std::uint64_t n, std::uint64_t i, std::uint64_t blocks) {
  return n > i ? static_cast<long long>((n - 1 - i) / blocks) : -1;
}

// True when the writer's range on the platter is what its first `n` writes left there.
bool range_matches(sim::Disk& d, std::uint64_t base, unsigned bs, const sim::WriterTask& w,
                   std::uint64_t n) {
  const auto img = platter(d, base + w.config().first_block * bs, w.config().blocks * bs);
  for (std::uint64_t i = 0; i < w.config().blocks; ++i) {
    const unsigned char* b = img.data() + i * bs;
    const long long want = round_after(n, i, w.config().blocks);
    const long long got =
        want < 0 ? (std::all_of(b, b + bs, [](unsigned char c) { return !c; }) ? -1 : -2)
                 : sim::block_round(b, bs, w.config().first_block + i, w.id());
    if (got != want) return false;
  }
  return true;
}

// A process writing and reading back random spans of one device-node region, against a shadow
// copy of what it wrote. Spans may start and end inside sectors.
struct NodeWorker {
  testutil::UserProcess proc;
  std::string node;
  std::uint64_t base, len;
  std::vector<unsigned char> shadow;
  std::mt19937 rng;
  int mismatches = 0;
  int errors = 0;

  NodeWorker(const char* comm, std::string path, std::uint64_t region_base,
             std::uint64_t region_len, unsigned seed)
      : proc(comm, 256 * 1024),
        node(std::move(path)),
        base(region_base),
        len(region_len),
        shadow(region_len),
        rng(seed) {}

  void run(int ops) {
    int fd = proc.open(node);
    if (fd < 0) {
      ++errors;
      return;
    }
    std::vector<unsigned char> data;
    for (int op = 0; op < ops; ++op) {
      const std::uint64_t n = 1 + rng() % std::min<std::uint64_t>(len, 96 * 1024);
      const std::uint64_t off = rng() % (len - n + 1);
      data.resize(n);
      for (auto& c : data) c = static_cast<unsigned char>(rng());
      if (proc.pwrite(fd, data.data(), n, static_cast<off_t>(base + off)) != static_cast<long>(n)) {
        ++errors;
        continue;
      }
      std::memcpy(shadow.data() + off, data.data(), n);
      if (proc.pread(fd, n, static_cast<off_t>(base + off)) != static_cast<long>(n)) {
        ++errors;
        continue;
      }
      if (std::memcmp(proc.buf(), data.data(), n) != 0) ++mismatches;
    }
    if (proc.close(fd) != 0) ++errors;
  }
};

// Freezes and thaws `fs` `count` times, each after the first writer got a random number of
// writes further; a failed freeze or thaw counts in `bad`.
void freeze_cycles(sim::FileSystem& fs, const std::vector<sim::WriterTask*>& writers, int count,
                   unsigned seed, std::atomic<int>& bad) {
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    const auto target = writers[rng() % writers.size()]->writes() + 1 + rng() % 24;
    testutil::eventually([&] { return writers[0]->writes() >= target; });
    struct super_block* sb = freeze_bdev(fs.bdev());
    if (IS_ERR_OR_NULL(sb)) {
      ++bad;
      continue;
    }
    if (thaw_bdev(fs.bdev(), sb) != 0) ++bad;
  }
}

// Writers on a mounted file system, a task syncing it, a task freezing and thawing it with the
// image checked at each frozen moment, and a process doing its own I/O on the next partition.
class FileSystemStress : public testing::TestWithParam<sim::DiskConfig::Kind> {};

TEST_P(FileSystemStress, FrozenImageHoldsExactlyWhatWritersHadAcknowledged) {
  constexpr sector_t kStart = 2048, kPartSectors = 1 << 14;
  constexpr unsigned kBs = 4096;
  constexpr int kWriters = 4, kFreezes = 12;
  {
    sim::Machine m;
    sim::Disk* d = m.add_disk(sim::DiskConfig("sda", GetParam(), 1 << 16)
                                  .part(kStart, kPartSectors)
                                  .part(kStart + kPartSectors, kPartSectors)
                                  .limit(16)
                                  .threads(3)
                                  .latency(1));
    ASSERT_NE(d, nullptr);
    sim::FileSystem* fs = m.mount("sda1", kBs);
    ASSERT_NE(fs, nullptr);
    std::vector<sim::WriterTask*> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.push_back(&m.start_writer(*fs, {static_cast<std::uint64_t>(i) * 40, 13u + i * 7u}));

    std::atomic<bool> done{false};
    std::atomic<int> bad_frozen{0}, hooks{0}, sync_errors{0};
    fs->set_frozen_hook([&] {
      ++hooks;
      if (fs->dirty_blocks() != 0) ++bad_frozen;
      // A writer may have returned from its last write without counting it yet.
      for (auto* w : writers) {
        const auto n = w->writes();
        if (!range_matches(*d, kStart * 512, kBs, *w, n) &&
            !range_matches(*d, kStart * 512, kBs, *w, n + 1))
          ++bad_frozen;
      }
    });

    NodeWorker direct("dd", sim::Machine::node("sda2"), 0, kPartSectors * 512, kSeed);
    {
      sim::TaskThread syncer(sim::create_process("sync"), [&] {
        while (!done.load())
          if (fs->sync() != 0) ++sync_errors;
      });
      sim::TaskThread node_io(direct.proc.task(), [&] { direct.run(40); });
      sim::TaskThread freezer(sim::create_process("fsfreeze"),
                              [&] { freeze_cycles(*fs, writers, kFreezes, kSeed + 1, bad_frozen); });
      freezer.join();
      node_io.join();
      done.store(true);
    }
    EXPECT_EQ(hooks.load(), kFreezes);
    EXPECT_EQ(bad_frozen.load(), 0);
    EXPECT_EQ(sync_errors.load(), 0);
    EXPECT_EQ(direct.errors, 0);
    EXPECT_EQ(direct.mismatches, 0);

    m.stop_writers();
    ASSERT_EQ(fs->sync(), 0);
    d->drain();
    for (auto* w : writers) {
      EXPECT_EQ(w->error(), 0);
      EXPECT_TRUE(range_matches(*d, kStart * 512, kBs, *w, w->writes())) << "writer " << w->id();
    }
    EXPECT_EQ(platter(*d, (kStart + kPartSectors) * 512, kPartSectors * 512), direct.shadow);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, FileSystemStress,
                         testing::Values(sim::DiskConfig::Kind::ram, sim::DiskConfig::Kind::file),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// True when the file a writer writes holds, on the platter, what its first `n` writes left there.
bool file_matches(sim::Disk& d, sim::FileSystem& fs, std::uint64_t base, const sim::WriterTask& w,
                  std::uint64_t n) {
  const unsigned bs = fs.block_size();
  const std::string name = w.config().path.substr(w.config().path.rfind('/') + 1);
  const auto blocks = fs.file_blocks(name);
  for (std::uint64_t i = 0; i < w.config().blocks; ++i) {
    const long long want = round_after(n, i, w.config().blocks);
    if (i >= blocks.size() || blocks[i] == sim::FileSystem::kHole) {
      if (want >= 0) return false;
      continue;
    }
    const auto b = platter(d, base + blocks[i] * bs, bs);
    const long long got = sim::block_round(b.data(), bs, w.config().first_block + i, w.id());
    if (want >= 0 && got != want) return false;
  }
  return true;
}

// File writers (buffered and O_DIRECT) on a file system whose flusher runs on a fast clock, a
// task syncing, and a task freezing and thawing with each file checked at the frozen moment.
TEST_P(FileSystemStress, FrozenImageHoldsEveryAcknowledgedFileWrite) {
  constexpr sector_t kStart = 2048, kPartSectors = 1 << 14;
  constexpr unsigned kBs = 4096;
  constexpr int kWriters = 4, kFreezes = 12;
  sim::clock::ScaleScope fast(50);  // the flusher wakes every 0.1 s, data expires after 0.6 s
  auto before = sim::memory::snapshot();
  {
    sim::Machine m;
    sim::Disk* d = m.add_disk(
        sim::DiskConfig("sda", GetParam(), 1 << 16).part(kStart, kPartSectors).threads(3).latency(1));
    ASSERT_NE(d, nullptr);
    sim::FileSystem* fs = m.mount("sda1", kBs);
    ASSERT_NE(fs, nullptr);
    std::vector<sim::WriterTask*> writers;
    for (int i = 0; i < kWriters; ++i) {
      sim::WriterConfig config(0, 9u + i * 5u);
      config.in_file("/mnt/sda1/w" + std::to_string(i), i % 2 == 1);
      writers.push_back(&m.start_writer(*fs, config));
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad_frozen{0}, hooks{0}, sync_errors{0};
    fs->set_frozen_hook([&] {
      ++hooks;
      if (fs->dirty_file_blocks() != 0) ++bad_frozen;
      for (auto* w : writers) {
        const auto n = w->writes();
        if (!file_matches(*d, *fs, kStart * 512, *w, n) &&
            !file_matches(*d, *fs, kStart * 512, *w, n + 1))
          ++bad_frozen;
      }
    });
    {
      sim::TaskThread syncer(sim::create_process("sync"), [&] {
        while (!done.load())
          if (fs->sync() != 0) ++sync_errors;
      });
      sim::TaskThread freezer(sim::create_process("fsfreeze"),
                              [&] { freeze_cycles(*fs, writers, kFreezes, kSeed + 2, bad_frozen); });
      freezer.join();
      done.store(true);
    }
    EXPECT_EQ(hooks.load(), kFreezes);
    EXPECT_EQ(bad_frozen.load(), 0);
    EXPECT_EQ(sync_errors.load(), 0);
    m.stop_writers();
    ASSERT_EQ(fs->sync(), 0);
    d->drain();
    for (auto* w : writers) {
      EXPECT_EQ(w->error(), 0);
      EXPECT_TRUE(file_matches(*d, *fs, kStart * 512, *w, w->writes())) << "writer " << w->id();
    }
  }
  EXPECT_EQ(sim::memory::leaks_since(before), "");
}

// Request functions swapped in and out of a live queue. `splitting` cuts bios at random points
// (bio_split, bio_chain) and resubmits both halves through generic_make_request; `passing`
// forwards them as they are. Both wrap each bio's completion once to count it, and both check
// that, in each submitting thread, the pieces reach them in order: the next piece always starts
// where the last one forwarded ended.
struct SwapRig {
  static inline make_request_fn* original = nullptr;
  static inline std::atomic<long> wrapped{0}, completed{0}, twice{0}, out_of_order{0};
  static inline std::atomic<long> splits{0};

  struct Wrap {
    bio_end_io_t* end_io;
    void* priv;
    std::atomic<int> completions;
  };

  // Where this thread's current top-level bio continues, and where it ends.
  static inline thread_local sector_t next = 0, end = 0;
  static inline thread_local std::mt19937 rng{kSeed};

  // Called from completion context, must not sleep.
  static void wrapped_endio(struct bio* bio) {
    auto* w = static_cast<Wrap*>(bio->bi_private);
    if (w->completions.fetch_add(1) != 0) {
      ++twice;
      return;
    }
    ++completed;
    bio->bi_end_io = w->end_io;
    bio->bi_private = w->priv;
    kfree(w);
    bio_endio(bio);
  }

  static bool arrive(struct bio* bio) {
    if (bio->bi_end_io != wrapped_endio) {
      auto* w = static_cast<Wrap*>(kmalloc(sizeof(Wrap), GFP_NOIO));
      if (!w) return false;
      w->end_io = bio->bi_end_io;
      w->priv = bio->bi_private;
      w->completions.store(0);
      bio->bi_end_io = wrapped_endio;
      bio->bi_private = w;
      ++wrapped;
    }
    if (next == end) {
      next = bio->bi_iter.bi_sector;
      end = bio_end_sector(bio);
    } else if (bio->bi_iter.bi_sector != next) {
      ++out_of_order;
      next = bio->bi_iter.bi_sector;
      end = std::max(end, bio_end_sector(bio));
    }
    return true;
  }

  static blk_qc_t forward(struct request_queue* q, struct bio* bio) {
    next = bio_end_sector(bio);
    return original(q, bio);
  }

  static blk_qc_t passing(struct request_queue* q, struct bio* bio) {
    if (!arrive(bio)) {
      bio_io_error(bio);
      return BLK_QC_T_NONE;
    }
    return forward(q, bio);
  }

  static blk_qc_t splitting(struct request_queue* q, struct bio* bio) {
    if (!arrive(bio)) {
      bio_io_error(bio);
      return BLK_QC_T_NONE;
    }
    const unsigned sectors = bio_sectors(bio);
    if (sectors < 2 || rng() % 3 == 0) return forward(q, bio);
    struct bio* front =
        bio_split(bio, 1 + static_cast<int>(rng() % (sectors - 1)), GFP_NOIO, &fs_bio_set);
    if (!front) return forward(q, bio);
    ++splits;
    bio_chain(front, bio);
    generic_make_request(front);
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }

  static void reset(make_request_fn* fn) {
    original = fn;
    wrapped = completed = twice = out_of_order = splits = 0;
  }
};

class SwapStress : public testing::TestWithParam<sim::DiskConfig::Kind> {};

TEST_P(SwapStress, SwappedSplittingRequestFunctionKeepsDataOrderAndCompletions) {
  constexpr int kThreads = 4;
  constexpr std::uint64_t kRegion = 1 << 20;
  {
    sim::Machine m;
    sim::Disk* d = m.add_disk(sim::DiskConfig("sda", GetParam(), 1 << 14).limit(24).latency(1));
    ASSERT_NE(d, nullptr);
    struct request_queue* q = d->queue();
    SwapRig::reset(q->make_request_fn);

    std::vector<std::unique_ptr<NodeWorker>> workers;
    for (int i = 0; i < kThreads; ++i)
      workers.push_back(std::make_unique<NodeWorker>("io", sim::Machine::node("sda"), i * kRegion,
                                                     kRegion, kSeed + i));
    std::atomic<int> running{kThreads};
    // Splitting from the first request on: on a RAM disk the writers can finish before the
    // swapper's first turn.
    spin_lock_irq(&q->queue_lock);
    q->make_request_fn = SwapRig::splitting;
    spin_unlock_irq(&q->queue_lock);
    long swaps = 1;
    {
      std::vector<std::unique_ptr<sim::TaskThread>> io;
      for (auto& w : workers)
        io.push_back(std::make_unique<sim::TaskThread>(w->proc.task(), [&, w = w.get()] {
          w->run(30);
          --running;
        }));
      // The swapper takes turns with the I/O: a swap between any two dispatches.
      for (; running.load() > 0 && swaps < 20000; ++swaps) {
        spin_lock_irq(&q->queue_lock);
        q->make_request_fn = swaps % 2 ? SwapRig::passing : SwapRig::splitting;
        spin_unlock_irq(&q->queue_lock);
        std::this_thread::yield();
      }
    }
    spin_lock_irq(&q->queue_lock);
    q->make_request_fn = SwapRig::original;
    spin_unlock_irq(&q->queue_lock);
    d->drain();

    EXPECT_GT(SwapRig::splits.load(), 0);
    EXPECT_EQ(SwapRig::wrapped.load(), SwapRig::completed.load());
    EXPECT_EQ(SwapRig::twice.load(), 0);
    EXPECT_EQ(SwapRig::out_of_order.load(), 0);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(workers[i]->errors, 0);
      EXPECT_EQ(workers[i]->mismatches, 0);
      EXPECT_EQ(platter(*d, i * kRegion, kRegion), workers[i]->shadow) << "region " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, SwapStress,
                         testing::Values(sim::DiskConfig::Kind::ram, sim::DiskConfig::Kind::file),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// Unmount right after writers with a few passes each were started: the writers stop, whatever
// they acknowledged is on the disk afterwards, and nothing is left behind.
TEST(TeardownStress, UnmountWhileWritersAreStoppingKeepsEveryAcknowledgedWrite) {
  constexpr unsigned kBs = 2048;
  std::mt19937 rng(kSeed);
  for (int iter = 0; iter < 6; ++iter) {
    SCOPED_TRACE(iter);
    sim::Machine m;
    sim::Disk* d = m.add_disk(sim::DiskConfig::file("sda", 1 << 13).threads(2).latency(1));
    ASSERT_NE(d, nullptr);
    sim::FileSystem* fs = m.mount("sda", kBs);
    ASSERT_NE(fs, nullptr);
    std::vector<sim::WriterTask*> writers;
    for (int i = 0; i < 3; ++i)
      writers.push_back(&m.start_writer(
          *fs, {static_cast<std::uint64_t>(i) * 64, 5u + rng() % 20, 1 + rng() % 6}));
    const auto& first = writers[0]->config();
    const auto wait_for = std::min<std::uint64_t>(rng() % 40, first.blocks * first.rounds);
    testutil::eventually([&] { return writers[0]->writes() >= wait_for; });
    std::vector<std::uint64_t> written;
    std::vector<sim::WriterConfig> specs;
    std::vector<int> ids;
    for (auto* w : writers) specs.push_back(w->config()), ids.push_back(w->id());
    // Unmount destroys the writers: take their counts as they stop.
    for (auto* w : writers) w->stop(), written.push_back(w->writes());
    ASSERT_EQ(m.unmount("sda"), 0);
    d->drain();
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const auto img = platter(*d, specs[i].first_block * kBs, specs[i].blocks * kBs);
      for (std::uint64_t b = 0; b < specs[i].blocks; ++b)
        EXPECT_EQ(sim::block_round(img.data() + b * kBs, kBs, specs[i].first_block + b, ids[i]),
                  round_after(written[i], b, specs[i].blocks))
            << "writer " << ids[i] << " block " << b;
    }
  }
}

// A file-backed disk deleted while bios are in flight from several tasks that keep the device
// open: each bio completes once, before the delete returns or with an error after it, and the
// disk's memory goes when the last opener closes.
TEST(TeardownStress, DiskDeletedUnderInFlightBiosCompletesEachOnce) {
  constexpr int kTasks = 4, kBios = 6;
  for (int iter = 0; iter < 4; ++iter) {
    SCOPED_TRACE(iter);
    auto disk = sim::Disk::create(sim::DiskConfig::file("sdc", 1 << 12).threads(2).latency(2));
    ASSERT_NE(disk, nullptr);
    const kernel_dev_t dev = disk->dev();
    std::atomic<int> started{0}, ok{0}, failed{0}, other{0};
    std::vector<std::unique_ptr<sim::TaskThread>> tasks;
    std::vector<std::unique_ptr<testutil::Opened>> opened;
    for (int t = 0; t < kTasks; ++t) {
      opened.push_back(std::make_unique<testutil::Opened>(dev));
      ASSERT_FALSE(IS_ERR(opened[t]->bdev));
    }
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(std::make_unique<sim::TaskThread>(sim::create_process("io"), [&, t] {
        std::vector<std::unique_ptr<testutil::ProbeBio>> probes;
        for (int i = 0; i < kBios; ++i) {
          auto& p = probes.emplace_back(std::make_unique<testutil::ProbeBio>());
          if (p->start(opened[t]->bdev, i % 2 ? REQ_OP_WRITE : REQ_OP_READ, (t * kBios + i) * 8))
            ++started;
        }
        for (auto& p : probes) {
          wait_for_completion(&p->done);
          (p->status == BLK_STS_OK ? ok : p->status == BLK_STS_IOERR ? failed : other)++;
        }
      }));
    }
    testutil::eventually([&] { return started.load() >= iter * 5; });
    disk.reset();
    tasks.clear();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ok + failed, kTasks * kBios);
    opened.clear();
  }
}

// Processes opening and closing nodes of the disk and of its partition, doing I/O in between,
// while another keeps the disk open and busy.
TEST(TeardownStress, OpensAndClosesFromManyProcessesWhileIoRuns) {
  constexpr sector_t kStart = 1024;
  constexpr std::uint64_t kRegion = 256 * 1024;
  {
    sim::Machine m;
    sim::Disk* d =
        m.add_disk(sim::DiskConfig::file("sda", 1 << 13).part(kStart, 4096).limit(32).latency(1));
    ASSERT_NE(d, nullptr);
    NodeWorker busy("busy", sim::Machine::node("sda"), 0, kRegion, kSeed);
    std::vector<std::unique_ptr<NodeWorker>> openers;
    for (int i = 0; i < 4; ++i)
      openers.push_back(std::make_unique<NodeWorker>(
          "opener", sim::Machine::node(i % 2 ? "sda1" : "sda"),
          i % 2 ? i * 16384 : kRegion + i * 16384, 16384, kSeed + 1 + i));
    {
      sim::TaskThread t(busy.proc.task(), [&] { busy.run(30); });
      std::vector<std::unique_ptr<sim::TaskThread>> ts;
      for (auto& o : openers)
        ts.push_back(std::make_unique<sim::TaskThread>(o->proc.task(), [o = o.get()] {
          for (int i = 0; i < 12; ++i) o->run(2);
        }));
    }
    EXPECT_EQ(busy.errors + busy.mismatches, 0);
    EXPECT_EQ(platter(*d, 0, kRegion), busy.shadow);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(openers[i]->errors + openers[i]->mismatches, 0) << i;
      const std::uint64_t at = (i % 2 ? kStart * 512 : 0) + openers[i]->base;
      EXPECT_EQ(platter(*d, at, 16384), openers[i]->shadow) << i;
    }
  }
}

// Processes on each of several partitions at once, with spans running past the end, and bios
// straight at the last sectors: each partition's bytes land at its own offset on the disk, the
// gaps between partitions stay untouched, and I/O past a partition's end fails without
// reaching its neighbour.
class PartitionStress : public testing::TestWithParam<sim::DiskConfig::Kind> {};

TEST_P(PartitionStress, ConcurrentPartitionIoRemapsAndStopsAtEachEnd) {
  constexpr int kParts = 3;
  constexpr sector_t kPartSectors = 1536, kGap = 64;
  {
    sim::Machine m;
    sim::DiskConfig spec("sdb", GetParam(), kGap + kParts * (kPartSectors + kGap));
    spec.dev(8, 16).limit(16).latency(1);
    for (int i = 0; i < kParts; ++i) spec.part(kGap + i * (kPartSectors + kGap), kPartSectors);
    sim::Disk* d = m.add_disk(spec);
    ASSERT_NE(d, nullptr);
    const std::uint64_t part_bytes = kPartSectors * 512;
    std::vector<std::unique_ptr<NodeWorker>> workers;
    for (int i = 0; i < kParts; ++i)
      workers.push_back(std::make_unique<NodeWorker>(
          "part", sim::Machine::node("sdb" + std::to_string(i + 1)), 0, part_bytes, kSeed + i));
    std::atomic<int> edge_errors{0};
    {
      std::vector<std::unique_ptr<sim::TaskThread>> ts;
      for (int i = 0; i < kParts; ++i) {
        ts.push_back(std::make_unique<sim::TaskThread>(workers[i]->proc.task(), [&, i] {
          NodeWorker& w = *workers[i];
          w.run(20);
          // Past the end: a span across it is cut short, one at it moves nothing.
          int fd = w.proc.open(w.node);
          std::vector<unsigned char> junk(8192, 0xA5);
          const std::uint64_t tail = 1 + w.rng() % 4000;
          if (w.proc.pwrite(fd, junk.data(), junk.size(), part_bytes - tail) !=
              static_cast<long>(tail))
            ++edge_errors;
          std::memcpy(w.shadow.data() + part_bytes - tail, junk.data(), tail);
          if (w.proc.pwrite(fd, junk.data(), 512, part_bytes) != -ENOSPC) ++edge_errors;
          if (w.proc.pread(fd, 512, part_bytes) != 0) ++edge_errors;
          w.proc.close(fd);
          // A page-sized bio at the last sector but four fails; one ending at the last fits.
          testutil::Opened o(d->dev(i + 1));
          testutil::ProbeBio beyond, last;
          beyond.submit(o.bdev, REQ_OP_WRITE, kPartSectors - 4);
          if (beyond.status != BLK_STS_IOERR) ++edge_errors;
          last.submit(o.bdev, REQ_OP_READ, kPartSectors - 8);
          if (last.status != BLK_STS_OK ||
              std::memcmp(page_address(last.page), w.shadow.data() + part_bytes - 4096, 4096))
            ++edge_errors;
        }));
      }
    }
    EXPECT_EQ(edge_errors.load(), 0);
    d->drain();
    const std::vector<unsigned char> zeros(kGap * 512);
    for (int i = 0; i < kParts; ++i) {
      const std::uint64_t start = (kGap + i * (kPartSectors + kGap)) * 512;
      EXPECT_EQ(workers[i]->errors + workers[i]->mismatches, 0) << i;
      EXPECT_EQ(platter(*d, start, part_bytes), workers[i]->shadow) << "partition " << i + 1;
      EXPECT_EQ(platter(*d, start - kGap * 512, kGap * 512), zeros) << "gap before " << i + 1;
    }
    EXPECT_EQ(platter(*d, (kGap + kParts * (kPartSectors + kGap)) * 512 - kGap * 512, kGap * 512),
              zeros);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, PartitionStress,
                         testing::Values(sim::DiskConfig::Kind::ram, sim::DiskConfig::Kind::file),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace

// The simulated disks' own cost per 4 KiB bio, against what the host charges for the same
// transfer: pread/pwrite on a sparse file like the file-backed disk's, and one round trip to
// another thread and back (the least a disk that completes elsewhere can cost). Depth 1: one bio
// at a time, submitted and waited for as a synchronous reader does; depth 32: 32 in flight.
// The counter "per_bio" is the wall time per bio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <host/sync.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/mm.h>
#include <machine/backing_store.h>
#include <machine/machine.h>

namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::uint64_t kSpan = 64ull << 20;  // offsets are spread over 64 MiB
constexpr unsigned kBlocks = kSpan / kBlock;

std::vector<std::uint64_t> offsets() {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> out(4096);
  for (auto& o : out) o = (rng() % kBlocks) * kBlock;
  return out;
}

void per_bio(benchmark::State& state, double bios) {
  state.counters["per_bio"] =
      benchmark::Counter(bios, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// An unlinked sparse host file of kSpan bytes, written once so reads find data.
struct HostFile {
  int fd = -1;
  HostFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-bench-XXXXXX";
    fd = ::mkstemp(path.data());
    ::unlink(path.c_str());
    if (::ftruncate(fd, kSpan) != 0) std::abort();
    std::vector<char> block(kBlock, 'x');
    for (std::uint64_t off = 0; off < kSpan; off += kBlock)
      if (::pwrite(fd, block.data(), kBlock, static_cast<off_t>(off)) != kBlock) std::abort();
  }
  ~HostFile() { ::close(fd); }
};

void host_io(benchmark::State& state, bool write) {
  HostFile f;
  auto offs = offsets();
  std::vector<char> buf(kBlock, 'y');
  std::size_t i = 0;
  for (auto _ : state) {
    auto off = static_cast<off_t>(offs[i++ % offs.size()]);
    ssize_t n =
        write ? ::pwrite(f.fd, buf.data(), kBlock, off) : ::pread(f.fd, buf.data(), kBlock, off);
    benchmark::DoNotOptimize(n);
  }
  per_bio(state, static_cast<double>(state.iterations()));
}
void BM_HostPread(benchmark::State& s) {
  host_io(s, false);
}
void BM_HostPwrite(benchmark::State& s) {
  host_io(s, true);
}
BENCHMARK(BM_HostPread)->UseRealTime();
BENCHMARK(BM_HostPwrite)->UseRealTime();

// Work handed to a waiting thread and the answer waited for, with the host's mutex and condition
// variable: the thread handoff a completing disk adds to the host call.
void BM_HostHandoffRoundTrip(benchmark::State& state) {
  host::Mutex m;
  host::CondVar cv;
  long asked = 0, answered = 0;
  bool stop = false;
  host::Thread worker([&] {
    host::UniqueLock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || asked > answered; });
      if (stop) return;
      ++answered;
      lock.unlock();
      cv.notify_all();
      lock.lock();
    }
  });
  for (auto _ : state) {
    {
      host::LockGuard lock(m);
      ++asked;
    }
    cv.notify_all();
    host::UniqueLock lock(m);
    cv.wait(lock, [&] { return answered == asked; });
  }
  {
    host::LockGuard lock(m);
    stop = true;
  }
  cv.notify_all();
  worker.join();
  per_bio(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HostHandoffRoundTrip)->UseRealTime();

// Bios of one page each, submitted in batches of `depth` as the calling task; each batch is
// waited for before the next.
struct Batch {
  struct completion done;
  std::atomic<int> left{0};
  std::atomic<int> errors{0};

  static void endio(struct bio* bio) {
    auto* b = static_cast<Batch*>(bio->bi_private);
    if (bio->bi_status) b->errors.fetch_add(1);
    bio_put(bio);
    if (b->left.fetch_sub(1) == 1) complete(&b->done);
  }
};

void disk_bench(benchmark::State& state, sim::DiskConfig::Kind kind, unsigned op) {
  const int depth = static_cast<int>(state.range(0));
  sim::Machine m;
  sim::Disk* d = m.add_disk(sim::DiskConfig("sdb", kind, kSpan >> 9).dev(8, 16));
  if (!d) {
    state.SkipWithError("no disk");
    return;
  }
  struct block_device* bdev =
      blkdev_get_by_dev(m.dev("sdb"), FMODE_READ | FMODE_WRITE, nullptr);
  std::vector<struct page*> pages;
  for (int i = 0; i < depth; ++i) pages.push_back(alloc_page(GFP_KERNEL));
  // Every block written once, so reads find data and the RAM disk holds its extents.
  {
    std::vector<char> block(kBlock, 'x');
    for (std::uint64_t off = 0; off < kSpan; off += kBlock)
      d->store().write(off, block.data(), kBlock);
  }
  auto offs = offsets();
  std::size_t next = 0;
  Batch batch;
  for (auto _ : state) {
    init_completion(&batch.done);
    batch.left.store(depth);
    for (int i = 0; i < depth; ++i) {
      struct bio* bio = bio_alloc(GFP_NOIO, 1);
      bio_set_dev(bio, bdev);
      bio->bi_opf = op;
      bio->bi_iter.bi_sector = offs[next++ % offs.size()] >> 9;
      bio->bi_end_io = Batch::endio;
      bio->bi_private = &batch;
      bio_add_page(bio, pages[i], kBlock, 0);
      submit_bio(bio);
    }
    wait_for_completion(&batch.done);
  }
  if (batch.errors.load()) state.SkipWithError("a bio failed");
  for (struct page* p : pages) __free_page(p);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  per_bio(state, static_cast<double>(state.iterations()) * depth);
}

void BM_RamDiskRead(benchmark::State& s) {
  disk_bench(s, sim::DiskConfig::Kind::ram, REQ_OP_READ);
}
void BM_RamDiskWrite(benchmark::State& s) {
  disk_bench(s, sim::DiskConfig::Kind::ram, REQ_OP_WRITE);
}
void BM_FileDiskRead(benchmark::State& s) {
  disk_bench(s, sim::DiskConfig::Kind::file, REQ_OP_READ);
}
void BM_FileDiskWrite(benchmark::State& s) {
  disk_bench(s, sim::DiskConfig::Kind::file, REQ_OP_WRITE);
}
BENCHMARK(BM_RamDiskRead)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_RamDiskWrite)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_FileDiskRead)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_FileDiskWrite)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

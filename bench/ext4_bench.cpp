// The ext4 file system's writes with and without the write-back cache: bios per MiB written by
// the library's callers and write throughput, for sequential file writes and for the scripted
// file writers. Each iteration mounts a fresh image on a file-backed disk (outside the timing).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <machine/ext4_image.h>
#include <machine/machine.h>

namespace {

constexpr std::uint64_t kFsBytes = 256ull << 20;

class Fresh {
 public:
  Fresh(unsigned block_size, bool writeback) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-ext4-bench-XXXXXX";
    dir_ = mkdtemp(pattern.data()) ? pattern : "/tmp";
    const std::string image = dir_ + "/mkfs.img";
    if (sim::make_ext4_image(image, kFsBytes, block_size)) return;
    m_.add_disk(sim::DiskConfig::file("sda", kFsBytes / 512));
    if (sim::load_image(m_.dev("sda"), image)) return;
    sim::Ext4Options options;
    options.writeback = writeback;
    fs_ = m_.mount_ext4("sda", options);
  }
  ~Fresh() {
    m_.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  sim::Machine& machine() { return m_; }
  sim::Ext4Fs* fs() const { return fs_; }

 private:
  std::string dir_;
  sim::Machine m_;
  sim::Ext4Fs* fs_ = nullptr;
};

// Each iteration: a fresh file system (not timed), then `work` and a sync (timed). `work`
// returns the bytes its callers wrote.
template <typename Work>
void run(benchmark::State& state, Work work) {
  const unsigned block_size = static_cast<unsigned>(state.range(0));
  const bool writeback = state.range(1) != 0;
  double bios = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fresh f(block_size, writeback);
    if (!f.fs()) {
      state.SkipWithError("no ext4 file system");
      return;
    }
    const auto before = f.fs()->io_stats().write_bios;
    state.ResumeTiming();
    bytes += static_cast<double>(work(f));
    f.fs()->sync();
    state.PauseTiming();
    bios += static_cast<double>(f.fs()->io_stats().write_bios - before);
    state.ResumeTiming();
  }
  state.counters["bios_per_MiB"] = bios / (bytes / (1 << 20));
  state.counters["MiB_per_s"] =
      benchmark::Counter(bytes / (1 << 20), benchmark::Counter::kIsRate);
}

// 32 files of 2 MiB in 64 KiB writes.
void BM_SequentialWrites(benchmark::State& state) {
  const std::vector<std::uint8_t> data(64 << 10, 0x5a);
  run(state, [&](Fresh& f) {
    for (int i = 0; i < 32; ++i) {
      const std::string path = "/f" + std::to_string(i);
      f.fs()->create(path);
      for (int k = 0; k < 32; ++k) f.fs()->write(path, k * data.size(), data.data(), data.size());
    }
    return 32ull * 32 * data.size();
  });
}

// Three scripted file writers, 300 operations each; per MiB their writes carried.
void BM_ScriptedWriters(benchmark::State& state) {
  run(state, [](Fresh& f) {
    std::vector<sim::FileWriterTask*> writers;
    for (int i = 0; i < 3; ++i) {
      sim::FileWriterConfig c;
      c.seed = 11 + i;
      c.ops = 300;
      writers.push_back(&f.machine().start_file_writer(*f.fs(), c));
    }
    std::uint64_t bytes = 0;
    for (auto* w : writers) {
      w->wait();
      bytes += w->bytes_written();
    }
    return bytes;
  });
}

BENCHMARK(BM_SequentialWrites)
    ->ArgNames({"block", "writeback"})
    ->ArgsProduct({{4096, 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_ScriptedWriters)
    ->ArgNames({"block", "writeback"})
    ->ArgsProduct({{4096, 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

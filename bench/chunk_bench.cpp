// Core containers against their plain counterparts, measured side by side in one run and printed
// as ratios: the sparse paged bitmap against a flat bit array behind the same kind of lock, its
// memory against the flat array's, and extent-map lookups against std::map lookups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <backupdriver/chunk.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <sim/memory.h>

namespace {

// A 1 TiB device in 4 KiB blocks, plus one, as sessions size their bitmaps.
constexpr u64 kDeviceBits = (1ULL << 40) / 4096 + 1;
constexpr u64 kPageBits = 32768;
constexpr size_t kPattern = 1 << 20;  // bit numbers per pattern, cycled

// The flat alternative: every bit present up front, same lock, same range test.
struct flat_bitmap {
  spinlock_t lock;
  std::vector<u8> data;
  u64 bits;

  explicit flat_bitmap(u64 n) : data((n + 7) / 8), bits(n) { spin_lock_init(&lock); }
  int check(u64 bit) {
    if (bit >= bits) return -1;
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    int r = (data[bit >> 3] >> (bit & 7)) & 1;
    spin_unlock_irqrestore(&lock, flags);
    return r;
  }
  int set(u64 bit) {
    if (bit >= bits) return -1;
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    data[bit >> 3] |= static_cast<u8>(1u << (bit & 7));
    spin_unlock_irqrestore(&lock, flags);
    return 1;
  }
};

const std::vector<u64>& pattern(bool random) {
  static const std::vector<u64> rnd = [] {
    std::mt19937_64 rng(42);
    std::vector<u64> v(kPattern);
    for (auto& b : v) b = rng() % kDeviceBits;
    return v;
  }();
  static const std::vector<u64> seq = [] {
    std::vector<u64> v(kPattern);
    for (size_t i = 0; i < kPattern; ++i) v[i] = i * 3;  // neighbouring blocks of one write run
    return v;
  }();
  return random ? rnd : seq;
}

// Both bitmaps start with one bit set in every page-sized range, so a check always reads page
// data and a set never waits for the allocator once running.
sp_bitmap* filled_spbm() {
  static sp_bitmap* b = [] {
    sp_bitmap* s = nullptr;
    if (init_spbm(&s, kDeviceBits) != 0) std::abort();
    for (u64 bit = 5; bit < kDeviceBits; bit += kPageBits) spbm_set_bit(s, bit);
    return s;
  }();
  return b;
}

flat_bitmap& filled_flat() {
  static flat_bitmap* f = [] {
    static flat_bitmap flat(kDeviceBits);
    for (u64 bit = 5; bit < kDeviceBits; bit += kPageBits) flat.set(bit);
    return &flat;
  }();
  return *f;
}

template <typename Op>
void run_pattern(benchmark::State& state, bool random, Op op) {
  const auto& bits = pattern(random);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(op(bits[i]));
    i = (i + 1) & (kPattern - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_check_spbm(benchmark::State& state) {
  sp_bitmap* b = filled_spbm();
  run_pattern(state, state.range(0), [b](u64 bit) { return spbm_check_bit(b, bit); });
}
void BM_check_flat(benchmark::State& state) {
  flat_bitmap& f = filled_flat();
  run_pattern(state, state.range(0), [&f](u64 bit) { return f.check(bit); });
}
void BM_set_spbm(benchmark::State& state) {
  sp_bitmap* b = filled_spbm();
  run_pattern(state, state.range(0), [b](u64 bit) { return spbm_set_bit(b, bit); });
}
void BM_set_flat(benchmark::State& state) {
  flat_bitmap& f = filled_flat();
  run_pattern(state, state.range(0), [&f](u64 bit) { return f.set(bit); });
}

BENCHMARK(BM_check_spbm)->ArgName("random")->Arg(1)->Arg(0);
BENCHMARK(BM_check_flat)->ArgName("random")->Arg(1)->Arg(0);
BENCHMARK(BM_set_spbm)->ArgName("random")->Arg(1)->Arg(0);
BENCHMARK(BM_set_flat)->ArgName("random")->Arg(1)->Arg(0);

// One million chunks of a 1 TiB device (8 Mi chunks of 128 KiB), written in random order.
constexpr size_t kChunks = 1'000'000;
constexpr u64 kDeviceChunks = (1ULL << 40) / (128 << 10);

const std::vector<u64>& chunk_keys() {
  static const std::vector<u64> keys = [] {
    std::mt19937_64 rng(7);
    std::vector<u64> all(kDeviceChunks);
    for (u64 i = 0; i < kDeviceChunks; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(kChunks);
    return all;
  }();
  return keys;
}

// The present keys in another random order: what lookups ask for.
const std::vector<u64>& lookup_keys() {
  static const std::vector<u64> keys = [] {
    std::vector<u64> v = chunk_keys();
    std::shuffle(v.begin(), v.end(), std::mt19937_64(11));
    return v;
  }();
  return keys;
}

extent_map* filled_extent_map() {
  static extent_map* em = [] {
    extent_map* m = nullptr;
    if (!init_extent_map(&m)) std::abort();
    for (size_t i = 0; i < kChunks; ++i)
      if (!extent_add(m, chunk_keys()[i], i)) std::abort();
    return m;
  }();
  return em;
}

const std::map<uint64_t, uint64_t>& filled_std_map() {
  static const std::map<uint64_t, uint64_t> m = [] {
    std::map<uint64_t, uint64_t> out;
    for (size_t i = 0; i < kChunks; ++i) out.emplace(chunk_keys()[i], i);
    return out;
  }();
  return m;
}

template <typename Lookup>
void run_lookups(benchmark::State& state, Lookup lookup) {
  const auto& keys = lookup_keys();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lookup(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_search_extent_map(benchmark::State& state) {
  extent_map* em = filled_extent_map();
  run_lookups(state, [em](u64 key) { return extent_search(em, key)->value; });
}
void BM_search_std_map(benchmark::State& state) {
  const auto& m = filled_std_map();
  run_lookups(state, [&m](u64 key) { return m.find(key)->second; });
}

BENCHMARK(BM_search_extent_map);
BENCHMARK(BM_search_std_map);

// Keeps each run's time per iteration (the median when repeated) so the pairs can be printed as
// ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median_[name] = r.GetAdjustedRealTime();
      else if (r.run_type == Run::RT_Iteration)
        ns_[name] = r.GetAdjustedRealTime();
    }
    for (auto& [name, t] : median_) ns_[name] = t;
  }
  // Prints a/b and whether it is within target; nothing when a run is missing.
  void ratio(const std::string& label, const std::string& a, const std::string& b,
             double target) const {
    auto ia = ns_.find(a), ib = ns_.find(b);
    if (ia == ns_.end() || ib == ns_.end()) return;
    double r = ia->second / ib->second;
    std::printf("%-34s %8.2f ns / %8.2f ns = %5.2fx  (target <= %.1fx: %s)\n", label.c_str(),
                ia->second, ib->second, r, target, r <= target ? "met" : "MISSED");
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> median_;
};

void print_bitmap_memory() {
  std::printf("\nsp_bitmap memory for %llu bits (flat array: %llu bytes = %.1f MiB)\n",
              static_cast<unsigned long long>(kDeviceBits),
              static_cast<unsigned long long>((kDeviceBits + 7) / 8),
              static_cast<double>((kDeviceBits + 7) / 8) / (1 << 20));
  for (u64 k : {0ULL, 1ULL, 10ULL, 100ULL, 1000ULL, 8193ULL}) {
    long pages_before = sim::memory::pages_live();
    sp_bitmap* b = nullptr;
    if (init_spbm(&b, kDeviceBits) != 0) std::abort();
    // k distinct ranges, several bits each.
    for (u64 r = 0; r < k; ++r)
      for (u64 j = 0; j < 4; ++j) spbm_set_bit(b, (r * 8191 % 8193) * kPageBits + j * 977);
    long pages = sim::memory::pages_live() - pages_before;
    long in_table = 0;
    for (u32 i = 0; i < b->pages; ++i) in_table += b->pt[i] != nullptr;
    size_t table = ksize(b->pt);
    size_t bytes = sizeof(*b) + table + static_cast<size_t>(pages) * PAGE_SIZE;
    std::printf(
        "  k=%-5llu table %zu bytes, pages %ld (in table %ld, spare %d): %s; "
        "%zu bytes = %.4f of flat\n",
        static_cast<unsigned long long>(k), table, pages, in_table, b->cache != nullptr,
        in_table == static_cast<long>(k) && pages - in_table <= 1 ? "k pages + at most one spare"
                                                                  : "UNEXPECTED",
        bytes, static_cast<double>(bytes) / static_cast<double>((kDeviceBits + 7) / 8));
    free_spbm(b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Memory-bound runs share the machine's last-level cache with whatever else runs: by default
  // repeat them interleaved and compare medians.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  if (argc == 1) args.insert(args.end(), {repetitions, interleave, aggregates});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (!extent_init_slabs()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nPer-operation ratios (sp_bitmap / flat bit array, same lock):\n");
  reporter.ratio("spbm_check_bit random", "BM_check_spbm/random:1", "BM_check_flat/random:1", 1.5);
  reporter.ratio("spbm_check_bit sequential", "BM_check_spbm/random:0", "BM_check_flat/random:0",
                 1.5);
  reporter.ratio("spbm_set_bit random", "BM_set_spbm/random:1", "BM_set_flat/random:1", 1.5);
  reporter.ratio("spbm_set_bit sequential", "BM_set_spbm/random:0", "BM_set_flat/random:0", 1.5);
  std::printf("\nPer-lookup ratio (extent_map / std::map, %zu chunks):\n", kChunks);
  reporter.ratio("extent_search random keys", "BM_search_extent_map", "BM_search_std_map", 1.3);
  print_bitmap_memory();
  benchmark::Shutdown();
  return 0;
}

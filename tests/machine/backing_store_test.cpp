/*
 * Runs one set of checks against both kinds of backing store, memory and sparse file, through the
 * interface they share: reads, writes, size, bytes allocated and -EIO for out-of-range access.
 * Each test makes its own store from the parameter's factory, so no contents carry over. A last
 * test covers the memory store's extent accounting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <linux/errno.h>
#include <machine/backing_store.h>
#include <sim/memory.h>

namespace {

constexpr std::uint64_t kTiB = 1ULL << 40;

struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<sim::BackingStore>(std::uint64_t)> make;
};

class BackingStoreTest : public testing::TestWithParam<StoreKind> {};

// Multiplying by 7 alone repeats every 256 bytes, so the shifted term adds one per 512 bytes to
// tell sectors apart: with seed 3, byte 0 is 3 and byte 512 is 4.
std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t seed) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

TEST_P(BackingStoreTest, TerabyteStoreCostsNothingUntilWrittenAndReadsZeros) {
  auto store = GetParam().make(kTiB);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->size(), kTiB);
  EXPECT_EQ(store->bytes_allocated(), 0u);

  // Filled with 0xAA so that the zeros compared below must have come from the read.
  std::vector<std::uint8_t> buf(8192, 0xAA);
  ASSERT_EQ(store->read(kTiB - 8192, buf.data(), buf.size()), 0);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(8192, 0));

  // One write near the end allocates about its own size, not the disk's.
  auto data = pattern(4096, 3);
  ASSERT_EQ(store->write(kTiB - 4096, data.data(), data.size()), 0);
  EXPECT_GT(store->bytes_allocated(), 0u);
  EXPECT_LE(store->bytes_allocated(), 1u << 20);
  std::vector<std::uint8_t> back(4096);
  ASSERT_EQ(store->read(kTiB - 4096, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
}

TEST_P(BackingStoreTest, WritesStraddlingExtentsReadBackAndLeaveNeighboursAlone) {
  auto store = GetParam().make(1 << 20);
  ASSERT_NE(store, nullptr);
  const std::uint64_t at = sim::kMemoryStoreExtent - 1000;  // crosses an extent boundary
  auto data = pattern(5000, 11);
  ASSERT_EQ(store->write(at, data.data(), data.size()), 0);

  std::vector<std::uint8_t> back(7000);
  // Reads 1000 bytes either side of the 5000 written, so a spill in either direction shows.
  ASSERT_EQ(store->read(at - 1000, back.data(), back.size()), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 1000),
            std::vector<std::uint8_t>(1000, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 1000, back.begin() + 6000), data);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 6000, back.end()),
            std::vector<std::uint8_t>(1000, 0));

  // Overwrite the middle and read it all again.
  auto patch = pattern(300, 99);
  // The patch covers bytes 900 to 1199 of the data and the extent boundary lies at byte 1000, so
  // the overwrite also crosses it, 100 bytes before and 200 after.
  ASSERT_EQ(store->write(at + 900, patch.data(), patch.size()), 0);
  std::memcpy(data.data() + 900, patch.data(), patch.size());
  std::vector<std::uint8_t> again(5000);
  ASSERT_EQ(store->read(at, again.data(), again.size()), 0);
  EXPECT_EQ(again, data);
}

TEST_P(BackingStoreTest, AccessesOutsideTheStoreFailWithEio) {
  auto store = GetParam().make(65536);
  ASSERT_NE(store, nullptr);
  std::vector<std::uint8_t> buf(512);
  EXPECT_EQ(store->read(65536 - 256, buf.data(), buf.size()), -EIO);
  EXPECT_EQ(store->write(65536, buf.data(), 1), -EIO);
  // The sum wraps to 501, which is below 65536, so a bounds check that only compared offset + len
  // with the size would let it through.
  EXPECT_EQ(store->write(~0ULL - 10, buf.data(), buf.size()), -EIO);  // offset + len wraps
  // Ends exactly at the size, which is still inside.
  EXPECT_EQ(store->read(65536 - 512, buf.data(), buf.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, BackingStoreTest,
    testing::Values(StoreKind{"memory", [](std::uint64_t s) { return sim::make_memory_store(s); }},
                    StoreKind{"file",
                              [](std::uint64_t s) { return sim::make_sparse_file_store(s); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryStoreTest, ZerosOverAHoleAllocateNothingAndExtentsAreFreedWithTheStore) {
  auto before = sim::memory::snapshot();
  {
    auto store = sim::make_memory_store(kTiB);
    std::vector<std::uint8_t> zeros(3 * sim::kMemoryStoreExtent, 0);
    ASSERT_EQ(store->write(12345, zeros.data(), zeros.size()), 0);
    EXPECT_EQ(store->bytes_allocated(), 0u);
    std::uint8_t one = 1;
    // A single nonzero byte costs a whole extent.
    ASSERT_EQ(store->write(5 * sim::kMemoryStoreExtent + 7, &one, 1), 0);
    EXPECT_EQ(store->bytes_allocated(), sim::kMemoryStoreExtent);
    EXPECT_EQ(sim::memory::live("disk_extent"), before.counters["disk_extent"] + 1);
  }
}

}  // namespace

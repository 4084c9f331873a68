// Multiplicative hashes used to pick hash table buckets.
#include <gtest/gtest.h>

#include <set>

#include <linux/hash.h>
#include <linux/kdev_t.h>

namespace {

constexpr u64 mkdev(unsigned major, unsigned minor) {
  return MKDEV(major, minor);
}

// The product taken modulo 2^64 in 128-bit arithmetic, apart from the header's own code.
u64 reference_hash_64(u64 val, unsigned bits) {
  unsigned __int128 product = (unsigned __int128)val * 0x61C8864680B583EBULL;
  u64 low = (u64)(product & ~(u64)0);
  return low >> (64 - bits);
}

u32 reference_hash_32(u32 val, unsigned bits) {
  u64 low = ((u64)val * 0x61C88647ULL) & 0xFFFFFFFFULL;
  return (u32)(low >> (32 - bits));
}

TEST(Hash, DeviceNumbersMatchReference) {
  const u64 devices[] = {mkdev(8, 0),   mkdev(8, 1),   mkdev(8, 16),         mkdev(252, 0),
                         mkdev(253, 3), mkdev(259, 0), mkdev(4095, 1048575), 0,
                         ~u64{0}};
  for (u64 dev : devices) {
    EXPECT_EQ(hash_64(dev, 12), reference_hash_64(dev, 12)) << std::hex << dev;
    EXPECT_LT(hash_64(dev, 12), 4096u);
    EXPECT_EQ(hash_long((unsigned long)dev, 12), reference_hash_64(dev, 12)) << std::hex << dev;
    EXPECT_EQ(hash_32((u32)dev, 12), reference_hash_32((u32)dev, 12)) << std::hex << dev;
  }
  for (unsigned bits : {1u, 7u, 12u, 20u, 32u}) {
    EXPECT_EQ(hash_64(mkdev(8, 32), bits), reference_hash_64(mkdev(8, 32), bits)) << bits;
    EXPECT_EQ(hash_32(0xDEADBEEF, bits), reference_hash_32(0xDEADBEEF, bits)) << bits;
  }
  // Computed separately: 0x800000 * GOLDEN_RATIO_64 mod 2^64 = 0x23405AC1F5800000.
  EXPECT_EQ(hash_64(mkdev(8, 0), 12), 0x234u);
}

// Neighbouring minors of one disk must not pile into a few buckets.
TEST(Hash, ConsecutiveMinorsSpreadOverBuckets) {
  std::set<u32> buckets;
  for (u64 minor = 0; minor < 256; ++minor) buckets.insert(hash_64(mkdev(8, minor), 12));
  EXPECT_GE(buckets.size(), 250u);
}

}  // namespace

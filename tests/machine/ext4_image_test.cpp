// Images of a live ext4 file system, judged by the checker: taken at a frozen moment they pass
// e2fsck and hold every completed file; taken without a freeze they do not pass; and each kind
// of damage is found by the check that must find it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include <linux/blkdev.h>
#include <machine/ext4_image.h>
#include <machine/machine.h>

#include "ext4_fixture.h"
#include "support/eventually.h"

namespace {

using testutil::Ext4Disk;
using testutil::ImageDir;

constexpr int kWriters = 3;

// Writers running on a fresh ext4 file system until the test stops them.
struct LiveExt4 {
  ImageDir dir;
  sim::Machine m;
  sim::Ext4Fs* fs = nullptr;
  std::vector<sim::FileWriterTask*> writers;

  LiveExt4(const Ext4Disk& disk, const sim::Ext4Options& options = {}) {
    fs = testutil::mount_fresh_ext4(m, dir, disk, options);
    if (!fs) return;
    for (int i = 0; i < kWriters; ++i) {
      sim::FileWriterConfig c;
      c.seed = 7 + i;
      writers.push_back(&m.start_file_writer(*fs, c));
    }
  }
  // Waits until every writer has done `ops` more operations.
  bool run_ops(std::uint64_t ops) {
    std::vector<std::uint64_t> from;
    for (auto* w : writers) from.push_back(w->ops());
    return testutil::eventually([&] {
      for (std::size_t i = 0; i < writers.size(); ++i)
        if (writers[i]->error() || writers[i]->ops() < from[i] + ops) return false;
      return true;
    });
  }
  // Freezes, records what the writers completed at the frozen moment, reads the device into
  // `image` while frozen, and thaws.
  sim::Ext4Files frozen_image(const std::string& image) {
    sim::Ext4Files at_freeze;
    fs->set_frozen_hook([&] {
      for (auto* w : writers) at_freeze.add(w->completed());
    });
    struct super_block* sb = freeze_bdev(fs->bdev());
    EXPECT_FALSE(IS_ERR_OR_NULL(sb));
    fs->set_frozen_hook({});
    EXPECT_EQ(sim::read_image(sim::Machine::node("sda1"), image), 0);
    EXPECT_EQ(thaw_bdev(fs->bdev(), sb), 0);
    return at_freeze;
  }
  void stop() {
    m.stop_writers();
    for (auto* w : writers) EXPECT_EQ(w->error(), 0) << "writer " << w->id();
  }
};

struct ImageCase {
  const char* name;
  sim::DiskConfig::Kind kind;
  unsigned block_size;
  bool writeback;
};

class FrozenImageTest : public testing::TestWithParam<ImageCase> {};

TEST_P(FrozenImageTest, IsCleanAndHoldsEveryCompletedFile) {
  const ImageCase c = GetParam();
  sim::Ext4Options options;
  options.writeback = c.writeback;
  LiveExt4 live({c.kind, c.block_size}, options);
  ASSERT_NE(live.fs, nullptr);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(live.run_ops(40));
    const std::string image = live.dir.file("frozen" + std::to_string(round) + ".img");
    sim::Ext4Files want = live.frozen_image(image);
    EXPECT_EQ(want.roots.size(), static_cast<std::size_t>(kWriters));
    EXPECT_GT(want.files.size(), 0u);
    sim::ImageVerdict v = sim::check_image(image, want);
    EXPECT_TRUE(v.clean()) << v.summary() << "\n" << v.fsck.output;
  }
  live.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Disks, FrozenImageTest,
    testing::Values(ImageCase{"ram_4096", sim::DiskConfig::Kind::ram, 4096, true},
                    ImageCase{"file_1024", sim::DiskConfig::Kind::file, 1024, true},
                    ImageCase{"ram_1024_writethrough", sim::DiskConfig::Kind::ram, 1024, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a freeze the device holds what reached it so far: inodes, directories and data
// written out, but the bitmaps and counts the library keeps until sync_fs are old.
TEST(Ext4ImageTest, ImageTakenWithoutAFreezeIsUnclean) {
  struct Case {
    unsigned block_size;
    bool writeback;
  };
  for (const Case c : {Case{4096, false}, Case{1024, false}, Case{4096, true}}) {
    sim::Ext4Options options;
    options.writeback = c.writeback;
    options.dirty_limit_bytes = 256u << 10;  // write-back under way all the time
    LiveExt4 live({sim::DiskConfig::Kind::ram, c.block_size}, options);
    ASSERT_NE(live.fs, nullptr);
    ASSERT_TRUE(live.run_ops(40));
    const std::string image = live.dir.file("unfrozen.img");
    ASSERT_EQ(sim::read_image(sim::Machine::node("sda1"), image), 0);
    live.stop();
    sim::FsckResult r = sim::run_e2fsck(image);
    EXPECT_GT(r.exit_code, 0) << "block size " << c.block_size << ", write-back " << c.writeback
                              << "\n" << r.output;
  }
}

// A zeroed data block leaves the metadata consistent: only the file comparison sees it. A stale
// block bitmap leaves every file intact: only e2fsck sees it.
TEST(Ext4ImageTest, ZeroedDataBlockIsFoundByTheComparisonAndStaleBitmapByE2fsck) {
  LiveExt4 live({sim::DiskConfig::Kind::ram, 4096});
  ASSERT_NE(live.fs, nullptr);
  ASSERT_TRUE(live.run_ops(20));
  const std::string early = live.dir.file("early.img");
  live.frozen_image(early);
  ASSERT_TRUE(live.run_ops(60));
  const std::string late = live.dir.file("late.img");
  const sim::Ext4Files want = live.frozen_image(late);
  live.stop();
  ASSERT_TRUE(sim::check_image(late, want).clean());
  // The comparison sees a file the record lacks, and a recorded file the image lacks.
  sim::Ext4Files fewer = want, more = want;
  fewer.files.erase(fewer.files.begin());
  more.files[*want.roots.begin() + "/never"] = {1, 2, 3};
  EXPECT_EQ(sim::compare_files(late, fewer).size(), 1u);
  EXPECT_EQ(sim::compare_files(late, more).size(), 1u);
  const unsigned bs = sim::image_block_size(late);
  ASSERT_EQ(bs, 4096u);

  auto copy_of = [&](const std::string& name) {
    const std::string path = live.dir.file(name);
    std::filesystem::copy_file(late, path);
    return path;
  };
  auto write_block = [&](const std::string& path, std::uint64_t blk, const void* data) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, data, bs, static_cast<off_t>(blk * bs)), static_cast<ssize_t>(bs));
    ::close(fd);
  };

  // The first block of a file with data that is not all zeros.
  std::optional<std::uint64_t> data_blk;
  for (auto& [path, bytes] : want.files) {
    if (bytes.size() < bs || std::all_of(bytes.begin(), bytes.begin() + bs, [](auto b) { return b == 0; }))
      continue;
    data_blk = sim::image_file_block(late, path, 0);
    if (data_blk) break;
  }
  ASSERT_TRUE(data_blk.has_value());
  const std::string zeroed = copy_of("zeroed.img");
  write_block(zeroed, *data_blk, std::vector<std::uint8_t>(bs).data());
  sim::ImageVerdict v = sim::check_image(zeroed, want);
  EXPECT_EQ(v.fsck.exit_code, 0) << v.fsck.output;
  EXPECT_FALSE(v.mismatches.empty());

  // The block bitmap of a group as the early image had it, before the later allocations.
  std::optional<unsigned> group;
  std::vector<std::uint8_t> old_bitmap(bs), new_bitmap(bs);
  for (unsigned g = 0; auto blk = sim::image_block_bitmap(late, g); ++g) {
    ASSERT_EQ(sim::image_block_bitmap(early, g), blk);
    int e = ::open(early.c_str(), O_RDONLY), l = ::open(late.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(e, old_bitmap.data(), bs, static_cast<off_t>(*blk * bs)), static_cast<ssize_t>(bs));
    ASSERT_EQ(::pread(l, new_bitmap.data(), bs, static_cast<off_t>(*blk * bs)), static_cast<ssize_t>(bs));
    ::close(e);
    ::close(l);
    if (old_bitmap != new_bitmap) {
      group = g;
      break;
    }
  }
  ASSERT_TRUE(group.has_value()) << "no allocation between the two images";
  const std::string stale = copy_of("stale.img");
  write_block(stale, *sim::image_block_bitmap(late, *group), old_bitmap.data());
  v = sim::check_image(stale, want);
  EXPECT_NE(v.fsck.exit_code, 0) << v.fsck.output;
  EXPECT_NE(v.fsck.exit_code, -1);
  EXPECT_TRUE(v.mismatches.empty()) << v.summary();
}

}  // namespace

// The agent's own bookkeeping: merging changed ranges and the manifest format.
#include <gtest/gtest.h>

#include <agent/journal.h>
#include <agent/manifest.h>

namespace {

using bkp::SectorRange;

TEST(AgentRanges, MergeSortsJoinsOverlapsAndNeighboursAndDropsEmptyOnes) {
  struct Case {
    std::vector<SectorRange> in, out;
  } cases[] = {
      {{}, {}},
      {{{8, 8}, {0, 8}}, {{0, 16}}},              // adjacent, out of order
      {{{0, 10}, {4, 2}}, {{0, 10}}},             // contained
      {{{0, 4}, {2, 6}, {20, 1}}, {{0, 8}, {20, 1}}},  // overlap, then a gap
      {{{5, 0}, {7, 1}}, {{7, 1}}},               // empty range dropped
  };
  for (const Case& c : cases) {
    auto got = bkp::merge_ranges(c.in);
    // The size check is an ASSERT because the loop below indexes c.out by got's length; a longer
    // result would otherwise read past the end of c.out.
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.out[i].start);
      EXPECT_EQ(got[i].count, c.out[i].count);
    }
  }
}

TEST(AgentManifest, RoundTripsAndRefusesMissingOrBadFields) {
  bkp::Manifest m;
  m.kind = "incremental";
  m.origin = "sda1";
  m.major = 8;
  m.minor = 1;
  m.size = 1 << 20;
  m.block_size = 4096;
  m.snapshot_time = 1766538000;
  m.session_id = 3;
  m.image = "/tmp/img";
  m.parent = "/tmp/prev.manifest";
  m.sequence = 2;
  m.changed_sectors = 24;
  // The top bit is set, so the checksum survives the round trip only if it is parsed as an
  // unsigned 64-bit number.
  m.checksum = 0xfeedfacecafebeefULL;
  m.anchor = "vsk3@1766538000#7.99";
  bkp::Manifest back;
  ASSERT_TRUE(back.from_text(m.to_text()));
  EXPECT_EQ(back.to_text(), m.to_text());

  std::string text = m.to_text();
  // Cuts the text right before the checksum key, so that field and whatever follows it are
  // missing.
  EXPECT_FALSE(bkp::Manifest().from_text(text.substr(0, text.find("checksum="))));
  // Returns a copy of the text with one value replaced: it keeps everything up to and including
  // the first `key=` and resumes at that line's newline. with("kind", "partial") turns
  // `kind=incremental` into `kind=partial`.
  auto with = [&text](const std::string& key, const std::string& value) {
    const std::size_t at = text.find(key + "=") + key.size() + 1;
    return text.substr(0, at) + value + text.substr(text.find('\n', at));
  };
  EXPECT_FALSE(bkp::Manifest().from_text(with("kind", "partial")));
  EXPECT_FALSE(bkp::Manifest().from_text(with("size", "x")));
}

}  // namespace

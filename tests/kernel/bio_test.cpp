// Bios: pages and segments, split and chain completion, references, injected failures.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <sim/bugs.h>
#include <host/context.h>
#include <sim/fault.h>
#include <sim/memory.h>

#include "block_test_disk.h"

namespace {

using blocktest::Completion;
using blocktest::TestDisk;

class Bio : public testing::Test {
 protected:
  void TearDown() override {
    for (struct page* p : pages_) __free_page(p);
  }
  struct page* page() {
    return pages_.emplace_back(alloc_page(GFP_KERNEL));
  }
  sim::memory::Snapshot before_ = sim::memory::snapshot();
  sim::fault::Scope faults_;
  std::vector<struct page*> pages_;
};

TEST_F(Bio, AddPageAcceptsUntilFullAndMergesWithinAPage) {
  struct bio* bio = bio_alloc(GFP_KERNEL, 2);
  ASSERT_NE(bio, nullptr);
  struct page* a = page();
  struct page* b = page();
  struct page* c = page();
  EXPECT_EQ(bio_add_page(bio, a, 1024, 0), 1024);
  EXPECT_EQ(bio_add_page(bio, a, 1024, 1024), 1024);  // continues the same vector
  EXPECT_EQ(bio_add_page(bio, b, 4096, 0), 4096);
  (void)c;
  EXPECT_EQ(bio_add_page(bio, a, 512, 3072), 0);  // both vectors in use, and not contiguous
  EXPECT_EQ(bio->bi_vcnt, 2);
  EXPECT_EQ(bio->bi_io_vec[0].bv_len, 2048u);
  EXPECT_EQ(bio->bi_iter.bi_size, 6144u);
  EXPECT_EQ(bio_sectors(bio), 12u);
  bio->bi_iter.bi_sector = 100;
  EXPECT_EQ(bio_end_sector(bio), 112u);
  bio_put(bio);
}

// As __bio_try_merge_page and bvec_iter_bvec in Linux 5.4: a page that continues the last vector
// in the next frame joins it (a multi-page vector); segment iteration still hands out pages,
// vector iteration the whole vector.
TEST_F(Bio, ContiguousFramesMergeIntoOneVectorThatIteratesByPage) {
  struct page* a = nullptr;
  struct page* b = nullptr;
  for (int i = 0; i < 64 && !b; ++i) {
    struct page* p = page();
    if (a && p == a + 1) b = p;
    a = p;
  }
  ASSERT_NE(b, nullptr) << "no two adjacent frames";
  a = b - 1;
  struct bio* bio = bio_alloc(GFP_KERNEL, 1);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(bio_add_page(bio, a, 3584, 512), 3584);
  EXPECT_EQ(bio_add_page(bio, b, 4096, 0), 4096);
  EXPECT_EQ(bio->bi_vcnt, 1);
  EXPECT_EQ(bio->bi_io_vec[0].bv_len, 7680u);
  struct bio_vec bv;
  struct bvec_iter iter;
  std::vector<std::pair<struct page*, unsigned>> segs;
  bio_for_each_segment(bv, bio, iter) segs.emplace_back(bv.bv_page, bv.bv_len);
  EXPECT_EQ(segs, (std::vector<std::pair<struct page*, unsigned>>{{a, 3584}, {b, 4096}}));
  unsigned vecs = 0;
  bio_for_each_bvec(bv, bio, iter) {
    EXPECT_EQ(bv.bv_len, 7680u);
    ++vecs;
  }
  EXPECT_EQ(vecs, 1u);
  // A completion freeing the pages sees each frame once, as bio_for_each_segment_all does.
  struct bio_vec* all;
  struct bvec_iter_all iter_all;
  segs.clear();
  bio_for_each_segment_all(all, bio, iter_all) segs.emplace_back(all->bv_page, all->bv_len);
  EXPECT_EQ(segs, (std::vector<std::pair<struct page*, unsigned>>{{a, 3584}, {b, 4096}}));
  bio_put(bio);

  // A gap within a page, or a page that does not follow, starts a vector of its own.
  bio = bio_alloc(GFP_KERNEL, 2);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(bio_add_page(bio, a, 1024, 0), 1024);
  EXPECT_EQ(bio_add_page(bio, a, 512, 2048), 512);
  EXPECT_EQ(bio_add_page(bio, a, 512, 2560), 512);  // continues the second
  EXPECT_EQ(bio_add_page(bio, a, 1024, 3072), 1024);
  EXPECT_EQ(bio_add_page(bio, a, 512, 0), 0);  // no vector left
  EXPECT_EQ(bio->bi_vcnt, 2);
  EXPECT_EQ(bio->bi_io_vec[1].bv_len, 2048u);
  bio_put(bio);
}

TEST_F(Bio, SegmentIterationFollowsTheIterator) {
  struct bio* bio = bio_alloc(GFP_KERNEL, 3);
  struct page* p[3] = {page(), page(), page()};
  for (struct page* pg : p) bio_add_page(bio, pg, 4096, 0);
  bio_advance(bio, 4096 + 1536);  // into the middle of the second vector
  EXPECT_EQ(bio->bi_iter.bi_sector, 11u);
  struct {
    struct page* page;
    unsigned len, offset;
  } expected[] = {{p[1], 2560, 1536}, {p[2], 4096, 0}};
  struct bio_vec bv;
  struct bvec_iter iter;
  size_t i = 0;
  bio_for_each_segment(bv, bio, iter) {
    ASSERT_LT(i, 2u);
    EXPECT_EQ(bv.bv_page, expected[i].page);
    EXPECT_EQ(bv.bv_len, expected[i].len);
    EXPECT_EQ(bv.bv_offset, expected[i].offset);
    ++i;
  }
  EXPECT_EQ(i, 2u);
  struct bio_vec* all;
  struct bvec_iter_all iter_all;
  unsigned bytes = 0;
  bio_for_each_segment_all(all, bio, iter_all) bytes += all->bv_len;
  EXPECT_EQ(bytes, 3u * 4096);  // every vector, wherever the iterator is
  bio_put(bio);
}

// A vector merged across two pages comes out of bio_for_each_segment_all as one segment per
// page, as completion handlers that free page by page expect.
TEST_F(Bio, SegmentsOfAllVectorsAreSinglePages) {
  // Two neighbouring frames, as the allocator happens to hand them out.
  std::vector<struct page*> taken;
  struct page* pair = nullptr;
  for (int i = 0; i < 64 && !pair; ++i) {
    taken.push_back(alloc_page(GFP_KERNEL));
    ASSERT_NE(taken.back(), nullptr);
    for (struct page* p : taken)
      if (p + 1 == taken.back()) pair = p;
  }
  ASSERT_NE(pair, nullptr);
  struct bio* bio = bio_alloc(GFP_KERNEL, 2);
  ASSERT_EQ(bio_add_page(bio, pair, 3584, 512), 3584);
  ASSERT_EQ(bio_add_page(bio, pair + 1, 1024, 0), 1024);
  ASSERT_EQ(bio->bi_vcnt, 1) << "merged into one vector";
  struct {
    struct page* page;
    unsigned len, offset;
  } expected[] = {{pair, 3584, 512}, {pair + 1, 1024, 0}};
  struct bio_vec* bv;
  struct bvec_iter_all iter_all;
  size_t i = 0;
  bio_for_each_segment_all(bv, bio, iter_all) {
    ASSERT_LT(i, 2u);
    EXPECT_EQ(bv->bv_page, expected[i].page);
    EXPECT_EQ(bv->bv_len, expected[i].len);
    EXPECT_EQ(bv->bv_offset, expected[i].offset);
    ++i;
  }
  EXPECT_EQ(i, 2u);
  bio_put(bio);
  for (struct page* p : taken) __free_page(p);
}

TEST_F(Bio, ReferencesKeepTheBioUntilTheLastPut) {
  struct bio* bio = bio_alloc(GFP_KERNEL, 1);
  bio_get(bio);
  bio_put(bio);
  EXPECT_EQ(sim::memory::live("bio") - before_.counters["bio"], 1);
  bio_put(bio);
  EXPECT_EQ(sim::memory::leaks_since(before_), "");
  bio_put(bio);  // a double put is reported, not a crash
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_NE(bugs[0].text.find("bio_put"), std::string::npos);
}

// A request function that cuts every bio larger than 8 sectors into 8-sector pieces the way a
// stacking driver does (split, chain, resubmit), and holds the pieces for the test to complete.
class SplitChain : public Bio {
 protected:
  SplitChain() {
    disk_.emplace("split", 250, 0, 1, 1 << 20, [this](struct request_queue*, struct bio* bio) {
      if (bio_sectors(bio) > 8) {
        struct bio* piece = bio_split(bio, 8, GFP_NOIO, &fs_bio_set);
        if (!piece) {
          bio_io_error(bio);
          return BLK_QC_T_NONE;
        }
        bio_chain(piece, bio);
        generic_make_request(piece);
        generic_make_request(bio);
        return BLK_QC_T_NONE;
      }
      held_.push_back(bio);
      return BLK_QC_T_NONE;
    });
    disk_->add();
  }
  void TearDown() override {
    disk_.reset();
    Bio::TearDown();
  }

  // A 24-sector write from three pages, whose completion is `done_`.
  struct bio* parent() {
    struct bio* bio = bio_alloc(GFP_KERNEL, 3);
    for (int i = 0; i < 3; ++i) bio_add_page(bio, page(), 4096, 0);
    bio->bi_disk = disk_->disk();
    bio->bi_opf = REQ_OP_WRITE;
    bio->bi_iter.bi_sector = 64;
    done_.attach(bio);
    return bio;
  }

  std::optional<TestDisk> disk_;
  std::vector<struct bio*> held_;
  Completion done_;
};

TEST_F(SplitChain, ParentCompletesOnceAfterTheLastPiece) {
  generic_make_request(parent());
  ASSERT_EQ(held_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(held_[i]->bi_iter.bi_sector, 64 + 8 * i);
    EXPECT_EQ(held_[i]->bi_iter.bi_size, 4096u);
  }
  // The last piece is the parent itself, advanced; the pieces before it are clones.
  EXPECT_FALSE(bio_flagged(held_[2], BIO_CLONED));
  EXPECT_TRUE(bio_flagged(held_[0], BIO_CLONED));
  EXPECT_EQ(held_[1]->bi_io_vec, held_[2]->bi_io_vec);

  // Complete the parent's own remainder first, then the clones, from a completion thread.
  held_[1]->bi_status = BLK_STS_IOERR;
  std::thread irq([&] {
    sim::IrqScope in_irq;
    bio_endio(held_[2]);
    EXPECT_EQ(done_.calls, 0);
    bio_endio(held_[0]);
    EXPECT_EQ(done_.calls, 0);
    bio_endio(held_[1]);
  });
  irq.join();
  EXPECT_EQ(done_.calls, 1);
  EXPECT_EQ(done_.status, BLK_STS_IOERR);  // a piece's error reaches the parent
}

// Pieces completing at the same time on different completion threads: still exactly once.
TEST_F(SplitChain, ConcurrentPieceCompletionsCompleteTheParentOnce) {
  for (int round = 0; round < 50; ++round) {
    held_.clear();
    done_ = {};
    generic_make_request(parent());
    ASSERT_EQ(held_.size(), 3u);
    std::vector<std::thread> irqs;
    for (struct bio* piece : held_)
      irqs.emplace_back([piece] {
        sim::IrqScope in_irq;
        bio_endio(piece);
      });
    for (auto& t : irqs) t.join();
    EXPECT_EQ(done_.calls, 1);
    EXPECT_EQ(done_.status, BLK_STS_OK);
  }
}

TEST_F(SplitChain, AFailedSplitLeavesTheBioWhole) {
  struct bio* bio = parent();
  sim::fault::fail_nth("bio_split", 1);
  EXPECT_EQ(bio_split(bio, 8, GFP_KERNEL, &fs_bio_set), nullptr);
  EXPECT_EQ(bio->bi_iter.bi_size, 3u * 4096);
  EXPECT_EQ(bio->bi_iter.bi_sector, 64u);

  // The allocation under the split fails the same way.
  sim::fault::fail_nth("bio_alloc", 1);
  EXPECT_EQ(bio_split(bio, 8, GFP_KERNEL, &fs_bio_set), nullptr);
  EXPECT_EQ(bio->bi_iter.bi_size, 3u * 4096);

  // A failed split inside the request function fails the whole request, once.
  sim::fault::fail_nth("bio_split", 2);
  generic_make_request(bio);
  ASSERT_EQ(held_.size(), 1u);
  bio_endio(held_[0]);
  EXPECT_EQ(done_.calls, 1);
  EXPECT_EQ(done_.status, BLK_STS_IOERR);
}

TEST_F(Bio, InjectedAllocationFailure) {
  sim::fault::fail_nth("bio_alloc", 2);
  struct bio* first = bio_alloc(GFP_NOIO, 1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(bio_alloc(GFP_NOIO, 1), nullptr);
  struct bio* third = bio_alloc(GFP_NOIO, 1);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(bio_alloc(GFP_NOIO, BIO_MAX_PAGES + 1), nullptr);
  bio_put(first);
  bio_put(third);
}

TEST_F(Bio, BlockingAllocationInInterruptContextIsReported) {
  {
    sim::IrqScope in_irq;
    bio_put(bio_alloc(GFP_ATOMIC, 1));  // fine
    bio_put(bio_alloc(GFP_NOIO, 1));
  }
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "sleep-in-atomic");
}

}  // namespace

// The driver's shared structures under contention: the saved request-function table while
// sessions map and unmap disks, the session registry while sessions are matched, used,
// invalidated and stopped, and a session's bitmaps set and cleared from threads and completions.
// Bounded and seeded: each thread runs a fixed number of steps from its own generator.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <host/context.h>
#include <linux/mm.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>
#include <sim/task.h>

#include "backupdriver/session_fixture.h"
#include "support/eventually.h"

namespace sessiontest {
namespace {

// Runs `fn(i)` on `n` host threads, each bound to a task of its own, and joins them.
template <typename Fn>
void run_threads(int n, const char* comm, Fn fn) {
  std::vector<sim::TaskThread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(sim::create_process(comm), [&fn, i] { fn(i); });
}

// The saved request-function table.

using MrfStress = SessionTest;

// Holders of one disk's record, as sessions and change tracking hold it; changed under workLock.
struct DiskHolders {
  PartitionedDisk* disk;
  std::vector<struct saved_mrf*> held;  // one mapping and one reference each
};

// The replacement, as the request paths use it: it decides under the registry lock, as the origin
// write path does, and passes the bio to the saved function. A request that found it in the
// queue must find the saved function too.
std::atomic<long> forwarded{0}, lost{0};
blk_qc_t forward_fn(struct request_queue* q, struct bio* bio) {
  down(&session_list_lock);
  make_request_fn* fn = get_mrf_fn(bio->bi_disk);
  up(&session_list_lock);
  if (!fn) {
    lost++;
    bio->bi_status = BLK_STS_IOERR;
    bio_endio(bio);
    return BLK_QC_T_NONE;
  }
  forwarded++;
  return fn(q, bio);
}

// Called with workLock held: the disk's queue has our function exactly while a mapping is held,
// and the table has the holders' record exactly then.
void expect_mapping_state(const DiskHolders& h) {
  if (h.held.empty()) {
    EXPECT_EQ(h.disk->queue_fn(), kDiskFn);
    EXPECT_EQ(find_smrf(h.disk->disk()), nullptr);
    return;
  }
  EXPECT_EQ(h.disk->queue_fn(), &forward_fn);
  EXPECT_EQ(find_smrf(h.disk->disk()), h.held.front());
  for (auto* smrf : h.held) EXPECT_EQ(smrf, h.held.front()) << "partitions share one record";
  EXPECT_EQ(atomic_read(&h.held.front()->mapped), (int)h.held.size());
}

void count_failure(struct bio* bio) {
  if (bio->bi_status != BLK_STS_OK) static_cast<std::atomic<long>*>(bio->bi_private)->fetch_add(1);
  bio_put(bio);
}

// Session starts and stops (and change tracking's extra mapping) on both partitions of two disks,
// serialised by workLock, while writers submit to the disks. Every request reaches the disk:
// straight, or through the replacement, which always finds the saved function; a look-up never
// meets a freed record (the address sanitizer watches).
TEST_F(MrfStress, RequestsWhileDisksAreMappedAndUnmapped) {
  DiskHolders disks[] = {{disk_, {}}, {&other_disk(), {}}};
  constexpr int kCyclers = 3, kCycles = 300, kWriters = 6;
  std::atomic<bool> done{false};
  std::atomic<long> submitted{0}, failed{0};
  forwarded = 0;
  lost = 0;

  std::vector<sim::TaskThread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back(sim::create_process("writer"), [&, i] {
      std::mt19937 rng(i);
      while (!done.load()) {
        PartitionedDisk* d = disks[rng() % 2].disk;
        struct bio* bio = blocktest::sized_bio(d->disk(), REQ_OP_WRITE, d->start(1 + rng() % 2), 8);
        bio->bi_end_io = count_failure;
        bio->bi_private = &failed;
        generic_make_request(bio);
        submitted++;
      }
    });
  }
  // A look-up outside every lock, as a request path racing the last release would make one:
  // the original function or nothing, never a freed record's word.
  std::atomic<long> wrong{0};
  sim::TaskThread looker(sim::create_process("looker"), [&] {
    for (unsigned i = 0; !done.load(); ++i) {
      make_request_fn* fn = get_mrf_fn(disks[i & 1].disk->disk());
      if (fn && fn != kDiskFn) wrong.fetch_add(1);
    }
  });
  run_threads(kCyclers, "vsk-start", [&](int t) {
    std::mt19937 rng(100 + t);
    for (int step = 0; step < kCycles; ++step) {
      DiskHolders& h = disks[rng() % 2];
      struct block_device* part = h.disk->part_bdev(1 + rng() % 2);
      down(&workLock);
      switch (rng() % 4) {
        case 0:
        case 1: {  // a start: the disk's record (mapped, or a new private one), then its mapping
          struct saved_mrf* smrf = get_smrf(h.disk->disk());
          if (!smrf) {
            ADD_FAILURE() << "no record";
            break;
          }
          EXPECT_EQ(set_mrf(smrf, part, forward_fn), 0);
          h.held.push_back(smrf);
          break;
        }
        case 2:  // a start that failed before mapping: the reference alone comes and goes
          put_smrf(get_smrf(h.disk->disk()));
          break;
        case 3:  // a stop, or change tracking joining a mapped disk
          if (!h.held.empty() && rng() % 3) {
            struct saved_mrf* smrf = h.held.back();
            h.held.pop_back();
            EXPECT_EQ(unset_mrf(smrf), 0);
            put_smrf(smrf);
          } else if (!h.held.empty()) {
            grab_smrf(h.held.front());
            inc_mapped(h.held.front());
            h.held.push_back(h.held.front());
          }
          break;
      }
      expect_mapping_state(h);
      up(&workLock);
    }
  });
  // The writers may not have met a mapping on a busy machine: one is held until one of their
  // requests went through the replacement.
  down(&workLock);
  if (disks[0].held.empty()) {
    struct saved_mrf* smrf = get_smrf(disks[0].disk->disk());
    ASSERT_NE(smrf, nullptr);
    EXPECT_EQ(set_mrf(smrf, disks[0].disk->part_bdev(1), forward_fn), 0);
    disks[0].held.push_back(smrf);
  }
  up(&workLock);
  EXPECT_TRUE(testutil::eventually([&] { return forwarded.load() > 0; }));
  // The last holders go: each disk gets its own function back.
  down(&workLock);
  for (auto& h : disks) {
    while (!h.held.empty()) {
      struct saved_mrf* smrf = h.held.back();
      h.held.pop_back();
      EXPECT_EQ(unset_mrf(smrf), 0);
      put_smrf(smrf);
      expect_mapping_state(h);
    }
  }
  up(&workLock);
  done = true;
  writers.clear();
  looker.join();
  EXPECT_EQ(wrong.load(), 0) << "a look-up answered something other than the disk's function";
  EXPECT_EQ(lost.load(), 0) << "requests that entered the replacement found no saved function";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(forwarded.load(), 0);
  EXPECT_GT(submitted.load() - forwarded.load(), 0) << "none went straight to the disk";
  RecordProperty("forwarded", std::to_string(forwarded.load()));
  RecordProperty("straight", std::to_string(submitted.load() - forwarded.load()));
}

// The session registry.

using SessionStress = SessionTest;

const char* const kTexts[] = {"NO THREADS", "FILE ERROR", "COW_REQ COPYING SET BIT",
                              "VIRT FWC COPY BIT"};

bool is_one_of_the_texts(const char* msg) {
  for (const char* t : kTexts)
    if (std::strcmp(msg, t) == 0) return true;
  return false;
}

// Walks the registry under session_list_lock: the sessions covering `bio`.
std::vector<struct cow_session*> covering(struct bio* bio) {
  std::vector<struct cow_session*> out;
  struct cow_session* cs;
  list_for_each_entry(cs, &session_list_head, list) {
    sector_t s = bio->bi_iter.bi_sector;
    if (bio->bi_disk->major == cs->major && bio->bi_disk->first_minor == cs->first_minor &&
        s >= cs->part.start_sect && s < cs->part.start_sect + cs->part.nr_sects)
      out.push_back(cs);
  }
  return out;
}

// Matching, users from threads and completions, invalidation and stops with replacement starts,
// all at once. A stop waits for the users to drain before the release, as stop does.
TEST_F(SessionStress, MatchUseInvalidateAndStop) {
  PartitionedDisk* disks[] = {disk_, &other_disk()};
  int next_id = 1;
  for (int i = 0; i < 4; ++i) {
    struct cow_session* cs = make(1 + i % 2, USER_SPACE_FILE, disks[i / 2]);
    start(cs, next_id++);
  }
  constexpr int kMatchers = 4, kMatches = 1500, kUsers = 2, kInvalidators = 2, kStops = 12;
  std::atomic<int> running{kMatchers + kUsers + kInvalidators};
  std::atomic<long> nodes{0};

  auto pick_with_user = [](std::mt19937 & rng) -> struct cow_session* {
    down(&session_list_lock);
    std::vector<struct cow_session*> all;
    struct cow_session* cs;
    list_for_each_entry(cs, &session_list_head, list) all.push_back(cs);
    struct cow_session* got = all.empty() ? nullptr : all[rng() % all.size()];
    if (got) inc_users(got);  // before the lock it was found under is released
    up(&session_list_lock);
    return got;
  };

  std::vector<sim::TaskThread> stopper;
  stopper.emplace_back(sim::create_process("bkp-agent"), [&] {
    std::mt19937 rng(7);
    for (int s = 0; s < kStops && running.load() > 0; ++s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      down(&workLock);
      struct cow_session* cs = started_[rng() % started_.size()];
      std::erase(started_, cs);
      atomic_inc(&cs->sd);
      cs->set_mrf = 0;
      unset_mrf(cs->smrf);
      down(&session_list_lock);
      list_del(&cs->list);
      up(&session_list_lock);
      EXPECT_TRUE(testutil::eventually([cs] { return get_users(cs) == 0; }));
      session_count--;
      put_cow_session(cs);
      up(&workLock);
      start(make(1 + rng() % 2, USER_SPACE_FILE, disks[rng() % 2]), next_id++);
    }
  });

  run_threads(kMatchers + kUsers + kInvalidators, "writer", [&](int t) {
    std::mt19937 rng(t);
    if (t < kMatchers) {
      struct bio* bios[] = {request(REQ_OP_WRITE, 0, disks[0]), request(REQ_OP_WRITE, 0, disks[1])};
      for (int i = 0; i < kMatches; ++i) {
        struct bio* bio = bios[rng() % 2];
        bio->bi_iter.bi_sector = rng() % (3 * PartitionedDisk::kPartSectors);
        LIST_HEAD(list);
        down(&session_list_lock);
        std::vector<struct cow_session*> cover = covering(bio);
        std::vector<bool> invalid_before;
        for (auto* cs : cover) invalid_before.push_back(!is_valid_session(cs));
        u64 n = get_cow_sessions(bio, &list);
        std::vector<struct cow_session*> got;
        struct session_node* node;
        list_for_each_entry(node, &list, list) got.push_back(node->cs);
        EXPECT_EQ(n, got.size());
        // In registry order, only covering sessions, none that was out of use already, and every
        // one still valid now.
        size_t g = 0;
        for (size_t c = 0; c < cover.size(); ++c) {
          bool listed = g < got.size() && got[g] == cover[c];
          if (listed) ++g;
          if (listed) {
            EXPECT_FALSE(invalid_before[c]);
          } else {
            EXPECT_FALSE(is_valid_session(cover[c]));
          }
        }
        EXPECT_EQ(g, got.size()) << "a listed session that does not cover the request";
        up(&session_list_lock);
        for (auto* cs : got) EXPECT_GE(get_users(cs), 1u);
        nodes += (long)n;
        if (i % 2) {
          sim::IrqScope completion;  // the request completes: its nodes go
          put_cow_sessions(&list);
        } else {
          put_cow_sessions(&list);
        }
      }
      for (auto* bio : bios) bio_put(bio);
    } else if (t < kMatchers + kUsers) {
      for (int i = 0; i < kMatches; ++i) {
        struct cow_session* cs = pick_with_user(rng);
        if (!cs) continue;
        u64 u = get_users(cs);
        EXPECT_GE(u, 1u);
        EXPECT_LT(u, 1000u) << "no count below zero wraps";
        sim::IrqScope completion;  // a copy's completion drops it
        dec_users(cs);
      }
    } else {
      for (int i = 0; i < kMatches / 10; ++i) {
        struct cow_session* cs = pick_with_user(rng);
        if (!cs) continue;
        invalidate_session(cs, kTexts[rng() % std::size(kTexts)]);
        dec_users(cs);
      }
    }
    running--;
  });
  stopper.clear();
  EXPECT_GT(nodes.load(), 0);
  for (auto* cs : started_) {
    EXPECT_EQ(get_users(cs), 0u);
    if (is_error(cs)) {
      EXPECT_TRUE(is_one_of_the_texts(cs->errorMsg)) << cs->errorMsg;
    } else {
      EXPECT_EQ(cs->errorMsg[0], '\0');
    }
  }
}

// A copy's completion and the write path may fail one session at once, both finding it valid.
// The first to put it in error keeps its text; the second writes nothing, so the text is never
// a mixture of the two.
TEST_F(SessionStress, RacingInvalidationsKeepTheFirstText) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  struct cow_session* cs = make(1);
  sim::sync::Scope sync;
  std::atomic<int> checked{0};
  std::atomic<bool> first_done{false};
  static thread_local bool second;
  sim::sync::set_callback("invalidate_session:checked", [&](void*) {
    checked++;
    EXPECT_TRUE(testutil::eventually([&] { return checked.load() == 2; }));
    if (second) {
      EXPECT_TRUE(testutil::eventually([&] { return first_done.load(); }));
    }
  });
  run_threads(2, "writer", [&](int t) {
    second = t == 1;
    invalidate_session(cs, second ? "FILE ERROR" : "COW_REQ COPYING SET BIT");
    if (!second) first_done = true;
  });
  EXPECT_EQ(checked.load(), 2);
  EXPECT_TRUE(is_error(cs));
  EXPECT_STREQ(cs->errorMsg, "COW_REQ COPYING SET BIT");
  down(&workLock);
  put_cow_session(cs);
  up(&workLock);
}

// Bitmaps.

using BitmapStress = SessionTest;

constexpr u64 kBitmapBits = 5 * SPBM_BITS_PER_PAGE + 100;  // six table entries, the last short
constexpr int kBitThreads = 6;
constexpr int kHot = 96;  // bits each thread works on, so pages empty and fill again

// Pages 0 and 1 are shared bit by bit (owner: bit % threads); pages 2 to 5 in halves.
int owner_of(u64 bit) {
  if (bit < 2 * SPBM_BITS_PER_PAGE) return (int)(bit % kBitThreads);
  return (int)((bit - 2 * SPBM_BITS_PER_PAGE) / (SPBM_BITS_PER_PAGE / 2)) % kBitThreads;
}

// The bitmap matches the shadow bit for bit; pages are in the table exactly while they hold set
// bits, each with its count; the spare, if any, counts nothing.
void expect_bitmap_matches(struct sp_bitmap* spbm, const std::vector<char>& shadow) {
  for (u32 p = 0; p < spbm->pages; ++p) {
    u64 first = (u64)p * spbm->div;
    u64 expected = 0;
    for (u64 b = first; b < first + spbm->div && b < spbm->bits; ++b) expected += shadow[b];
    struct page* page = spbm->pt[p];
    EXPECT_EQ(page != nullptr, expected > 0) << "page " << p;
    if (!page) continue;
    EXPECT_EQ(page_private(page), expected) << "page " << p;
    const u8* data = static_cast<const u8*>(page_address(page));
    u64 popcount = 0;
    for (unsigned i = 0; i < PAGE_SIZE; ++i) popcount += (u64)std::popcount(data[i]);
    EXPECT_EQ(popcount, expected) << "page " << p;
    for (u64 b = first; b < first + spbm->div && b < spbm->bits; ++b)
      if (shadow[b] != spbm_check_bit(spbm, b)) ADD_FAILURE() << "bit " << b;
  }
  if (spbm->cache) {
    EXPECT_EQ(page_private(spbm->cache), 0u);
  }
}

// The three bitmaps of a session, set, cleared and tested from threads and completion handlers;
// each thread keeps a shadow of the bits it owns and checks every answer against it.
TEST_F(BitmapStress, SetUnsetCheckAgainstAShadow) {
  const long pages_before = sim::memory::pages_live();
  struct sp_bitmap* maps[3] = {};
  for (auto*& m : maps) ASSERT_EQ(init_spbm(&m, kBitmapBits), 0);
  std::vector<char> shadow[3];
  for (auto& s : shadow) s.assign(kBitmapBits, 0);
  constexpr int kSteps = 20000;

  run_threads(kBitThreads, "writer", [&](int t) {
    std::mt19937_64 rng(t);
    std::vector<u64> hot;
    while (hot.size() < kHot) {
      u64 b = rng() % kBitmapBits;
      if (owner_of(b) == t) hot.push_back(b);
    }
    for (int i = 0; i < kSteps; ++i) {
      int m = (int)(rng() % 3);
      u64 bit = hot[rng() % kHot];
      // Fewer sets than clears keeps pages emptying; a third of the calls are completions.
      int op = (int)(rng() % 5);
      const bool irq = rng() % 3 == 0;
      int got;
      {
        std::optional<sim::IrqScope> completion;
        if (irq) completion.emplace();
        got = op == 0  ? spbm_set_bit(maps[m], bit)
              : op < 3 ? spbm_unset_bit(maps[m], bit)
                       : spbm_check_bit(maps[m], bit);
      }
      if (op == 0) {
        EXPECT_EQ(got, 1);
        shadow[m][bit] = 1;
      } else if (op < 3) {
        EXPECT_EQ(got, 1);
        shadow[m][bit] = 0;
      } else if (got != shadow[m][bit]) {
        ADD_FAILURE() << "bit " << bit << " of map " << m << " reads " << got;
      }
    }
  });
  long in_use = 0;
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE("map " + std::to_string(m));
    expect_bitmap_matches(maps[m], shadow[m]);
    for (u32 p = 0; p < maps[m]->pages; ++p) in_use += maps[m]->pt[p] != nullptr;
    in_use += maps[m]->cache != nullptr;
  }
  // Nothing besides the tables' pages and at most one spare each is held.
  EXPECT_EQ(sim::memory::pages_live() - pages_before, in_use);
  for (auto* m : maps) free_spbm(m);
}

}  // namespace
}  // namespace sessiontest

/*
 * Spreads a plan's bios over several simulated tasks and times each one from just before its
 * submission until its task has seen it complete. run_io opens the device, deals the offsets out
 * and holds all task threads at a gate, starting the clock as it opens it. Each thread then works
 * through its own TaskShare in run_task, so the tasks share no result data while the I/O runs.
 * submit arms a slot and sends its bio, and Slot::endio wakes the task waiting on that slot. The
 * shares are merged after every thread has been joined.
 */
#include "origin_io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>

#include <host/sync.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/mm.h>
#include <sim/task.h>

namespace snapbench {
namespace {

using Clock = std::chrono::steady_clock;

// One bio in flight: its pages stay with the slot and are reused for every bio it carries.
struct Slot {
  struct completion done;
  // Stored by endio before complete() and loaded after wait_for_completion(), so the task sees the
  // status of the bio it waited for.
  std::atomic<int> status{0};
  Clock::time_point submitted;
  std::vector<struct page*> pages;

  // The status is read before bio_put, which may free the bio. complete() comes last because the
  // woken task may reuse the slot at once.
  static void endio(struct bio* bio) {
    auto* s = static_cast<Slot*>(bio->bi_private);
    s->status.store(bio->bi_status);
    bio_put(bio);
    complete(&s->done);
  }
};

struct TaskShare {
  std::vector<std::uint64_t> offsets;
  std::vector<double> latencies_us;
  int errors = 0;
};

// The slot must be idle, since its completion and timestamp are overwritten. With 4 KiB pages a 1
// MiB plan makes a bio of 256 pages.
void submit(struct block_device* bdev, const IoPlan& plan, Slot& s, std::uint64_t offset) {
  const unsigned pages = plan.bytes / PAGE_SIZE;
  struct bio* bio = bio_alloc(GFP_NOIO, pages);
  bio_set_dev(bio, bdev);
  bio->bi_opf = plan.write ? REQ_OP_WRITE : REQ_OP_READ;
  bio->bi_iter.bi_sector = offset >> 9;
  bio->bi_end_io = Slot::endio;
  bio->bi_private = &s;
  for (struct page* p : s.pages) bio_add_page(bio, p, PAGE_SIZE, 0);
  // Has to precede submit_bio, as the bio can complete before that call returns.
  init_completion(&s.done);
  s.submitted = Clock::now();
  submit_bio(bio);
}

void run_task(struct block_device* bdev, const IoPlan& plan, TaskShare& share) {
  const unsigned pages = plan.bytes / PAGE_SIZE;
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < plan.depth; ++i) {
    auto s = std::make_unique<Slot>();
    for (unsigned p = 0; p < pages; ++p) {
      struct page* page = alloc_page(GFP_KERNEL);
      std::memset(page_address(page), 0x5a + i, PAGE_SIZE);
      s->pages.push_back(page);
    }
    slots.push_back(std::move(s));
  }
  std::size_t next = 0, in_flight = 0;
  share.latencies_us.reserve(share.offsets.size());
  // Keeps `depth` in flight: the oldest is waited for, then its slot carries the next bio.
  for (auto& s : slots) {
    // A share shorter than the depth leaves the last slots unused.
    if (next == share.offsets.size()) break;
    submit(bdev, plan, *s, share.offsets[next++]);
    ++in_flight;
  }
  // Slots are refilled right after their wait, so going round them meets the bios in submission
  // order. With depth 3 and 5 offsets the waits fall on slots 0, 1, 2, 0, 1.
  for (std::size_t i = 0; in_flight; i = (i + 1) % slots.size()) {
    Slot& s = *slots[i];
    wait_for_completion(&s.done);
    share.latencies_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - s.submitted).count());
    if (s.status.load()) share.errors++;
    --in_flight;
    if (next < share.offsets.size()) {
      submit(bdev, plan, s, share.offsets[next++]);
      ++in_flight;
    }
  }
  for (auto& s : slots)
    for (struct page* p : s->pages) __free_page(p);
}

}  // namespace

IoResult run_io(kernel_dev_t dev, const IoPlan& plan) {
  IoResult r;
  struct block_device* bdev = blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE, nullptr);
  // A failed open counts as one error and leaves seconds at 0, for which mib_per_s() gives 0.
  if (IS_ERR_OR_NULL(bdev)) {
    r.errors = 1;
    return r;
  }
  std::vector<TaskShare> shares(plan.tasks);
  for (std::size_t i = 0; i < plan.offsets.size(); ++i)
    shares[i % plan.tasks].offsets.push_back(plan.offsets[i]);
  std::vector<task_struct*> tasks;
  for (int t = 0; t < plan.tasks; ++t) tasks.push_back(sim::create_process("bench-io"));
  // Every task is bound and waiting before the clock starts.
  host::Mutex m;
  host::CondVar cv;
  int ready = 0;
  bool go = false;
  std::vector<std::unique_ptr<sim::TaskThread>> threads;
  for (int t = 0; t < plan.tasks; ++t)
    threads.push_back(std::make_unique<sim::TaskThread>(tasks[t], [&, t] {
      {
        host::UniqueLock lock(m);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      run_task(bdev, plan, shares[t]);
    }));
  // The clock starts before the go: a task may run its whole share before this thread runs on.
  Clock::time_point began;
  {
    host::UniqueLock lock(m);
    cv.wait(lock, [&] { return ready == plan.tasks; });
    began = Clock::now();
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t->join();
  r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  for (auto& s : shares) {
    r.errors += s.errors;
    r.latencies_us.insert(r.latencies_us.end(), s.latencies_us.begin(), s.latencies_us.end());
  }
  r.bytes = plan.offsets.size() * std::uint64_t{plan.bytes};
  return r;
}

std::vector<std::uint64_t> scattered(std::uint64_t span, unsigned bytes, std::size_t count,
                                     std::uint64_t seed) {
  const std::uint64_t blocks = span / bytes;
  std::vector<std::uint64_t> all(blocks);
  std::iota(all.begin(), all.end(), 0);
  std::mt19937_64 rng(seed);
  std::shuffle(all.begin(), all.end(), rng);
  // A count beyond the span is cut: 16 MiB holds at most 4096 blocks of 4 KiB.
  all.resize(std::min<std::uint64_t>(count, blocks));
  for (auto& b : all) b *= bytes;
  return all;
}

std::vector<std::uint64_t> sequential(std::uint64_t start, unsigned bytes, std::size_t count) {
  std::vector<std::uint64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = start + i * std::uint64_t{bytes};
  return out;
}

}  // namespace snapbench

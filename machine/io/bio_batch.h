#pragma once
// A group of bios a submitter waits on together. Completions may run in interrupt context: they
// only count down and complete.
#include <atomic>

#include <linux/bio.h>
#include <linux/completion.h>

namespace sim {

struct BioBatch {
  BioBatch() { init_completion(&done); }
  BioBatch(const BioBatch&) = delete;
  BioBatch& operator=(const BioBatch&) = delete;

  std::atomic<long> pending{1};  // the submitter's own count, dropped by wait()
  std::atomic<bool> failed{false};
  struct completion done;

  // Submits a bio whose bi_private is this batch, counting it.
  void submit(struct bio* bio) {
    pending.fetch_add(1);
    bio->bi_private = this;
    bio->bi_end_io = end_io;
    submit_bio(bio);
  }
  // Waits for every bio submitted; false when one failed. May sleep.
  bool wait() {
    put();
    wait_for_completion(&done);
    return !failed.load();
  }

 private:
  void put() {
    if (pending.fetch_sub(1) == 1) complete(&done);
  }
  static void end_io(struct bio* bio) {
    auto* b = static_cast<BioBatch*>(bio->bi_private);
    if (bio->bi_status != BLK_STS_OK) b->failed.store(true);
    bio_put(bio);
    b->put();
  }
};

}  // namespace sim

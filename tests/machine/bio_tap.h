#pragma once
// A request function that records every bio a disk is sent (its shape and the submitting task)
// and passes it on to the disk's own. One tap at a time.
#include <mutex>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/sched.h>

namespace testutil {

struct TappedBio {
  bool write;
  sector_t sector;
  unsigned bytes;
  unsigned short vcnt;
  std::vector<struct bio_vec> vecs;
  task_struct* submitter;
};

class BioTap {
 public:
  explicit BioTap(struct request_queue* q) : q_(q) {
    clear();
    original_ = q->make_request_fn;
    q->make_request_fn = tap;
  }
  BioTap(const BioTap&) = delete;
  BioTap& operator=(const BioTap&) = delete;
  ~BioTap() { q_->make_request_fn = original_; }

  static std::vector<TappedBio> taken(bool writes) {
    std::lock_guard lock(m_);
    std::vector<TappedBio> out;
    for (auto& b : bios_)
      if (b.write == writes) out.push_back(b);
    return out;
  }
  static void clear() {
    std::lock_guard lock(m_);
    bios_.clear();
  }

 private:
  static blk_qc_t tap(struct request_queue* q, struct bio* bio) {
    {
      std::lock_guard lock(m_);
      TappedBio t{op_is_write(bio_op(bio)), bio->bi_iter.bi_sector, bio->bi_iter.bi_size,
                  bio->bi_vcnt, {}, current};
      t.vecs.assign(bio->bi_io_vec, bio->bi_io_vec + bio->bi_vcnt);
      bios_.push_back(t);
    }
    return original_(q, bio);
  }
  struct request_queue* q_;
  static inline std::mutex m_;
  static inline std::vector<TappedBio> bios_;
  static inline make_request_fn* original_ = nullptr;
};

}  // namespace testutil

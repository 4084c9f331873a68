#pragma once
// A disk for block-layer tests: a queue whose request function hands every bio to a callback,
// added under given numbers, torn down in the kernel's order.
#include <functional>
#include <string>

#include <linux/blkdev.h>
#include <linux/kernel.h>

namespace blocktest {

class TestDisk {
 public:
  using Handler = std::function<blk_qc_t(struct request_queue*, struct bio*)>;

  TestDisk(const char* name, int major, int first_minor, int minors, sector_t capacity,
           Handler handler = {})
      : handler_(std::move(handler)) {
    queue_ = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(queue_, &TestDisk::request_fn);
    queue_->queuedata = this;
    disk_ = alloc_disk(minors);
    disk_->major = major;
    disk_->first_minor = first_minor;
    disk_->queue = queue_;
    snprintf(disk_->disk_name, DISK_NAME_LEN, "%s", name);
    set_capacity(disk_, capacity);
  }
  TestDisk(const TestDisk&) = delete;
  TestDisk& operator=(const TestDisk&) = delete;
  ~TestDisk() {
    if (added_) del_gendisk(disk_);
    if (queue_) blk_cleanup_queue(queue_);
    put_disk(disk_);
  }

  TestDisk& add() {
    add_disk(disk_);
    added_ = true;
    return *this;
  }
  void remove() {
    del_gendisk(disk_);
    added_ = false;
  }
  void cleanup_queue() {
    blk_cleanup_queue(queue_);
    queue_ = nullptr;
  }
  void set_handler(Handler h) { handler_ = std::move(h); }

  struct gendisk* disk() const {
    return disk_;
  }
  struct request_queue* queue() const {
    return disk_->queue;
  }
  kernel_dev_t devt(int partno = 0) const { return disk_devt(disk_) + (kernel_dev_t)partno; }

  static blk_qc_t request_fn(struct request_queue* q, struct bio* bio) {
    auto* self = static_cast<TestDisk*>(q->queuedata);
    if (!self->handler_) {
      bio_endio(bio);
      return BLK_QC_T_NONE;
    }
    return self->handler_(q, bio);
  }

 private:
  Handler handler_;
  struct request_queue* queue_ = nullptr;
  struct gendisk* disk_ = nullptr;
  bool added_ = false;
};

// A data-less bio of `sectors` sectors: enough for everything that does not touch data.
inline struct bio* sized_bio(struct gendisk* disk, unsigned op, sector_t sector, unsigned sectors,
                             u8 partno = 0) {
  struct bio* bio = bio_alloc(GFP_NOIO, 0);
  bio->bi_disk = disk;
  bio->bi_partno = partno;
  bio->bi_opf = op;
  bio->bi_iter.bi_sector = sector;
  bio->bi_iter.bi_size = sectors << 9;
  return bio;
}

// Completion that records the status and frees the bio.
struct Completion {
  int calls = 0;
  blk_status_t status = BLK_STS_OK;
  static void end_io(struct bio* bio) {
    auto* c = static_cast<Completion*>(bio->bi_private);
    ++c->calls;
    c->status = bio->bi_status;
    bio_put(bio);
  }
  void attach(struct bio* bio) {
    bio->bi_end_io = &Completion::end_io;
    bio->bi_private = this;
  }
};

}  // namespace blocktest

#pragma once
// Snapshot devices of sessions on the test disk, served by an in-memory request function, and
// user processes that open them through their nodes. Every replica is destroyed at the end, and
// the major, the counts and the device-users list are checked to be gone with them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <backupdriver/clone.h>
#include <linux/bio.h>
#include <linux/mm.h>
#include <machine/blkdev_node.h>
#include <kernel/block.h>
#include <sim/task.h>

#include "backupdriver/session_fixture.h"
#include "machine/user_io.h"

namespace clonetest {

// Stands in for the snapshot request path: one image per device minor, served segment by
// segment, so bios of any size are taken whole, as a bio-based queue receives them.
struct Images {
  static constexpr std::size_t kBytes = sessiontest::PartitionedDisk::kPartSectors * 512;
  static inline std::mutex m;
  static inline std::vector<std::vector<unsigned char>> image{MAX_CLONES};
  static inline std::vector<unsigned> bio_bytes;  // size of every bio taken, in order

  static blk_qc_t request(struct request_queue*, struct bio* bio) {
    std::lock_guard lock(m);
    auto& img = image[bio->bi_disk->first_minor];
    if (img.empty()) img.resize(kBytes);
    bio_bytes.push_back(bio->bi_iter.bi_size);
    std::size_t pos = bio->bi_iter.bi_sector << 9;
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) {
      auto* mem = static_cast<unsigned char*>(page_address(bv.bv_page)) + bv.bv_offset;
      if (op_is_write(bio_op(bio)))
        std::memcpy(img.data() + pos, mem, bv.bv_len);
      else
        std::memcpy(mem, img.data() + pos, bv.bv_len);
      pos += bv.bv_len;
    }
    bio_endio(bio);
    return BLK_QC_T_NONE;
  }
  static void reset() {
    std::lock_guard lock(m);
    for (auto& img : image) img.clear();
    bio_bytes.clear();
  }
};

inline std::string node(int id) {
  return "/dev/vsk" + std::to_string(id);
}

// The module is loaded: an open of a snapshot device holds it, as it holds any disk's driver.
class CloneTest : public sessiontest::SessionTest {
 public:
  CloneTest() : SessionTest(/*load_module=*/true) {}
  void SetUp() override {
    SessionTest::SetUp();
    sim::install_block_device_nodes();
    Images::reset();
    owner_ = std::make_unique<testutil::UserProcess>("agent");
    cs_ = make(1);
  }
  void TearDown() override {
    for (int id = 1; id < MAX_CLONES; ++id)
      if (get_blkdev_replica(id)) blkdev_unclone(id);
    EXPECT_EQ(atomic_read(&clone_count), 0);
    EXPECT_EQ(sim::block::blkdev_major_name(CLONE_MAJOR), std::nullopt);
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    for (auto* cs : sessions_) release(cs);
    release(cs_);
    owner_.reset();
    SessionTest::TearDown();
  }

  // A replica of `cs` (default: the session on partition 1) made by `task` (default: the owner
  // process).
  int clone(struct cow_session* cs = nullptr, task_struct* task = nullptr) {
    if (!cs) cs = cs_;
    sim::CurrentScope as(task ? task : owner_->task());
    return blkdev_clone(cs->dev, cs, &Images::request);
  }
  // One more unstarted session, freed at the end.
  struct cow_session* session(int partno) {
    return sessions_.emplace_back(make(partno));
  }
  std::unique_ptr<testutil::UserProcess> process(const char* comm, task_struct* parent) {
    return std::make_unique<testutil::UserProcess>(comm, 1 << 20, parent);
  }

  std::unique_ptr<testutil::UserProcess> owner_;
  struct cow_session* cs_ = nullptr;
  std::vector<struct cow_session*> sessions_;
};

}  // namespace clonetest

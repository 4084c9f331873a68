#pragma once
// A snapshot session on a machine's disk, with cow_request in the origin's queue and a snapshot
// device from blkdev_clone whose request function is virt_request, set up as creation and start
// do it. The session's worker queue is served either by the real worker (RealWorker, an agent
// thread in runIOThread) or by WorkerDouble, which lets a test decide when the queue is served
// and look at it: it takes requests from io_threads[0]->bio_list under io_threads_lock, keeps
// written data in memory and completes every request. Everything is torn down and checked for
// leaks at the end.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <backupdriver/chunk.h>
#include <backupdriver/clone.h>
#include <backupdriver/cow.h>
#include <backupdriver/mrf.h>
#include <backupdriver/session.h>
#include <backupdriver/vskdriver.h>
#include <kernel/vfs.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/wait.h>
#include <machine/backing_store.h>
#include <machine/machine.h>
#include <machine/mem_file.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "backupdriver/session_builder.h"
#include "support/driver_log.h"
#include "support/eventually.h"

namespace cowtest {

using testing_support::driver_log;
using testing_support::LogLines;

constexpr int kSnapMajor = 121;

// Requests the worker double served or failed.
struct WorkerStats {
  long reads = 0;
  long writes = 0;
  long unwritten_reads = 0;  // sectors read that nothing had written: a snapshot fault
  long rewrites = 0;         // sectors written again: without snapshot writes, a second copy
};

// Serves a session's worker queue in order: writes go to a map of 512-byte sectors (counted
// from the start of the session's range), reads come from it.
class WorkerDouble {
 public:
  explicit WorkerDouble(struct cow_session* cs) : cs_(cs) {}
  WorkerDouble(const WorkerDouble&) = delete;
  WorkerDouble& operator=(const WorkerDouble&) = delete;
  ~WorkerDouble() { stop(); }

  // Serves what is queued now; returns how many requests.
  int serve() {
    int n = 0;
    while (struct bio* bio = take()) {
      perform(bio);
      ++n;
    }
    return n;
  }
  int queued() const { return atomic_read(&iot()->bio_list_count); }
  // The request at the head of the queue, left there.
  struct bio* head() const {
    unsigned long flags;
    spin_lock_irqsave(&cs_->thread_info->io_threads_lock, flags);
    struct bio* bio = bio_list_peek(&iot()->bio_list);
    spin_unlock_irqrestore(&cs_->thread_info->io_threads_lock, flags);
    return bio;
  }

  // Serves on a thread of its own until stop().
  void start() {
    stopping_ = false;
    thread_ = std::make_unique<sim::TaskThread>(sim::create_process("bkp-worker"), [this] {
      while (!stopping_.load()) {
        (void)wait_event_interruptible_timeout(
            iot()->io_wait, atomic_read(&iot()->bio_list_count) > 0 || stopping_.load(), 20);
        serve();
      }
    });
  }
  void stop() {
    if (!thread_) return;
    stopping_ = true;
    wake_up(&iot()->io_wait);
    thread_.reset();
  }

  // The stored bytes of sectors [sector, sector + count), zero where nothing was written.
  std::vector<unsigned char> stored(sector_t sector, unsigned count) const {
    std::vector<unsigned char> out(count * 512u, 0);
    for (unsigned i = 0; i < count; ++i) {
      auto it = store_.find(sector + i);
      if (it != store_.end()) std::memcpy(&out[i * 512u], it->second.data(), 512);
    }
    return out;
  }
  bool has(sector_t sector) const { return store_.count(sector) != 0; }
  const WorkerStats& stats() const { return stats_; }

 private:
  struct io_thread* iot() const {
    return cs_->thread_info->io_threads[0];
  }
  struct bio* take() {
    unsigned long flags;
    spin_lock_irqsave(&cs_->thread_info->io_threads_lock, flags);
    struct bio* bio = bio_list_pop(&iot()->bio_list);
    if (bio) atomic_dec(&iot()->bio_list_count);
    spin_unlock_irqrestore(&cs_->thread_info->io_threads_lock, flags);
    return bio;
  }
  void perform(struct bio* bio) {
    const bool write = op_is_write(bio_op(bio));
    (write ? stats_.writes : stats_.reads)++;
    sector_t sector = bio->bi_iter.bi_sector;
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) {
      auto* mem = static_cast<unsigned char*>(page_address(bv.bv_page)) + bv.bv_offset;
      for (unsigned off = 0; off < bv.bv_len; off += 512, ++sector) {
        if (write) {
          if (store_.count(sector)) stats_.rewrites++;
          std::memcpy(store_[sector].data(), mem + off, 512);
        } else if (auto it = store_.find(sector); it != store_.end()) {
          std::memcpy(mem + off, it->second.data(), 512);
        } else {
          std::memset(mem + off, 0, 512);
          stats_.unwritten_reads++;
        }
      }
    }
    bio->bi_status = BLK_STS_OK;
    bio_endio(bio);
  }

  struct cow_session* cs_;
  std::map<sector_t, std::array<unsigned char, 512>> store_;
  WorkerStats stats_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<sim::TaskThread> thread_;
};

// The session's real worker: an agent thread inside runIOThread with a backing file in memory
// and a staging buffer in the agent's memory.
class RealWorker {
 public:
  explicit RealWorker(struct cow_session* cs)
      : cs_(cs), agent_(sim::create_process("bkp-agent")), backing_("backing") {}
  RealWorker(const RealWorker&) = delete;
  RealWorker& operator=(const RealWorker&) = delete;
  ~RealWorker() {
    stop();
    sim::vfs::close_all_fds(agent_);
  }

  // Returns once the worker has entered.
  void start() {
    buffer_ = std::make_unique<sim::UserBuffer>(agent_, 64 * 1024);
    struct qv_thread_info ti = {};
    ti.id = 0;
    ti.session_id = cs_->clone_id;
    ti.file_fd = sim::vfs::install_fd(agent_, backing_.open());
    ti.buffer_size = (int)buffer_->size();
    ti.user_addr = buffer_->addr();
    thread_ = std::make_unique<sim::TaskThread>(sim::create_thread(agent_, "bkp-io"),
                                                [ti] { runIOThread(ti); });
    EXPECT_NE(wait_for_completion_timeout(&cs_->thread_info->io_thread_done, 10000), 0u);
  }
  // What stop does to the worker: it drains its queue and leaves.
  void stop() {
    if (!thread_) return;
    struct io_thread* iot = cs_->thread_info->io_threads[0];
    atomic_inc(&cs_->thread_info->io_threads_stop);
    if (atomic_read(&iot->started) > 0) wake_up(&iot->io_wait);
    thread_.reset();
  }

 private:
  struct cow_session* cs_;
  task_struct* agent_;
  sim::MemFile backing_;
  std::unique_ptr<sim::UserBuffer> buffer_;
  std::unique_ptr<sim::TaskThread> thread_;
};

// One request with its own pages, submitted now and waited for later.
class Io {
 public:
  // `bytes` of data at `sector` of `disk` (partition `partno`), the data starting `mem_offset`
  // bytes into the first page. Writes carry `data`.
  Io(struct gendisk* disk, unsigned op, sector_t sector, unsigned bytes,
     const unsigned char* data = nullptr, unsigned mem_offset = 0, u8 partno = 0)
      : bytes_(bytes), mem_offset_(mem_offset) {
    init_completion(&done_);
    // Discards and write-zeroes carry a size, no data.
    const bool carries_data = op != REQ_OP_DISCARD && op != REQ_OP_WRITE_ZEROES;
    unsigned pages = bytes && carries_data ? (mem_offset + bytes + PAGE_SIZE - 1) / PAGE_SIZE : 0;
    bio_ = bio_alloc(GFP_KERNEL, pages);
    EXPECT_NE(bio_, nullptr);
    bio_->bi_disk = disk;
    bio_->bi_partno = partno;
    bio_->bi_opf = op;
    bio_->bi_iter.bi_sector = sector;
    unsigned left = bytes, off = mem_offset;
    for (unsigned i = 0; i < pages; ++i) {
      struct page* p = alloc_page(GFP_KERNEL);
      pages_.push_back(p);
      unsigned len = std::min<unsigned>(left, PAGE_SIZE - off);
      std::memset(page_address(p), 0xEE, PAGE_SIZE);
      if (data) std::memcpy(static_cast<char*>(page_address(p)) + off, data + (bytes - left), len);
      EXPECT_EQ(bio_add_page(bio_, p, len, off), (int)len);
      left -= len;
      off = 0;
    }
    if (!carries_data) bio_->bi_iter.bi_size = bytes;
    bio_->bi_end_io = &Io::end_io;
    bio_->bi_private = this;
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  ~Io() {
    if (bio_ && !submitted_) bio_put(bio_);
    for (auto* p : pages_) __free_pages(p, 0);
  }

  Io& start() {
    submitted_ = true;
    generic_make_request(bio_);
    return *this;
  }
  bool done() const { return finished_.load(); }
  blk_status_t wait() {
    wait_for_completion(&done_);
    return status_;
  }
  // The data a read returned.
  std::vector<unsigned char> data() const {
    std::vector<unsigned char> out(bytes_);
    unsigned left = bytes_, off = mem_offset_, pos = 0;
    for (auto* p : pages_) {
      unsigned len = std::min<unsigned>(left, PAGE_SIZE - off);
      std::memcpy(&out[pos], static_cast<char*>(page_address(p)) + off, len);
      pos += len;
      left -= len;
      off = 0;
    }
    return out;
  }
  int end_calls() const { return end_calls_.load(); }

 private:
  static void end_io(struct bio* bio) {
    auto* self = static_cast<Io*>(bio->bi_private);
    self->status_ = bio->bi_status;
    self->end_calls_++;
    bio_put(bio);
    self->finished_ = true;
    complete(&self->done_);
  }

  struct bio* bio_ = nullptr;
  std::vector<struct page*> pages_;
  unsigned bytes_;
  unsigned mem_offset_;
  bool submitted_ = false;
  struct completion done_;
  blk_status_t status_ = BLK_STS_OK;
  std::atomic<bool> finished_{false};
  std::atomic<int> end_calls_{0};
};

// Disk kind and block size of one run.
struct Config {
  sim::DiskConfig::Kind kind;
  unsigned blk_size;
};

inline std::string config_name(const testing::TestParamInfo<Config>& info) {
  return std::string(info.param.kind == sim::DiskConfig::Kind::ram ? "Ram" : "File") +
         std::to_string(info.param.blk_size);
}

// A machine with disk "sda": partition 1 of kPartSectors sectors at kPartStart, held open as a
// mounted file system would hold it.
class CowFixture {
 public:
  static constexpr sector_t kPartStart = 2048;
  static constexpr sector_t kPartSectors = 16384;  // 8 MiB

  void set_up(sim::DiskConfig::Kind kind, sector_t part_sectors = kPartSectors) {
    before_ = sim::memory::snapshot();
    sema_init(&workLock, 1);
    sema_init(&session_list_lock, 1);
    sema_init(&session_work_lock, 1);
    spin_lock_init(&record_list_lock);
    spin_lock_init(&cow_thread_lock);
    init_waitqueue_head(&record_list_wait_queue);
    atomic_set(&record_list_lenght, 0);
    atomic_set(&shutdown_requested, 0);
    session_count = 0;
    ASSERT_EQ(init_mrf_hash(), 1);
    ASSERT_EQ(extent_init_slabs(), 1);
    part_sectors_ = part_sectors;
    machine_ = std::make_unique<sim::Machine>();
    sector_t sectors = kPartStart + part_sectors + 2048;
    auto config = kind == sim::DiskConfig::Kind::ram ? sim::DiskConfig::ram("sda", sectors)
                                                     : sim::DiskConfig::file("sda", sectors);
    // Partition 2 is never opened: its block device has no disk.
    disk_ = machine_->add_disk(config.part(kPartStart, part_sectors).part(sectors - 1024, 1024));
    ASSERT_NE(disk_, nullptr);
    part_bdev_ = bdget(disk_->dev(1));
    ASSERT_NE(part_bdev_, nullptr);
    ASSERT_EQ(blkdev_get(part_bdev_, FMODE_READ | FMODE_WRITE, nullptr), 0);
    sim::log::clear();
  }

  void tear_down() {
    sim::sync::clear();
    sim::fault::clear();
    while (!sessions_.empty()) stop(sessions_.back().cs);
    down(&workLock);
    stop_all_cts();
    up(&workLock);
    shutdown_flush_changed_recores();
    EXPECT_TRUE(list_empty(&session_list_head));
    if (part_bdev_) blkdev_put(part_bdev_, FMODE_READ | FMODE_WRITE);
    machine_.reset();
    free_mrf_hash();
    extent_destory_slabs();
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
  }

  // A started session with id `id` on partition 1, its worker double and its snapshot device.
  struct cow_session* start(unsigned blk_size, int id = 1, int mode = USER_SPACE_FILE) {
    struct cow_session* cs =
        sessiontest::build_session(disk_->gendisk(), 1, disk_->dev(1), blk_size, mode);

    if (mode & CHANGE_TRACKING) {
      down(&workLock);
      EXPECT_EQ(attach_cts_session(cs), 0);
      up(&workLock);
    }
    struct blkdev_replica* replica = make_snapshot_device(cs);
    EXPECT_EQ(replica ? replica->disk->first_minor : 0, id) << "the lowest free id";
    sessiontest::register_session(cs, id, cow_request);

    Session s{cs, std::make_unique<WorkerDouble>(cs), replica, nullptr};
    sessions_.push_back(std::move(s));
    return cs;
  }

  // Stop as session stop does it: shut down, take the snapshot device away, give the request
  // function back, leave the registry, wait for the users while the worker drains, release.
  void stop(struct cow_session* cs) {
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [cs](const Session& s) { return s.cs == cs; });
    ASSERT_NE(it, sessions_.end());
    Session s = std::move(*it);
    sessions_.erase(it);
    atomic_inc(&cs->sd);
    blkdev_unclone(cs->clone_id);
    sessiontest::unregister_session(cs);
    if (s.real_worker) s.real_worker->stop();
    EXPECT_TRUE(testutil::eventually([&] {
      s.worker->serve();
      return get_users(cs) == 0;
    })) << "users left: "
        << get_users(cs);
    disk_->drain();
    s.real_worker.reset();
    s.worker->stop();
    s.worker->serve();
    down(&workLock);
    put_cow_session(cs);
    up(&workLock);
  }

  WorkerDouble& worker(struct cow_session* cs) { return *find(cs).worker; }
  // Serves the session with the real worker from now on, instead of the double.
  void start_real_worker(struct cow_session* cs) {
    Session& s = find(cs);
    s.real_worker = std::make_unique<RealWorker>(cs);
    s.real_worker->start();
  }
  struct gendisk* snap(struct cow_session* cs) {
    return find(cs).replica->disk;
  }
  struct blkdev_replica* replica(struct cow_session* cs) {
    return find(cs).replica;
  }
  struct gendisk* origin() const {
    return disk_->gendisk();
  }

  // The partition's bytes on the platter, from `sector` (counted from the partition's start).
  std::vector<unsigned char> platter(sector_t sector, unsigned bytes) const {
    std::vector<unsigned char> out(bytes);
    EXPECT_EQ(disk_->store().read((kPartStart + sector) * 512, out.data(), bytes), 0);
    return out;
  }
  void fill_platter(sector_t sector, const std::vector<unsigned char>& data) {
    EXPECT_EQ(disk_->store().write((kPartStart + sector) * 512, data.data(), data.size()), 0);
  }

  // Takes the disk's saved record out of the table, so get_mrf_fn finds nothing, until
  // restore_mrf.
  void hide_mrf() {
    hidden_ = find_smrf(origin());
    ASSERT_NE(hidden_, nullptr);
    unsigned long flags;
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    hidden_prev_ = hidden_->list.prev;
    list_del_init(&hidden_->list);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  }
  void restore_mrf() {
    unsigned long flags;
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    list_add(&hidden_->list, hidden_prev_);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  }

  // Synchronous requests; the worker must be served meanwhile (started, or not needed).
  blk_status_t write_origin(sector_t part_sector, const std::vector<unsigned char>& data) {
    Io io(origin(), REQ_OP_WRITE, kPartStart + part_sector, (unsigned)data.size(), data.data());
    return io.start().wait();
  }
  std::vector<unsigned char> read_snap(struct cow_session* cs, sector_t sector, unsigned bytes,
                                       blk_status_t* status = nullptr) {
    Io io(snap(cs), REQ_OP_READ, sector, bytes);
    blk_status_t st = io.start().wait();
    if (status) *status = st;
    return io.data();
  }

  sim::Disk* disk_ = nullptr;
  sector_t part_sectors_ = kPartSectors;

 private:
  struct Session {
    struct cow_session* cs;
    std::unique_ptr<WorkerDouble> worker;
    struct blkdev_replica* replica;
    std::unique_ptr<RealWorker> real_worker;
  };

  Session& find(struct cow_session* cs) {
    for (auto& s : sessions_)
      if (s.cs == cs) return s;
    ADD_FAILURE() << "no such session";
    return sessions_.front();
  }

  // The session's snapshot device, from the snapshot-device table.
  struct blkdev_replica* make_snapshot_device(struct cow_session* cs) {
    int id = blkdev_clone(cs->dev, cs, virt_request);
    EXPECT_GT(id, 0);
    return get_blkdev_replica(id);
  }

  struct saved_mrf* hidden_ = nullptr;
  struct list_head* hidden_prev_ = nullptr;
  std::unique_ptr<sim::Machine> machine_;
  struct block_device* part_bdev_ = nullptr;
  std::vector<Session> sessions_;
  sim::memory::Snapshot before_;
};

// Random-looking bytes, the same for the same seed.
inline std::vector<unsigned char> pattern(unsigned bytes, unsigned seed) {
  std::vector<unsigned char> out(bytes);
  unsigned x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = (unsigned char)(x >> 16);
  }
  return out;
}

}  // namespace cowtest

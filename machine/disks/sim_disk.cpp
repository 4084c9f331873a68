// The two simulated disk drivers. Both serve bios in their make_request function; the RAM disk
// moves the data and completes the bio right there, the file-backed disk hands it to its
// completion threads, which move the data and complete it in interrupt context.
#include <host/sync.h>
#include <machine/disk.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <machine/backing_store.h>
#include <machine/blkdev_node.h>
#include <kernel/block.h>
#include <sim/fault.h>
#include <sim/memory.h>
#include <sim/syncpoint.h>

#include "completion_threads.h"
#include "io/bio_limits.h"

namespace sim {

struct Disk::Impl {
  explicit Impl(const DiskConfig& s) : config(s) {}
  DiskConfig config;
  std::unique_ptr<BackingStore> store;
  std::unique_ptr<CompletionThreads> completions;  // file-backed only
  struct request_queue* queue = nullptr;
  struct gendisk* disk = nullptr;
  bool registered_major = false;
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<long> in_flight{0};
  host::Mutex idle_m;
  host::CondVar idle_cv;

  void bio_done() {
    if (in_flight.fetch_sub(1) == 1) {
      host::LockGuard lock(idle_m);
      idle_cv.notify_all();
    }
  }
  void wait_idle() {
    if (completions) completions->drain();
    host::UniqueLock lock(idle_m);
    idle_cv.wait(lock, [this] { return in_flight.load() == 0; });
  }
};

namespace {

// Disks of one driver share its major (sda and sdb on 8): it is registered with the first disk
// and unregistered with the last.
struct MajorUse {
  host::Mutex m;
  std::map<int, int> users;
};
MajorUse& major_use() {
  static MajorUse u;
  return u;
}

int get_major(int major, const char* name) {
  host::LockGuard lock(major_use().m);
  int& n = major_use().users[major];
  if (n == 0) {
    int r = register_blkdev(static_cast<unsigned>(major), name);
    if (r < 0) {
      major_use().users.erase(major);
      return r;
    }
  }
  ++n;
  return 0;
}

void put_major(int major, const char* name) {
  host::LockGuard lock(major_use().m);
  auto it = major_use().users.find(major);
  if (it == major_use().users.end() || --it->second > 0) return;
  major_use().users.erase(it);
  unregister_blkdev(static_cast<unsigned>(major), name);
}

const char* driver_name(const DiskConfig& config) {
  return config.kind == DiskConfig::Kind::ram ? "ramdisk" : "filedisk";
}

const struct block_device_operations sim_disk_fops = {};

// Moves a bio's data between its pages and the store. BLK_STS_OK or BLK_STS_IOERR. A disk sets
// bi_status only on failure: a chained child may have put its error there already.
blk_status_t transfer(BackingStore& store, struct bio* bio) {
  const bool write = op_is_write(bio_op(bio));
  std::uint64_t pos = static_cast<std::uint64_t>(bio->bi_iter.bi_sector) << 9;
  struct bio_vec bv;
  struct bvec_iter iter;
  bio_for_each_segment(bv, bio, iter) {
    auto* mem = static_cast<char*>(page_address(bv.bv_page));
    if (!mem) return BLK_STS_IOERR;
    mem += bv.bv_offset;
    int err = write ? store.write(pos, mem, bv.bv_len) : store.read(pos, mem, bv.bv_len);
    if (err) return BLK_STS_IOERR;
    pos += bv.bv_len;
  }
  return BLK_STS_OK;
}

bool injected_failure(const Disk::Impl& d, struct bio* bio) {
  const bool write = op_is_write(bio_op(bio));
  return fault::should_fail(write ? "disk_write" : "disk_read", d.config.name);
}

void count(Disk::Impl& d, struct bio* bio) {
  (op_is_write(bio_op(bio)) ? d.writes : d.reads).fetch_add(1);
}

// Like brd: everything happens in the submitting thread.
blk_qc_t ram_make_request(struct request_queue* q, struct bio* bio) {
  auto* d = static_cast<Disk::Impl*>(q->queuedata);
  count(*d, bio);
  SIM_SYNC_POINT_ARG("ramdisk:request", bio);
  if (blk_status_t status = transfer(*d->store, bio)) bio->bi_status = status;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// Called from whatever task submits; the bio completes later on a completion thread.
blk_qc_t file_make_request(struct request_queue* q, struct bio* bio) {
  auto* d = static_cast<Disk::Impl*>(q->queuedata);
  count(*d, bio);
  d->in_flight.fetch_add(1);
  d->completions->post({
      [d, bio] {
        SIM_SYNC_POINT_ARG("filedisk:transfer", bio);
        return injected_failure(*d, bio) ? BLK_STS_IOERR : transfer(*d->store, bio);
      },
      [d, bio](blk_status_t status) {
        if (status) bio->bi_status = status;
        SIM_SYNC_POINT_ARG("filedisk:complete", bio);
        bio_endio(bio);
        d->bio_done();
      },
  });
  return BLK_QC_T_NONE;
}

}  // namespace

std::unique_ptr<Disk> Disk::create(const DiskConfig& config, int* err) {
  int dummy;
  if (!err) err = &dummy;
  *err = -EINVAL;
  if (config.name.empty() || config.sectors == 0 || config.minors < 1 ||
      config.partitions.size() >= static_cast<std::size_t>(config.minors))
    return nullptr;
  for (auto& p : config.partitions)
    if (p.nr_sects == 0 || p.start_sect >= config.sectors || p.nr_sects > config.sectors - p.start_sect)
      return nullptr;

  auto impl = std::make_unique<Impl>(config);
  const std::uint64_t bytes = static_cast<std::uint64_t>(config.sectors) << 9;
  impl->store = config.kind == DiskConfig::Kind::ram ? make_memory_store(bytes)
                                                 : make_sparse_file_store(bytes, config.host_dir);
  *err = -ENOMEM;
  if (!impl->store) return nullptr;
  if (config.kind == DiskConfig::Kind::file) {
    impl->completions = std::make_unique<CompletionThreads>(config.name, config.completion_threads);
    impl->completions->set_latency_ms(config.latency_ms);
  }
  std::unique_ptr<Disk> disk(new Disk(std::move(impl)));
  Impl& d = *disk->impl_;

  install_block_device_nodes();
  int r = get_major(config.major, driver_name(config));
  if (r < 0) {
    *err = r;
    return nullptr;
  }
  d.registered_major = true;
  d.queue = blk_alloc_queue(GFP_KERNEL);
  if (!d.queue) return nullptr;
  d.queue->queuedata = &d;
  blk_queue_make_request(d.queue,
                         config.kind == DiskConfig::Kind::ram ? ram_make_request : file_make_request);
  if (config.max_sectors) blk_queue_max_hw_sectors(d.queue, config.max_sectors);

  d.disk = alloc_disk(config.minors);
  if (!d.disk) return nullptr;
  d.disk->major = config.major;
  d.disk->first_minor = config.first_minor;
  d.disk->queue = d.queue;
  d.disk->private_data = &d;
  d.disk->fops = &sim_disk_fops;
  std::snprintf(d.disk->disk_name, sizeof(d.disk->disk_name), "%s", config.name.c_str());
  set_capacity(d.disk, config.sectors);
  add_disk(d.disk);
  if (config.cut_bios) set_cut_to_max_sectors(d.disk, true);
  for (std::size_t i = 0; i < config.partitions.size(); ++i) {
    r = block::add_partition(d.disk, static_cast<int>(i + 1), config.partitions[i].start_sect,
                             config.partitions[i].nr_sects);
    if (r) {
      *err = r;
      return nullptr;
    }
  }
  *err = 0;
  return disk;
}

Disk::Disk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Disk::~Disk() {
  Impl& d = *impl_;
  // As a driver tears down: first no new opens, then no new bios, then wait for the completions
  // of those already taken, and only then free what the completions use.
  if (d.disk && (d.disk->flags & GENHD_FL_UP)) del_gendisk(d.disk);
  if (d.queue) {
    blk_cleanup_queue(d.queue);
    d.wait_idle();
  }
  if (d.disk) {
    set_cut_to_max_sectors(d.disk, false);
    put_disk(d.disk);
  }
  if (d.registered_major) put_major(d.config.major, driver_name(d.config));
}

const DiskConfig& Disk::config() const {
  return impl_->config;
}
const std::string& Disk::name() const {
  return impl_->config.name;
}
struct gendisk* Disk::gendisk() const {
  return impl_->disk;
}
struct request_queue* Disk::queue() const {
  return impl_->queue;
}
kernel_dev_t Disk::dev(int partno) const {
  return MKDEV(impl_->config.major, impl_->config.first_minor + partno);
}
BackingStore& Disk::store() const {
  return *impl_->store;
}
void Disk::set_latency_ms(long long kernel_ms) {
  if (impl_->completions) impl_->completions->set_latency_ms(kernel_ms);
}
void Disk::drain() {
  impl_->wait_idle();
}
std::uint64_t Disk::reads() const {
  return impl_->reads.load();
}
std::uint64_t Disk::writes() const {
  return impl_->writes.load();
}

}  // namespace sim

/*
 * Opens a snapshot device and copies sector ranges from it with several threads. copy_ranges()
 * cuts the ranges into pieces, and the readers draw these from a shared counter, each reading a
 * piece and writing it at the same offset. The calling thread meanwhile reports progress until the
 * last reader is done. The first failure stops the others from taking new pieces and becomes the
 * result.
 */
#include <agent/snapshot_copy.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <condition_variable>

#include <backupdriver/vskdriver.h>
#include <linux/kdev_t.h>
#include <machine/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>

namespace bkp {
namespace {

struct Piece {
  std::uint64_t offset;
  std::size_t len;
};

std::vector<Piece> cut(const std::vector<SectorRange>& ranges, std::size_t io_size) {
  std::vector<Piece> pieces;
  for (const SectorRange& r : ranges) {
    // With 1 MiB reads, the range {8,3000} spans bytes 4096 to 1540096 and gives two pieces:
    // 1048576 bytes at 4096 and 487424 at 1052672.
    std::uint64_t off = r.start * 512, end = (r.start + r.count) * 512;
    for (; off < end; off += io_size)
      pieces.push_back({off, static_cast<std::size_t>(std::min<std::uint64_t>(io_size, end - off))});
  }
  return pieces;
}

// What every reader shares: the next piece to take, the bytes done, the first failure.
struct Shared {
  // Filled before the readers start and only read afterwards, so it needs no lock.
  std::vector<Piece> pieces;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  Status first_failure;

  void fail(Status s) {
    std::lock_guard g(lock);
    if (!failed.exchange(true)) first_failure = std::move(s);
  }
};

void read_pieces(task_struct* process, int src, int dst, std::size_t io_size, Shared& sh) {
  sim::UserBuffer buf(process, io_size);
  while (!sh.failed.load()) {
    // The atomic step hands each index to one reader; an index past the end means no work is left.
    std::size_t i = sh.next.fetch_add(1);
    if (i >= sh.pieces.size()) return;
    const Piece p = sh.pieces[i];
    for (std::size_t got = 0; got < p.len;) {
      ssize_t n = sim::sys::pread(src, buf.data() + got, p.len - got, p.offset + got);
      // A short read continues the loop, but 0 means the device ended inside the piece; errno is
      // not set then, hence EIO.
      if (n <= 0) {
        return sh.fail(Status::failure(n < 0 ? errno : EIO,
                                       "snapshot read at byte " + std::to_string(p.offset + got)));
      }
      got += n;
    }
    for (std::size_t put = 0; put < p.len;) {
      ssize_t n = sim::sys::pwrite(dst, buf.data() + put, p.len - put, p.offset + put);
      if (n <= 0) {
        return sh.fail(Status::failure(n < 0 ? errno : EIO,
                                       "image write at byte " + std::to_string(p.offset + put)));
      }
      put += n;
    }
    // Counted once the whole piece is written, so a piece that failed halfway adds nothing.
    sh.done.fetch_add(p.len);
  }
}

}  // namespace

std::string snapshot_node(int id) {
  return "/dev/vsk" + std::to_string(id);
}

Status open_snapshot(int id, int* fd, std::uint64_t* size) {
  const std::string node = snapshot_node(id);
  *fd = sim::sys::open(node.c_str(), O_RDONLY);
  if (*fd < 0 && errno == ENOENT) {
    // EEXIST means someone else made the node after the first open, so the second open is still
    // worth trying.
    if (sim::sys::mknod(node.c_str(), S_IFBLK | 0600, MKDEV(VSK_SNAP_MAJOR, id)) == 0 ||
        errno == EEXIST)
      *fd = sim::sys::open(node.c_str(), O_RDONLY);
  }
  if (*fd < 0) return Status::failure(errno, "cannot open " + node);
  off_t end = sim::sys::lseek(*fd, 0, SEEK_END);
  if (end < 0) {
    // Built before the close, which could overwrite errno.
    Status s = Status::failure(errno, "cannot size " + node);
    sim::sys::close(*fd);
    *fd = -1;
    return s;
  }
  *size = static_cast<std::uint64_t>(end);
  return Status::success();
}

Status copy_ranges(task_struct* process, int src_fd, int dst_fd,
                   const std::vector<SectorRange>& ranges, const CopyOptions& options,
                   std::uint64_t* bytes) {
  Shared sh;
  sh.pieces = cut(ranges, options.io_size);
  std::uint64_t total = 0;
  for (const Piece& p : sh.pieces) total += p.len;

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<sim::TaskThread>> readers;
  // Three pieces with in_flight 8 start three threads; an empty range list still starts one, which
  // returns at once.
  const int n = std::max(1, std::min<int>(options.in_flight, static_cast<int>(sh.pieces.size())));
  int running = n;
  std::mutex running_lock;
  std::condition_variable all_done;
  for (int i = 0; i < n; ++i) {
    task_struct* t = sim::create_thread(process, "bkp-agent");
    readers.push_back(std::make_unique<sim::TaskThread>(t, [&, process, src_fd, dst_fd] {
      read_pieces(process, src_fd, dst_fd, options.io_size, sh);
      std::lock_guard g(running_lock);
      if (--running == 0) all_done.notify_all();
    }));
  }
  auto report = [&] {
    if (!options.progress) return;
    Progress p;
    p.done = sh.done.load();
    p.total = total;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    options.progress(p);
  };
  for (std::unique_lock g(running_lock); running > 0;) {
    // Unlocked during the report, so a slow callback does not hold up readers that are finishing.
    g.unlock();
    report();
    g.lock();
    all_done.wait_for(g, std::chrono::milliseconds(100), [&] { return running == 0; });
  }
  // The readers use this function's locals by reference, so they must all have ended before it
  // returns.
  for (auto& r : readers) r->join();
  report();
  *bytes = sh.done.load();
  if (sh.failed.load()) return sh.first_failure;
  return Status::success();
}

}  // namespace bkp

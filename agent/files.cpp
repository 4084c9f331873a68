/*
 * Moves file contents through user-memory buffers with positioned reads and writes, while Fd
 * closes descriptors on every return path. The loops advance by the bytes really transferred, so
 * short reads and writes are continued. Copying and checksumming take their length from the caller
 * and fail with EIO when the file ends early, whereas read_text runs to the end of the file.
 */
#include <agent/files.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <machine/syscalls.h>
#include <sim/user_memory.h>

namespace bkp {
namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and leave -1.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) sim::sys::close(fd_);
  // Forgetting the number keeps the destructor from closing it a second time.
  fd_ = -1;
}

Status read_text(task_struct* process, const std::string& path, std::string* out) {
  Fd fd(sim::sys::open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return Status::failure(errno, "cannot open " + path);
  out->clear();
  sim::UserBuffer buf(process, kChunk);
  for (off_t pos = 0;;) {
    ssize_t n = sim::sys::pread(fd.get(), buf.data(), buf.size(), pos);
    if (n < 0) return Status::failure(errno, "cannot read " + path);
    if (n == 0) return Status::success();
    out->append(reinterpret_cast<const char*>(buf.data()), n);
    pos += n;
  }
}

Status write_text(task_struct* process, const std::string& path, const std::string& text) {
  Fd fd(sim::sys::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) return Status::failure(errno, "cannot create " + path);
  // Empty text still gets a one-byte buffer; the loop is then skipped and the file is left empty.
  sim::UserBuffer buf(process, std::max<std::size_t>(text.size(), 1));
  std::memcpy(buf.data(), text.data(), text.size());
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = sim::sys::pwrite(fd.get(), buf.data() + done, text.size() - done, done);
    // A write of zero bytes sets no errno and would loop forever, so it is reported as EIO.
    if (n <= 0) return Status::failure(n < 0 ? errno : EIO, "cannot write " + path);
    done += n;
  }
  return Status::success();
}

Status copy_file(task_struct* process, const std::string& from, const std::string& to,
                 std::uint64_t size) {
  Fd in(sim::sys::open(from.c_str(), O_RDONLY));
  if (in.get() < 0) return Status::failure(errno, "cannot open " + from);
  Fd out(sim::sys::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (out.get() < 0) return Status::failure(errno, "cannot create " + to);
  sim::UserBuffer buf(process, kChunk);
  for (std::uint64_t pos = 0; pos < size;) {
    std::size_t want = std::min<std::uint64_t>(kChunk, size - pos);
    ssize_t n = sim::sys::pread(in.get(), buf.data(), want, pos);
    if (n <= 0) return Status::failure(n < 0 ? errno : EIO, "cannot read " + from);
    // All bytes read must be written before the next read reuses the buffer.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = sim::sys::pwrite(out.get(), buf.data() + done, n - done, pos + done);
      if (w <= 0) return Status::failure(w < 0 ? errno : EIO, "cannot write " + to);
      done += w;
    }
    pos += n;
  }
  return Status::success();
}

Status checksum_file(task_struct* process, const std::string& path, std::uint64_t size,
                     std::uint64_t* sum) {
  Fd in(sim::sys::open(path.c_str(), O_RDONLY));
  if (in.get() < 0) return Status::failure(errno, "cannot open " + path);
  sim::UserBuffer buf(process, kChunk);
  // The hash carries over from chunk to chunk, so kChunk does not affect the result, and a size of
  // 0 yields this start value. Changing either constant would make every stored checksum mismatch.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint64_t pos = 0; pos < size;) {
    std::size_t want = std::min<std::uint64_t>(kChunk, size - pos);
    ssize_t n = sim::sys::pread(in.get(), buf.data(), want, pos);
    if (n <= 0) return Status::failure(n < 0 ? errno : EIO, "cannot read " + path);
    for (ssize_t i = 0; i < n; ++i) h = (h ^ buf.data()[i]) * 0x100000001b3ULL;
    pos += n;
  }
  *sum = h;
  return Status::success();
}

}  // namespace bkp

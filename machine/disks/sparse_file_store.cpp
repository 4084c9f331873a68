// File-backed disk storage: an unlinked sparse host file, sized with ftruncate, so only the
// written ranges take host disk space. pread/pwrite are safe from many threads at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <linux/errno.h>
#include <machine/backing_store.h>

namespace sim {
namespace {

// Owns the descriptor. The file is already unlinked, so closing it in the destructor gives its
// space back, and the data lives just as long as this object. Copying is deleted because two
// owners would close the same descriptor.
class SparseFileStore final : public BackingStore {
 public:
  SparseFileStore(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  SparseFileStore(const SparseFileStore&) = delete;
  SparseFileStore& operator=(const SparseFileStore&) = delete;
  ~SparseFileStore() override { ::close(fd_); }

  std::uint64_t size() const override { return size_; }

  int read(std::uint64_t offset, void* buf, std::size_t len) override {
    if (!in_range(offset, len)) return -EIO;
    auto* p = static_cast<char*>(buf);
    // pread may return less than asked, so the loop moves on by what arrived. Ranges never written
    // read back as zeros.
    while (len > 0) {
      ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -EIO;  // the file is sized to the store: no short reads inside it
      p += n;
      offset += n;
      len -= n;
    }
    return 0;
  }

  int write(std::uint64_t offset, const void* buf, std::size_t len) override {
    if (!in_range(offset, len)) return -EIO;
    auto* p = static_cast<const char*>(buf);
    while (len > 0) {
      ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 counts as an error too, since going on with no progress would loop forever.
      if (n <= 0) return -EIO;
      p += n;
      offset += n;
      len -= n;
    }
    return 0;
  }

  std::uint64_t bytes_allocated() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    // st_blocks counts 512-byte units whatever the host's block size: 8 means 4096 bytes.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  }

 private:
  bool in_range(std::uint64_t offset, std::size_t len) const {
    // Subtracting avoids the overflow that offset + len could have. With size 4096, offset 4000
    // and len 200, 200 <= 96 fails; offset 4096 with len 0 passes.
    return offset <= size_ && len <= size_ - offset;
  }

  const int fd_;
  const std::uint64_t size_;
};

}  // namespace

std::unique_ptr<BackingStore> make_sparse_file_store(std::uint64_t size, const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string path = base + "/vsk-disk-XXXXXX";
  // mkstemp replaces the X's in place, so it needs a writable, terminated buffer.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return nullptr;
  ::unlink(name.data());
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SparseFileStore>(fd, size);
}

}  // namespace sim

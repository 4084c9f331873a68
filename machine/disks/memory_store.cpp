// RAM disk storage: a map from extent number to buffer. An extent exists only once nonzero data
// was written into it, so a terabyte disk costs nothing until used.
#include <host/sync.h>
#include <algorithm>
#include <cstring>
#include <map>

#include <linux/errno.h>
#include <machine/backing_store.h>
#include <sim/memory.h>

namespace sim {
namespace {

constexpr std::size_t kExtent = kMemoryStoreExtent;

// Accounting sits in the deleter so that every extent freed, including those left when the store
// goes away, balances the one counted in new_extent().
struct ExtentDeleter {
  void operator()(std::uint8_t* p) const {
    delete[] p;
    memory::account("disk_extent", -1);
  }
};
using Extent = std::unique_ptr<std::uint8_t[], ExtentDeleter>;

Extent new_extent() {
  memory::account("disk_extent", 1);
  // The trailing () zeroes the array. A first write may cover only part of the extent, and the
  // rest must still read as zeros.
  return Extent(new std::uint8_t[kExtent]());
}

bool all_zero(const std::uint8_t* p, std::size_t len) {
  return std::all_of(p, p + len, [](std::uint8_t b) { return b == 0; });
}

class MemoryStore final : public BackingStore {
 public:
  explicit MemoryStore(std::uint64_t size) : size_(size) {}

  std::uint64_t size() const override { return size_; }

  int read(std::uint64_t offset, void* buf, std::size_t len) override {
    if (!in_range(offset, len)) return -EIO;
    auto* out = static_cast<std::uint8_t*>(buf);
    // Held for the whole request, so a read never sees half of a concurrent write, even across
    // extents.
    host::LockGuard lock(m_);
    for_each_piece(offset, len, [&](std::uint64_t ext, std::size_t at, std::size_t n) {
      auto it = extents_.find(ext);
      if (it == extents_.end())
        std::memset(out, 0, n);
      else
        std::memcpy(out, it->second.get() + at, n);
      out += n;
    });
    return 0;
  }

  int write(std::uint64_t offset, const void* buf, std::size_t len) override {
    // Checked before any piece is touched, so an out-of-range request changes nothing.
    if (!in_range(offset, len)) return -EIO;
    auto* in = static_cast<const std::uint8_t*>(buf);
    host::LockGuard lock(m_);
    for_each_piece(offset, len, [&](std::uint64_t ext, std::size_t at, std::size_t n) {
      auto it = extents_.find(ext);
      if (it == extents_.end()) {
        // Zeros over a hole stay a hole.
        if (!all_zero(in, n))
          std::memcpy(extents_.emplace(ext, new_extent()).first->second.get() + at, in, n);
      } else {
        // Zeros written here are stored like other data; the extent stays allocated.
        std::memcpy(it->second.get() + at, in, n);
      }
      in += n;
    });
    return 0;
  }

  std::uint64_t bytes_allocated() const override {
    host::LockGuard lock(m_);
    // Counts whole extents: a single nonzero byte in a hole adds kExtent.
    return extents_.size() * kExtent;
  }

 private:
  bool in_range(std::uint64_t offset, std::size_t len) const {
    // Written as a subtraction because offset + len could wrap. With size 100, offset 90 and len
    // 20, 20 > 10 is refused; offset 100 with len 0 passes.
    return offset <= size_ && len <= size_ - offset;
  }

  // Splits a byte range at extent boundaries, calling fn with the extent number, the offset inside
  // it and the length. If extents were 1000 bytes, offset 900 and len 300 would give (0, 900, 100)
  // and (1, 0, 200).
  template <typename Fn>
  static void for_each_piece(std::uint64_t offset, std::size_t len, Fn&& fn) {
    while (len > 0) {
      std::uint64_t ext = offset / kExtent;
      std::size_t at = offset % kExtent;
      std::size_t n = std::min(len, kExtent - at);
      fn(ext, at, n);
      offset += n;
      len -= n;
    }
  }

  // Never changes, so size() and in_range() read it without m_.
  const std::uint64_t size_;
  mutable host::Mutex m_;
  std::map<std::uint64_t, Extent> extents_;
};

}  // namespace

std::unique_ptr<BackingStore> make_memory_store(std::uint64_t size) {
  return std::make_unique<MemoryStore>(size);
}

}  // namespace sim
